// Parts of the seam that are plain POSIX on both platforms.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"
#include "platform/platform.h"

extern char** environ;

namespace corvane::platform {

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return base::NotFound("$HOME is not defined");
}

std::string ParseIORegUUID(std::string_view output) {
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string FormatMachineId(std::string_view text) {
  std::string_view id = base::TrimSpace(text);
  if (id.size() != 32) return "";
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return "";
  }
  std::string out;
  const size_t groups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g : groups) {
    if (!out.empty()) out += '-';
    out.append(id.substr(at, g));
    at += g;
  }
  return out;
}

base::Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::InvalidArgument("no program");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return base::ErrnoError(rc, "fork/exec " + argv[0]);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFEXITED(status)) {
    return base::Internal("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return base::Internal("signal: " + std::to_string(WTERMSIG(status)));
}

}  // namespace corvane::platform
