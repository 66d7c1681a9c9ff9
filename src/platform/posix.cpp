// Parts of the seam that are plain POSIX on both platforms.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "platform/internal.h"
#include "platform/platform.h"

// The environment this program runs with; SpawnWithPipe passes these same entry pointers to each
// child.
extern char** environ;

namespace corvane::platform {

// Only the first entry of internal::InstalledAppBrowsers is used, so that list's order sets which
// browser wins; with none the command is just the opener and the url.
std::vector<std::string> PanelWindowCommand(const std::string& url, const std::string& profile_dir) {
  auto browsers = internal::InstalledAppBrowsers();
  if (browsers.empty()) return {internal::URLOpener(), url};
  return {browsers.front(),
          "--app=" + url,
          "--window-size=1180,820",
          "--user-data-dir=" + profile_dir,
          "--no-first-run",
          "--no-default-browser-check"};
}

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty $HOME counts as unset and falls through to the password database.
  if (home != nullptr && home[0] != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r points the fields of pw into buf; if an entry does not fit, the call fails and the
  // NotFound below is returned.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return base::NotFound("$HOME is not defined");
}

std::string ParseIORegUUID(std::string_view output) {
  size_t pos = 0;
  // Using <= lets a last line without a trailing newline be read; after it pos becomes size()+1
  // and the loop ends.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    size_t eq = line.find('=');
    // A line with a second '=' is skipped rather than cut, so only key = value lines count.
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
    // Example: the line `  "IOPlatformUUID" = "ABC"` gives ` "ABC"`, which is trimmed and unquoted
    // to ABC; quotes are stripped however many there are at each end.
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string FormatMachineId(std::string_view text) {
  std::string_view id = base::TrimSpace(text);
  // Example: "0123456789abcdef0123456789abcdef\n" trims to 32 digits and becomes
  // 01234567-89ab-cdef-0123-456789abcdef, with the letter case kept.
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

namespace {

// Spawns argv with stdout on a pipe and stdin from /dev/null. With isolated set, the child
// runs in a process group of its own and inherits no descriptor beyond the standard three (a
// socket that another thread has not yet marked close-on-exec would otherwise keep a
// connection open as long as the child lives). Returns the pid and the read end.
base::Result<std::pair<pid_t, int>> SpawnWithPipe(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extra_env,
                                                  bool isolated = false) {
  // Checked first because argv[0] is the program path that posix_spawn runs.
  if (argv.empty()) return base::InvalidArgument("no program");
  int fds[2];
#ifdef __APPLE__
  // No pipe2 here: the ends are marked at once instead.
  if (pipe(fds) != 0) return base::ErrnoError(errno, "pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe");
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child a copy of the write end without close-on-exec, so only that copy survives
  // exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Standard input comes from /dev/null so the tool cannot read from this program's input or wait
  // on it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#ifdef __APPLE__
  // POSIX_SPAWN_CLOEXEC_DEFAULT below closes every descriptor the actions do not name, standard
  // error included: it is named here so that the tool's messages still reach ours.
  if (isolated) posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO);
#else
  // Closes every descriptor from 3 upward in the child, so standard error stays inherited.
  if (isolated) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  // Extra entries are appended after the inherited ones, not put in place of them.
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (isolated) {
    short flags = POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&attr, flags);
    // Group 0 makes the child's group id equal to its pid, which lets RunToolUntil kill the group
    // as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc;
  {
    // The hold covers the spawn up to Own, so ReapAdopted on another thread cannot reap this child
    // first.
    ChildSpawn spawning;
    rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    if (rc == 0) spawning.Own(pid);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed in every case, so read sees end-of-file once the child and
  // anything it passed stdout to have closed it.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns its error number instead of setting errno.
    return base::ErrnoError(rc, "fork/exec " + argv[0]);
  }
  return std::make_pair(pid, fds[0]);
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Disowned only after waitpid, as the ChildSpawn contract requires.
  Disown(pid);
  return status;
}

}  // namespace

base::Result<ToolOutput> RunTool(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extra_env,
                                 std::chrono::milliseconds timeout) {
  auto spawned = SpawnWithPipe(argv, extra_env);
  if (!spawned) return spawned.error();
  auto [pid, fd] = *spawned;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ToolOutput result;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is checked before every poll; a zero timeout kills the tool at once.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out loops back, and the recomputed time left then sets timed_out.
    if (ready == 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End-of-file or a read error ends reading; the exit status is still collected below.
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Only the child itself is killed, not its process group; it is killed before waiting, since
  // WaitStatus would otherwise block until the tool ends.
  if (timed_out) kill(pid, SIGKILL);
  int status = WaitStatus(pid);
  // A timeout is reported even when the tool exited just before the kill.
  if (timed_out) return base::Error(base::Code::kDeadlineExceeded, "signal: killed");
  if (WIFSIGNALED(status)) return base::Internal("signal: " + std::to_string(WTERMSIG(status)));
  result.exit_code = WEXITSTATUS(status);
  return result;
}

base::Result<ToolOutput> RunToolUntil(const base::Context& ctx,
                                      const std::vector<std::string>& argv,
                                      std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  auto spawned = SpawnWithPipe(argv, {}, /*isolated=*/true);
  if (!spawned) return spawned.error();
  auto [pid, fd] = *spawned;

  // The group is killed from the cancelling thread, so an abandoned request ends the child at
  // once. Until `reaped` is set the leader is at most a zombie, so its group id cannot have been
  // reused by then.
  std::mutex mu;
  bool reaped = false;                         // guarded by mu
  std::optional<Clock::time_point> killed_at;  // guarded by mu
  // The callback may run on the cancelling thread and captures these locals by reference;
  // kill_on_cancel.Reset below unregisters it before they go out of scope.
  base::CancelRegistration kill_on_cancel = ctx.OnCancel([&, group = pid] {
    std::lock_guard lock(mu);
    if (reaped) return;
    kill(-group, SIGKILL);
    // Starts the grace period that the read loop measures.
    killed_at = Clock::now();
  });

  ToolOutput result;
  char buf[4096];
  for (;;) {
    // A value of -1 means no cancellation yet.
    int wait_ms = -1;
    {
      std::lock_guard lock(mu);
      if (killed_at) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killed_at + grace -
                                                                          Clock::now());
        // When the grace period is spent, reading stops even if a group member still holds the
        // pipe open.
        if (left.count() <= 0) break;
        wait_ms = static_cast<int>(left.count());
      }
    }
    // Wake up now and then so that a cancellation arriving during a long poll starts the
    // output grace period.
    if (wait_ms < 0 || wait_ms > 100) wait_ms = 100;
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(fd);

  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the group id stays reserved while the callback
  // may still kill it.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    // From here on the callback sends nothing.
    reaped = true;
  }
  int status = WaitStatus(pid);
  kill_on_cancel.Reset();
  // A finished context wins over the child's own status, even when the child exited normally.
  if (ctx.Done()) return ctx.Err();
  if (WIFSIGNALED(status)) return base::Internal("signal: " + std::to_string(WTERMSIG(status)));
  result.exit_code = WEXITSTATUS(status);
  return result;
}

base::Result<std::string> RunCapture(const std::vector<std::string>& argv) {
  // One minute at most; a non-zero exit below becomes an error and its output is dropped.
  auto out = RunTool(argv, {}, std::chrono::minutes(1));
  if (!out) return out.error();
  if (out->exit_code != 0) return base::Internal("exit status " + std::to_string(out->exit_code));
  return std::move(out->out);
}

std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t start = 0;
  // With <= a trailing ':' yields a final empty entry, and an unset PATH yields a single one.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    start = end + 1;
    // An empty entry means the current directory; for example "/bin::/usr/bin" also searches ".".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Any execute bit is enough; whether this user may run the file is not checked.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace corvane::platform
