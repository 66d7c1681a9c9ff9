/*
 * Runs one accepted HTTP/1.1 connection through its phases: reading a request head, handing an
 * Exchange to the worker pool, reading the body on demand, finishing the answer, then either
 * waiting for the next request or closing. Socket work and these methods run as Asio completions;
 * the handler thread only reaches the socket through SendNow, which writes to the raw descriptor
 * under send_mu_. A read deadline (armRead) and a per-exchange write timer guard each phase, the
 * write timer matched by generation so stale expiries do nothing. While a handler runs, a watch
 * read notices the client leaving and cancels the exchange's context; closing first half-closes
 * and drains so the answer is not destroyed by a reset.
 */
#include "http/connection.h"

#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <cerrno>

#include "base/strings.h"
#include "http/exchange.h"
#include "http/server_core.h"

namespace corvane::http::internal {

namespace {

// After an answer that leaves request bytes unread, the connection drains what the client
// still sends for this long (and at most this much) before closing, so that closing does not
// reset the connection and destroy the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Draining stops once more than this many bytes arrived, even before kLingerTime ends.
constexpr std::size_t kLingerBytes = 256 * 1024;

// Announced bodies up to this size are read before the handler runs.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// Sends never raise SIGPIPE (where the platform has no flag for it, the socket option set in
// Start does the same) and never block the handler thread.
#if defined(__linux__)
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

}  // namespace

// remote_ stays empty when the peer address cannot be read. The descriptor is published under
// send_mu_ before the first read is started.
void Conn::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
#ifdef SO_NOSIGPIPE
  int on = 1;
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  {
    std::lock_guard lock(send_mu_);
    send_fd_ = socket_.native_handle();
  }
  readHeader();
}

// Returns the bytes actually sent, which may be fewer than data.size(): if the kernel accepts
// 65536 of 100000 bytes and then reports EAGAIN, the result is 65536 and the caller must send the
// rest later. EINTR retries; other errors report a closed connection.
base::Result<std::size_t> Conn::SendNow(std::string_view data) {
  std::lock_guard lock(send_mu_);
  if (send_fd_ < 0) return ConnectionClosed();
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(send_fd_, data.data() + sent, data.size() - sent, kSendFlags);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return ConnectionClosed();
    }
  }
  return sent;
}

// Bytes of a pipelined request already in the buffer are parsed at once; otherwise the idle
// timeout bounds the wait.
void Conn::waitForRequest() {
  phase_ = Phase::kIdle;
  if (core_.ShuttingDown()) return close();
  if (buffer_.size() > 0) return readHeader();
  armReadAfter(core_.settings_.idle_timeout);
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            // Commit runs before the checks so the buffer always counts what
                            // arrived, even with an error.
                            self->buffer_.commit(n);
                            if (self->closed_) return;
                            if (ec) return self->close();
                            self->readHeader();
                          });
}

// The deadline is the earlier of the two limits from request start: header 10 s and read 30 s give
// 10 s. A zero limit is skipped; both zero disarms the read timer.
void Conn::readHeader() {
  phase_ = Phase::kHeader;
  request_start_ = Clock::now();
  parser_.emplace();
  parser_->header_limit(core_.settings_.max_header_bytes);
  // Unlimited while reading the head; ReadBody sets the handler's limit later.
  parser_->body_limit(boost::none);
  const auto& s = core_.settings_;
  std::optional<Clock::time_point> deadline;
  for (auto limit : {s.read_header_timeout, s.read_timeout}) {
    if (limit.count() > 0) {
      auto at = request_start_ + limit;
      if (!deadline || at < *deadline) deadline = at;
    }
  }
  if (deadline) {
    armRead(*deadline);
  } else {
    cancelRead();
  }
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

// A too-large head gets 431; a client ending the stream or stopping mid-head is closed silently;
// other HTTP parse errors share bad_target's category and get 400; socket errors close.
void Conn::onHeader(error_code ec) {
  if (closed_) return;
  if (ec == bhttp::error::header_limit) return answerAndClose(431);
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
  if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return answerAndClose(400);
  }
  if (ec) return close();
  if (!startExchange()) answerAndClose(400);
}

// Returning false makes the caller answer 400 and close.
bool Conn::startExchange() {
  auto& req = parser_->get();
  auto ex = std::make_shared<Exchange>();
  ex->method = std::string(req.method_string());
  ex->target = std::string(req.target());
  if (ex->target == "*") {
    // Beyond "*", the target is origin-form ("/...") or absolute. "/a%20b?x=1" gives raw_path
    // "/a%20b", path "/a b", raw_query "x=1"; an empty path becomes "/".
    ex->path = ex->raw_path = "*";
  } else {
    auto url = ex->target.starts_with("/") ? boost::urls::parse_origin_form(ex->target)
                                           : boost::urls::parse_absolute_uri(ex->target);
    if (!url) return false;
    ex->raw_path = std::string(url->encoded_path());
    ex->path = url->path();
    if (ex->path.empty()) ex->path = ex->raw_path = "/";
    if (url->has_query()) ex->raw_query = std::string(url->encoded_query());
  }
  for (const auto& field : req) {
    ex->header.Add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  // One Host, required in HTTP/1.1; a length and a chunked coding together are refused, since
  // a proxy in front could frame such a request differently (request smuggling).
  std::size_t hosts = req.count(bhttp::field::host);
  // HTTP/1.0 may omit Host, but never send two.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return false;
  if (req.count(bhttp::field::content_length) > 0 &&
      req.count(bhttp::field::transfer_encoding) > 0) {
    return false;
  }
  ex->host = std::string(req[bhttp::field::host]);
  ex->remote = remote_;
  // Beast stores versions as 10 or 11, so this keeps the minor digit.
  ex->minor = req.version() % 10;
  ex->head = req.method() == bhttp::verb::head;
  ex->expect_continue =
      req.version() >= 11 && base::EqualFoldASCII(req[bhttp::field::expect], "100-continue");
  ex->wants_keep_alive = parser_->keep_alive();
  ex->body_pending = !parser_->is_done();
  // A child of the server's root context, so shutting the server cancels every running exchange
  // too.
  auto [ctx, cancel] = base::Context::WithCancel(core_.root_ctx_);
  ex->ctx = ctx;
  ex->cancel = cancel;
  // The exchange keeps the connection alive until it finishes.
  ex->conn = shared_from_this();

  phase_ = Phase::kHandler;
  read_deadline_passed_ = false;
  keep_alive_ = ex->wants_keep_alive;
  // With a body still to come, the read deadline runs from request start; without one, no read
  // deadline applies while the handler works.
  if (ex->body_pending && core_.settings_.read_timeout.count() > 0) {
    armRead(request_start_ + core_.settings_.read_timeout);
  } else {
    cancelRead();
  }
  if (core_.settings_.write_timeout.count() > 0) {
    // Bumping the generation makes any timer armed for an earlier exchange ignore its expiry.
    ++write_gen_;
    write_timer_.expires_after(core_.settings_.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), gen = write_gen_](error_code ec) {
      if (!ec && gen == self->write_gen_) self->close();
    });
  }
  exchange_ = ex;
  auto length = parser_->content_length();
  // Small announced bodies without Expect: 100-continue are read before the handler:
  // Content-Length 1000 is read ahead, 100000 or a chunked body is left for ReadBody.
  if (ex->body_pending && !ex->expect_continue && length && *length <= kReadAheadBytes) {
    readBodyAhead(std::move(ex));
    return true;
  }
  // The watch read only starts when no body bytes remain for the parser.
  if (!ex->body_pending) startWatch();
  runHandler(std::move(ex));
  return true;
}

// The handler runs even when the read fails; it finds the error in body_read_ahead.
void Conn::readBodyAhead(std::shared_ptr<Exchange> ex) {
  reading_body_ = true;
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this(), ex = std::move(ex)](error_code ec, std::size_t) {
                      ex->body_read_ahead = self->bodyReadResult(ec);
                      self->runHandler(ex);
                    });
}

// Ends a read of the body: the read deadline no longer applies, a failed read leaves the
// connection unusable, and after a complete body the client is watched again.
base::Result<std::string> Conn::bodyReadResult(error_code ec) {
  reading_body_ = false;
  if (!closed_ && !read_deadline_passed_) cancelRead();
  if (ec == bhttp::error::body_limit) {
    keep_alive_ = false;
    return BodyTooLarge();
  }
  if (ec) {
    keep_alive_ = false;
    return base::Error(base::Code::kUnavailable, "http: read request body: " + ec.message());
  }
  // The body is moved out of the parser, leaving it empty there.
  std::string body = std::move(parser_->get().body());
  startWatch();
  return body;
}

// The handler runs on a pool thread; the second callable finishes the exchange after it, also when
// the handler threw and was marked failed.
void Conn::runHandler(std::shared_ptr<Exchange> ex) {
  core_.pool_.Submit(
      [ex, &core = core_] {
        Request request(*ex);
        ResponseWriter writer(*ex);
        try {
          core.handler_(request, writer);
        } catch (...) {
          ex->handler_failed = true;
        }
      },
      [ex] { ex->Finish(); });
}

// A read that notices the client going away while the handler works. Bytes that arrive
// instead belong to the next request and stay in the buffer.
void Conn::startWatch() {
  // Buffered bytes already hold the next request, so no watch read is needed then.
  if (watching_ || closed_ || buffer_.size() > 0) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->watching_ = false;
                            self->buffer_.commit(n);
                            if (self->closed_) return;
                            // While lingering, the watch read serves as the drain.
                            if (self->phase_ == Phase::kLingering) {
                              if (ec) return self->close();
                              self->drained_ += n;
                              self->buffer_.consume(self->buffer_.size());
                              return self->drain();
                            }
                            // The client is gone: the exchange is cancelled, and if the exchange
                            // already ended and was waiting for this read, the connection closes.
                            if (ec) {
                              self->keep_alive_ = false;
                              if (self->exchange_) self->exchange_->cancel();
                              if (self->resume_after_watch_) self->close();
                              return;
                            }
                            // The next request started arriving while idle, so parsing resumes.
                            if (self->resume_after_watch_) {
                              self->resume_after_watch_ = false;
                              self->readHeader();
                            }
                          });
}

// Checks run from cheapest: closed, finished, deadline passed, then the announced length. With
// limit 1 MiB and Content-Length 2 MiB the call fails at once and the connection is not reused; a
// chunked body stops at the limit with a body_limit error.
void Conn::ReadBody(std::size_t limit, bool send_continue,
                    std::function<void(base::Result<std::string>)> done) {
  if (closed_) return done(ConnectionClosed());
  if (parser_->is_done()) return done(std::string());
  if (read_deadline_passed_) {
    return done(base::Error(base::Code::kDeadlineExceeded, "http: request body read timeout"));
  }
  if (auto length = parser_->content_length(); length && *length > limit) {
    keep_alive_ = false;
    return done(BodyTooLarge());
  }
  parser_->body_limit(limit);
  auto read = [self = shared_from_this(), done]() mutable {
    self->reading_body_ = true;
    bhttp::async_read(
        self->socket_, self->buffer_, *self->parser_,
        [self, done = std::move(done)](error_code ec, std::size_t) {
          done(self->bodyReadResult(ec));
        });
  };
  // 100 Continue is only sent when the caller asks; a failed write reports a closed connection.
  if (!send_continue) return read();
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(socket_, net::buffer(kContinue),
                   [self = shared_from_this(), read = std::move(read), done](error_code ec,
                                                                             std::size_t) mutable {
                     if (ec) {
                       self->keep_alive_ = false;
                       return done(ConnectionClosed());
                     }
                     read();
                   });
}

// rest holds the answer's remaining bytes; the connection is reusable only when their write
// succeeds.
void Conn::FinishExchange(std::string rest, bool reusable) {
  if (rest.empty()) return ExchangeDone(reusable);
  auto data = std::make_shared<std::string>(std::move(rest));
  Write(data, [self = shared_from_this(), reusable](error_code ec) {
    self->ExchangeDone(reusable && !ec);
  });
}

// Unread body bytes would be parsed as the next request, so such a connection is closed
// gracefully. A non-reusable connection closes gracefully when the client sent more than was read,
// immediately otherwise. With a watch read still pending, that read resumes parsing under the idle
// timer.
void Conn::ExchangeDone(bool reusable) {
  exchange_.reset();
  if (closed_) return close();
  ++write_gen_;
  write_timer_.cancel();
  if (!parser_->is_done()) return closeGracefully();
  if (!reusable || !keep_alive_ || core_.ShuttingDown()) {
    return buffer_.size() > 0 ? closeGracefully() : close();
  }
  if (watching_) {
    phase_ = Phase::kIdle;
    resume_after_watch_ = true;
    armReadAfter(core_.settings_.idle_timeout);
    return;
  }
  waitForRequest();
}

// Answers a request before any handler ran, then lingers so the client can read the answer.
void Conn::answerAndClose(int status) {
  phase_ = Phase::kLingering;
  keep_alive_ = false;
  cancelRead();
  auto text =
      std::make_shared<std::string>(FrameAnswer(status, core_.settings_.frame_answer_headers));
  net::async_write(socket_, net::buffer(*text),
                   [self = shared_from_this(), text](error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->closeGracefully();
                   });
}

// Half-closes the send side, then discards incoming bytes for up to kLingerTime or kLingerBytes
// before the full close.
void Conn::closeGracefully() {
  if (closed_) return;
  phase_ = Phase::kLingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  armRead(Clock::now() + kLingerTime);
  // A pending watch read already drains while lingering, so a second read is not started.
  if (!watching_) drain();
}

void Conn::drain() {
  socket_.async_read_some(net::buffer(drain_buf_),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->close();
                            self->drain();
                          });
}

// Safe to call repeatedly. While an exchange holds the connection it is not removed; ExchangeDone
// calls close again after the exchange ends, and that call removes it.
void Conn::close() {
  if (!closed_) {
    closed_ = true;
    phase_ = Phase::kClosed;
    cancelRead();
    ++write_gen_;
    write_timer_.cancel();
    {
      std::lock_guard lock(send_mu_);
      // Cleared under the lock, so SendNow on a handler thread cannot send on a closed descriptor.
      send_fd_ = -1;
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    if (exchange_) exchange_->cancel();
  }
  if (!exchange_) core_.Remove(shared_from_this());
}

}  // namespace corvane::http::internal
