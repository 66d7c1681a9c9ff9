// The server's shared state: the I/O thread and its io_context, the handler threads, the
// listener and the set of open connections. Internal to the http module.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "http/handler_pool.h"
#include "http/io.h"
#include "http/server.h"

namespace corvane::http::internal {

class Conn;

class ServerCore {
 public:
  ServerCore(Handler handler, ServerSettings settings)
      : handler_(std::move(handler)),
        settings_(settings),
        work_(net::make_work_guard(ioc_)),
        accept_retry_(ioc_) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    root_ctx_ = ctx;
    cancel_root_ = cancel;
    io_thread_ = std::thread([this] { ioc_.run(); });
  }

  ~ServerCore() {
    work_.reset();
    io_thread_.join();
  }

  base::Status Serve(Listener listener);
  base::Status ServeConnection(int fd);
  base::Status Shutdown(Clock::time_point deadline);
  void Close();
  // Closes, waits for every connection and handler to end, and stops the threads.
  void Finish();

  bool Closed() const { return closed_; }
  bool ShuttingDown() {
    std::lock_guard lock(mu_);
    return shutting_down_;
  }
  void Remove(const std::shared_ptr<Conn>& conn);

  net::io_context ioc_;
  HandlerPool pool_;
  const Handler handler_;
  const ServerSettings settings_;
  // Parent of every request's context; cancelled by Close. Constant after construction.
  base::Context root_ctx_ = base::Context::Background();

 private:
  void doAccept();
  // On the I/O thread: serves socket unless the server is shutting down.
  void startConnection(tcp::socket socket);
  // On the I/O thread.
  void stopAccepting();
  std::vector<std::shared_ptr<Conn>> connections();

  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread io_thread_;
  base::CancelFunc cancel_root_;
  // Used on the I/O thread only.
  std::unique_ptr<tcp::acceptor> acceptor_;
  net::steady_timer accept_retry_;
  std::chrono::milliseconds accept_backoff_{0};

  std::mutex mu_;
  std::condition_variable cv_;                       // signals the fields below changing
  bool serving_ = false;                             // guarded by mu_
  bool shutting_down_ = false;                       // guarded by mu_
  // Set by Close before any request's context is cancelled, so that a handler woken by the
  // cancellation can no longer send anything on a connection that is about to be cut.
  std::atomic<bool> closed_{false};
  std::optional<base::Error> accept_error_;          // guarded by mu_
  std::unordered_set<std::shared_ptr<Conn>> conns_;  // guarded by mu_
};

}  // namespace corvane::http::internal
