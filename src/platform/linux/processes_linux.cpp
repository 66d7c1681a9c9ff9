// The process table, process environments, the program's own /proc entries and the subreaper.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kProc = "/proc";

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The whole of a small file under /proc (their sizes read as 0, so read until the end).
bool readProcFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// "pid (comm) state ppid ...": comm may hold spaces and parentheses, so fields are counted from
// its last closing parenthesis.
bool parseStat(std::string_view stat, ProcessEntry& entry) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return false;
  std::string_view rest = stat.substr(close + 2);
  entry.ended = rest[0] == 'Z' || rest[0] == 'X';
  rest.remove_prefix(1);
  if (rest.empty() || rest[0] != ' ') return false;
  rest.remove_prefix(1);
  int ppid = 0;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    ppid = ppid * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  entry.ppid = ppid;
  return true;
}

}  // namespace

bool IsOwnProcessEntry(std::string_view abs) {
  if (abs.size() <= kProc.size() || abs.substr(0, kProc.size()) != kProc ||
      abs[kProc.size()] != '/') {
    return false;
  }
  std::string_view entry = abs.substr(kProc.size() + 1);
  entry = entry.substr(0, entry.find('/'));
  if (entry == "self" || entry == "thread-self") return true;
  if (!allDigits(entry) || entry.size() > 10) return false;
  if (std::string(entry) == std::to_string(::getpid())) return true;
  // Every thread of the program has an entry of its own as well.
  std::string task = "/proc/self/task/" + std::string(entry);
  return ::access(task.c_str(), F_OK) == 0;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  std::string stat;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (!allDigits(name)) continue;
    ProcessEntry entry;
    entry.pid = std::stoi(std::string(name));
    if (!readProcFile("/proc/" + std::string(name) + "/stat", stat)) continue;
    if (parseStat(stat, entry)) out.push_back(entry);
  }
  ::closedir(dir);
  return out;
}

bool ProcessEnvironmentHas(int pid, std::string_view entry) {
  std::string environ;
  if (!readProcFile("/proc/" + std::to_string(pid) + "/environ", environ)) return false;
  std::string_view rest = environ;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

namespace internal {

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

}  // namespace internal

}  // namespace corvane::platform
