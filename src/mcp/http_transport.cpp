#include "mcp/http_transport.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"

namespace corvane::mcp {

namespace {

constexpr std::string_view kJSONType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream";
// The JSON-RPC code of refusals that are the transport's own (implementation-defined range).
constexpr int kTransportError = -32000;
constexpr size_t kSessionIdBytes = 32;

struct Acceptable {
  bool json = false;
  bool event_stream = false;
};

std::string_view mediaType(std::string_view value) {
  return base::TrimSpace(value.substr(0, value.find(';')));
}

// Whether a media range's parameters include a quality of zero ("q=0", "q=0.000").
bool refused(std::string_view range) {
  size_t semicolon = range.find(';');
  while (semicolon != std::string_view::npos) {
    range.remove_prefix(semicolon + 1);
    semicolon = range.find(';');
    std::string_view param = base::TrimSpace(range.substr(0, semicolon));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view q = param.substr(2);
    return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

Acceptable parseAccept(const http::Headers& header) {
  std::vector<std::string_view> values = header.Values("Accept");
  if (values.empty()) return {true, true};
  Acceptable result;
  for (std::string_view value : values) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view range = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (refused(range)) continue;
      std::string type = base::ToLowerASCII(mediaType(range));
      if (type == "*/*") result.json = result.event_stream = true;
      if (type == kJSONType || type == "application/*") result.json = true;
      if (type == kEventStreamType || type == "text/*") result.event_stream = true;
    }
  }
  return result;
}

void writeJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", kJSONType);
  w.WriteHeader(status);
  (void)w.Write(body);
}

void refuse(http::ResponseWriter& w, int status, int code, std::string_view message) {
  writeJSON(
      w, status,
      base::EncodeWire(base::Json{
          {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", message}}}}));
}

void startEventStream(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", kEventStreamType);
  // Proxies in front (a tunnel, nginx) would otherwise hold the events back.
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

void writeEvent(http::ResponseWriter& w, std::string_view message) {
  std::string event = "event: message\ndata: ";
  event += message;  // the wire encoding holds no line feed
  event += "\n\n";
  (void)w.Write(event);
}

// Answers what Receive made of a message. Without requests: 400 with its error, or 202. With
// them: JSON or an event stream as the client accepts; a tool call's stream header goes out
// before the call runs.
void answer(http::ResponseWriter& writer, const Acceptable& accept, Incoming& in) {
  if (!in.has_requests) {
    if (in.reply) {
      writeJSON(writer, 400, *in.reply);
    } else {
      writer.WriteHeader(202);
    }
    return;
  }
  const bool stream = accept.event_stream && (!accept.json || in.job);
  if (stream) {
    startEventStream(writer);
    if (in.reply) {
      writeEvent(writer, *in.reply);
      return;
    }
    // The header goes out now: the call may take long and the client should know it is being
    // served.
    if (!writer.Flush()) return;
    if (auto reply = in.job()) writeEvent(writer, *reply);
    return;
  }

  std::optional<std::string> reply = std::move(in.reply);
  if (in.job) reply = in.job();
  if (reply) {
    writeJSON(writer, 200, *reply);
  } else {
    // The client cancelled its call; there is nothing to answer.
    writer.WriteHeader(202);
  }
}

// Sends notification as an event at every change of the tool list, and a comment whenever
// keep_alive passes without one, until ctx ends or the client is gone. Returns whether the
// stream is still writable (ctx ended rather than the connection).
bool streamToolChanges(Server& server, http::ResponseWriter& writer, const base::Context& ctx,
                       std::string_view notification, std::chrono::milliseconds keep_alive) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;  // guarded by mu
    bool ended = false;    // guarded by mu
  };
  auto pending = std::make_shared<Pending>();
  auto wake = [pending](bool end) {
    {
      std::lock_guard lock(pending->mu);
      (end ? pending->ended : pending->changed) = true;
    }
    pending->cv.notify_all();
  };
  const uint64_t listener = server.AddToolsChangedListener([wake] { wake(false); });
  base::CancelRegistration ended = ctx.OnCancel([wake] { wake(true); });
  bool writable = writer.Flush().ok();
  while (writable) {
    bool changed;
    {
      std::unique_lock lock(pending->mu);
      pending->cv.wait_for(lock, keep_alive, [&] { return pending->changed || pending->ended; });
      if (pending->ended) break;
      changed = std::exchange(pending->changed, false);
    }
    if (changed) {
      writeEvent(writer, notification);
    } else {
      (void)writer.Write(": keep-alive\n\n");
    }
    writable = writer.Flush().ok();
  }
  server.RemoveToolsChangedListener(listener);
  return writable;
}

// A header value without the spaces and tabs around it.
std::string_view trimOWS(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool namesModernVersion(const http::Headers& header) {
  return IsModernProtocolVersion(trimOWS(header.Get(kProtocolVersionHeader)));
}

// Standard Base64 with its padding, canonical only.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string url_safe(text.substr(0, text.size() - padding));
  for (char& c : url_safe) {
    if (c == '-' || c == '_' || c == '=') return std::nullopt;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto decoded = base::Base64URLDecode(url_safe);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

// Why header, which mirrors a field of the body whose value is expected, disagrees with it, or
// nothing when it agrees. The value is compared without its surrounding spaces and tabs;
// base64_allowed: it may come as "=?base64?...?=".
std::optional<std::string> mirrorMismatch(const http::Headers& header, std::string_view name,
                                          std::string_view expected, bool base64_allowed) {
  const std::string prefix = "Header mismatch: " + std::string(name) + " header ";
  std::vector<std::string_view> values = header.Values(name);
  if (values.empty()) return prefix + "is required";
  if (values.size() > 1) return prefix + "must be sent once";
  std::string_view value = trimOWS(values.front());
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) return prefix + "holds characters a header may not";
  }
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  std::optional<std::string> decoded;
  if (base64_allowed && value.size() >= kOpen.size() + kClose.size() &&
      value.substr(0, kOpen.size()) == kOpen && value.substr(value.size() - kClose.size()) == kClose) {
    decoded = decodeBase64(value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size()));
    if (!decoded) return prefix + "is not valid Base64";
    value = *decoded;
  }
  if (value != expected) return prefix + "does not match the body";
  return std::nullopt;
}

// The HeaderMismatch text for a modern request whose headers disagree with its body, or
// nothing. Requests the protocol core refuses anyway (no method, no version in _meta) and
// notifications, for which the headers are not defined, pass.
std::optional<std::string> headerMismatch(const http::Headers& header, const base::Json& message) {
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  auto method = message.find("method");
  auto params = message.find("params");
  if (method == message.end() || !method->is_string() || params == message.end() ||
      !params->is_object()) {
    return std::nullopt;
  }
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  auto version = meta->find(kMetaProtocolVersion);
  if (version == meta->end() || !version->is_string()) return std::nullopt;

  if (auto m = mirrorMismatch(header, kProtocolVersionHeader,
                              version->get_ref<const std::string&>(), false)) {
    return m;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (auto m = mirrorMismatch(header, "Mcp-Method", name, false)) return m;
  const char* named = name == "tools/call" || name == "prompts/get" ? "name"
                      : name == "resources/read"                   ? "uri"
                                                                   : nullptr;
  if (named == nullptr) return std::nullopt;
  auto target = params->find(named);
  if (target == params->end() || !target->is_string()) return std::nullopt;
  return mirrorMismatch(header, "Mcp-Name", target->get_ref<const std::string&>(), true);
}

// Serves one POST of the modern protocol: no session is looked up, minted or kept; the call
// ends with its request's connection or with the transport (closing).
void serveModern(Server& server, const base::Context& closing, std::chrono::milliseconds keep_alive,
                 http::Request& request, http::ResponseWriter& writer, const Acceptable& accept,
                 const std::optional<base::Json>& message, std::string_view body) {
  if (closing.Done()) {
    refuse(writer, 503, kTransportError, "Service Unavailable: the server is closing");
    return;
  }
  auto [call_ctx, cancel_call] = base::Context::WithCancel(request.Context());
  base::CancelRegistration close_link = closing.OnCancel([cancel = cancel_call] { cancel(); });
  // Held for cancellation only: nothing of one request reaches the next.
  auto session = std::make_shared<Session>();

  if (!message) {
    Incoming in = server.Receive(call_ctx, session, body);  // the Parse error
    answer(writer, accept, in);
    return;
  }
  if (auto mismatch = headerMismatch(request.Header(), *message)) {
    const base::Json& id = message->at("id");
    writeJSON(writer, 400,
              base::EncodeWire(base::Json{
                  {"jsonrpc", "2.0"},
                  {"id", id.is_string() || id.is_number_integer() ? id : base::Json()},
                  {"error", {{"code", kHeaderMismatch}, {"message", *mismatch}}}}));
    return;
  }
  Incoming in = server.ReceiveMessage(call_ctx, session, *message, true);
  if (in.listen) {
    if (!accept.event_stream) {
      refuse(writer, 406, kTransportError,
             "Not Acceptable: subscriptions/listen is answered as text/event-stream");
      return;
    }
    startEventStream(writer);
    writeEvent(writer, in.listen->acknowledgement);
    // Without tool-list news to send the stream still lasts, carrying keep-alive comments.
    const bool writable = streamToolChanges(server, writer, in.listen->ctx,
                                            in.listen->tools_changed, keep_alive);
    if (writable && closing.Done()) writeEvent(writer, in.listen->completion);
    return;
  }
  switch (in.refusal) {
    case Incoming::Refusal::kInvalid:
      writeJSON(writer, 400, in.reply.value_or(""));
      return;
    case Incoming::Refusal::kUnknownMethod:
      writeJSON(writer, 404, in.reply.value_or(""));
      return;
    case Incoming::Refusal::kNone:
      answer(writer, accept, in);
      return;
  }
}

}  // namespace

HTTPTransport::HTTPTransport(Server& server, HTTPTransportOptions options)
    : server_(server), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  const std::chrono::milliseconds timeout = options_.session_idle_timeout;
  if (timeout.count() > 0) {
    std::chrono::milliseconds interval = options_.expiry_check_interval;
    if (interval.count() <= 0) {
      interval = std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(1),
                                                       std::chrono::minutes(1));
    }
    idle_timer_ = std::thread([this, interval] { expireIdleSessions(interval); });
  }
}

HTTPTransport::~HTTPTransport() { Close(); }

http::Handler HTTPTransport::Handler() {
  return
      [this](http::Request& request, http::ResponseWriter& writer) { ServeHTTP(request, writer); };
}

void HTTPTransport::Close() {
  std::map<std::string, std::shared_ptr<HTTPSession>, std::less<>> ended;
  std::thread idle_timer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ended.swap(sessions_);
    idle_timer = std::move(idle_timer_);
  }
  closing_.notify_all();
  if (idle_timer.joinable()) idle_timer.join();
  cancel_();
}

size_t HTTPTransport::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void HTTPTransport::ServeHTTP(http::Request& request, http::ResponseWriter& writer) {
  if (request.Path() != options_.path) {
    http::WriteError(writer, 404, "404 page not found");
    return;
  }
  std::string_view method = request.Method();
  if (method == "POST") return post(request, writer);
  // Sessions, and so their DELETE, belong to the initialize generation alone.
  const bool modern = namesModernVersion(request.Header());
  if (!modern && method == "DELETE") return remove(request, writer);
  if (!modern && method == "GET") return listen(request, writer);
  writer.Header().Set("Allow", modern ? "POST" : "GET, POST, DELETE");
  refuse(writer, 405, kTransportError, "Method Not Allowed");
}

HTTPTransport::SessionUse::SessionUse(HTTPTransport& transport,
                                      std::shared_ptr<HTTPSession> session)
    : transport_(&transport), session_(std::move(session)) {
  ++session_->requests_in_progress;
}

HTTPTransport::SessionUse::~SessionUse() {
  if (!session_) return;
  std::lock_guard lock(transport_->mu_);
  --session_->requests_in_progress;
  session_->last_request = transport_->now();
}

std::chrono::steady_clock::time_point HTTPTransport::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::optional<HTTPTransport::SessionUse> HTTPTransport::requireSession(
    http::Request& request, http::ResponseWriter& writer) {
  if (!request.Header().Has(kSessionIdHeader)) {
    refuse(writer, 400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
    return std::nullopt;
  }
  std::string_view id = request.Header().Get(kSessionIdHeader);
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      return SessionUse(*this, it->second);
    }
  }
  refuse(writer, 404, kTransportError, "Session not found");
  return std::nullopt;
}

std::vector<std::shared_ptr<HTTPTransport::HTTPSession>> HTTPTransport::takeExpiredLocked() {
  std::vector<std::shared_ptr<HTTPSession>> expired;
  if (options_.session_idle_timeout.count() <= 0) return expired;
  const auto oldest_kept = now() - options_.session_idle_timeout;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const HTTPSession& session = *it->second;
    if (session.requests_in_progress == 0 && session.last_request < oldest_kept) {
      expired.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void HTTPTransport::expireIdleSessions(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  while (!closing_.wait_for(lock, interval, [this] { return closed_; })) {
    std::vector<std::shared_ptr<HTTPSession>> expired = takeExpiredLocked();
    if (expired.empty()) continue;
    lock.unlock();
    for (const auto& session : expired) session->cancel();
    expired.clear();
    lock.lock();
  }
}

std::optional<std::string_view> HTTPTransport::addSession(
    std::string id, const std::shared_ptr<HTTPSession>& session) {
  std::shared_ptr<HTTPSession> ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return "Service Unavailable: the server is closing";
    if (sessions_.size() >= std::max<size_t>(options_.max_sessions, 1)) {
      // The session whose client has gone longest without a request is the likeliest to have
      // been abandoned; should its client come back, it gets 404 and opens a new one.
      auto longest_idle = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const HTTPSession& candidate = *it->second;
        if (candidate.requests_in_progress == 0 &&
            (longest_idle == sessions_.end() ||
             candidate.last_request < longest_idle->second->last_request)) {
          longest_idle = it;
        }
      }
      if (longest_idle == sessions_.end()) return "Service Unavailable: too many sessions";
      ended = std::move(longest_idle->second);
      sessions_.erase(longest_idle);
    }
    session->last_request = now();
    sessions_.emplace(std::move(id), session);
  }
  if (ended) ended->cancel();
  return std::nullopt;
}

std::shared_ptr<HTTPTransport::HTTPSession> HTTPTransport::newSession() {
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  return std::make_shared<HTTPSession>(std::move(ctx), std::move(cancel));
}

void HTTPTransport::post(http::Request& request, http::ResponseWriter& writer) {
  const http::Headers& header = request.Header();
  const Acceptable accept = parseAccept(header);
  if (!accept.json && !accept.event_stream) {
    refuse(writer, 406, kTransportError,
           "Not Acceptable: Accept must include application/json or text/event-stream");
    return;
  }
  if (!base::EqualFoldASCII(mediaType(header.Get("Content-Type")), kJSONType)) {
    refuse(writer, 415, kTransportError,
           "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  auto body = request.ReadBody(options_.max_body_bytes);
  if (!body) {
    if (http::IsBodyTooLarge(body.error())) {
      writeJSON(writer, 400,
                base::EncodeWire(base::Json{
                    {"jsonrpc", "2.0"},
                    {"id", nullptr},
                    {"error",
                     {{"code", kInvalidRequest},
                      {"message", "Invalid Request"},
                      {"data", "message larger than " + std::to_string(options_.max_body_bytes) +
                                   " bytes"}}}}));
    } else {
      refuse(writer, 400, kTransportError, "Bad Request: " + body.error().message());
    }
    return;
  }
  // Parsed once, here: the generation of the protocol is told by the body as well as the
  // headers.
  const std::optional<base::Json> message = ParseMessage(*body);
  if (namesModernVersion(header) || (message && IsModernMessage(*message))) {
    return serveModern(server_, ctx_, options_.keep_alive_interval, request, writer, accept,
                       message, *body);
  }

  if (header.Has(kProtocolVersionHeader) &&
      !IsSupportedProtocolVersion(header.Get(kProtocolVersionHeader))) {
    refuse(writer, 400, kTransportError,
           "Bad Request: Unsupported protocol version: " +
               std::string(header.Get(kProtocolVersionHeader)));
    return;
  }

  const bool has_session_id = header.Has(kSessionIdHeader);
  std::optional<SessionUse> use = has_session_id ? requireSession(request, writer) : std::nullopt;
  if (has_session_id && !use) return;
  const std::shared_ptr<HTTPSession> session = use ? use->session() : newSession();

  // Calls end with the client's connection, with their session, and with the transport.
  auto [call_ctx, cancel_call] = base::Context::WithCancel(request.Context());
  base::CancelRegistration session_link =
      session->ctx.OnCancel([cancel = cancel_call] { cancel(); });

  Incoming in = message ? server_.ReceiveMessage(call_ctx, session->mcp, *message, false)
                        : server_.Receive(call_ctx, session->mcp, *body);

  if (!has_session_id) {
    if (!in.is_initialize) {
      // A message that is not JSON-RPC at all gets its own error; anything else needs a session.
      if (in.reply && !in.has_requests) {
        writeJSON(writer, 400, *in.reply);
      } else {
        refuse(writer, 400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
      }
      session->cancel();
      return;
    }
    if (!session->mcp->ProtocolVersion().empty()) {
      auto id = base::RandomHex(kSessionIdBytes);
      if (!id) {
        refuse(writer, 500, kInternalError, "Internal error: " + id.error().message());
        session->cancel();
        return;
      }
      if (auto refusal = addSession(*id, session)) {
        refuse(writer, 503, kTransportError, *refusal);
        session->cancel();
        return;
      }
      writer.Header().Set(kSessionIdHeader, *id);
    } else {
      // A failed initialize leaves no session behind; its error reply is still the answer.
      session->cancel();
    }
  }

  answer(writer, accept, in);
}

void HTTPTransport::listen(http::Request& request, http::ResponseWriter& writer) {
  if (!parseAccept(request.Header()).event_stream) {
    refuse(writer, 406, kTransportError, "Not Acceptable: Accept must include text/event-stream");
    return;
  }
  auto use = requireSession(request, writer);
  if (!use) return;
  HTTPSession& session = *use->session();
  {
    std::lock_guard lock(mu_);
    if (session.streaming) {
      refuse(writer, 409, kTransportError, "Conflict: the session already has a stream open");
      return;
    }
    session.streaming = true;
  }
  // Ends with the connection, the session and the transport.
  auto [stream_ctx, cancel_stream] = base::Context::WithCancel(request.Context());
  base::CancelRegistration session_link =
      session.ctx.OnCancel([cancel = cancel_stream] { cancel(); });
  startEventStream(writer);
  (void)streamToolChanges(server_, writer, stream_ctx, kToolsListChanged,
                          options_.keep_alive_interval);
  std::lock_guard lock(mu_);
  session.streaming = false;
}

void HTTPTransport::remove(http::Request& request, http::ResponseWriter& writer) {
  auto use = requireSession(request, writer);
  if (!use) return;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(request.Header().Get(kSessionIdHeader)); it != sessions_.end()) {
      sessions_.erase(it);
    }
  }
  use->session()->cancel();
  writer.WriteHeader(200);
}

}  // namespace corvane::mcp
