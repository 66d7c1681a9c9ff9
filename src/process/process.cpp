#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/utf8.h"
#include "platform/platform.h"

extern char** environ;

namespace corvane::process {

// ---------------------------------------------------------------------------------------------
// Buffer

size_t Buffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t room = limit_ - std::min(limit_, data_.size());
  if (room > 0) data_.append(bytes.substr(0, std::min(room, bytes.size())));
  if (room < bytes.size()) truncated_ = true;
  return bytes.size();
}

std::string Buffer::Text() const {
  std::lock_guard lock(mu_);
  std::string text = base::ToValidUTF8(data_);
  if (truncated_) text += kTruncationMarker;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Descriptors

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves fd above the standard streams, so that arranging the child's descriptors 0-2 can never
// overwrite a pipe end that a later step still needs.
base::Status raiseAboveStdio(int& fd) {
  if (fd > STDERR_FILENO) return base::Ok();
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return base::ErrnoError(errno, "pipe");
  ::close(fd);
  fd = moved;
  return base::Ok();
}

// A close-on-exec pipe whose ends lie above the standard streams.
base::Status makePipe(int& read_end, int& write_end) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here; the flags are set at once, and children are spawned with
  // POSIX_SPAWN_CLOEXEC_DEFAULT, so a concurrent spawn cannot inherit these ends.
  if (::pipe(fds) != 0) return base::ErrnoError(errno, "pipe");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe");
#endif
  read_end = fds[0];
  write_end = fds[1];
  if (auto st = raiseAboveStdio(read_end); !st.ok()) {
    closeFd(read_end);
    closeFd(write_end);
    return st;
  }
  if (auto st = raiseAboveStdio(write_end); !st.ok()) {
    closeFd(read_end);
    closeFd(write_end);
    return st;
  }
  return base::Ok();
}

std::string signalName(int sig) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGINT, "interrupt"},
      {SIGHUP, "hangup"},
      {SIGQUIT, "quit"},
      {SIGABRT, "aborted"},
      {SIGSEGV, "segmentation fault"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGILL, "illegal instruction"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGUSR1, "user defined signal 1"},
      {SIGUSR2, "user defined signal 2"},
  };
  for (const auto& [number, name] : kNames) {
    if (number == sig) return name;
  }
  return "signal " + std::to_string(sig);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stdin

Stdin& Stdin::operator=(Stdin&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Stdin::Close() { closeFd(fd_); }

base::Status Stdin::Write(std::string_view bytes) {
  if (bytes.empty()) return base::Ok();
  if (fd_ < 0) return base::ErrnoError(EBADF, "write");
  // A write to a pipe whose reader is gone raises SIGPIPE, which would end the whole program.
  // Block it on this thread for the write and discard the one the write may have raised.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipe_set, &sig);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) return base::ErrnoError(err, "write");
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Process

namespace {

// The rounds in which a stopped child's family is searched for members that appeared meanwhile.
constexpr int kFamilyRounds = 8;
// How long stopping a child waits for the orphans it killed to end, so they can be reaped.
constexpr auto kOrphanReapLimit = std::chrono::milliseconds(500);

// The descendants of pid, and every other process that carries family (its children's
// environment entry) with their descendants: processes that left pid's group and session, or
// whose parents exited. Without the program adopting orphans, those of a parent that exited are
// found among the children of the system's first process. Neither this program nor ended
// processes are included.
std::set<int> familyOf(int pid, const std::string& family) {
  const std::vector<platform::ProcessEntry> table = platform::ListProcesses();
  std::map<int, std::vector<int>> children;
  std::set<int> ended;
  for (const auto& p : table) {
    children[p.ppid].push_back(p.pid);
    if (p.ended) ended.insert(p.pid);
  }
  auto below = [&](int root, std::set<int>& into) {
    std::vector<int> pending = {root};
    while (!pending.empty()) {
      int at = pending.back();
      pending.pop_back();
      auto it = children.find(at);
      if (it == children.end()) continue;
      for (int child : it->second) {
        if (into.insert(child).second) pending.push_back(child);
      }
    }
  };
  std::set<int> out;
  below(pid, out);
  const int self = static_cast<int>(::getpid());
  std::set<int> candidates;
  below(self, candidates);
  if (!platform::AdoptOrphans()) {
    for (int orphan : children[1]) candidates.insert(orphan);
  }
  for (int candidate : candidates) {
    if (candidate == pid || out.count(candidate) != 0 || ended.count(candidate) != 0) continue;
    if (platform::ProcessEnvironmentHas(candidate, family)) {
      out.insert(candidate);
      below(candidate, out);
    }
  }
  out.erase(self);
  out.erase(pid);
  for (int p : ended) out.erase(p);
  return out;
}

// Stops the family of pid (SIGSTOP: a stopped process starts nothing more), searching again
// until no new member turns up, and returns it.
std::set<int> stopFamily(int pid, const std::string& family) {
  std::set<int> stopped;
  for (int round = 0; round < kFamilyRounds; ++round) {
    bool found = false;
    for (int member : familyOf(pid, family)) {
      if (stopped.insert(member).second) {
        ::kill(member, SIGSTOP);
        found = true;
      }
    }
    if (!found) break;
  }
  return stopped;
}

// Reaps the killed members of a family once they have ended. Those whose parents were killed
// with them come to this program (or, without adoption, to the system's first process) only
// when their parents have exited, so each is awaited until it is reaped or gone.
void reapAdoptedMembers(const std::set<int>& killed) {
  std::vector<int> left(killed.begin(), killed.end());
  const auto deadline = std::chrono::steady_clock::now() + kOrphanReapLimit;
  while (!left.empty()) {
    std::erase_if(left, [](int pid) {
      int rc;
      do {
        rc = ::waitpid(pid, nullptr, WNOHANG);
      } while (rc < 0 && errno == EINTR);
      if (rc > 0) return true;
      return rc < 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    });
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::ReapAdopted();
}

}  // namespace

namespace internal {

struct ProcessState {
  std::mutex mu;
  pid_t pid = 0;             // guarded by mu
  bool started = false;      // guarded by mu
  bool wait_called = false;  // guarded by mu
  // Set once the child has been reaped: its id may then belong to another process, so nothing
  // is sent to it any more.
  bool reaped = false;  // guarded by mu
  int exit_code = -1;   // guarded by mu

  // The copying thread reports the end of the output here.
  std::mutex io_mu;
  std::condition_variable io_cv;
  bool io_done = false;  // guarded by io_mu

  // Owned by the thread that starts, waits for or destroys the process (never concurrently).
  std::thread copier;
  int stop_read_fd = -1;
  int stop_write_fd = -1;
  base::CancelRegistration cancel_registration;

  // The environment entry that marks the child and everything it starts.
  std::string family;

  // The cancellation action: SIGKILL to the whole group, to the child itself (in case it left
  // its group), and to every other member of its family (processes that left the group or the
  // session). Nothing when not started or already reaped.
  base::Status killGroup() {
    std::set<int> members;
    int rc, err;
    {
      std::lock_guard lock(mu);
      if (!started || reaped) return base::Ok();
      members = stopFamily(pid, family);
      rc = ::kill(-pid, SIGKILL);
      err = errno;
      ::kill(pid, SIGKILL);
      for (int member : members) ::kill(member, SIGKILL);
    }
    reapAdoptedMembers(members);
    if (rc != 0) return base::ErrnoError(err, "kill");
    return base::Ok();
  }
};

}  // namespace internal

namespace {

struct Stream {
  int fd;
  OutputSink sink;
};

// Copies every stream into its sink until all reach end-of-file or stop_fd becomes readable.
void copyOutput(std::vector<Stream> streams, int stop_fd, internal::ProcessState* state) {
  char chunk[32 * 1024];
  std::vector<pollfd> fds;
  while (!streams.empty()) {
    fds.clear();
    for (const auto& s : streams) fds.push_back({s.fd, POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i < streams.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        if (streams[i].sink) streams[i].sink(std::string_view(chunk, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(streams[i].fd);
        streams[i].fd = -1;
      }
    }
    std::erase_if(streams, [](const Stream& s) { return s.fd < 0; });
  }
  for (auto& s : streams) ::close(s.fd);
  {
    std::lock_guard lock(state->io_mu);
    state->io_done = true;
  }
  state->io_cv.notify_all();
}

base::Status exitStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return base::Ok();
    return base::Internal("exit status " + std::to_string(info.si_status));
  }
  return base::Internal("signal: " + signalName(info.si_status));
}

}  // namespace

Process::Process(base::Context ctx, std::string path, std::vector<std::string> args)
    : ctx_(std::move(ctx)),
      path_(std::move(path)),
      args_(std::move(args)),
      state_(std::make_shared<internal::ProcessState>()) {}

Process::~Process() {
  closeFd(stdin_read_fd_);
  bool running;
  {
    std::lock_guard lock(state_->mu);
    running = state_->started && !state_->wait_called;
  }
  if (running) {
    (void)Terminate(*this);
    (void)wait();
  }
  state_->cancel_registration.Reset();
  if (state_->copier.joinable()) state_->copier.join();
  closeFd(state_->stop_read_fd);
  closeFd(state_->stop_write_fd);
}

void Process::SetEnv(std::vector<std::string> env) {
  inherit_env_ = false;
  env_ = std::move(env);
}

void Process::SetCombinedOutput(OutputSink sink) {
  combined_ = true;
  stdout_ = std::move(sink);
  stderr_ = nullptr;
}

base::Result<Stdin> Process::StdinPipe() {
  if (stdin_read_fd_ >= 0) return base::FailedPrecondition("exec: Stdin already set");
  int read_end = -1, write_end = -1;
  if (auto st = makePipe(read_end, write_end); !st.ok()) return st.error();
  stdin_read_fd_ = read_end;
  return Stdin(write_end);
}

pid_t Process::Pid() const {
  std::lock_guard lock(state_->mu);
  return state_->pid;
}

int Process::ExitCode() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_code;
}

base::Status Process::Start() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.started) return base::FailedPrecondition("exec: already started");
  }
  if (ctx_.Done()) {
    closeFd(stdin_read_fd_);
    return ctx_.Err();
  }
  if (!dir_.empty()) {
    struct stat info;
    if (::stat(dir_.c_str(), &info) != 0) return base::ErrnoError(errno, "chdir " + dir_);
    if (!S_ISDIR(info.st_mode)) return base::ErrnoError(ENOTDIR, "chdir " + dir_);
  }

  // Parent ends (kept) and child ends (closed once the child has them).
  int out_read = -1, out_write = -1, err_read = -1, err_write = -1;
  auto close_all = [&] {
    closeFd(out_read);
    closeFd(out_write);
    closeFd(err_read);
    closeFd(err_write);
    closeFd(stdin_read_fd_);
    closeFd(st.stop_read_fd);
    closeFd(st.stop_write_fd);
  };
  bool want_out = static_cast<bool>(stdout_) || combined_;
  bool want_err = static_cast<bool>(stderr_) && !combined_;
  base::Status piped = base::Ok();
  if (piped.ok() && want_out) piped = makePipe(out_read, out_write);
  if (piped.ok() && want_err) piped = makePipe(err_read, err_write);
  if (piped.ok()) piped = makePipe(st.stop_read_fd, st.stop_write_fd);
  if (!piped.ok()) {
    close_all();
    return piped;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_read_fd_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_read_fd_, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (want_out) {
    posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (combined_) {
    posix_spawn_file_actions_adddup2(&actions, out_write, STDERR_FILENO);
  } else if (want_err) {
    posix_spawn_file_actions_adddup2(&actions, err_write, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!dir_.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors another part of the program opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with no blocked signals and default dispositions, whatever this program
  // blocks or ignores (SIGPIPE must kill a writer into a closed pipe, as shells expect).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Every child carries an entry of its own, which whatever it starts inherits: stopping it
  // finds them by it even after they left its group and session.
  auto family_id = base::RandomHex(kFamilyIdBytes);
  if (!family_id) {
    close_all();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return family_id.error();
  }
  st.family = std::string(kFamilyVariable) + "=" + *family_id;
  std::vector<char*> envp;
  auto add_env = [&envp](char* entry) {
    std::string_view e = entry;
    if (e.size() <= kFamilyVariable.size() ||
        e.substr(0, kFamilyVariable.size()) != kFamilyVariable ||
        e[kFamilyVariable.size()] != '=') {
      envp.push_back(entry);
    }
  };
  if (inherit_env_) {
    for (char** e = environ; *e != nullptr; ++e) add_env(*e);
  } else {
    for (auto& e : env_) add_env(e.data());
  }
  envp.push_back(st.family.data());
  envp.push_back(nullptr);

  // Orphans the child leaves behind come to this program, so that stopping the child finds them.
  (void)platform::AdoptOrphans();
  pid_t pid = 0;
  int rc;
  {
    platform::ChildSpawn spawning;
    std::lock_guard lock(st.mu);
    rc = ::posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) {
      spawning.Own(pid);
      st.pid = pid;
      st.started = true;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(out_write);
  closeFd(err_write);
  closeFd(stdin_read_fd_);
  if (rc != 0) {
    close_all();
    return base::ErrnoError(rc, "fork/exec " + path_);
  }

  std::vector<Stream> streams;
  if (want_out) streams.push_back({out_read, std::move(stdout_)});
  if (want_err) streams.push_back({err_read, std::move(stderr_)});
  try {
    st.copier = std::thread(copyOutput, std::move(streams), st.stop_read_fd, &st);
  } catch (const std::system_error& e) {
    // The thread never ran, so the streams it would have owned are still open here.
    close_all();
    {
      std::lock_guard lock(st.io_mu);
      st.io_done = true;
    }
    (void)st.killGroup();
    (void)wait();
    return base::Internal(std::string("start output copier: ") + e.what());
  }

  st.cancel_registration = ctx_.OnCancel([weak = std::weak_ptr(state_)] {
    if (auto s = weak.lock()) (void)s->killGroup();
  });
  return base::Ok();
}

base::Status Process::wait() {
  auto& st = *state_;
  pid_t pid;
  {
    std::lock_guard lock(st.mu);
    if (!st.started) return base::FailedPrecondition("exec: not started");
    if (st.wait_called) return base::FailedPrecondition("exec: Wait was already called");
    st.wait_called = true;
    pid = st.pid;
  }

  // Learn of the exit without reaping: the zombie keeps the process and group ids reserved, so
  // the group kill below cannot reach an unrelated process that happens to reuse them.
  siginfo_t info{};
  int wait_err = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    wait_err = errno;
    break;
  }

  bool io_complete;
  {
    std::unique_lock lock(st.io_mu);
    io_complete = st.io_cv.wait_for(lock, kWaitDelay, [&] { return st.io_done; });
  }
  if (!io_complete && st.stop_write_fd >= 0) {
    char stop = 0;
    while (::write(st.stop_write_fd, &stop, 1) < 0 && errno == EINTR) {
    }
  }
  if (st.copier.joinable()) st.copier.join();
  st.cancel_registration.Reset();

  base::Status result =
      wait_err != 0 ? base::Status(base::ErrnoError(wait_err, "wait")) : exitStatus(info);
  if (result.ok() && !io_complete) {
    result = base::Error(base::Code::kDeadlineExceeded, std::string(kWaitDelayMessage));
  }

  (void)Terminate(*this);

  std::lock_guard lock(st.mu);
  if (wait_err == 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    st.exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
  }
  platform::Disown(pid);
  st.reaped = true;
  return result;
}

base::Status Wait(Process& proc) { return proc.wait(); }

base::Status Terminate(Process& proc) { return proc.state_->killGroup(); }

// ---------------------------------------------------------------------------------------------
// Preparing

std::string ChooseShell(const std::string& preferred, const std::string& fallback) {
  struct stat info;
  return ::stat(preferred.c_str(), &info) == 0 ? preferred : fallback;
}

std::unique_ptr<Process> Command(const base::Context& ctx, std::string_view command_line) {
  return std::make_unique<Process>(
      ctx, ChooseShell(kPreferredShell, kFallbackShell),
      std::vector<std::string>{kShellOption, std::string(command_line)});
}

std::unique_ptr<Process> Program(const base::Context& ctx, std::string path,
                                 std::vector<std::string> args) {
  return std::make_unique<Process>(ctx, std::move(path), std::move(args));
}

}  // namespace corvane::process
