/*
 * Builds the tool server on a guard manager and runs its lifetime. NewServer creates the protocol
 * server from the policy options, registers the tools, then starts a watcher thread that re-reads
 * the visible tool names after settings changes and notifies clients only when the set differs.
 * Each tool goes through add, which records its name, applies annotations and wraps its handler so
 * every call passes the gate first and is logged afterwards. Close stops the watcher, ends
 * sessions and terminates running commands before waiting for any of them. mu_ guards names,
 * sessions, commands and the closed flag; watch_mu_ guards the watcher's flags.
 */
#include "tools/server.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "guard/audit.h"
#include "guard/tool_policy.h"

namespace corvane::tools {

Server::Server(guard::Manager& guard) : guard_(guard) {}

std::unique_ptr<Server> Server::NewServer(guard::Manager& guard) {
  std::unique_ptr<Server> server(new Server(guard));
  // Must exist before the register calls, since add hands each tool to mcp_.
  server->mcp_ = std::make_unique<mcp::Server>(server->policyOptions());
  server->registerCoreTools();
  server->registerFileTools();
  server->registerSessionTools();
  // The set in force now (start-up environment included) is what clients first see; only
  // later changes are news.
  server->watcher_ = std::thread(
      [raw = server.get(), visible = server->visibleToolNames()]() mutable {
        raw->watchVisibleTools(std::move(visible));
      });
  // The listener only raises a flag and wakes the watcher; the comparison runs on the watcher's
  // thread.
  server->settings_listener_ = guard.AddChangeListener([raw = server.get()] {
    {
      std::lock_guard lock(raw->watch_mu_);
      raw->settings_changed_ = true;
    }
    raw->watch_cv_.notify_all();
  });
  return server;
}

Server::~Server() {
  // Close must come first: it sets watch_stopping_ and wakes the watcher, without which the join
  // would block forever.
  Close();
  if (watcher_.joinable()) watcher_.join();
  for (const auto& [id, s] : sessions_) joinWaiter(*s);
}

void Server::noteToolName(const std::string& name) {
  std::lock_guard lock(mu_);
  // Keeps tool_names_ sorted and free of duplicates: adding "b" to ["a","c"] inserts at index 1,
  // and adding "a" again changes nothing.
  auto at = std::lower_bound(tool_names_.begin(), tool_names_.end(), name);
  if (at == tool_names_.end() || *at != name) tool_names_.insert(at, name);
}

std::vector<std::string> Server::visibleToolNames() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    names = tool_names_;
  }
  // One snapshot judges every name, so a reload in the middle cannot mix two configurations.
  const std::shared_ptr<const guard::Config> cfg = guard_.Snapshot();
  std::vector<std::string> visible;
  for (const auto& name : names) {
    if (guard::ToolVisible(*cfg, name)) visible.push_back(name);
  }
  return visible;
}

void Server::watchVisibleTools(std::vector<std::string> visible) {
  std::unique_lock lock(watch_mu_);
  for (;;) {
    watch_cv_.wait(lock, [this] { return settings_changed_ || watch_stopping_; });
    if (watch_stopping_) return;
    // Changes that follow closely (a save and the reload that reads it back) count as one.
    do {
      settings_changed_ = false;
      // wait_for returns true only when stopping; a change arriving within kSettleTime sets the
      // flag again and restarts the wait.
      if (watch_cv_.wait_for(lock, kSettleTime, [this] { return watch_stopping_; })) return;
    } while (settings_changed_);
    // Released while names are read, so the listener can still set the flag and is never held up
    // by the mu_ lock taken inside.
    lock.unlock();
    std::vector<std::string> now_visible = visibleToolNames();
    if (now_visible != visible) {
      visible = std::move(now_visible);
      mcp_->NotifyToolsChanged();
    }
    lock.lock();
  }
}

void Server::Close() {
  // Removed first, so no further wake-ups arrive once stopping begins.
  guard_.RemoveChangeListener(settings_listener_);
  {
    std::lock_guard lock(watch_mu_);
    watch_stopping_ = true;
  }
  watch_cv_.notify_all();
  std::vector<std::shared_ptr<session>> sessions;
  std::vector<std::shared_ptr<ownedCommand>> commands;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock runCommand checks, so no command can register after the copy below
    // and be missed.
    closed_ = true;
    for (const auto& [id, s] : sessions_) sessions.push_back(s);
    for (const auto& [proc, owned] : commands_) commands.push_back(owned);
  }
  // Every session and command is told to stop before any is waited for, so they shut down together
  // rather than one after another.
  for (const auto& s : sessions) endSession(*s);
  for (const auto& owned : commands) {
    owned->cancel();
    (void)process::Terminate(*owned->cmd);
  }
  for (const auto& s : sessions) waitSession(*s);
  for (const auto& owned : commands) owned->done.Wait();
}

base::Status Server::runCommand(const std::shared_ptr<process::Process>& proc,
                                base::CancelFunc cancel) {
  auto [done, close_done] = base::Context::WithCancel(base::Context::Background());
  auto owned =
      std::make_shared<ownedCommand>(ownedCommand{proc, std::move(cancel), done, close_done});
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Internal(std::string(kServerStopped));
    // Started inside the lock: a process either starts and is registered, or is refused once
    // closed_ is set.
    if (base::Status started = proc->Start(); !started.ok()) return started;
    commands_[proc.get()] = owned;
  }
  base::Status result = process::Wait(*proc);
  {
    std::lock_guard lock(mu_);
    commands_.erase(proc.get());
    // Signals Close, which waits on done, that this command has been reaped.
    owned->close_done();
  }
  return result;
}

void Server::add(const std::string& name, Handler handler, mcp::Tool tool) {
  tool.name = name;
  noteToolName(name);
  applyAnnotations(name, tool);
  mcp_->AddTool(std::move(tool),
                [this, name, handler = std::move(handler)](
                    const base::Context& ctx,
                    const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
                  base::Json args = argsMap(request);
                  const CallPaths paths(guard_);
                  // A refusal skips the handler and the ALLOWED record; the gate logs its own
                  // block.
                  if (auto refusal = checkGate(name, args, paths)) return std::move(*refusal);
                  Clock::time_point start = Clock::now();
                  // The same CallPaths is handed on, so the handler and the gate judge paths with
                  // one checker.
                  auto handled = handler(ctx, args, paths);
                  mcp::CallToolResult result = handled
                                                   ? std::move(handled).value()
                                                   : mcp::ErrorResult(handled.error().message());
                  // The duration covers the handler only; time spent in the gate is excluded.
                  logCall(name, result.is_error ? "ERROR" : "ALLOWED", {}, {}, millisSince(start));
                  return result;
                });
}

void Server::logCall(std::string_view tool, std::string verdict, std::string target,
                     std::string reason, int64_t duration_ms) const {
  guard::AuditEntry entry;
  entry.Action = "tools/call";
  entry.Tool = std::string(tool);
  entry.Target = std::move(target);
  entry.Verdict = std::move(verdict);
  entry.Reason = std::move(reason);
  entry.DurationMs = duration_ms;
  guard_.LogAudit(std::move(entry));
}

int64_t millisSince(Server::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Server::Clock::now() - start)
      .count();
}

mcp::Tool requiredPath(const std::string& name, const std::string& description,
                       const std::string& param) {
  mcp::Tool tool;
  tool.name = name;
  tool.description = description;
  tool.input_schema = {
      {"type", "object"}, {"properties", {{param, {{"type", "string"}}}}}, {"required", {param}}};
  return tool;
}

base::Json argsMap(const mcp::CallToolRequest& request) {
  // Non-object arguments become {}, so lookups such as stringArg work on any request.
  return request.arguments.is_object() ? request.arguments : base::Json::object();
}

std::string stringArg(const base::Json& args, const char* name) {
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Error failure(std::string_view text) { return base::FailedPrecondition(std::string(text)); }

mcp::CallToolResult textJSON(const base::Json& value) {
  try {
    // An exception from encoding becomes an error result carrying its message.
    return mcp::TextResult(base::EncodeWire(value));
  } catch (const std::exception& e) {
    return mcp::ErrorResult(e.what());
  }
}

}  // namespace corvane::tools
