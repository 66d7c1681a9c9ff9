// The streamable-HTTP transport: one MCP server at one endpoint path, served as an HTTP handler.
//
//   mcp::HTTPTransport transport(server, {.path = "/mcp"});
//   http::Server http_server(transport.Handler(), {...});
//   ...
//   transport.Close();   // ends every session and cancels its running calls
//
// At the endpoint path:
//   - POST carries one JSON-RPC message (or, in a "2025-03-26" session, a batch). An initialize
//     request needs no session; its successful answer carries a new "Mcp-Session-Id" (64
//     random hex digits), which every later request must send: missing → 400, unknown or
//     deleted → 404. A message holding requests is answered with its reply as
//     "application/json"; a tool call is answered as a "text/event-stream" whose header is
//     sent at once (so that proxies waiting for an answer do not give up on long calls) when
//     the client accepts it, and so is everything when the client accepts only that. A message
//     of only notifications or responses gets 202 without a body.
//   - DELETE ends the session named by "Mcp-Session-Id" and cancels its running calls (200).
//     Sessions are also ended by the transport, so that clients which never send DELETE do not
//     accumulate them: a timer ends every session that has had no request for
//     session_idle_timeout, and opening a session beyond max_sessions ends the one that has
//     waited longest for its next request. A session with a request in progress (an open event
//     stream included) is never ended that way; when all max_sessions are busy, an initialize is
//     refused with 503.
//   - GET (with "Accept" naming "text/event-stream", else 406) opens the event stream of the
//     session named by "Mcp-Session-Id" (400/404 as for POST): it carries
//     notifications/tools/list_changed whenever the visible tools change, and a comment line
//     after every keep_alive_interval without one, so that proxies keep an idle stream open.
//     A session has one stream at a time: a second GET while it is open gets 409. The stream
//     ends with the client's connection, the session and the transport; events are not
//     numbered, and a client that reconnects reads the tool list again.
//   - other methods: 405. Other paths: 404 "404 page not found".
// Refusals: an "Accept" naming neither "application/json" nor "text/event-stream" (wildcards
// count; no header means anything) → 406; a POST whose "Content-Type" is not
// "application/json" → 415; an "MCP-Protocol-Version" header with a version the server does
// not support → 400 (a supported version other than the negotiated one is accepted, as clients
// send "2025-03-26" when they know no better; no header means the negotiated version); a body
// over max_body_bytes → 400 with an Invalid Request error naming the limit; a body that is not
// JSON → 400 with a Parse error. Refusals carry a JSON-RPC error with a null id.
//
// The modern protocol (requests that carry their version in params._meta, see mcp/server.h)
// shares the endpoint: a POST is served as one when its "MCP-Protocol-Version" names a modern
// version or its body is a modern message. It needs no session: "Mcp-Session-Id" is ignored
// and none is issued. Its headers must mirror the body ("MCP-Protocol-Version" the _meta
// version, "Mcp-Method" the method, "Mcp-Name" the name or uri of tools/call, prompts/get and
// resources/read, possibly as "=?base64?...?="; surrounding spaces and tabs do not count):
// otherwise 400 with HeaderMismatch (-32020). Requests the protocol core refuses get 400 (bad
// _meta, unsupported version) or 404 (a method this generation does not have); notifications
// get 202. Answers are JSON or an event stream as for the legacy protocol; closing the
// connection cancels the call. A DELETE or GET naming a modern version gets 405.
// subscriptions/listen is answered with an event stream (406 when the client accepts none):
// its acknowledgement, its tagged notifications and keep-alive comments, until the client
// closes the connection; when the transport closes, its completion reply ends it.
//
// Each tool call runs on the thread of its HTTP request, with a context that ends when the
// client disconnects, its session is deleted, or the transport is closed. The transport
// imposes no time limit of its own and checks neither Host nor Origin (whoever mounts it does).
//
// Thread-safety: the handler may run concurrently on any number of threads; Close may be
// called from any thread, more than once. The server must outlive the transport, which runs one
// thread of its own for the idle timer until Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/server.h"
#include "mcp/server.h"

namespace corvane::mcp {

inline constexpr size_t kMaxHTTPMessageBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxHTTPSessions = 1000;
inline constexpr std::chrono::hours kHTTPSessionIdleTimeout{24};
inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

struct HTTPTransportOptions {
  // The endpoint path, e.g. "/mcp"; requests for any other path get 404.
  std::string path = "/";
  size_t max_body_bytes = kMaxHTTPMessageBytes;
  // Zero keeps sessions until DELETE, Close or the cap. A session with a request in progress
  // never expires; an ended session's id gets 404, upon which clients open a new session.
  std::chrono::milliseconds session_idle_timeout = kHTTPSessionIdleTimeout;
  // How often the timer looks for idle sessions; zero means a quarter of the idle timeout, at
  // most a minute.
  std::chrono::milliseconds expiry_check_interval{0};
  // Live sessions at most (at least one is always allowed).
  size_t max_sessions = kMaxHTTPSessions;
  // How long a notification stream may stay silent before a comment line is sent.
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(25);
  // The clock of the idle timeout; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

class HTTPTransport {
 public:
  HTTPTransport(Server& server, HTTPTransportOptions options);
  // Closes the transport. Handlers still running must have returned before destruction.
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // Serves one request.
  void ServeHTTP(http::Request& request, http::ResponseWriter& writer);
  // A handler calling ServeHTTP; the transport must outlive it.
  http::Handler Handler();

  // Ends every session and cancels their running calls; later requests get 404 (with a
  // session id) or 503 (initialize).
  void Close();

  // The number of live sessions.
  size_t SessionCount() const;

 private:
  struct HTTPSession {
    HTTPSession(base::Context ctx, base::CancelFunc cancel)
        : ctx(std::move(ctx)), cancel(std::move(cancel)) {}
    const std::shared_ptr<Session> mcp = std::make_shared<Session>();
    // Ends when the session is deleted, expires or the transport is closed.
    const base::Context ctx;
    const base::CancelFunc cancel;
    std::chrono::steady_clock::time_point last_request;  // guarded by HTTPTransport::mu_
    int requests_in_progress = 0;                        // guarded by HTTPTransport::mu_
    bool streaming = false;                              // guarded by HTTPTransport::mu_
  };

  // Keeps a registered session busy, and so unexpired, for the life of one request.
  class SessionUse {
   public:
    // The caller holds the transport's mu_.
    SessionUse(HTTPTransport& transport, std::shared_ptr<HTTPSession> session);
    SessionUse(SessionUse&& other) noexcept = default;
    SessionUse& operator=(SessionUse&&) = delete;
    ~SessionUse();
    const std::shared_ptr<HTTPSession>& session() const { return session_; }

   private:
    HTTPTransport* transport_;
    std::shared_ptr<HTTPSession> session_;  // empty once moved from
  };

  void post(http::Request& request, http::ResponseWriter& writer);
  void remove(http::Request& request, http::ResponseWriter& writer);
  // Serves the GET stream of a session.
  void listen(http::Request& request, http::ResponseWriter& writer);
  // The session named by the request's header, in use until the result is destroyed; answers
  // 400 or 404 itself when there is none.
  std::optional<SessionUse> requireSession(http::Request& request, http::ResponseWriter& writer);
  std::shared_ptr<HTTPSession> newSession();
  // Registers an initialized session under id, ending the longest-idle session when the cap is
  // reached; the text of the 503 refusal when it cannot.
  std::optional<std::string_view> addSession(std::string id,
                                             const std::shared_ptr<HTTPSession>& session);
  // Takes idle sessions out of the map; the caller ends them once mu_ is released.
  std::vector<std::shared_ptr<HTTPSession>> takeExpiredLocked();
  // The idle timer's loop, until Close.
  void expireIdleSessions(std::chrono::milliseconds interval);
  std::chrono::steady_clock::time_point now() const;

  Server& server_;
  const HTTPTransportOptions options_;
  // Parent of every session's context; cancelled by Close.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<HTTPSession>, std::less<>> sessions_;  // guarded by mu_
  bool closed_ = false;                                                        // guarded by mu_
  std::condition_variable closing_;  // notified once closed_ is set
  std::thread idle_timer_;           // guarded by mu_; taken and joined by Close
};

}  // namespace corvane::mcp
