/*
 * Supplies the Linux answers to platform queries. The executable path comes from /proc/self/exe,
 * and the cache directory from $XDG_CACHE_HOME or else $HOME/.cache. The machine id is read from
 * /etc/machine-id. Tools and browsers are found on the search path, process executables come from
 * /proc/<pid>/exe links, and the folder chooser runs zenity.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace corvane::platform {

base::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL; the string is built from the returned length instead.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::ErrnoError(errno, "readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> UserCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty $XDG_CACHE_HOME counts as unset. A relative one is an error instead of falling back
  // to $HOME.
  if (xdg != nullptr && xdg[0] != '\0') {
    if (!base::IsAbsPath(xdg)) return base::InvalidArgument("path in $XDG_CACHE_HOME is relative");
    return std::string(xdg);
  }
  auto home = HomeDir();
  if (!home) return base::NotFound("neither $XDG_CACHE_HOME nor $HOME are defined");
  return base::JoinPath(*home, ".cache");
}

}  // namespace corvane::platform

namespace corvane::platform {

base::Result<std::string> HardwareUUID() {
  auto text = base::ReadFile("/etc/machine-id");
  if (!text) return base::Wrap("read machine id", text.error());
  std::string id = FormatMachineId(*text);
  // An empty formatted id is reported as not found rather than returned.
  if (id.empty()) return base::NotFound("machine id not found");
  return id;
}

}  // namespace corvane::platform

namespace corvane::platform {

std::string LsofPath() { return LookPath("lsof"); }
std::string PsPath() { return LookPath("ps"); }

std::string ProcessExecutable(int pid, const std::string&) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  // ps prints only a short name here, which could resolve against our own working directory:
  // an unreadable link (another user's process, a zombie) has no known executable.
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // A replaced or removed executable reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  // Example: "/usr/bin/tool (deleted)" becomes "/usr/bin/tool". A link that is exactly "
  // (deleted)" is left unchanged because the size must be strictly larger.
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return exe;
}

namespace internal {

std::vector<std::string> InstalledAppBrowsers() {
  std::vector<std::string> found;
  // The order of this list is the preference order callers get.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    if (std::string path = LookPath(name); !path.empty()) found.push_back(std::move(path));
  }
  return found;
}

std::string URLOpener() {
  std::string path = LookPath("xdg-open");
  // Falls back to the usual location when xdg-open is not on the search path.
  return path.empty() ? "/usr/bin/xdg-open" : path;
}

}  // namespace internal

}  // namespace corvane::platform

namespace corvane::platform {

base::Result<std::string> ChooseFolder(const base::Context& ctx, const std::string& prompt) {
  std::string zenity = LookPath("zenity");
  if (zenity.empty()) {
    return base::NotFound("exec: \"zenity\": executable file not found in $PATH");
  }
  auto out = RunToolUntil(ctx, {zenity, "--file-selection", "--directory", "--title=" + prompt},
                          std::chrono::seconds(2));
  if (!out) return out.error();
  // zenity reports Cancel (and a closed window) as exit status 1 with nothing printed.
  if (out->exit_code == 1) return std::string();
  if (out->exit_code != 0) return base::Internal("exit status " + std::to_string(out->exit_code));
  return std::move(out->out);
}

}  // namespace corvane::platform
