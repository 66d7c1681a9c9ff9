#include <mach-o/dyld.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/path.h"
#include "platform/internal.h"
#include "platform/platform.h"

namespace corvane::platform {

base::Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::Internal("executable path unavailable");
  }
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return base::AbsPath(buf);
}

base::Result<std::string> UserCacheDir() {
  auto home = HomeDir();
  if (!home) return home.error();
  return base::JoinPath(*home, "Library/Caches");
}

}  // namespace corvane::platform

namespace corvane::platform {

base::Result<std::string> HardwareUUID() {
  auto out = RunCapture({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
  if (!out) return base::Wrap("read IOPlatformUUID", out.error());
  std::string id = ParseIORegUUID(*out);
  if (id.empty()) return base::NotFound("IOPlatformUUID not found");
  return id;
}

}  // namespace corvane::platform

namespace corvane::platform {

std::string LsofPath() { return "/usr/sbin/lsof"; }
std::string PsPath() { return "/bin/ps"; }
std::string ProcessExecutable(int, const std::string& ps_comm) { return ps_comm; }

namespace internal {

std::vector<std::string> InstalledAppBrowsers() {
  static constexpr const char* kCandidates[] = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
  };
  std::vector<std::string> found;
  for (const char* candidate : kCandidates) {
    struct stat st;
    if (stat(candidate, &st) == 0 && !S_ISDIR(st.st_mode)) found.emplace_back(candidate);
  }
  return found;
}

std::string URLOpener() { return "/usr/bin/open"; }

}  // namespace internal

}  // namespace corvane::platform
