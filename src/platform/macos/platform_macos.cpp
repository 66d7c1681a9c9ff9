/*
 * Supplies the macOS answers to platform queries. It uses the dyld executable path,
 * ~/Library/Caches, the IOPlatformUUID parsed from ioreg output, fixed system paths for lsof, ps
 * and open, and the ps command name as a process's executable. Browsers are looked for at fixed
 * application-bundle paths, and the folder chooser is an AppleScript run through osascript.
 */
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
  // The first call, with no buffer, stores the needed size in size; the second call fills the
  // buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::Internal("executable path unavailable");
  }
  // The reported size counts the terminating NUL, so the string is cut at the first NUL.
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
    // Only existing paths that are not directories are kept, in list order, which is best first.
    if (stat(candidate, &st) == 0 && !S_ISDIR(st.st_mode)) found.emplace_back(candidate);
  }
  return found;
}

std::string URLOpener() { return "/usr/bin/open"; }

}  // namespace internal

}  // namespace corvane::platform

namespace corvane::platform {

namespace {

// An AppleScript string literal.
std::string AppleScriptString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Example: ab"c becomes "ab\"c", so the prompt cannot end the literal early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

base::Result<std::string> ChooseFolder(const base::Context& ctx, const std::string& prompt) {
  // Error -128 is the user's Cancel: the script then prints an empty line.
  const std::string script =
      "try\n"
      "return POSIX path of (choose folder with prompt " +
      AppleScriptString(prompt) +
      ")\n"
      "on error number -128\n"
      "return \"\"\n"
      "end try";
  auto out = RunToolUntil(ctx, {"/usr/bin/osascript", "-e", script}, std::chrono::seconds(2));
  if (!out) return out.error();
  // Cancel was already turned into a normal empty result inside the script, so any nonzero status
  // here is an error.
  if (out->exit_code != 0) return base::Internal("exit status " + std::to_string(out->exit_code));
  return std::move(out->out);
}

}  // namespace corvane::platform
