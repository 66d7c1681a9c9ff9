// One client connection on the I/O thread: reads request headers and bodies (small ones before
// the handler runs, others when it asks), watches for the client leaving while a handler runs,
// writes what the handler could not send at once, and keeps the connection alive, lingers or
// closes. Internal to the http module.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/io.h"
#include "http/server_core.h"

namespace corvane::http::internal {

class Exchange;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), read_timer_(core.ioc_), write_timer_(core.ioc_) {}

  // Handler thread: sends what the socket takes without waiting, and returns how much that
  // was (all, part or none of data). Error once the connection is closed or broken.
  base::Result<std::size_t> SendNow(std::string_view data);

  // Everything below runs on the I/O thread.
  void Start();

  void OnShutdown() {
    if (phase_ == Phase::kIdle ||
        (phase_ == Phase::kHeader && buffer_.size() == 0 && !parser_->got_some())) {
      close();
    }
  }

  void Close() { close(); }
  net::io_context& ioc() { return core_.ioc_; }
  ServerCore& core() { return core_; }

  void Write(std::shared_ptr<std::string> data, std::function<void(error_code)> done) {
    if (closed_) return done(net::error::not_connected);
    net::async_write(
        socket_, net::buffer(*data),
        [self = shared_from_this(), data, done = std::move(done)](error_code ec, std::size_t) {
          if (ec) self->keep_alive_ = false;
          done(ec);
        });
  }

  void ReadBody(std::size_t limit, bool send_continue,
                std::function<void(base::Result<std::string>)> done);

  // Writes rest (the end of an answer that the socket did not take at once), then ends the
  // exchange as ExchangeDone does.
  void FinishExchange(std::string rest, bool reusable);
  void ExchangeDone(bool reusable);

 private:
  enum class Phase { kIdle, kHeader, kHandler, kLingering, kClosed };

  void waitForRequest();
  void readHeader();
  void onHeader(error_code ec);
  bool startExchange();
  // Reads a small announced body before the handler runs, so that the handler gets it without
  // waiting for this thread.
  void readBodyAhead(std::shared_ptr<Exchange> ex);
  base::Result<std::string> bodyReadResult(error_code ec);
  void runHandler(std::shared_ptr<Exchange> ex);
  void startWatch();
  void answerAndClose(int status);
  void closeGracefully();
  void drain();
  void close();

  void armRead(Clock::time_point at) {
    ++read_gen_;
    read_timer_.expires_at(at);
    read_timer_.async_wait([self = shared_from_this(), gen = read_gen_](error_code ec) {
      if (!ec && gen == self->read_gen_) self->onReadTimeout();
    });
  }
  void armReadAfter(std::chrono::milliseconds d) {
    if (d.count() > 0) {
      armRead(Clock::now() + d);
    } else {
      cancelRead();
    }
  }
  void cancelRead() {
    ++read_gen_;
    read_timer_.cancel();
  }
  void onReadTimeout() {
    if (phase_ == Phase::kHandler && !reading_body_) {
      read_deadline_passed_ = true;
      keep_alive_ = false;
      return;
    }
    close();
  }

  // The socket's descriptor for SendNow; -1 from the moment the socket is closed, so that a
  // handler never sends to a descriptor that was closed and reused meanwhile.
  std::mutex send_mu_;
  int send_fd_ = -1;  // guarded by send_mu_

  // Every field below is used on the I/O thread only.
  ServerCore& core_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  std::string remote_;
  Phase phase_ = Phase::kHeader;
  Clock::time_point request_start_;
  bool closed_ = false;
  bool keep_alive_ = true;
  bool reading_body_ = false;
  bool read_deadline_passed_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  std::size_t drained_ = 0;
  std::array<char, 4096> drain_buf_;
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace corvane::http::internal
