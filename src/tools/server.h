// The tool server: the MCP server that the AI client talks to, with every tool registered on it.
//
// NewServer builds the MCP server (name "Tessellon", version "1.0.1", tools capability with
// list-change notification) and registers the tools once; both transports serve mcp(). Every
// tool call ends in a tool result (a text result or an error result), never in a protocol error.
//
// Policy around every tool:
// - the tool filter lists and lets through only the tools that the settings show; a hidden tool
//   is answered exactly like an unknown one (JSON-RPC -32602), and nothing is recorded for it;
// - the activity middleware writes a "started" and a "finished" record around every call that
//   passes the filter, under one fresh operation id;
// - after every successful initialize, and every server/discover of a client that speaks the
//   per-request generation of the protocol, a "connected" record names the client; activity
//   records name the client of the session or, per request, of the request's own _meta;
// - whenever the settings in force change the set of visible tool names (a panel save, a
//   confirmed workspace, the periodic reload), the MCP server's listeners are told once,
//   after a short quiet time that gathers a burst of changes into one notification;
// - tools/list results of the per-request generation may be kept for five seconds, privately;
// - checkGate runs before a tool touches anything (the core tools call it themselves, add's
//   wrapper calls it for every tool registered through add) and writes the refusal records;
// - every registration passes its definition through applyAnnotations.
//
// Thread-safety: handlers run concurrently; Server's own state is guarded by mu_. Close may be
// called from any thread, more than once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "guard/config.h"
#include "guard/path_policy.h"
#include "mcp/server.h"
#include "process/process.h"

namespace corvane::tools {

inline constexpr const char* kServerName = "Tessellon";
inline constexpr const char* kServerVersion = "1.0.1";

// Refusals of the gate and of the destructive-command check.
inline constexpr std::string_view kNoWorkspaceRefusal =
    "请先在本地控制面板选择并确认工作目录；OAuth 认证不授予文件或终端访问权限。";
inline constexpr std::string_view kHiddenToolRefusal =
    "类严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
inline constexpr std::string_view kStrictModeRefusal =
    "严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";
inline constexpr std::string_view kDangerousRefusal =
    "[安全防御拦截]\n该操作被本地安全系统阻断！\n原因：检测到高危系统破坏性指令。";
// What a one-shot command gets once the server is closed.
inline constexpr std::string_view kServerStopped = "服务已停止";

// Client name of the activity records when the client sent none.
inline constexpr std::string_view kUnnamedClient = "未提供客户端名称";

// The path checker of one tool call, made when first asked for, so that a call naming no path
// resolves nothing; the gate and the handler share it. Belongs to the call's thread.
class CallPaths {
 public:
  explicit CallPaths(const guard::Manager& manager) : manager_(&manager) {}
  // A checker the call has already made.
  explicit CallPaths(const guard::PathChecker& made) : made_(&made) {}
  CallPaths(const CallPaths&) = delete;
  CallPaths& operator=(const CallPaths&) = delete;

  const guard::PathChecker& get() const {
    if (made_ != nullptr) return *made_;
    if (!owned_) owned_.emplace(*manager_);
    return *owned_;
  }

 private:
  const guard::Manager* manager_ = nullptr;
  const guard::PathChecker* made_ = nullptr;
  mutable std::optional<guard::PathChecker> owned_;
};

// A handler of a tool registered through add: receives the call's context, argument map and
// path checker (the one the gate used). An error value becomes an error result carrying its text.
using Handler = std::function<base::Result<mcp::CallToolResult>(
    const base::Context&, const base::Json&, const CallPaths&)>;

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // guard is shared with the rest of the program and must outlive the server.
  static std::unique_ptr<Server> NewServer(guard::Manager& guard);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The MCP server that the transports serve.
  mcp::Server& mcp() { return *mcp_; }

  // How long the settings must stay put before the visible tools are compared again.
  static constexpr std::chrono::milliseconds kSettleTime{50};

  // Ends every session and one-shot command this server started (cancels its context, kills
  // its process group) and waits until each has been waited for. After Close no new command or
  // session starts.
  void Close();

  // Registers tool under name (after applyAnnotations) with handler wrapped so that it always
  // yields a tool result: checkGate first (a refusal is the result and the handler is not
  // called), then the handler with the argument map (argsMap); an error value becomes an error
  // result; a "tools/call" record with the verdict and duration follows.
  void add(const std::string& name, Handler handler, mcp::Tool tool);

  // The policy gate: the refusal (an error result) for a call of tool with args, or nothing.
  // In order: no confirmed workspace (no record), tool hidden, tool not allowed in strict mode,
  // then every path that guard::ExtractPaths finds (the first refused one is reported).
  // paths: the call's own checker, which the handler may use again for guard::RootFor.
  std::optional<mcp::CallToolResult> checkGate(std::string_view tool, const base::Json& args);
  std::optional<mcp::CallToolResult> checkGate(std::string_view tool, const base::Json& args,
                                               const guard::PathChecker& paths);
  std::optional<mcp::CallToolResult> checkGate(std::string_view tool, const base::Json& args,
                                               const CallPaths& paths);

  // The destructive-command check of text (a command line or process input): the refusal and
  // a "BLOCKED_DANGEROUS" record when blocking is on and text matches, else nothing.
  std::optional<mcp::CallToolResult> checkDangerous(std::string_view tool, std::string_view text,
                                                    Clock::time_point started);

  // Starts proc (unless the server is closed: kServerStopped), tracks it until it has been
  // waited for, so that Close can end it, and returns process::Wait's result. cancel ends the
  // command's time-limit context.
  base::Status runCommand(const std::shared_ptr<process::Process>& proc, base::CancelFunc cancel);

  // A terminal session started by start_process (defined with the session tools).
  struct session;
  // The session with this id, or the error "找不到当前程序创建的会话".
  base::Result<std::shared_ptr<session>> findSession(const std::string& id);

 private:
  // A running one-shot command.
  struct ownedCommand {
    std::shared_ptr<process::Process> cmd;
    base::CancelFunc cancel;
    base::Context done;  // cancelled once cmd has been waited for
    base::CancelFunc close_done;
  };

  explicit Server(guard::Manager& guard);
  mcp::ServerOptions policyOptions();
  void registerCoreTools();
  void registerFileTools();
  void registerSessionTools();
  void noteToolName(const std::string& name);
  // The registered tools that the settings in force show, in name order.
  std::vector<std::string> visibleToolNames();
  // Runs on watcher_: compares the visible names after every settings change and notifies.
  void watchVisibleTools(std::vector<std::string> visible);
  // Registers a core tool: its own handler, annotations applied, no gate of add's.
  void addCore(mcp::Tool tool, mcp::ToolHandler handler);
  // The first 200 bytes of text (fewer rather than a character cut in two), redacted as a whole
  // before the cut.
  std::string auditPrefix(std::string_view text) const;
  // A "tools/call" record.
  void logCall(std::string_view tool, std::string verdict, std::string target = {},
               std::string reason = {}, int64_t duration_ms = 0) const;

  // error, after the failure record when it refuses a special file (core tools only).
  base::Error openFailure(std::string_view tool, const std::string& path, base::Error error,
                          Clock::time_point start) const;
  base::Result<mcp::CallToolResult> readFile(const base::Json& args);
  base::Result<mcp::CallToolResult> writeFile(const base::Json& args);
  base::Result<mcp::CallToolResult> listDirectory(const base::Json& args);
  base::Result<mcp::CallToolResult> executeCommand(const base::Context& ctx,
                                                   const base::Json& args);
  base::Result<mcp::CallToolResult> startProcess(const base::Json& args, const CallPaths& paths);
  // Ends a session's time limit and kills its process group; waitSession returns once its
  // waiter has finished it.
  static void endSession(session& s);
  static void waitSession(const session& s);
  static void joinWaiter(session& s);

  std::unique_ptr<mcp::Server> mcp_;
  guard::Manager& guard_;
  std::mutex mu_;
  bool closed_ = false;                                                        // guarded by mu_
  std::map<const process::Process*, std::shared_ptr<ownedCommand>> commands_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<session>> sessions_;                   // guarded by mu_

  std::vector<std::string> tool_names_;  // guarded by mu_; sorted, each name once
  uint64_t settings_listener_ = 0;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool settings_changed_ = false;  // guarded by watch_mu_
  bool watch_stopping_ = false;    // guarded by watch_mu_
  std::thread watcher_;
};

// A tool definition with name and description and exactly one parameter: the required string
// param, without description.
mcp::Tool requiredPath(const std::string& name, const std::string& description,
                       const std::string& param);

// The call's arguments when they are a JSON object, else an empty object.
base::Json argsMap(const mcp::CallToolRequest& request);

// The string argument name; missing or not a string counts as "".
std::string stringArg(const base::Json& args, const char* name);

// A tool's refusal with the user-facing text.
base::Error failure(std::string_view text);

// A text result holding value in the wire encoding with object keys in byte order; an error
// result with the serialiser's text if value cannot be serialised.
mcp::CallToolResult textJSON(const base::Json& value);

// Sets the hints of guard::toolAnnotationTable (the idempotent hint stays false) and the
// description of guard::toolShortDescriptions for name on tool; a tool without an entry keeps
// what it has.
void applyAnnotations(std::string_view name, mcp::Tool& tool);

// The target summary of activity records: "key=value" for each of path, file_path, source,
// destination, directory, paths, command, session_id, pattern present in args, joined with
// " · ". Values in their plain text form (lists as "[a b]"); other arguments never appear.
std::string activityTarget(const base::Json& args);

// A whole number of milliseconds since start, truncated.
int64_t millisSince(Server::Clock::time_point start);

}  // namespace corvane::tools
