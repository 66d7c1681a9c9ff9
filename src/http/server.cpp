/*
 * Runs an HTTP/1.1 server: one I/O thread drives every socket through Boost.Asio and Beast, while
 * each request's handler runs on a HandlerPool thread. A Conn reads a request header, builds an
 * Exchange and submits the handler; the handler's body reads and writes are posted to the I/O
 * thread, and the handler blocks on a Waiter until they complete. When the handler returns,
 * Exchange::Finish sends the rest and posts ExchangeDone, which awaits the next request or closes,
 * lingering to drain unread input. ServerCore tracks live connections under its mutex, so
 * Shutdown, Close and Finish can wait for them.
 */
#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
// GCC 12 misreads boost::optional inside the parser's body limit as maybe uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <boost/url/parse.hpp>

#include "base/path.h"
#include "base/strings.h"

namespace corvane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies buffered beyond this go out as chunks before the handler returns.
constexpr std::size_t kAutoFlushBytes = 64 * 1024;
// After an answer that leaves request bytes unread, the connection drains what the client
// still sends for this long (and at most this much) before closing, so that closing does not
// reset the connection and destroy the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Handler threads that stay idle this long end.
constexpr auto kWorkerIdleLimit = std::chrono::seconds(60);

// Reads the existing flags first so FD_CLOEXEC is added without clearing others; a failed F_GETFD
// leaves the descriptor untouched.
void setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string endpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Formats the current UTC time as weekday, two-digit day, month, four-digit year and time with a
// GMT suffix, 29 characters, well inside the 40-byte buffer.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Field text with line breaks turned into spaces, so that no value can start a new field.
void appendFieldText(std::string& out, std::string_view text) {
  // Each CR or LF becomes one space, so the text keeps its length.
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string statusLine(int status) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast gives "<unknown-status>" for codes without a reason phrase; a generic word replaces it
  // so the status line stays a plain token sequence.
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// A complete answer from the frame itself, with the connection closing after it.
std::string frameAnswer(int status, const Headers& extra) {
  // The body repeats code and phrase, e.g. "400 Bad Request", and Content-Length counts exactly
  // those bytes.
  std::string text = std::to_string(status) + " " +
                     std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  std::string answer = statusLine(status);
  for (const auto& [name, value] : extra.fields()) answer += name + ": " + value + "\r\n";
  return answer +
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

base::Error connectionClosed() { return {base::Code::kUnavailable, "http: connection closed"}; }

// A result passed from the I/O thread to the handler thread that waits for it.
template <typename T>
class Waiter {
 public:
  // Called once per Waiter; the value is stored under the lock so Wait cannot miss it.
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(value));
    cv_.notify_one();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a Set that ran before Wait started as well as spurious wakeups.
    cv_.wait(lock, [&] { return value_.has_value(); });
    // Moves the value out, so each Waiter serves exactly one Set and one Wait.
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mu_
};

// Threads that run handlers. Grows by one thread whenever a job finds no idle thread; threads
// idle for kWorkerIdleLimit end.
class HandlerPool {
 public:
  ~HandlerPool() { Join(); }

  // A thread is added whenever queued jobs outnumber idle threads: with 2 idle and the queue
  // reaching 3, one thread starts. Threads that ended on idle timeout are joined after the lock is
  // released, so other submitters and workers are not held up.
  void Submit(std::function<void()> job) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() <= static_cast<std::size_t>(idle_)) {
        cv_.notify_one();
      } else {
        // The new worker blocks on mu_ until Submit releases it, so its entry is in threads_
        // before it could ever look itself up.
        std::thread worker([this] { workerLoop(); });
        auto id = worker.get_id();
        threads_.emplace(id, std::move(worker));
      }
      finished.swap(finished_);
    }
    for (auto& t : finished) t.join();
  }

  // Runs the jobs still queued, then ends every thread.
  void Join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : finished_) all.push_back(std::move(t));
      finished_.clear();
    }
    for (auto& t : all) t.join();
  }

 private:
  void workerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty() && !stopping_) {
        // idle_ counts threads waiting here, which Submit uses to choose between notifying and
        // spawning.
        ++idle_;
        bool woken =
            cv_.wait_for(lock, kWorkerIdleLimit, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        // A thread cannot join itself, so a timed-out worker moves its own std::thread into
        // finished_ for the next Submit or Join to join; if the entry is gone, Join already holds
        // it.
        if (!woken) {
          auto self = threads_.find(std::this_thread::get_id());
          if (self != threads_.end()) {
            finished_.push_back(std::move(self->second));
            threads_.erase(self);
          }
          return;
        }
      }
      if (jobs_.empty()) return;  // stopping
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures, such as the shared Exchange, before relocking, so those
      // destructors never run under mu_.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;                    // guarded by mu_
  std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mu_
  std::vector<std::thread> finished_;                         // guarded by mu_
  int idle_ = 0;                                              // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
};

}  // namespace

namespace internal {

class Conn;

class ServerCore {
 public:
  // The work guard keeps ioc_.run from returning while no operation is pending; the I/O thread
  // starts last, after every member and the root context are set.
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
    // Dropping the guard lets run return once queued work is done; Server's destructor calls
    // Finish first, so no connection work remains by then.
    work_.reset();
    io_thread_.join();
  }

  base::Status Serve(Listener listener);
  base::Status ServeConnection(int fd);
  base::Status Shutdown(Clock::time_point deadline);
  void Close();
  // Closes, waits for every connection and handler to end, and stops the threads.
  void Finish();

  // Reads the atomic without mu_, so handler threads can check it on every send.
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

// One request between its header and the end of its answer. The request fields are fixed
// before the handler runs; the response fields belong to the handler thread.
class Exchange {
 public:
  // Holds the Conn alive for as long as the handler can still post work to it.
  std::shared_ptr<Conn> conn;
  std::string method, target, path, raw_path, raw_query, host, remote;
  Headers header;
  // Minor digit of the HTTP/1.x version: 1 for HTTP/1.1, 0 for HTTP/1.0.
  int minor = 1;
  bool head = false;
  bool expect_continue = false;
  bool wants_keep_alive = true;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  // Handler thread only.
  bool body_pending = false;  // the request has a body not (successfully) read yet
  bool body_read = false;
  Headers resp_header;
  int status = 0;
  bool header_sent = false;
  bool chunked = false;
  bool close_after = false;
  std::string buffer;
  // Set only when the handler's Content-Length parses fully as a number; caps the body bytes sent.
  std::optional<uint64_t> declared_length;
  uint64_t sent_body = 0;
  // Sticky: once set, every later Write and Flush returns it and nothing more is sent.
  std::optional<base::Error> write_error;

  base::Result<std::string> ReadBody(std::size_t limit);
  base::Status Write(std::string_view data);
  base::Status Flush() { return sendBuffered(false); }
  // After the handler returned: sends the rest and gives the connection back.
  void Finish(bool handler_failed);

 private:
  base::Status sendBuffered(bool final_block);
  // HEAD, 1xx, 204 and 304 carry no body; status 0 also fails, so callers default it to 200 first.
  bool bodyAllowed() const { return !head && status != 204 && status != 304 && status >= 200; }
  std::string headerBlock(bool final_block);
  std::string frame(std::string_view data) const;
  base::Status send(std::string data);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), read_timer_(core.ioc_), write_timer_(core.ioc_) {}

  // Everything below runs on the I/O thread.
  void Start() {
    error_code ec;
    // Disables Nagle so small answers go out without delay; remote_ stays empty when the peer
    // address cannot be read.
    socket_.set_option(tcp::no_delay(true), ec);
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    readHeader();
  }

  void OnShutdown() {
    // Closes only connections with nothing in progress: idle between requests, or waiting for a
    // header with no byte received yet. Others finish their exchange and close in ExchangeDone,
    // which sees ShuttingDown.
    if (phase_ == Phase::kIdle ||
        (phase_ == Phase::kHeader && buffer_.size() == 0 && !parser_->got_some())) {
      close();
    }
  }

  void Close() { close(); }
  net::io_context& ioc() { return core_.ioc_; }
  ServerCore& core() { return core_; }

  void Write(std::shared_ptr<std::string> data, std::function<void(error_code)> done) {
    // On a closed connection done runs at once with not_connected. The completion captures data so
    // the buffer lives until async_write ends; a failed write rules out reuse.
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

  void ExchangeDone(bool reusable);

 private:
  enum class Phase { kIdle, kHeader, kHandler, kLingering, kClosed };

  void waitForRequest();
  void readHeader();
  void onHeader(error_code ec);
  bool startExchange();
  void startWatch();
  void answerAndClose(int status);
  void closeGracefully();
  void drain();
  void close();

  void armRead(Clock::time_point at) {
    // Every arm or cancel bumps read_gen_, so a completion from an older arming is ignored: armed
    // at generation 3, rearmed at 4, the first completion sees 3 ≠ 4 and does nothing.
    ++read_gen_;
    read_timer_.expires_at(at);
    read_timer_.async_wait([self = shared_from_this(), gen = read_gen_](error_code ec) {
      if (!ec && gen == self->read_gen_) self->onReadTimeout();
    });
  }
  void armReadAfter(std::chrono::milliseconds d) {
    // Zero or negative means no limit, so the timer is switched off.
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
    // While a handler runs with no body read in progress, the deadline only marks the connection:
    // later ReadBody calls fail and it is not reused. In every other phase, including an active
    // body read, the connection closes.
    if (phase_ == Phase::kHandler && !reading_body_) {
      read_deadline_passed_ = true;
      keep_alive_ = false;
      return;
    }
    close();
  }

  // Every field is used on the I/O thread only.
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
  // Set when the read deadline passed during the handler; ReadBody then fails at once.
  bool read_deadline_passed_ = false;
  bool watching_ = false;
  // The exchange ended while a watch read was pending; that read's completion resumes with the
  // next request.
  bool resume_after_watch_ = false;
  // Bytes discarded while lingering, checked against kLingerBytes.
  std::size_t drained_ = 0;
  std::array<char, 4096> drain_buf_;
  std::shared_ptr<Exchange> exchange_;
};

void Conn::waitForRequest() {
  phase_ = Phase::kIdle;
  if (core_.ShuttingDown()) return close();
  // Bytes already buffered, from pipelining or the watch read, start the next header without
  // waiting on the socket.
  if (buffer_.size() > 0) return readHeader();
  armReadAfter(core_.settings_.idle_timeout);
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            // Commits first so buffer_ matches what arrived even when the read
                            // failed or the connection closed.
                            self->buffer_.commit(n);
                            if (self->closed_) return;
                            if (ec) return self->close();
                            self->readHeader();
                          });
}

void Conn::readHeader() {
  phase_ = Phase::kHeader;
  request_start_ = Clock::now();
  parser_.emplace();
  parser_->header_limit(core_.settings_.max_header_bytes);
  // Lifted while the header is read; ReadBody sets the handler's own limit before any body byte is
  // parsed.
  parser_->body_limit(boost::none);
  const auto& s = core_.settings_;
  std::optional<Clock::time_point> deadline;
  // The header deadline is the earlier of both limits from request_start_: header 5 s and read 30
  // s give 5 s; a zero limit is skipped.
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

void Conn::onHeader(error_code ec) {
  if (closed_) return;
  // Oversized header: 431, then a graceful close.
  if (ec == bhttp::error::header_limit) return answerAndClose(431);
  // The client ended the stream before a full header; there is nobody to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
  // Any other Beast parse error shares the category of bad_target and gets 400; socket errors fall
  // through to a silent close.
  if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return answerAndClose(400);
  }
  if (ec) return close();
  if (!startExchange()) answerAndClose(400);
}

bool Conn::startExchange() {
  auto& req = parser_->get();
  auto ex = std::make_shared<Exchange>();
  ex->method = std::string(req.method_string());
  ex->target = std::string(req.target());
  if (ex->target == "*") {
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
  // HTTP/1.0 may omit Host; HTTP/1.1 needs exactly one.
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return false;
  if (req.count(bhttp::field::content_length) > 0 &&
      req.count(bhttp::field::transfer_encoding) > 0) {
    return false;
  }
  ex->host = std::string(req[bhttp::field::host]);
  ex->remote = remote_;
  // version() is major×10+minor, so 11 gives 1 and 10 gives 0.
  ex->minor = req.version() % 10;
  ex->head = req.method() == bhttp::verb::head;
  ex->expect_continue =
      req.version() >= 11 && base::EqualFoldASCII(req[bhttp::field::expect], "100-continue");
  ex->wants_keep_alive = parser_->keep_alive();
  // After the header the parser is done only when no body follows, so false means a length or
  // chunked body is still on the wire.
  ex->body_pending = !parser_->is_done();
  // A child of root_ctx_, so Close cancels every request at once.
  auto [ctx, cancel] = base::Context::WithCancel(core_.root_ctx_);
  ex->ctx = ctx;
  ex->cancel = cancel;
  ex->conn = shared_from_this();

  phase_ = Phase::kHandler;
  read_deadline_passed_ = false;
  keep_alive_ = ex->wants_keep_alive;
  // Body reads share the read timeout counted from the request's start; with no body the read
  // timer stays off while the handler runs.
  if (ex->body_pending && core_.settings_.read_timeout.count() > 0) {
    armRead(request_start_ + core_.settings_.read_timeout);
  } else {
    cancelRead();
  }
  // Bounds the time from now until the answer is complete; on expiry the connection is closed
  // whatever the handler is doing.
  if (core_.settings_.write_timeout.count() > 0) {
    ++write_gen_;
    write_timer_.expires_after(core_.settings_.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), gen = write_gen_](error_code ec) {
      if (!ec && gen == self->write_gen_) self->close();
    });
  }
  exchange_ = ex;
  // A watch read would swallow body bytes, so with a body pending ReadBody starts the watch once
  // the body is read.
  if (!ex->body_pending) startWatch();
  core_.pool_.Submit([ex, &core = core_] {
    Request request(*ex);
    ResponseWriter writer(*ex);
    bool failed = false;
    try {
      core.handler_(request, writer);
    } catch (...) {
      failed = true;
    }
    ex->Finish(failed);
  });
  return true;
}

// A read that notices the client going away while the handler works. Bytes that arrive
// instead belong to the next request and stay in the buffer.
void Conn::startWatch() {
  // Bytes already buffered are the next request, so there is nothing to watch for.
  if (watching_ || closed_ || buffer_.size() > 0) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->watching_ = false;
                            self->buffer_.commit(n);
                            if (self->closed_) return;
                            // The exchange moved to lingering while this read was pending, so the
                            // completion carries on draining instead.
                            if (self->phase_ == Phase::kLingering) {
                              if (ec) return self->close();
                              self->drained_ += n;
                              self->buffer_.consume(self->buffer_.size());
                              return self->drain();
                            }
                            // The client went away during the handler: the request context is
                            // cancelled so the handler can stop, and a finished exchange closes
                            // right away.
                            if (ec) {
                              self->keep_alive_ = false;
                              if (self->exchange_) self->exchange_->cancel();
                              if (self->resume_after_watch_) self->close();
                              return;
                            }
                            // Data arrived after the exchange finished; it is parsed as the next
                            // request. If the handler still runs, the bytes wait in buffer_ for
                            // waitForRequest.
                            if (self->resume_after_watch_) {
                              self->resume_after_watch_ = false;
                              self->readHeader();
                            }
                          });
}

void Conn::ReadBody(std::size_t limit, bool send_continue,
                    std::function<void(base::Result<std::string>)> done) {
  if (closed_) return done(connectionClosed());
  // The body is already fully parsed, so there is nothing more to read.
  if (parser_->is_done()) return done(std::string());
  if (read_deadline_passed_) {
    return done(base::Error(base::Code::kDeadlineExceeded, "http: request body read timeout"));
  }
  auto too_large = [this, &done] {
    keep_alive_ = false;
    done(base::Error(base::Code::kResourceExhausted, std::string(kBodyTooLarge)));
  };
  // A declared length over the limit fails before any byte is read, e.g. 10 MiB declared against 1
  // MiB; chunked bodies are stopped by the parser's body_limit instead.
  if (auto length = parser_->content_length(); length && *length > limit) return too_large();
  parser_->body_limit(limit);
  auto read = [self = shared_from_this(), done]() mutable {
    self->reading_body_ = true;
    bhttp::async_read(
        self->socket_, self->buffer_, *self->parser_,
        [self, done = std::move(done)](error_code ec, std::size_t) {
          self->reading_body_ = false;
          // Once the read ends, the timer is stopped unless the connection closed or the deadline
          // already passed.
          if (!self->closed_ && !self->read_deadline_passed_) self->cancelRead();
          if (ec == bhttp::error::body_limit) {
            self->keep_alive_ = false;
            return done(base::Error(base::Code::kResourceExhausted, std::string(kBodyTooLarge)));
          }
          if (ec) {
            self->keep_alive_ = false;
            return done(
                base::Error(base::Code::kUnavailable, "http: read request body: " + ec.message()));
          }
          std::string body = std::move(self->parser_->get().body());
          // With the body consumed, watching for a disconnect no longer competes with body bytes.
          self->startWatch();
          done(std::move(body));
        });
  };
  if (!send_continue) return read();
  // Static so the buffer outlives the asynchronous write; the client waits for it before sending
  // the body.
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(socket_, net::buffer(kContinue),
                   [self = shared_from_this(), read = std::move(read), done](error_code ec,
                                                                             std::size_t) mutable {
                     if (ec) {
                       self->keep_alive_ = false;
                       return done(connectionClosed());
                     }
                     read();
                   });
}

void Conn::ExchangeDone(bool reusable) {
  // Nothing on the I/O thread refers to the exchange any more, so close can now remove the
  // connection.
  exchange_.reset();
  if (closed_) return close();
  ++write_gen_;
  write_timer_.cancel();
  // Unread body bytes would be parsed as the next request, so the connection ends gracefully.
  if (!parser_->is_done()) return closeGracefully();
  if (!reusable || !keep_alive_ || core_.ShuttingDown()) {
    // With input still buffered a plain close could reset the connection and destroy the answer in
    // flight, so it lingers first.
    return buffer_.size() > 0 ? closeGracefully() : close();
  }
  // A watch read is still pending; a second read would compete with it, so its completion resumes
  // via resume_after_watch_.
  if (watching_) {
    phase_ = Phase::kIdle;
    resume_after_watch_ = true;
    armReadAfter(core_.settings_.idle_timeout);
    return;
  }
  waitForRequest();
}

void Conn::answerAndClose(int status) {
  // Lingering is set first so OnShutdown leaves the connection alone while the answer is written.
  phase_ = Phase::kLingering;
  keep_alive_ = false;
  cancelRead();
  auto text =
      std::make_shared<std::string>(frameAnswer(status, core_.settings_.frame_answer_headers));
  net::async_write(socket_, net::buffer(*text),
                   [self = shared_from_this(), text](error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->closeGracefully();
                   });
}

void Conn::closeGracefully() {
  if (closed_) return;
  phase_ = Phase::kLingering;
  error_code ec;
  // Sends FIN so the client sees the answer end, while reads continue until kLingerTime fires
  // (onReadTimeout closes in this phase) or kLingerBytes is passed.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  armRead(Clock::now() + kLingerTime);
  // A pending watch read continues the drain itself, so a second concurrent read is not started.
  if (!watching_) drain();
}

void Conn::drain() {
  socket_.async_read_some(net::buffer(drain_buf_),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            // With the 256 KiB cap, the read that takes drained_ past 262144
                            // closes the connection.
                            if (ec || self->drained_ > kLingerBytes) return self->close();
                            self->drain();
                          });
}

void Conn::close() {
  // The socket is torn down only once; later calls just retry the removal below.
  if (!closed_) {
    closed_ = true;
    phase_ = Phase::kClosed;
    cancelRead();
    ++write_gen_;
    write_timer_.cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Wakes a handler waiting on its request context.
    if (exchange_) exchange_->cancel();
  }
  // While an exchange holds the connection it stays registered; ExchangeDone calls close again
  // later, and that call removes it.
  if (!exchange_) core_.Remove(shared_from_this());
}

base::Result<std::string> Exchange::ReadBody(std::size_t limit) {
  // One read per exchange, even if the first failed.
  if (body_read) return base::FailedPrecondition("http: request body already read");
  body_read = true;
  auto waiter = std::make_shared<Waiter<base::Result<std::string>>>();
  // 100 Continue makes sense only before the answer started; after that the client gets the body
  // request implicitly.
  bool send_continue = expect_continue && !header_sent;
  net::post(conn->ioc(), [c = conn, limit, send_continue, waiter] {
    c->ReadBody(limit, send_continue,
                [waiter](base::Result<std::string> r) { waiter->Set(std::move(r)); });
  });
  // Blocks the handler thread until the I/O thread finishes the read.
  auto result = waiter->Wait();
  // Cleared only on success; after a failure the connection is not reused.
  if (result) body_pending = false;
  return result;
}

base::Status Exchange::Write(std::string_view data) {
  if (write_error) return *write_error;
  // The first Write fixes the status, so a later WriteHeader is ignored.
  if (status == 0) status = 200;
  // Bodies for HEAD, 204 and 304 are dropped without error.
  if (!bodyAllowed()) return base::Ok();
  buffer.append(data);
  // Past 64 KiB the header goes out without a length, so the answer is chunked on HTTP/1.1 or
  // closes on HTTP/1.0.
  if (buffer.size() >= kAutoFlushBytes) return Flush();
  return base::Ok();
}

base::Status Exchange::sendBuffered(bool final_block) {
  // After Close every send fails with kServerClosed instead of touching the connection.
  if (!write_error && conn->core().Closed()) {
    close_after = true;
    write_error = base::Error(base::Code::kUnavailable, std::string(kServerClosed));
  }
  if (write_error) return *write_error;
  std::string out;
  if (!header_sent) {
    out = headerBlock(final_block);
    header_sent = true;
  }
  bool over = false;
  if (!buffer.empty() && bodyAllowed()) {
    std::string_view chunk = buffer;
    if (declared_length) {
      // Room left under the declared length: declared 10, 4 sent and 8 buffered gives room 6;
      // those 6 go out and then the error is returned.
      uint64_t room = *declared_length - std::min(sent_body, *declared_length);
      if (chunk.size() > room) {
        chunk = chunk.substr(0, room);
        over = true;
      }
    }
    out += frame(chunk);
    sent_body += chunk.size();
  }
  buffer.clear();
  // The zero-size chunk ends a chunked body.
  if (final_block && chunked) out += "0\r\n\r\n";
  base::Status sent = out.empty() ? base::Ok() : send(std::move(out));
  if (over) {
    close_after = true;
    write_error = base::InvalidArgument("http: wrote more than the declared Content-Length");
    return *write_error;
  }
  return sent;
}

std::string Exchange::headerBlock(bool final_block) {
  if (status == 0) status = 200;
  Headers h = resp_header;
  // Framing is decided here, so a handler's Transfer-Encoding is dropped, as is a Content-Length
  // that is not a plain number.
  h.Del("Transfer-Encoding");
  if (auto text = h.Get("Content-Length"); !text.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) {
      declared_length = n;
    } else {
      h.Del("Content-Length");
    }
  }
  // An unread request body, an earlier failure, a handler's "Connection: close" or shutdown each
  // rule out reuse.
  bool keep = wants_keep_alive && !body_pending && !close_after &&
              !base::EqualFoldASCII(h.Get("Connection"), "close") && !conn->core().ShuttingDown();
  if (!bodyAllowed()) {
    // HEAD keeps a handler's Content-Length describing the body it would have sent; other bodiless
    // answers drop it.
    if (!head) h.Del("Content-Length");
  } else if (declared_length) {
  } else if (final_block) {
    // Nothing was flushed yet, so the whole body is in buffer and its exact size is known.
    h.Set("Content-Length", std::to_string(buffer.size()));
  } else if (minor >= 1) {
    h.Set("Transfer-Encoding", "chunked");
    chunked = true;
  } else {
    keep = false;  // the body ends where the connection does
  }
  if (!keep) {
    h.Set("Connection", "close");
    close_after = true;
  } else if (minor == 0) {
    // HTTP/1.0 closes by default, so reuse must be stated.
    h.Set("Connection", "keep-alive");
  }
  // A Date set by the handler is kept.
  if (!h.Has("Date")) h.Set("Date", httpDate());
  std::string out = statusLine(status);
  for (const auto& [name, value] : h.fields()) {
    appendFieldText(out, name);
    out += ": ";
    appendFieldText(out, value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string Exchange::frame(std::string_view data) const {
  // An empty chunk would read as the zero-size terminator, so empty data is sent as nothing.
  if (!chunked || data.empty()) return std::string(data);
  char size[24];
  // Chunk size in hex: 300 bytes give "12c\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

base::Status Exchange::send(std::string data) {
  auto waiter = std::make_shared<Waiter<error_code>>();
  auto shared = std::make_shared<std::string>(std::move(data));
  net::post(conn->ioc(), [c = conn, shared, waiter] {
    c->Write(shared, [waiter](error_code ec) { waiter->Set(ec); });
  });
  // Any write error becomes the sticky connectionClosed, and the connection is not reused.
  if (waiter->Wait()) {
    close_after = true;
    write_error = connectionClosed();
    return *write_error;
  }
  return base::Ok();
}

void Exchange::Finish(bool handler_failed) {
  if (handler_failed && !header_sent) {
    // Nothing was sent yet, so whatever the handler set is replaced by a plain 500.
    resp_header = Headers();
    resp_header.Set("Content-Type", "text/plain; charset=utf-8");
    resp_header.Set("X-Content-Type-Options", "nosniff");
    status = 500;
    buffer = "Internal Server Error\n";
  } else if (handler_failed) {
    // A stream cut short must not end like a complete answer.
    close_after = true;
    write_error = connectionClosed();
    // No terminating chunk or full length is sent, and the connection is cut on the I/O thread.
    net::post(conn->ioc(), [c = conn] { c->Close(); });
  }
  if (!write_error) {
    (void)sendBuffered(true);
    // A body shorter than its declared Content-Length leaves the client waiting, so the connection
    // closes after it.
    if (declared_length && sent_body < *declared_length && bodyAllowed()) close_after = true;
  }
  bool reusable = !write_error && !close_after && !body_pending;
  // Ends the request context once the answer is complete.
  cancel();
  net::post(conn->ioc(), [c = conn, reusable] { c->ExchangeDone(reusable); });
}

void ServerCore::Remove(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  // Wakes Shutdown and Finish, which wait for conns_ to empty.
  cv_.notify_all();
}

std::vector<std::shared_ptr<Conn>> ServerCore::connections() {
  std::lock_guard lock(mu_);
  // A copy, so each Close or OnShutdown can reach Remove, which takes mu_, while the loop runs.
  return {conns_.begin(), conns_.end()};
}

base::Status ServerCore::Serve(Listener listener) {
  {
    std::lock_guard lock(mu_);
    // serving_ is set even when shutdown already began, so a later call still fails as duplicate.
    if (serving_) return base::FailedPrecondition("http: Serve called twice");
    serving_ = true;
    if (shutting_down_) return base::Error(base::Code::kCancelled, std::string(kServerClosed));
  }
  std::string address = listener.address();
  // The Listener's destructor no longer closes the descriptor; it is handed to the acceptor or
  // closed here.
  int fd = listener.ReleaseFd();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The socket family picks the protocol the acceptor is assigned with.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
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
  // Blocks until shutdown begins or accepting fails for good.
  cv_.wait(lock, [&] { return shutting_down_ || accept_error_.has_value(); });
  if (!shutting_down_) return *accept_error_;
  return base::Error(base::Code::kCancelled, std::string(kServerClosed));
}

void ServerCore::doAccept() {
  acceptor_->async_accept([this](error_code ec, tcp::socket socket) {
    // stopAccepting closed the acceptor; the loop ends without recording an error.
    if (!acceptor_->is_open()) return;
    if (ec) {
      // Running out of descriptors or memory, or a connection aborted before accept, is retried
      // after a backoff of 5, 10, 20 ms and so on, capped at 1 s.
      bool temporary = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                       ec == net::error::no_memory || ec == net::error::connection_aborted ||
                       ec.value() == ENFILE;
      if (!temporary) {
        std::lock_guard lock(mu_);
        accept_error_ = base::Error(base::Code::kUnavailable, "accept tcp: " + ec.message());
        cv_.notify_all();
        return;
      }
      accept_backoff_ = std::min<std::chrono::milliseconds>(
          std::max<std::chrono::milliseconds>(accept_backoff_ * 2, std::chrono::milliseconds(5)),
          std::chrono::seconds(1));
      accept_retry_.expires_after(accept_backoff_);
      accept_retry_.async_wait([this](error_code ec) {
        if (!ec && acceptor_->is_open()) doAccept();
      });
      return;
    }
    // A success resets the backoff, so the next temporary error starts again at 5 ms.
    accept_backoff_ = std::chrono::milliseconds(0);
    setCloseOnExec(socket.native_handle());
    startConnection(std::move(socket));
    if (!ShuttingDown()) doAccept();
  });
}

void ServerCore::startConnection(tcp::socket socket) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that guards the insert, so a connection can never slip in after
    // Shutdown started waiting for conns_ to empty.
    if (shutting_down_) return;
    conn = std::make_shared<Conn>(*this, std::move(socket));
    conns_.insert(conn);
  }
  conn->Start();
}

base::Status ServerCore::ServeConnection(int fd) {
  // The descriptor is owned from here on: closed on shutdown or on assign failure. Ok means only
  // that the connection was queued.
  if (ShuttingDown()) {
    ::close(fd);
    return base::Error(base::Code::kCancelled, std::string(kServerClosed));
  }
  setCloseOnExec(fd);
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
  return base::Ok();
}

void ServerCore::stopAccepting() {
  if (acceptor_) {
    error_code ec;
    acceptor_->close(ec);
  }
  // Also stops a backoff wait, so doAccept is not restarted.
  accept_retry_.cancel();
}

// Stops accepting and closes idle connections, then waits for the rest until deadline; past it the
// server closes forcibly and reports deadline exceeded.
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
  if (cv_.wait_until(lock, deadline, [&] { return conns_.empty(); })) return base::Ok();
  lock.unlock();
  Close();
  return base::Error(base::Code::kDeadlineExceeded, "context deadline exceeded");
}

void ServerCore::Close() {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    cv_.notify_all();
  }
  // Set before the root context is cancelled, as closed_ requires.
  closed_ = true;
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
    // Connections with a running handler leave conns_ only after ExchangeDone, so this also waits
    // for handlers to return.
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
  // Matched by code and exact message, so an error carrying the same text under another code does
  // not count.
  return err.code() == base::Code::kResourceExhausted && err.message() == kBodyTooLarge;
}

bool IsServerClosed(const base::Error& err) {
  return err.code() == base::Code::kCancelled && err.message() == kServerClosed;
}

// Listener

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Whatever this Listener held is closed before it takes other's descriptor, which leaves other
    // at -1.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::ReleaseFd() { return std::exchange(fd_, -1); }

base::Result<Listener> Listen(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Error(base::Code::kUnavailable,
                       "listen tcp " + std::string(address) + ": " + std::string(why));
  };
  auto split = base::SplitHostPort(address);
  if (!split) return fail(split.error().message());
  unsigned port = 0;
  const std::string& port_text = split->port;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Rejects empty text, trailing characters such as "80x" and values above 65535.
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid port");
  }
  net::io_context ioc;
  error_code ec;
  tcp::endpoint endpoint;
  if (split->host.empty()) {
    // An empty host binds the IPv4 any-address only.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  } else if (auto ip = net::ip::make_address(split->host, ec); !ec) {
    endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(split->host, port_text, ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no address");
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  setCloseOnExec(acceptor.native_handle());
  // Lets a restarted server bind a port with connections still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt: " + ec.message());
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  int fd = acceptor.release(ec);
  if (ec) return fail(ec.message());
  Listener listener;
  listener.fd_ = fd;
  // Uses the bound endpoint, so port 0 reports the port the system chose.
  listener.address_ = endpointText(local);
  listener.port_ = local.port();
  return listener;
}

// Request

std::string_view Request::Method() const { return ex_.method; }
std::string_view Request::Target() const { return ex_.target; }
std::string_view Request::Path() const { return ex_.path; }
std::string_view Request::RawPath() const { return ex_.raw_path; }
std::string_view Request::RawQuery() const { return ex_.raw_query; }
// Parsed anew on each call; a malformed escape is reported here rather than at request start.
base::Result<Form> Request::Query() const { return ParseForm(ex_.raw_query); }
std::string_view Request::Host() const { return ex_.host; }
const Headers& Request::Header() const { return ex_.header; }
std::string_view Request::RemoteAddress() const { return ex_.remote; }
int Request::ProtoMinor() const { return ex_.minor; }
const base::Context& Request::Context() const { return ex_.ctx; }
base::Result<std::string> Request::ReadBody(std::size_t limit) { return ex_.ReadBody(limit); }

// ResponseWriter

Headers& ResponseWriter::Header() { return ex_.resp_header; }

void ResponseWriter::WriteHeader(int status) {
  if (ex_.status != 0) return;
  // Only the first call counts; a code outside 200–999, e.g. 100, becomes 500.
  ex_.status = status >= 200 && status <= 999 ? status : 500;
}

bool ResponseWriter::HeaderSent() const { return ex_.header_sent; }
base::Status ResponseWriter::Write(std::string_view data) { return ex_.Write(data); }
base::Status ResponseWriter::Flush() { return ex_.Flush(); }

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  // The length is left to the framing logic, which measures the message; if the status was set
  // earlier, it stays and the message is only appended.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

// Server

Server::Server(Handler handler, ServerSettings settings)
    : core_(std::make_shared<internal::ServerCore>(std::move(handler), settings)) {}

// Blocks until every connection and handler has ended.
Server::~Server() { core_->Finish(); }

base::Status Server::Serve(Listener listener) { return core_->Serve(std::move(listener)); }

base::Status Server::ServeConnection(int fd) { return core_->ServeConnection(fd); }

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return core_->Shutdown(deadline);
}

void Server::Close() { core_->Close(); }

}  // namespace corvane::http
