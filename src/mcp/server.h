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
// Protocol versions: initialize negotiates among kProtocolVersions; a client asking for another
// version is offered kLatestProtocolVersion. A JSON array is a JSON-RPC batch: answered (as one
// array of replies) only while the session's negotiated version is "2025-03-26", the one version
// that requires batches, and refused with Invalid Request otherwise.
//
// Requests before initialize are served as well (clients may ping first); the session simply
// has no negotiated version yet.
//
// Thread-safety: Server and Session are safe for concurrent use. Tools are registered before
// serving starts (AddTool is safe at any time, but a call sees the registry of its arrival).
// Hooks, the filter, middleware and handlers run on the thread that runs Receive or the Job and
// must be safe for concurrent use themselves.
#pragma once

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
#include "base/result.h"

namespace corvane::mcp {

inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                         "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
// The version whose sessions accept JSON-RPC batches.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";

bool IsSupportedProtocolVersion(std::string_view version);

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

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

struct ServerOptions {
  std::string name;
  std::string version;
  // Announced in the tools capability.
  bool tools_list_changed = false;
  // Sent in the initialize result when not empty.
  std::string instructions;
  ToolFilter filter;
  // Applied in order: the first one is the outermost.
  std::vector<ToolMiddleware> middleware;
  std::vector<AfterInitializeHook> after_initialize;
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
};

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
  };

  Outcome dispatch(const base::Context& ctx, const std::shared_ptr<Session>& session,
                   const base::Json& message, bool in_batch);
  base::Json initialize(const base::Context& ctx, Session& session, const base::Json& id,
                        const base::Json& params);
  base::Json listTools(const base::Context& ctx, const Session& session, const base::Json& id,
                       const base::Json& params);
  Outcome callTool(const base::Context& ctx, const std::shared_ptr<Session>& session,
                   const base::Json& id, const base::Json& params);
  void cancelled(Session& session, const base::Json& params);
  std::vector<Tool> visibleTools(const base::Context& ctx, const Session& session) const;

  const ServerOptions options_;
  mutable std::shared_mutex tools_mu_;
  std::map<std::string, Registered> tools_;  // guarded by tools_mu_; sorted by byte order
};

}  // namespace corvane::mcp
