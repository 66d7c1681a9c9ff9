// The MCP server library: JSON-RPC 2.0 framing, the initialize handshake and the tools methods,
// independent of any transport.
//
// A transport owns one Session per client connection and hands every incoming message text to
// Server::Receive together with that session and a Context that ends when the connection (or
// the program) does. Receive answers everything that is quick on the calling thread (initialize,
// ping, tools/list, notifications, protocol errors) and returns the work of tools/call as a Job
// that the transport may run on any thread, later, and concurrently with other messages of the
// same or other sessions:
//
//   auto session = std::make_shared<mcp::Session>();
//   mcp::Incoming in = server.Receive(ctx, session, line);
//   if (in.reply) write(*in.reply);
//   if (in.job) pool.Submit([job = std::move(in.job)] {
//     if (auto reply = job()) write(*reply);
//   });
//
// The tool calls of one batch run one after another in the batch's single job. A job may also
// be dropped without running (its call is then forgotten, unanswered); one that runs must run
// before the objects its tool handlers use are destroyed. To end all calls of one session (an
// HTTP session deleted by its client), give Receive a context of that session and cancel it.
//
// Replies are complete JSON-RPC messages in the wire encoding (compact, never containing a line
// feed). A message gets no reply when it is a notification (whatever its method), a response,
// a batch of only those, or a tools/call that the client cancelled with notifications/cancelled
// before it finished.
//
// Two generations of the protocol are served side by side, chosen per message:
//
// - Legacy (kProtocolVersions): initialize negotiates among kProtocolVersions; a client asking
//   for another version is offered kLatestProtocolVersion, and the session keeps what was
//   negotiated and who the client is. A JSON array is a JSON-RPC batch: answered (as one array
//   of replies) only while the session's negotiated version is "2025-03-26", the one version
//   that requires batches, and refused with Invalid Request otherwise. Requests before
//   initialize are served as well (clients may ping first); the session simply has no
//   negotiated version yet.
// - Modern (kModernProtocolVersions): a request whose params._meta names a protocol version
//   (IsModernMessage), or any server/discover, is served from what it carries alone; the
//   session is used for nothing but cancelling it. Its _meta must hold the version as a string
//   and client capabilities as an object (and, when present, client information with a string
//   name and version): otherwise -32602, Incoming::refusal kInvalid. A version outside
//   kModernProtocolVersions gets -32022 (UnsupportedProtocolVersion) with data {supported,
//   requested}, also kInvalid. Methods this generation does not have (initialize, ping, ...)
//   get -32601 with refusal kUnknownMethod. Every result carries "resultType" "complete" and
//   the server's identity in _meta; server/discover and tools/list carry caching hints. A
//   modern request inside a batch is an Invalid Request.
//
// Notifications sent unprompted: whoever owns the tools calls NotifyToolsChanged when the
// visible set changed; every transport listens (AddToolsChangedListener) and passes the news
// on as its generation wants it. A legacy client gets kToolsListChanged (on stdio once it has
// initialized, over HTTP on the GET stream of its session). A modern client opens a
// subscription with subscriptions/listen: Receive answers it with Incoming::listen, and the
// transport sends its acknowledgement first, then its tagged notification at each change,
// until the subscription's context ends (the client cancelled it or left); a subscription the
// server ends itself (closing) gets its completion reply.
//
// Thread-safety: Server and Session are safe for concurrent use. Tools are registered before
// serving starts (AddTool is safe at any time, but a call sees the registry of its arrival).
// Hooks, the filter, middleware and handlers run on the thread that runs Receive or the Job and
// must be safe for concurrent use themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/listeners.h"
#include "base/result.h"

namespace corvane::mcp {

inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The version whose sessions accept JSON-RPC batches.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";

// The versions served per request, without initialize, newest first.
inline constexpr std::string_view kModernProtocolVersions[] = {"2026-07-28"};

// True for the legacy versions that initialize negotiates.
bool IsSupportedProtocolVersion(std::string_view version);
bool IsModernProtocolVersion(std::string_view version);

// The keys of a modern request's params._meta and of a modern result's _meta.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaClientCapabilities =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// Whether message (one JSON-RPC message, not a batch) belongs to the modern protocol: its
// params._meta names a protocol version (of whatever type), or its method is server/discover.
bool IsModernMessage(const base::Json& message);

// The notification of a changed tool list, in the wire encoding.
inline constexpr std::string_view kToolsListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
inline constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Codes of the modern protocol.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// Hints that describe a tool to the client. The defaults are the cautious ones: a tool is
// assumed to write, to destroy, not to be repeatable and to reach outside the machine.
struct ToolAnnotations {
  std::string title;  // omitted when empty
  bool read_only_hint = false;
  bool destructive_hint = true;
  bool idempotent_hint = false;
  bool open_world_hint = true;
};

struct Tool {
  std::string name;
  std::string description;
  // A JSON Schema object. The default is the schema of a tool without parameters.
  base::Json input_schema = base::Json{{"type", "object"}, {"properties", base::Json::object()}};
  ToolAnnotations annotations;
};

// The JSON object that tools/list sends for tool.
base::Json ToolToJson(const Tool& tool);

struct TextContent {
  std::string text;
};

struct CallToolResult {
  std::vector<TextContent> content;
  bool is_error = false;
};

// A result with one text item; ErrorResult sets the error flag.
CallToolResult TextResult(std::string text);
CallToolResult ErrorResult(std::string text);

base::Json CallToolResultToJson(CallToolResult result);

struct ClientInfo {
  std::string name;
  std::string version;
};

// The state of one client connection.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The negotiated protocol version; empty until initialize succeeded.
  std::string ProtocolVersion() const;
  // clientInfo of the initialize request, as sent (empty strings when absent).
  ClientInfo Client() const;
  // True once the client sent notifications/initialized.
  bool Initialized() const;

 private:
  friend class Server;
  struct InFlight {
    uint64_t token;
    base::CancelFunc cancel;
  };

  mutable std::mutex mu_;
  std::string protocol_version_;  // guarded by mu_
  ClientInfo client_;             // guarded by mu_
  bool initialized_ = false;      // guarded by mu_
  // Running and queued tools/call requests by the wire text of their id, for cancellation.
  std::map<std::string, InFlight> in_flight_;  // guarded by mu_
  uint64_t next_token_ = 0;                    // guarded by mu_
};

struct CallToolRequest {
  std::string name;
  // The arguments as sent: null when absent, possibly not an object.
  base::Json arguments;
  std::shared_ptr<const Session> session;
  // Who calls: the client information of the session's initialize, or of the request's own
  // _meta in the modern protocol (empty strings when absent).
  ClientInfo client;
};

// A tool's handler. An error value becomes a JSON-RPC Internal error; tool failures that the
// model should see belong in an ErrorResult instead.
using ToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context&, const CallToolRequest&)>;
// Wraps the handler of every tool call (after the tool was resolved and passed the filter).
using ToolMiddleware = std::function<ToolHandler(ToolHandler next)>;
// Chooses, in order, the tools a session may see and call, deciding for each tool on its own:
// tools/list passes every tool sorted by name, tools/call only the tool called.
using ToolFilter =
    std::function<std::vector<Tool>(const base::Context&, const Session&, std::vector<Tool>)>;
// Runs after every successful initialize, before its reply is returned.
using AfterInitializeHook = std::function<void(const base::Context&, const Session&)>;
// Runs after every successful server/discover, before its reply is returned, with the client
// information of the request's _meta.
using AfterDiscoverHook = std::function<void(const base::Context&, const ClientInfo&)>;

enum class CacheScope { kPublic, kPrivate };

// How long, and by whom, a modern result may be kept by the client.
struct CacheHint {
  std::chrono::milliseconds ttl{0};
  CacheScope scope = CacheScope::kPrivate;
};

struct ServerOptions {
  std::string name;
  std::string version;
  // Announced in the tools capability.
  bool tools_list_changed = false;
  // Sent in the initialize result when not empty.
  std::string instructions;
  ToolFilter filter;
  // Applied in order: the first one is the outermost. Each wraps a handler once, when the tool
  // is added; the wrapped handler serves every call.
  std::vector<ToolMiddleware> middleware;
  std::vector<AfterInitializeHook> after_initialize;
  std::vector<AfterDiscoverHook> after_discover{};
  // The server's identity and versions change only with the program.
  CacheHint discover_cache{std::chrono::hours(1), CacheScope::kPublic};
  CacheHint tools_list_cache{};
};

// The outcome of Receive. At most one of reply and job is set.
struct Incoming {
  using Job = std::function<std::optional<std::string>()>;

  // The answer, when Receive produced it at once.
  std::optional<std::string> reply;
  // Work left to do: run it exactly once, on any thread; it returns the answer (or none).
  Job job;
  // The message was (or, for a batch, contained) a request, so an answer will follow unless
  // the client cancels it.
  bool has_requests = false;
  // The message was an initialize request (whether it succeeded or not).
  bool is_initialize = false;
  // Why a modern request was turned away before being served; HTTP answers these with 400
  // (kInvalid) and 404 (kUnknownMethod) rather than 200.
  enum class Refusal { kNone, kInvalid, kUnknownMethod };
  Refusal refusal = Refusal::kNone;

  // An accepted subscriptions/listen; it gets no reply or job of its own.
  struct Listen {
    // notifications/subscriptions/acknowledged, to be sent before anything else of it.
    std::string acknowledgement;
    // The tagged notification to send at each change of the tool list; empty when the
    // subscription did not ask for it.
    std::string tools_changed;
    // The reply that ends the subscription when the server closes it.
    std::string completion;
    // Ends when the client cancels the subscription or the context given to Receive ends.
    base::Context ctx = base::Context::Background();
    // Keeps the subscription cancellable by notifications/cancelled while it lives.
    std::shared_ptr<void> registration;
  };
  std::optional<Listen> listen;
};

// Parses one message as Receive does (depth limit included); nothing when it is not JSON.
std::optional<base::Json> ParseMessage(std::string_view text);

class Server {
 public:
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers tool under its name, replacing an earlier tool of that name.
  void AddTool(Tool tool, ToolHandler handler);

  // Handles one incoming message (one line of the stdio transport, one HTTP request body).
  // Never fails: malformed input is answered with the protocol's error. ctx is the parent of
  // every tool call's context; when it ends, running calls are cancelled.
  Incoming Receive(const base::Context& ctx, const std::shared_ptr<Session>& session,
                   std::string_view message);
  // Receive for a message already parsed (by ParseMessage). modern: serve it as a modern
  // request even when IsModernMessage says otherwise (a transport that knows the generation
  // from elsewhere, such as an HTTP header), so that a missing _meta is refused.
  Incoming ReceiveMessage(const base::Context& ctx, const std::shared_ptr<Session>& session,
                          const base::Json& message, bool modern);

  // Calls fn at each NotifyToolsChanged, on the notifying thread; fn must not block long nor
  // add or remove listeners. Once RemoveToolsChangedListener returns, fn neither runs nor is
  // running.
  uint64_t AddToolsChangedListener(std::function<void()> fn);
  void RemoveToolsChangedListener(uint64_t id);
  // Tells every listener that the tool list changed.
  void NotifyToolsChanged();

  // Receive, then runs its job (if any) on the calling thread.
  std::optional<std::string> Handle(const base::Context& ctx,
                                    const std::shared_ptr<Session>& session,
                                    std::string_view message);

 private:
  struct Registered {
    Tool tool;
    ToolHandler handler;
  };
  // What one JSON-RPC message (a batch element or a whole message) comes to.
  struct Outcome {
    std::optional<base::Json> reply;
    std::function<std::optional<base::Json>()> job;
    bool request = false;
    bool initialize = false;
    Incoming::Refusal refusal = Incoming::Refusal::kNone;
    std::optional<Incoming::Listen> listen;
  };

  Outcome dispatch(const base::Context& ctx, const std::shared_ptr<Session>& session,
                   const base::Json& message, bool in_batch, bool modern);
  Outcome dispatchModern(const base::Context& ctx, const std::shared_ptr<Session>& session,
                         const base::Json& id, const std::string& method, const base::Json& params);
  base::Json discover(const base::Context& ctx, const base::Json& id, const ClientInfo& client);
  // {serverInfo}: the _meta of every modern result.
  base::Json serverMeta() const;
  // Marks a cacheable modern result: resultType, _meta and the caching hints.
  void completeModern(base::Json& result, const CacheHint& cache) const;
  base::Json initialize(const base::Context& ctx, Session& session, const base::Json& id,
                        const base::Json& params);
  base::Json listTools(const base::Context& ctx, const Session& session, const base::Json& id,
                       const base::Json& params, bool modern);
  // client: the caller, or none to take it from the session (legacy).
  Outcome callTool(const base::Context& ctx, const std::shared_ptr<Session>& session,
                   const base::Json& id, const base::Json& params,
                   const std::optional<ClientInfo>& client);
  Outcome listen(const base::Context& ctx, const std::shared_ptr<Session>& session,
               const base::Json& id, const base::Json& params);
  // Registers a request that notifications/cancelled may end; the returned handle forgets it.
  std::shared_ptr<void> track(const std::shared_ptr<Session>& session, const base::Json& id,
                              base::CancelFunc cancel);
  void cancelled(Session& session, const base::Json& params);
  std::vector<Tool> visibleTools(const base::Context& ctx, const Session& session) const;

  const ServerOptions options_;
  mutable std::shared_mutex tools_mu_;
  std::map<std::string, Registered> tools_;  // guarded by tools_mu_; sorted by byte order
  base::Listeners listeners_;
};

}  // namespace corvane::mcp
