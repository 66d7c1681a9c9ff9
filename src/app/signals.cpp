#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace corvane::app {

namespace {

// The write end of the installed StopSignals' pipe; -1 when none is installed.
std::atomic<int> g_signal_fd{-1};

constexpr char kStopByte = 0;
constexpr char kSignalByte = 1;

void onStopSignal(int) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) (void)!::write(fd, &kSignalByte, 1);
  errno = saved;
}

void setHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

base::Result<std::unique_ptr<StopSignals>> StopSignals::Install(const base::Context& parent) {
  int fds[2];
  if (::pipe(fds) != 0) return base::ErrnoError(errno, "pipe");
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A full pipe must never block the handler; one pending byte is enough to wake the watcher.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  std::unique_ptr<StopSignals> signals(new StopSignals(ctx, cancel, fds[0], fds[1]));
  g_signal_fd.store(fds[1]);
  setHandler(onStopSignal);
  signals->watcher_ = std::thread([raw = signals.get()] { raw->watch(); });
  return signals;
}

StopSignals::StopSignals(base::Context ctx, base::CancelFunc cancel, int read_fd, int write_fd)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), read_fd_(read_fd), write_fd_(write_fd) {}

StopSignals::~StopSignals() {
  Stop();
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignals::watch() {
  for (;;) {
    char byte;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopByte) return;
    cancel_();
  }
}

void StopSignals::Stop() {
  std::call_once(stopped_, [this] {
    setHandler(SIG_DFL);
    g_signal_fd.store(-1);
    cancel_();
    // The pipe may hold signal bytes; the watcher reads up to the stop byte. A blocking write
    // would wait only while the pipe is full, which the watcher is draining.
    int flags = ::fcntl(write_fd_, F_GETFL);
    ::fcntl(write_fd_, F_SETFL, flags & ~O_NONBLOCK);
    while (::write(write_fd_, &kStopByte, 1) < 0 && errno == EINTR) {
    }
    if (watcher_.joinable()) watcher_.join();
  });
}

}  // namespace corvane::app
