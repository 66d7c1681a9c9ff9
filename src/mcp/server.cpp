/*
 * The protocol core behind the HTTP transport: it checks and parses JSON-RPC text, routes each
 * message to legacy or modern handling, and builds the replies. Text enters through Handle or
 * Receive, which reject over-deep or unparsable input. ReceiveMessage then splits single objects
 * from batches, and dispatch validates each message and picks a handler (initialize, listTools,
 * callTool, dispatchModern, listen). Tool calls and subscriptions come back as deferred jobs or
 * listen descriptions rather than finished replies, and each one is registered through track in
 * the session's in-flight map. That registration lets notifications/cancelled reach it. Session
 * fields are guarded by the session's mu_; the tool table is guarded by tools_mu_ under shared
 * locks for readers.
 */
#include "mcp/server.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace corvane::mcp {

namespace {

using base::Json;

// Deeper documents are refused before parsing: copying and destroying nested values recurses,
// and no MCP message comes near this depth.
constexpr int kMaxNestingDepth = 128;

// Counts bracket depth outside string literals, skipping the character after each backslash inside
// strings. For example, {"a":"[["} peaks at depth 1, because the brackets in the string are
// ignored. Only depth is measured here; well-formedness is left to the parser.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With limit 128, the 129th opener not yet closed fails the check.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// The data member appears only when data is non-empty, so callers that pass nothing get an error
// without data.
Json errorReply(const Json& id, int code, std::string_view message, std::string_view data = {}) {
  Json error = {{"code", code}, {"message", message}};
  if (!data.empty()) error["data"] = data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

Json errorReplyWithData(const Json& id, int code, std::string_view message, Json data) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", code}, {"message", message}, {"data", std::move(data)}}}};
}

Json resultReply(const Json& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Null, fractional and other ids are rejected; dispatch answers such messages with a null id.
bool validId(const Json& id) { return id.is_string() || id.is_number_integer(); }

// params._meta of a message, when params and _meta are objects.
const Json* metaOf(const Json& message) {
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return nullptr;
  return &*meta;
}

// Shared by discover and by the unsupported-version error, so both list the same versions.
Json modernVersions() {
  Json versions = Json::array();
  for (std::string_view v : kModernProtocolVersions) versions.push_back(v);
  return versions;
}

// Why a modern request's _meta cannot be served, or "" when it can (version checked apart).
std::string envelopeProblem(const Json& meta) {
  auto caps = meta.find(kMetaClientCapabilities);
  if (caps == meta.end()) return std::string(kMetaClientCapabilities) + " is required";
  if (!caps->is_object()) return std::string(kMetaClientCapabilities) + " must be an object";
  if (auto info = meta.find(kMetaClientInfo); info != meta.end()) {
    if (!info->is_object() || !info->contains("name") || !info->at("name").is_string() ||
        !info->contains("version") || !info->at("version").is_string()) {
      return std::string(kMetaClientInfo) + " must be an object with a string name and version";
    }
  }
  return {};
}

// Marks result as a modern one, carrying meta (the server's identity) as its _meta.
void markComplete(Json& result, Json meta) {
  result["resultType"] = "complete";
  result["_meta"] = std::move(meta);
}

// Called only after envelopeProblem returned empty, so the unchecked at() calls find string
// members.
ClientInfo clientOf(const Json& meta) {
  ClientInfo client;
  if (auto info = meta.find(kMetaClientInfo); info != meta.end()) {
    client.name = info->at("name").get<std::string>();
    client.version = info->at("version").get<std::string>();
  }
  return client;
}

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) !=
         std::end(kProtocolVersions);
}

bool IsModernProtocolVersion(std::string_view version) {
  return std::find(std::begin(kModernProtocolVersions), std::end(kModernProtocolVersions),
                   version) != std::end(kModernProtocolVersions);
}

// server/discover counts as modern even without _meta. Any other message is modern only when
// params._meta holds the protocol-version key.
bool IsModernMessage(const Json& message) {
  if (!message.is_object()) return false;
  if (auto method = message.find("method"); method != message.end() && *method == "server/discover")
    return true;
  const Json* meta = metaOf(message);
  return meta != nullptr && meta->contains(kMetaProtocolVersion);
}

// Returns nullopt for both too-deep and unparsable text, so the caller cannot tell them apart.
std::optional<Json> ParseMessage(std::string_view text) {
  if (!nestingWithin(text, kMaxNestingDepth)) return std::nullopt;
  auto parsed = base::ParseJson(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The four hints are always emitted; the title only when it is non-empty.
Json ToolToJson(const Tool& tool) {
  Json annotations = {{"readOnlyHint", tool.annotations.read_only_hint},
                      {"destructiveHint", tool.annotations.destructive_hint},
                      {"idempotentHint", tool.annotations.idempotent_hint},
                      {"openWorldHint", tool.annotations.open_world_hint}};
  if (!tool.annotations.title.empty()) annotations["title"] = tool.annotations.title;
  return {{"name", tool.name},
          {"description", tool.description},
          {"inputSchema", tool.input_schema},
          {"annotations", std::move(annotations)}};
}

namespace {

// Built by push_back: a braced list would copy the text, which may be a whole file.
CallToolResult oneText(std::string text, bool is_error) {
  CallToolResult result;
  result.content.push_back(TextContent{std::move(text)});
  result.is_error = is_error;
  return result;
}

}  // namespace

CallToolResult TextResult(std::string text) { return oneText(std::move(text), false); }
CallToolResult ErrorResult(std::string text) { return oneText(std::move(text), true); }

// Takes the result by value so each text is moved into the JSON, not copied. Every item is emitted
// with type "text".
Json CallToolResultToJson(CallToolResult result) {
  Json content = Json::array();
  for (auto& item : result.content)
    content.push_back({{"type", "text"}, {"text", std::move(item.text)}});
  return {{"content", std::move(content)}, {"isError", result.is_error}};
}

// Returns a copy taken under the lock, because initialize may write the fields concurrently.
std::string Session::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

ClientInfo Session::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

bool Session::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// Middleware is applied from last to first, so the first entry ends up outermost. With [A, B], the
// stored handler is A(B(h)), and A sees each call first. Registering an existing name replaces the
// earlier tool and handler.
void Server::AddTool(Tool tool, ToolHandler handler) {
  for (auto it = options_.middleware.rbegin(); it != options_.middleware.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  std::unique_lock lock(tools_mu_);
  std::string name = tool.name;
  tools_.insert_or_assign(std::move(name), Registered{std::move(tool), std::move(handler)});
}

// Runs any deferred job on the caller's thread. When a job is present, the reply was folded into
// it, so only one of the two carries the answer.
std::optional<std::string> Server::Handle(const base::Context& ctx,
                                          const std::shared_ptr<Session>& session,
                                          std::string_view message) {
  Incoming in = Receive(ctx, session, message);
  if (in.job) return in.job();
  return std::move(in.reply);
}

Incoming Server::Receive(const base::Context& ctx, const std::shared_ptr<Session>& session,
                         std::string_view message) {
  Incoming in;
  // The depth check runs before parsing so that a deeply nested document never reaches the
  // recursive parser.
  if (!nestingWithin(message, kMaxNestingDepth)) {
    in.reply =
        base::EncodeWire(errorReply(nullptr, kParseError, "Parse error", "nesting too deep"));
    return in;
  }
  auto parsed = base::ParseJson(message);
  if (!parsed) {
    in.reply =
        base::EncodeWire(errorReply(nullptr, kParseError, "Parse error", parsed.error().message()));
    return in;
  }
  // Modernity is judged from the parsed message itself; the transport may also force it through
  // ReceiveMessage.
  return ReceiveMessage(ctx, session, *parsed, IsModernMessage(*parsed));
}

// Objects are dispatched one at a time. Arrays are served only as legacy batches in a session
// whose negotiated version equals kBatchProtocolVersion.
Incoming Server::ReceiveMessage(const base::Context& ctx, const std::shared_ptr<Session>& session,
                                const Json& msg, bool modern) {
  Incoming in;
  if (msg.is_object()) {
    Outcome out = dispatch(ctx, session, msg, false, modern);
    in.has_requests = out.request;
    in.is_initialize = out.initialize;
    in.refusal = out.refusal;
    if (out.reply) in.reply = base::EncodeWire(*out.reply);
    in.listen = std::move(out.listen);
    if (out.job) {
      // Wraps the JSON job so callers receive wire text. A job with no reply stays without one.
      in.job = [job = std::move(out.job)]() -> std::optional<std::string> {
        auto reply = job();
        if (!reply) return std::nullopt;
        return base::EncodeWire(*reply);
      };
    }
    return in;
  }
  if (!msg.is_array()) {
    in.reply = base::EncodeWire(
        errorReply(nullptr, kInvalidRequest, "Invalid Request", "a message must be an object"));
    return in;
  }
  // Before initialize the session's version is empty, so a batch sent then is refused here.
  if (modern || session->ProtocolVersion() != kBatchProtocolVersion) {
    in.reply = base::EncodeWire(errorReply(nullptr, kInvalidRequest, "Invalid Request",
                                           "batches are not supported in this protocol version"));
    return in;
  }
  if (msg.empty()) {
    in.reply =
        base::EncodeWire(errorReply(nullptr, kInvalidRequest, "Invalid Request", "empty batch"));
    return in;
  }

  // Synchronous replies such as ping are collected first and job replies are appended later. A
  // batch [tools/call id 1, ping id 2] therefore answers [ping, call], not in element order.
  Json replies = Json::array();
  std::vector<std::function<std::optional<Json>()>> jobs;
  for (const Json& element : msg) {
    Outcome out = dispatch(ctx, session, element, true, false);
    in.has_requests = in.has_requests || out.request;
    if (out.reply) replies.push_back(std::move(*out.reply));
    if (out.job) jobs.push_back(std::move(out.job));
  }
  // A batch of only notifications and responses yields no reply at all.
  if (jobs.empty()) {
    if (!replies.empty()) in.reply = base::EncodeWire(replies);
    return in;
  }
  // The early replies travel inside the job so that the whole batch becomes a single array once
  // the calls finish.
  in.job = [replies = std::move(replies),
            jobs = std::move(jobs)]() mutable -> std::optional<std::string> {
    for (auto& job : jobs) {
      if (auto reply = job()) replies.push_back(std::move(*reply));
    }
    if (replies.empty()) return std::nullopt;
    return base::EncodeWire(replies);
  };
  return in;
}

// The order of checks matters. A missing method is tested before jsonrpc, so a response object is
// dropped silently even without "jsonrpc". Id validity is tested last, after method and version
// errors have been reported with a null id.
Server::Outcome Server::dispatch(const base::Context& ctx, const std::shared_ptr<Session>& session,
                                 const Json& message, bool in_batch, bool modern) {
  Outcome out;
  if (!message.is_object()) {
    out.reply =
        errorReply(nullptr, kInvalidRequest, "Invalid Request", "a message must be an object");
    return out;
  }
  auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  // An invalid id is replaced by null so that error replies never echo it.
  const Json id = has_id && validId(*id_it) ? *id_it : Json(nullptr);

  auto method_it = message.find("method");
  if (method_it == message.end()) {
    // A response to a request of ours; this server sends none, so there is nothing to match.
    if (has_id && (message.contains("result") || message.contains("error"))) return out;
    out.reply = errorReply(id, kInvalidRequest, "Invalid Request", "missing method");
    return out;
  }
  auto version_it = message.find("jsonrpc");
  if (version_it == message.end() || *version_it != "2.0") {
    out.reply = errorReply(id, kInvalidRequest, "Invalid Request", "jsonrpc must be \"2.0\"");
    return out;
  }
  if (!method_it->is_string()) {
    out.reply = errorReply(id, kInvalidRequest, "Invalid Request", "method must be a string");
    return out;
  }
  if (has_id && !validId(*id_it)) {
    out.reply = errorReply(nullptr, kInvalidRequest, "Invalid Request",
                           "id must be a string or an integer");
    return out;
  }
  const std::string& method = method_it->get_ref<const std::string&>();

  // The static empty object keeps params pointing at something valid. A null params is treated
  // like a missing one.
  static const Json kNoParams = Json::object();
  const Json* params = &kNoParams;
  bool params_ok = true;
  if (auto params_it = message.find("params");
      params_it != message.end() && !params_it->is_null()) {
    params = &*params_it;
    params_ok = params_it->is_object();
  }

  if (!has_id) {
    // Notifications with non-object params are dropped without an answer, since notifications
    // cannot be answered.
    if (!params_ok) return out;
    // Of the notifications, only cancellation means something to a modern request; the rest
    // would be state kept between requests.
    if (modern && method != "notifications/cancelled") return out;
    if (method == "notifications/initialized") {
      std::lock_guard lock(session->mu_);
      session->initialized_ = true;
    } else if (method == "notifications/cancelled") {
      cancelled(*session, *params);
    }
    return out;
  }

  out.request = true;
  // Batch elements arrive with modern false, so each element's own markers are checked here as
  // well.
  if (modern || IsModernMessage(message)) {
    if (in_batch) {
      out.reply = errorReply(id, kInvalidRequest, "Invalid Request",
                             "a request of protocol version 2026-07-28 or later must not be "
                             "part of a batch");
      return out;
    }
    return dispatchModern(ctx, session, id, method, *params);
  }
  // Set before params are validated, so even a malformed initialize is flagged as one.
  out.initialize = method == "initialize";
  if (!params_ok) {
    out.reply = errorReply(id, kInvalidParams, "Invalid params", "params must be an object");
    return out;
  }
  if (method == "initialize") {
    if (in_batch) {
      out.reply = errorReply(id, kInvalidRequest, "Invalid Request",
                             "initialize must not be part of a batch");
    } else {
      out.reply = initialize(ctx, *session, id, *params);
    }
  } else if (method == "ping") {
    out.reply = resultReply(id, Json::object());
  } else if (method == "tools/list") {
    out.reply = listTools(ctx, *session, id, *params, false);
  } else if (method == "tools/call") {
    Outcome call = callTool(ctx, session, id, *params, std::nullopt);
    out.reply = std::move(call.reply);
    out.job = std::move(call.job);
  } else {
    out.reply = errorReply(id, kMethodNotFound, "Method not found", method);
  }
  return out;
}

// An unsupported requested version falls back to the latest one instead of failing; a client
// asking for an unknown version receives kLatestProtocolVersion. Client name and version are each
// optional.
Json Server::initialize(const base::Context& ctx, Session& session, const Json& id,
                        const Json& params) {
  auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string()) {
    return errorReply(id, kInvalidParams, "Invalid params", "protocolVersion must be a string");
  }
  const std::string& wanted = requested->get_ref<const std::string&>();
  std::string version =
      IsSupportedProtocolVersion(wanted) ? wanted : std::string(kLatestProtocolVersion);

  ClientInfo client;
  if (auto info = params.find("clientInfo"); info != params.end() && info->is_object()) {
    if (auto name = info->find("name"); name != info->end() && name->is_string()) {
      client.name = name->get<std::string>();
    }
    if (auto v = info->find("version"); v != info->end() && v->is_string()) {
      client.version = v->get<std::string>();
    }
  }
  {
    std::lock_guard lock(session.mu_);
    session.protocol_version_ = version;
    session.client_ = std::move(client);
  }
  // Hooks run after the version and client are stored and outside the lock, so they can read the
  // session through its accessors.
  for (const auto& hook : options_.after_initialize) hook(ctx, session);

  Json result = {
      {"protocolVersion", version},
      {"capabilities", {{"tools", {{"listChanged", options_.tools_list_changed}}}}},
      {"serverInfo", {{"name", options_.name}, {"version", options_.version}}},
  };
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
  return resultReply(id, std::move(result));
}

// Copies the tools under the shared lock and runs the filter after releasing it. A slow filter
// therefore does not hold up AddTool.
std::vector<Tool> Server::visibleTools(const base::Context& ctx, const Session& session) const {
  std::vector<Tool> tools;
  {
    std::shared_lock lock(tools_mu_);
    tools.reserve(tools_.size());
    for (const auto& [name, entry] : tools_) tools.push_back(entry.tool);
  }
  if (options_.filter) tools = options_.filter(ctx, session, std::move(tools));
  return tools;
}

Json Server::listTools(const base::Context& ctx, const Session& session, const Json& id,
                       const Json& params, bool modern) {
  // The whole list fits in one page, so no cursor was ever handed out.
  if (auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null()) {
    return errorReply(id, kInvalidParams, "Invalid params", "invalid cursor");
  }
  Json tools = Json::array();
  for (const Tool& tool : visibleTools(ctx, session)) tools.push_back(ToolToJson(tool));
  Json result = {{"tools", std::move(tools)}};
  if (modern) completeModern(result, options_.tools_list_cache);
  return resultReply(id, std::move(result));
}

// Checks run in order: params is an object, _meta is present and an object, the version is
// present, a string and supported, then the envelope. Every failure is marked kInvalid so the
// transport can answer 400.
Server::Outcome Server::dispatchModern(const base::Context& ctx,
                                       const std::shared_ptr<Session>& session, const Json& id,
                                       const std::string& method, const Json& params) {
  Outcome out;
  out.request = true;
  // Captures out by reference and returns a copy, so each check can fail in one statement.
  auto invalid = [&](std::string why) {
    out.reply = errorReply(id, kInvalidParams, "Invalid params", why);
    out.refusal = Incoming::Refusal::kInvalid;
    return out;
  };
  if (!params.is_object()) return invalid("params must be an object");
  auto meta_it = params.find("_meta");
  if (meta_it == params.end()) return invalid("_meta with the protocol version is required");
  if (!meta_it->is_object()) return invalid("_meta must be an object");
  const Json* meta = &*meta_it;
  auto version = meta->find(kMetaProtocolVersion);
  if (version == meta->end()) return invalid(std::string(kMetaProtocolVersion) + " is required");
  if (!version->is_string()) return invalid(std::string(kMetaProtocolVersion) + " must be a string");
  if (!IsModernProtocolVersion(version->get_ref<const std::string&>())) {
    // Echoes the requested value and lists the supported versions so the client can retry with one
    // of them.
    out.reply = errorReplyWithData(id, kUnsupportedProtocolVersion, "Unsupported protocol version",
                                   {{"supported", modernVersions()}, {"requested", *version}});
    out.refusal = Incoming::Refusal::kInvalid;
    return out;
  }
  if (std::string problem = envelopeProblem(*meta); !problem.empty()) return invalid(problem);

  if (method == "server/discover") {
    out.reply = discover(ctx, id, clientOf(*meta));
  } else if (method == "tools/list") {
    out.reply = listTools(ctx, *session, id, params, true);
  } else if (method == "tools/call") {
    Outcome call = callTool(ctx, session, id, params, clientOf(*meta));
    out.reply = std::move(call.reply);
    out.job = std::move(call.job);
  } else if (method == "subscriptions/listen") {
    return listen(ctx, session, id, params);
  } else {
    out.reply = errorReply(id, kMethodNotFound, "Method not found", method);
    out.refusal = Incoming::Refusal::kUnknownMethod;
  }
  return out;
}

Json Server::discover(const base::Context& ctx, const Json& id, const ClientInfo& client) {
  // Hooks run before the result is built and receive the client named in _meta.
  for (const auto& hook : options_.after_discover) hook(ctx, client);
  Json result = {{"supportedVersions", modernVersions()},
                 {"capabilities", {{"tools", {{"listChanged", options_.tools_list_changed}}}}}};
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
  completeModern(result, options_.discover_cache);
  return resultReply(id, std::move(result));
}

Json Server::serverMeta() const {
  return {{kMetaServerInfo, {{"name", options_.name}, {"version", options_.version}}}};
}

void Server::completeModern(Json& result, const CacheHint& cache) const {
  markComplete(result, serverMeta());
  // A negative ttl is clamped to zero (for example, -5 ms becomes 0). Any scope other than kPublic
  // is reported as private.
  result["ttlMs"] = std::max<int64_t>(0, cache.ttl.count());
  result["cacheScope"] = cache.scope == CacheScope::kPublic ? "public" : "private";
}

// A present client marks a modern call; nullopt means legacy, and the client is then taken from
// the session.
Server::Outcome Server::callTool(const base::Context& ctx, const std::shared_ptr<Session>& session,
                                 const Json& id, const Json& params,
                                 const std::optional<ClientInfo>& client) {
  Outcome out;
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    out.reply = errorReply(id, kInvalidParams, "Invalid params", "name must be a string");
    return out;
  }
  const std::string& name = name_it->get_ref<const std::string&>();

  // The filter is asked about the called tool alone: copying every tool with its schema for
  // each call would cost more than most calls.
  std::vector<Tool> candidate;
  ToolHandler handler;
  {
    std::shared_lock lock(tools_mu_);
    if (auto it = tools_.find(name); it != tools_.end()) {
      candidate.push_back(it->second.tool);
      handler = it->second.handler;
    }
  }
  // The filter sees only the named tool and only when it exists. A hidden tool and a missing one
  // both get the same not-found error.
  if (handler && options_.filter) candidate = options_.filter(ctx, *session, std::move(candidate));
  bool shown = std::any_of(candidate.begin(), candidate.end(),
                           [&](const Tool& tool) { return tool.name == name; });
  if (!shown) handler = nullptr;
  if (!handler) {
    // Called without a separate message text, so the whole sentence becomes the error message and
    // no data is attached.
    out.reply = errorReply(id, kInvalidParams, "tool '" + name + "' not found: tool not found");
    return out;
  }
  CallToolRequest request;
  request.name = name;
  if (auto args = params.find("arguments"); args != params.end()) request.arguments = *args;
  request.session = session;
  request.client = client ? *client : session->Client();
  // A modern answer names the server; a legacy one has no _meta.
  std::optional<Json> modern_meta;
  if (client) modern_meta = serverMeta();

  // Registered now, not when the job starts, so that a call still waiting in a queue can be
  // cancelled as well. A job that is dropped without running still gives up its registration
  // and its context.
  auto [call_ctx, cancel] = base::Context::WithCancel(ctx);
  // The returned handle keeps the call in the session's in-flight map until it is reset or the job
  // is destroyed.
  std::shared_ptr<void> registration = track(session, id, cancel);

  out.job = [handler = std::move(handler), request = std::move(request), ctx, call_ctx = call_ctx,
             id, modern_meta = std::move(modern_meta),
             registration = std::move(registration)]() mutable -> std::optional<Json> {
    std::optional<Json> reply;
    // A call cancelled before it starts skips the handler and leaves reply empty.
    if (!call_ctx.Done()) {
      try {
        auto result = handler(call_ctx, request);
        if (result) {
          Json answer = CallToolResultToJson(std::move(*result));
          if (modern_meta) markComplete(answer, *modern_meta);
          reply = resultReply(id, std::move(answer));
        } else {
          // A handler's error result becomes an Internal error code carrying the handler's own
          // message.
          reply = errorReply(id, kInternalError, result.error().message());
        }
      } catch (const std::exception& e) {
        reply = errorReply(id, kInternalError, "Internal error", e.what());
      } catch (...) {
        reply = errorReply(id, kInternalError, "Internal error");
      }
    }
    // A call cancelled by the client gets no answer; the client has stopped waiting for it.
    bool cancelled_by_client = call_ctx.Done() && !ctx.Done();
    // Resetting here removes the in-flight entry and cancels call_ctx as soon as the handler
    // returns, rather than whenever the job object is destroyed.
    registration.reset();
    if (cancelled_by_client) return std::nullopt;
    return reply;
  };
  return out;
}

// Keys are the wire encoding of the id, so the string "1" and the number 1 are tracked separately.
// Reusing an id overwrites the entry. The token stops the older call's cleanup from erasing the
// newer entry.
std::shared_ptr<void> Server::track(const std::shared_ptr<Session>& session, const Json& id,
                                   base::CancelFunc cancel) {
  std::string key = base::EncodeWire(id);
  uint64_t token;
  {
    std::lock_guard lock(session->mu_);
    token = session->next_token_++;
    session->in_flight_.insert_or_assign(key, Session::InFlight{token, cancel});
  }
  // A null shared_ptr<void> serves only to carry the deleter, which runs once when the last copy
  // is dropped. The deleter erases the entry under the lock and then cancels outside it.
  return std::shared_ptr<void>(nullptr, [session, key = std::move(key), token,
                                         cancel = std::move(cancel)](void*) {
    {
      std::lock_guard lock(session->mu_);
      if (auto it = session->in_flight_.find(key);
          it != session->in_flight_.end() && it->second.token == token) {
        session->in_flight_.erase(it);
      }
    }
    cancel();
  });
}

// Builds the acknowledgement, the optional tool-list notification and the completion reply as
// ready wire text. Each is tagged with the request id as subscription id, and the transport sends
// them over a stream bound to listen.ctx.
Server::Outcome Server::listen(const base::Context& ctx, const std::shared_ptr<Session>& session,
                               const Json& id, const Json& params) {
  Outcome out;
  out.request = true;
  bool tools_changed = false;
  if (auto filter = params.find("notifications"); filter != params.end()) {
    if (!filter->is_object()) {
      out.reply = errorReply(id, kInvalidParams, "Invalid params", "notifications must be an object");
      out.refusal = Incoming::Refusal::kInvalid;
      return out;
    }
    auto tools = filter->find("toolsListChanged");
    // Only a literal true is accepted, and only when the server announces tool-list changes;
    // anything else leaves the agreement empty.
    tools_changed = options_.tools_list_changed && tools != filter->end() && *tools == true;
  }
  // Of the kinds a client may ask for, this server has only the tool list to tell about.
  Json agreed = Json::object();
  if (tools_changed) agreed["toolsListChanged"] = true;
  const Json tag = {{kMetaSubscriptionId, id}};

  auto [listen_ctx, cancel] = base::Context::WithCancel(ctx);
  Incoming::Listen listen;
  listen.acknowledgement = base::EncodeWire(
      Json{{"jsonrpc", "2.0"},
           {"method", "notifications/subscriptions/acknowledged"},
           {"params", {{"_meta", tag}, {"notifications", std::move(agreed)}}}});
  if (tools_changed) {
    listen.tools_changed = base::EncodeWire(Json{
        {"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}, {"params", {{"_meta", tag}}}});
  }
  Json completion = Json::object();
  markComplete(completion, tag);
  listen.completion = base::EncodeWire(resultReply(id, std::move(completion)));
  listen.ctx = listen_ctx;
  // Tracked like a tool call, so notifications/cancelled naming this request id ends the
  // subscription.
  listen.registration = track(session, id, cancel);
  out.listen = std::move(listen);
  return out;
}

uint64_t Server::AddToolsChangedListener(std::function<void()> fn) {
  return listeners_.Add(std::move(fn));
}

void Server::RemoveToolsChangedListener(uint64_t id) { listeners_.Remove(id); }

void Server::NotifyToolsChanged() { listeners_.Notify(); }

// A missing, invalid or unknown requestId is ignored. The entry is not erased here; the
// registration's deleter removes it when the call ends.
void Server::cancelled(Session& session, const Json& params) {
  auto request_id = params.find("requestId");
  if (request_id == params.end() || !validId(*request_id)) return;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(session.mu_);
    auto it = session.in_flight_.find(base::EncodeWire(*request_id));
    if (it == session.in_flight_.end()) return;
    cancel = it->second.cancel;
  }
  // Called after the lock is released, because cancelling may run code that takes the session lock
  // again.
  cancel();
}

}  // namespace corvane::mcp
