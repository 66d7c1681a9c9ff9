#include "shell/core/backend_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>

namespace corvane::shell {
namespace {

// The child's descriptors lie below this. Read before fork: getrlimit is not async-signal-safe.
// A limit beyond reason is cut to one that a loop of fcntl calls passes in a moment.
int descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Every descriptor above the standard three is closed at exec, so that nothing the shell holds
// (a web view's sockets, a file a library opened without close-on-exec) stays open in the
// backend.
void markCloseOnExecAboveStdio(int limit) {
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp, int error_fd,
                            pid_t parent, int fd_limit) {
#ifdef __linux__
  // Ends the backend in order when the shell goes without stopping it (a lost display, a crash).
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
  // The shell's own signal handling must not leak into the backend.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) {
    signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  markCloseOnExecAboveStdio(fd_limit);
  execve(path, argv, envp);
  int err = errno;
  ssize_t ignored = write(error_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

base::Result<std::unique_ptr<BackendProcess>> BackendProcess::Start(
    const std::string& path, const std::vector<std::string>& args,
    const std::vector<std::string>& env, std::function<void(ExitStatus)> on_exit) {
  std::vector<std::string> arg_copy = args, env_copy = env;
  std::vector<char*> argv, envp;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return base::ErrnoError(errno, "pipe");
  for (int fd : pipe_fds) fcntl(fd, F_SETFD, FD_CLOEXEC);

  pid_t parent = getpid();
  int fd_limit = descriptorLimit();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return base::ErrnoError(err, "fork");
  }
  if (pid == 0) execChild(path.c_str(), argv.data(), envp.data(), pipe_fds[1], parent, fd_limit);

  close(pipe_fds[1]);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(pipe_fds[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Error(base::Code::kFailedPrecondition, base::ErrnoText(exec_errno), exec_errno);
  }
  return std::unique_ptr<BackendProcess>(new BackendProcess(pid, std::move(on_exit)));
}

BackendProcess::BackendProcess(pid_t pid, std::function<void(ExitStatus)> on_exit)
    : pid_(pid), on_exit_(std::move(on_exit)) {
  waiter_ = std::thread([this] { waitLoop(); });
}

BackendProcess::~BackendProcess() {
  if (IsRunning()) {
    Signal(SIGKILL);
  }
  waiter_.join();
}

void BackendProcess::waitLoop() {
  // Wait without reaping, so that the id stays ours until the lock below is held.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ExitStatus status;
  {
    std::lock_guard lock(mu_);
    int raw = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_ && WIFEXITED(raw)) {
      status = {false, WEXITSTATUS(raw)};
    } else if (got == pid_ && WIFSIGNALED(raw)) {
      status = {true, WTERMSIG(raw)};
    } else {
      // Someone else reaped it (a SIGCHLD set to be ignored): the way it ended is unknown.
      status = {true, 0};
    }
    exit_ = status;
  }
  ended_cv_.notify_all();
  if (on_exit_) on_exit_(status);
}

bool BackendProcess::IsRunning() const {
  std::lock_guard lock(mu_);
  return !exit_.has_value();
}

std::optional<ExitStatus> BackendProcess::Exit() const {
  std::lock_guard lock(mu_);
  return exit_;
}

void BackendProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!exit_) kill(pid_, sig);
}

bool BackendProcess::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return ended_cv_.wait_for(lock, timeout, [this] { return exit_.has_value(); });
}

void BackendProcess::Wait() {
  std::unique_lock lock(mu_);
  ended_cv_.wait(lock, [this] { return exit_.has_value(); });
}

}  // namespace corvane::shell
