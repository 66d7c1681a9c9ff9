/*
 * Runs the server's lifecycle on one I/O thread. Serve hands the listener's socket to an acceptor
 * posted onto ioc_, then blocks on cv_ until shutdown or a lasting accept error. Each accepted or
 * handed-in socket becomes a Conn that stays in conns_ until it calls Remove. Shutdown and Close
 * set shutting_down_ under mu_ and post the teardown of the acceptor and connections to the I/O
 * thread, so acceptor_ and the retry timer are touched only there. Finish closes, waits for conns_
 * to empty and for the handler pool, then drains the posted work.
 */
#include "http/server_core.h"

#include <sys/socket.h>
#include <unistd.h>

#include "http/connection.h"

namespace corvane::http {
namespace internal {

// Called when a connection ends; the notify wakes Shutdown and Finish, which wait for conns_ to
// become empty.
void ServerCore::Remove(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  cv_.notify_all();
}

// Copies the set under the lock, so callers can call OnShutdown or Close on each Conn without
// holding mu_, which Remove also takes.
std::vector<std::shared_ptr<Conn>> ServerCore::connections() {
  std::lock_guard lock(mu_);
  return {conns_.begin(), conns_.end()};
}

base::Status ServerCore::Serve(Listener listener) {
  {
    std::lock_guard lock(mu_);
    // serving_ is checked and set before shutting_down_, so after Shutdown the first Serve returns
    // kServerClosed and any later one reports the double call.
    if (serving_) return base::FailedPrecondition("http: Serve called twice");
    serving_ = true;
    if (shutting_down_) return base::Error(base::Code::kCancelled, std::string(kServerClosed));
  }
  std::string address = listener.address();
  // From here this call owns the socket; each failing path below closes it.
  int fd = listener.ReleaseFd();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The bound socket's address family decides whether the acceptor is assigned as v4 or v6.
  tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  // The acceptor is set up on the I/O thread, where acceptor_ is used; if a shutdown arrived in
  // between, the task only closes the socket.
  net::post(ioc_, [this, fd, protocol, address] {
    if (ShuttingDown()) {
      ::close(fd);
      return;
    }
    acceptor_ = std::make_unique<tcp::acceptor>(ioc_);
    error_code ec;
    acceptor_->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      std::lock_guard lock(mu_);
      accept_error_ = base::Error(base::Code::kInternal, "serve " + address + ": " + ec.message());
      cv_.notify_all();
      return;
    }
    doAccept();
  });
  std::unique_lock lock(mu_);
  // Blocks the caller until Shutdown or Close sets shutting_down_ or accepting fails for good;
  // when both have happened, the result is kServerClosed.
  cv_.wait(lock, [&] { return shutting_down_ || accept_error_.has_value(); });
  if (!shutting_down_) return *accept_error_;
  return base::Error(base::Code::kCancelled, std::string(kServerClosed));
}

void ServerCore::doAccept() {
  acceptor_->async_accept([this](error_code ec, tcp::socket socket) {
    // Once stopAccepting has closed the acceptor, a completing accept is dropped without setting
    // accept_error_.
    if (!acceptor_->is_open()) return;
    if (ec) {
      // Running out of descriptors, buffers or memory, and aborted handshakes, are treated as
      // passing; any other error ends Serve with kUnavailable.
      bool temporary = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                       ec == net::error::no_memory || ec == net::error::connection_aborted ||
                       ec.value() == ENFILE;
      if (!temporary) {
        std::lock_guard lock(mu_);
        accept_error_ = base::Error(base::Code::kUnavailable, "accept tcp: " + ec.message());
        cv_.notify_all();
        return;
      }
      // Backoff doubles from a floor of 5 ms to a cap of 1 s: 5, 10, 20, … 640, then 1000 ms on
      // every later failure; a successful accept resets it to 0.
      accept_backoff_ = std::min<std::chrono::milliseconds>(
          std::max<std::chrono::milliseconds>(accept_backoff_ * 2, std::chrono::milliseconds(5)),
          std::chrono::seconds(1));
      accept_retry_.expires_after(accept_backoff_);
      accept_retry_.async_wait([this](error_code ec) {
        if (!ec && acceptor_->is_open()) doAccept();
      });
      return;
    }
    accept_backoff_ = std::chrono::milliseconds(0);
    SetCloseOnExec(socket.native_handle());
    startConnection(std::move(socket));
    // The next accept is armed only while not shutting down; startConnection also drops the socket
    // if a shutdown raced in.
    if (!ShuttingDown()) doAccept();
  });
}

void ServerCore::startConnection(tcp::socket socket) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that guards conns_, and the teardown task is posted only after the
    // flag is set, so every inserted connection is in the snapshot that task closes.
    if (shutting_down_) return;
    conn = std::make_shared<Conn>(*this, std::move(socket));
    conns_.insert(conn);
  }
  conn->Start();
}

base::Status ServerCore::ServeConnection(int fd) {
  // Checked again inside startConnection, since a shutdown may begin before the posted task runs.
  if (ShuttingDown()) {
    ::close(fd);
    return base::Error(base::Code::kCancelled, std::string(kServerClosed));
  }
  SetCloseOnExec(fd);
  net::post(ioc_, [this, fd] {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    tcp::socket socket(ioc_);
    error_code ec;
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    startConnection(std::move(socket));
  });
  // Ok means only that the socket was queued; if assigning it fails later, fd is closed and
  // nothing is reported.
  return base::Ok();
}

void ServerCore::stopAccepting() {
  if (acceptor_) {
    error_code ec;
    acceptor_->close(ec);
  }
  // Cancelling the timer keeps a pending backoff from calling doAccept again.
  accept_retry_.cancel();
}

base::Status ServerCore::Shutdown(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    cv_.notify_all();
  }
  net::post(ioc_, [this] {
    stopAccepting();
    for (auto& conn : connections()) conn->OnShutdown();
  });
  std::unique_lock lock(mu_);
  // Returns Ok only if every connection has called Remove before deadline.
  if (cv_.wait_until(lock, deadline, [&] { return conns_.empty(); })) return base::Ok();
  lock.unlock();
  // On timeout, falls back to Close, which cuts the remaining connections and cancels request
  // contexts without waiting for them.
  Close();
  return base::Error(base::Code::kDeadlineExceeded, "context deadline exceeded");
}

void ServerCore::Close() {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    cv_.notify_all();
  }
  closed_ = true;
  // Cancels root_ctx_ and so every request context derived from it, at once on the calling thread;
  // the sockets are closed later on the I/O thread.
  cancel_root_();
  net::post(ioc_, [this] {
    stopAccepting();
    for (auto& conn : connections()) conn->Close();
  });
}

void ServerCore::Finish() {
  Close();
  {
    std::unique_lock lock(mu_);
    // Handler threads are joined only after every connection has removed itself.
    cv_.wait(lock, [&] { return conns_.empty(); });
  }
  pool_.Join();
  // Let the posted close of the acceptor run before the I/O thread is told to end.
  auto waiter = std::make_shared<Waiter<bool>>();
  net::post(ioc_, [waiter] { waiter->Set(true); });
  waiter->Wait();
}

}  // namespace internal

bool IsBodyTooLarge(const base::Error& err) {
  // Both the code and the exact message must match, so a kResourceExhausted error with other text
  // is not taken as an oversize body.
  return err.code() == base::Code::kResourceExhausted && err.message() == kBodyTooLarge;
}

bool IsServerClosed(const base::Error& err) {
  return err.code() == base::Code::kCancelled && err.message() == kServerClosed;
}

// Server

Server::Server(Handler handler, ServerSettings settings)
    : core_(std::make_shared<internal::ServerCore>(std::move(handler), settings)) {}

Server::~Server() { core_->Finish(); }

base::Status Server::Serve(Listener listener) { return core_->Serve(std::move(listener)); }

base::Status Server::ServeConnection(int fd) { return core_->ServeConnection(fd); }

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return core_->Shutdown(deadline);
}

void Server::Close() { core_->Close(); }

}  // namespace corvane::http
