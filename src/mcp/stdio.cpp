#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace corvane::mcp {

namespace {

void logToStderr(std::string_view line) {
  std::string text = base::FormatLogTime(std::chrono::system_clock::now());
  text += ' ';
  text += line;
  text += '\n';
  // One write per line keeps lines from concurrent threads whole.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Writes whole lines to a descriptor, one writer at a time. After the first failure every
// further write is dropped and the failure is kept.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  base::Status Write(std::string_view message) {
    static const char kLineFeed = '\n';
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    // The message and its line feed leave together, the message without being copied.
    const size_t total = message.size() + 1;
    size_t done = 0;
    while (done < total) {
      iovec parts[2];
      int count = 0;
      if (done < message.size()) {
        parts[count++] = {const_cast<char*>(message.data() + done), message.size() - done};
      }
      parts[count++] = {const_cast<char*>(&kLineFeed), 1};
      ssize_t n = ::writev(fd_, parts, count);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      failure_ = base::ErrnoError(n < 0 ? errno : EIO, "write standard output");
      return *failure_;
    }
    return base::Ok();
  }

  std::optional<base::Error> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  const int fd_;
  mutable std::mutex mu_;
  std::optional<base::Error> failure_;  // guarded by mu_
};

// The tool-call workers and their bounded queue.
class WorkerPool {
 public:
  using Job = Incoming::Job;

  // TrySubmit and Drain are called from one thread, the one that reads the input.
  WorkerPool(int workers, size_t capacity, std::function<void(Job&)> run)
      : workers_(workers), capacity_(capacity), run_(std::move(run)) {}
  ~WorkerPool() { Drain(); }

  // False when the queue is full or the pool drained (the job stays with the caller).
  bool TrySubmit(Job& job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || workers_ <= 0 || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(job));
    }
    // The workers start with the first call, so that starting them does not delay the answer
    // to initialize.
    if (threads_.empty()) {
      for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
    return true;
  }

  // Runs what is queued, then stops and joins the workers.
  void Drain() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      run_(job);
    }
  }

  const int workers_;
  const size_t capacity_;
  const std::function<void(Job&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;             // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  std::vector<std::thread> threads_;  // used by the reading thread only
};

// A pipe that becomes readable when the serving context ends, so that poll wakes up.
class WakePipe {
 public:
  WakePipe() {
    if (::pipe(fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    for (int fd : fds_) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readFd() const { return fds_[0]; }
  void Wake() const {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }

 private:
  int fds_[2];
};

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

base::Status ServeStdio(const base::Context& ctx, Server& server, StdioOptions options) {
  const std::function<void(std::string_view)> log =
      options.error_log ? options.error_log : std::function<void(std::string_view)>(logToStderr);
  auto serving = base::Context::WithCancel(ctx);
  const base::Context serve_ctx = serving.first;
  const base::CancelFunc cancel_serving = serving.second;
  WakePipe wake;
  if (!wake.ok()) return base::ErrnoError(errno, "pipe");
  auto wake_registration = serve_ctx.OnCancel([&wake] { wake.Wake(); });

  auto session = std::make_shared<Session>();
  LineWriter writer(options.out_fd);
  auto send = [&](const std::string& reply) {
    if (auto written = writer.Write(reply); !written) {
      log(written.error().message());
      cancel_serving();
    }
  };
  auto run_job = [&](Incoming::Job& job) {
    if (auto reply = job()) send(*reply);
  };
  WorkerPool pool(options.workers, options.queue_size, run_job);

  // Subscriptions of a modern client, in the order they were opened; each is dropped once its
  // context ends.
  std::mutex listens_mu;
  std::vector<Incoming::Listen> listens;  // guarded by listens_mu
  const uint64_t listener = server.AddToolsChangedListener([&] {
    if (!session->ProtocolVersion().empty()) send(std::string(kToolsListChanged));
    std::vector<std::string> tagged;
    {
      std::lock_guard lock(listens_mu);
      std::erase_if(listens, [](const Incoming::Listen& l) { return l.ctx.Done(); });
      for (const auto& l : listens) {
        if (!l.tools_changed.empty()) tagged.push_back(l.tools_changed);
      }
    }
    for (const auto& message : tagged) send(message);
  });

  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) return;
    Incoming in = server.Receive(serve_ctx, session, line);
    if (in.reply) send(*in.reply);
    if (in.job && !pool.TrySubmit(in.job)) run_job(in.job);
    if (in.listen) {
      send(in.listen->acknowledgement);
      std::lock_guard lock(listens_mu);
      listens.push_back(std::move(*in.listen));
    }
  };
  auto refuse_oversized = [&] {
    std::string limit = std::to_string(options.max_message_bytes);
    log("message larger than " + limit + " bytes skipped");
    send(base::EncodeWire(base::Json{{"jsonrpc", "2.0"},
                                     {"id", nullptr},
                                     {"error",
                                      {{"code", kInvalidRequest},
                                       {"message", "Invalid Request"},
                                       {"data", "message larger than " + limit + " bytes"}}}}));
  };

  std::optional<base::Error> read_failure;
  std::string pending;
  bool discarding = false;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    if (serve_ctx.Done()) break;
    pollfd fds[2] = {{options.in_fd, POLLIN, 0}, {wake.readFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_failure = base::ErrnoError(errno, "poll standard input");
      break;
    }
    if (fds[1].revents != 0 || serve_ctx.Done()) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(options.in_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      read_failure = base::ErrnoError(errno, "read standard input");
      break;
    }
    if (n == 0) {
      if (discarding) {
        refuse_oversized();
      } else if (!pending.empty()) {
        handle_line(pending);
      }
      pending.clear();
      break;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t newline = data.find('\n');
      std::string_view piece = data.substr(0, newline);
      bool too_long = discarding || pending.size() + piece.size() > options.max_message_bytes;
      if (newline == std::string_view::npos) {
        if (too_long) {
          discarding = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
        break;
      }
      data.remove_prefix(newline + 1);
      if (too_long) {
        discarding = false;
        pending.clear();
        refuse_oversized();
        continue;
      }
      if (pending.empty()) {
        handle_line(piece);
      } else {
        pending.append(piece);
        handle_line(pending);
        pending.clear();
      }
    }
  }

  if (read_failure) log(read_failure->message());
  // At the end of input the calls already received still finish; when serving was cancelled
  // their contexts have ended and they return at once.
  pool.Drain();
  server.RemoveToolsChangedListener(listener);
  const bool cancelled = ctx.Done();
  cancel_serving();
  if (cancelled) return ctx.Err();
  if (auto failed = writer.failure()) return *failed;
  if (read_failure) return *read_failure;
  return base::Ok();
}

}  // namespace corvane::mcp
