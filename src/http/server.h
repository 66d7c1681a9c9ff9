// HTTP/1.1 server frame.
//
// A Server accepts connections on a Listener bound beforehand (Listen), reads each request's
// header on its I/O thread and hands the request to a handler thread, where the Handler may
// block: read the body through a limit of its choosing, compute, and write the answer at once
// or as a stream (Flush). Idle keep-alive connections and connections still sending their
// header occupy no handler thread; neither do small bodies announced by their length, which
// are read before the handler runs.
//
//   auto listener = http::Listen("127.0.0.1:18926");   // bind now, serve later
//   http::Server server(handler, {.read_header_timeout = 10s, .max_header_bytes = 16384});
//   std::thread t([&] { auto st = server.Serve(std::move(*listener)); ... });
//   ...
//   server.Shutdown(std::chrono::steady_clock::now() + 3s);
//
// A streamed answer (server-sent events) sets its Content-Type, then writes and flushes each
// event; the stream lasts as long as the handler does, and Request::Context() tells when the
// client has left or the server is closing. A 202 without a body is WriteHeader(202) alone.
//
// The frame itself answers only what no handler can: 400 to a request that does not parse, 431
// when the header exceeds max_header_bytes (the connection is closed after either); those
// answers carry ServerSettings::frame_answer_headers. It never answers 413: a body over the
// handler's limit is an error returned by ReadBody, and the handler answers it in its own words.
//
// Thread-safety: Server's methods are safe for concurrent use. A Request and its
// ResponseWriter belong to the one handler thread that received them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/message.h"

namespace corvane::http {

namespace internal {
class Exchange;
class ServerCore;
}  // namespace internal

// A bound, listening TCP socket (SO_REUSEADDR set) that no server serves yet. Move-only;
// destroying an unserved listener closes it.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool is_open() const { return fd_ >= 0; }
  // The bound address as "host:port" with the actual port (useful after binding port 0).
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  void Close();

  // Takes the socket out of the Listener; the caller owns it from then on.
  int ReleaseFd();

 private:
  friend base::Result<Listener> Listen(std::string_view address);
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

// Binds a TCP listener on "host:port" ("[v6]:port"; a host name is resolved and the first
// address used; port 0 picks a free port). Error: "listen tcp <address>: <reason>".
base::Result<Listener> Listen(std::string_view address);

// Per-server limits. Every duration of zero means "no limit".
struct ServerSettings {
  // From the connection's first byte of a request to the end of its header.
  std::chrono::milliseconds read_header_timeout{0};
  // From the first byte of a request to the end of its body (the body as far as the handler
  // reads it, or a small one read ahead). Passing it cuts a body read in progress; a later
  // ReadBody fails at once.
  std::chrono::milliseconds read_timeout{0};
  // From the end of the request header to the end of the response; passing it closes the
  // connection (and so cancels the request's context).
  std::chrono::milliseconds write_timeout{0};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{0};
  // Largest request header (request line and fields). Over it: 431, connection closed.
  std::uint32_t max_header_bytes = 1 << 20;
  // Fields added to the frame's own answers (400, 431), for servers that must send some
  // fields with every answer. Names and values must be valid header text.
  Headers frame_answer_headers{};
};

// Error code and text of ReadBody when the body exceeds the handler's limit.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
bool IsBodyTooLarge(const base::Error& err);

// The distinct result of Serve after Shutdown or Close.
inline constexpr std::string_view kServerClosed = "http: Server closed";
bool IsServerClosed(const base::Error& err);

class Request {
 public:
  explicit Request(internal::Exchange& exchange) : ex_(exchange) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view Method() const;
  // The request target exactly as sent ("/a%2Fb?x=1").
  std::string_view Target() const;
  // The target's path with percent escapes decoded ("/a/b"), and as sent ("/a%2Fb").
  std::string_view Path() const;
  std::string_view RawPath() const;
  // The query as sent, without '?'; empty when none.
  std::string_view RawQuery() const;
  // The decoded query (ParseForm of RawQuery).
  base::Result<Form> Query() const;
  // The Host header as sent (empty when absent).
  std::string_view Host() const;
  const Headers& Header() const;
  // The peer's address as "ip:port" ("[v6]:port").
  std::string_view RemoteAddress() const;
  // Minor version of HTTP/1.x.
  int ProtoMinor() const;

  // Done when the client goes away (connection closed or broken), when the server is closed or
  // its write_timeout passes, and once the handler has returned. Hand it to blocking work.
  const base::Context& Context() const;

  // Reads the whole body, at most limit bytes. Errors: kBodyTooLarge (code kResourceExhausted)
  // when the body is longer — announced or as received; nothing of it is returned then;
  // another error when the client goes away, the read timeout passes, the chunked framing is
  // broken, or the body was already read. A request without a body yields "". After any
  // failure the connection is closed once the response is written.
  base::Result<std::string> ReadBody(std::size_t limit);

 private:
  internal::Exchange& ex_;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(internal::Exchange& exchange) : ex_(exchange) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Response headers; changes after the header is sent have no effect. The frame adds "Date"
  // and the framing fields ("Content-Length" or "Transfer-Encoding: chunked", "Connection").
  // A handler-set "Content-Length" is kept, and writing more than it announces is an error.
  Headers& Header();
  // Sets the status (first call wins; default 200; codes outside 200-999 count as 500, there
  // are no informational answers). The header goes out with the first Flush or when the
  // handler returns.
  void WriteHeader(int status);
  // True once the header has gone out (after a Flush); the status can no longer change.
  bool HeaderSent() const;
  // Appends to the body. Bytes are buffered and sent by Flush, when the buffer grows large, or
  // when the handler returns (then as one answer with Content-Length). Error when the
  // connection is gone; later writes fail the same way.
  base::Status Write(std::string_view data);
  // Sends the header (if not yet sent) and everything buffered now; the rest of the body then
  // goes out chunked (server-sent events, long answers).
  base::Status Flush();

 private:
  internal::Exchange& ex_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The plain-text error answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", status, body = message + "\n". Headers the handler set
// before stay.
void WriteError(ResponseWriter& w, int status, std::string_view message);

class Server {
 public:
  Server(Handler handler, ServerSettings settings);
  // Closes the server (as Close) and waits for its handlers to return; so it must not be
  // destroyed by one of its own handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves listener until Shutdown or Close, then returns kServerClosed (also at once when the
  // server was already shut down or closed). Another error when accepting fails for good or
  // when Serve was already called. Blocks the calling thread.
  base::Status Serve(Listener listener);

  // Serves one connected stream socket (a socket pair, say) as if Serve had accepted it; the
  // server owns fd from then on. Needs no Serve. Error (fd closed) once the server is shutting
  // down or closed.
  base::Status ServeConnection(int fd);

  // Stops accepting, closes idle connections, lets requests in progress finish and closes
  // their connections after their responses. When deadline passes first, closes everything as
  // Close does and fails with "context deadline exceeded" (kDeadlineExceeded).
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Closes the listener and every connection at once, streams in progress included, and
  // cancels every request's context. Does not wait for handlers to return.
  void Close();

 private:
  std::shared_ptr<internal::ServerCore> core_;
};

}  // namespace corvane::http
