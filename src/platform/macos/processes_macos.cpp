// The process table and process environments from the kernel; there is no process file system
// and no subreaper here.
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace corvane::platform {

bool IsOwnProcessEntry(std::string_view) { return false; }

std::vector<ProcessEntry> ListProcesses() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  std::vector<struct kinfo_proc> procs;
  // The table may grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0) return {};
    procs.resize(size / sizeof(struct kinfo_proc) + 32);
    size = procs.size() * sizeof(struct kinfo_proc);
    if (::sysctl(mib, 4, procs.data(), &size, nullptr, 0) == 0) {
      procs.resize(size / sizeof(struct kinfo_proc));
      std::vector<ProcessEntry> out;
      out.reserve(procs.size());
      for (const struct kinfo_proc& p : procs) {
        out.push_back({p.kp_proc.p_pid, p.kp_eproc.e_ppid, p.kp_proc.p_stat == SZOMB});
      }
      return out;
    }
    if (errno != ENOMEM) return {};
  }
  return {};
}

bool ProcessEnvironmentHas(int pid, std::string_view entry) {
  int argmax = 0;
  size_t argmax_size = sizeof argmax;
  int argmax_mib[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmax_mib, 2, &argmax, &argmax_size, nullptr, 0) != 0 || argmax <= 0) {
    return false;
  }
  // Laid out as: argc, the executable path, padding NULs, argc arguments, then the environment,
  // each NUL-terminated.
  std::string args(static_cast<size_t>(argmax), '\0');
  size_t size = args.size();
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (::sysctl(mib, 3, args.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return false;
  args.resize(size);
  int argc = 0;
  std::memcpy(&argc, args.data(), sizeof argc);
  size_t at = args.find('\0', sizeof argc);
  if (at == std::string::npos) return false;
  while (at < args.size() && args[at] == '\0') ++at;
  for (int i = 0; i < argc; ++i) {
    at = args.find('\0', at);
    if (at == std::string::npos) return false;
    ++at;
  }
  while (at < args.size()) {
    size_t end = args.find('\0', at);
    if (end == std::string::npos || end == at) break;
    if (std::string_view(args).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

namespace internal {

bool BecomeSubreaper() { return false; }

}  // namespace internal

}  // namespace corvane::platform
