// A server on 127.0.0.1 port 0 serving in the background, and a raw socket client that sends
// exact bytes, for the HTTP tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.h"
#include "testing/net.h"

namespace corvane::http::testing {

using namespace std::chrono_literals;

// Polls cond until it holds or limit passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A one-shot signal between a handler and the test.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class TestServer {
 public:
  TestServer(Handler handler, ServerSettings settings = {})
      : server_(std::move(handler), settings) {
    auto listener = Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok()) << listener.error().message();
    port_ = listener->port();
    thread_ = std::thread([this, l = std::move(*listener)]() mutable {
      auto st = server_.Serve(std::move(l));
      std::lock_guard lock(mu_);
      serve_result_ = st.ok() ? "ok" : st.error().message();
      serve_closed_ = !st.ok() && IsServerClosed(st.error());
    });
  }
  ~TestServer() {
    server_.Close();
    thread_.join();
  }

  Server& server() { return server_; }
  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // True once Serve has returned "server closed".
  bool ServeClosed() {
    std::lock_guard lock(mu_);
    return serve_closed_;
  }

 private:
  Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string serve_result_;   // guarded by mu_
  bool serve_closed_ = false;  // guarded by mu_
};

// A blocking TCP connection that sends and receives raw bytes.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { Close(); }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = corvane::testing::SendNoSignal(fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  // Reads until text has arrived (true) or the peer closes / limit passes (false).
  bool ReadUntil(std::string_view text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      if (!readSome(end)) return false;
    }
    return true;
  }
  // Reads until the peer closes the connection (true) or limit passes (false).
  bool ReadUntilClosed(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
      if (!readSome(end) && !eof_) return false;
    }
    return true;
  }
  const std::string& received() const { return received_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point end) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buf, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

}  // namespace corvane::http::testing
