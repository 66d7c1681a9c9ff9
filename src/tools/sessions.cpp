// Terminal sessions: shell commands that keep running after start_process returns, bounded to
// 20 sessions, 2 minutes each, 64 KiB of kept output and 64 KiB per input.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "guard/path_policy.h"
#include "guard/root.h"
#include "tools/server.h"

namespace corvane::tools {

namespace {

constexpr size_t kMaxSessions = 20;
constexpr auto kFinishedSessionAge = std::chrono::seconds(300);
constexpr double kDefaultSessionMs = 120000;
constexpr double kMinSessionMs = 1000;
constexpr double kMaxSessionMs = 120000;
constexpr size_t kSessionOutputBytes = 65536;
constexpr size_t kInputBytes = 65536;
constexpr size_t kSessionIdBytes = 12;

constexpr std::string_view kCommandEmpty = "command 不能为空";
constexpr std::string_view kNoWorkingDirectory = "请先设置工作目录";
constexpr std::string_view kBadWorkingDirectory = "工作目录无效";
constexpr std::string_view kTooManySessions = "会话数量达到上限，请关闭旧会话";
constexpr std::string_view kUnknownSession = "找不到当前程序创建的会话";
constexpr std::string_view kInputTooLarge = "输入不能超过 64KB";
constexpr std::string_view kInputSent = "输入已发送";
constexpr std::string_view kTerminateRequested = "已请求结束会话";

// timeout_ms when it is a JSON number, else the default; lowered to the maximum, then raised to
// the minimum. The fraction is kept (the result shows it), the timer drops it.
double sessionTimeoutMs(const base::Json& args) {
  auto it = args.find("timeout_ms");
  double value = it != args.end() && it->is_number() ? it->get<double>() : kDefaultSessionMs;
  return std::max(std::min(value, kMaxSessionMs), kMinSessionMs);
}

// A number as JSON writes it: whole values without a fraction.
base::Json jsonNumber(double value) {
  if (std::trunc(value) == value) return static_cast<int64_t>(value);
  return value;
}

}  // namespace

struct Server::session {
  std::mutex mu;
  // Declared before cmd: the process's copying threads write into it until cmd is waited for.
  process::Buffer output{kSessionOutputBytes};
  std::shared_ptr<process::Process> cmd;
  process::Stdin stdin_pipe;  // writes and the waiter's close guarded by mu
  base::CancelFunc cancel;    // ends the time-limit context, which kills the process group
  base::Context done = base::Context::Background();  // cancelled once cmd has been waited for
  base::CancelFunc close_done;
  std::optional<base::Error> err;  // guarded by mu
  // What was sent after the last line feed: the start of the line the shell has not yet run,
  // checked again together with each further input.
  std::string unsent_line;  // guarded by mu
  base::SystemTime started;
  pid_t pid = 0;
  // Waits for cmd and finishes the session; joined by whoever drops the session from the map
  // (pruning) or by the server's destructor.
  std::thread waiter;

  bool finished() const { return done.Done(); }
};

void Server::endSession(session& s) {
  s.cancel();
  (void)process::Terminate(*s.cmd);
}

void Server::waitSession(const session& s) { s.done.Wait(); }

void Server::joinWaiter(session& s) {
  if (s.waiter.joinable()) s.waiter.join();
}

base::Result<std::shared_ptr<Server::session>> Server::findSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return failure(kUnknownSession);
  return it->second;
}

base::Result<mcp::CallToolResult> Server::startProcess(const base::Json& args,
                                                       const CallPaths& paths) {
  const Clock::time_point start = Clock::now();
  const std::string command = stringArg(args, "command");
  if (command.empty()) return failure(kCommandEmpty);
  if (auto refusal = checkDangerous("start_process", command, start)) return std::move(*refusal);

  std::string directory = stringArg(args, "directory");
  if (directory.empty()) {
    const std::shared_ptr<const guard::Config> cfg = guard_.Snapshot();
    if (cfg->WorkspaceWhitelist.empty()) return failure(kNoWorkingDirectory);
    directory = cfg->WorkspaceWhitelist.front();
  }
  {
    auto rooted = guard::RootFor(paths.get(), directory);
    if (!rooted) return rooted.error();
    auto st = rooted->root.Stat(rooted->rel);
    if (!st || !S_ISDIR(st->st_mode)) return failure(kBadWorkingDirectory);
  }

  const double timeout_ms = sessionTimeoutMs(args);
  // The session outlives this call: its time limit does not depend on the call's context.
  auto [run_ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(), std::chrono::milliseconds(static_cast<int64_t>(timeout_ms)));
  auto s = std::make_shared<session>();
  s->cancel = cancel;
  s->cmd = process::Command(run_ctx, command);
  s->cmd->SetDir(directory);
  s->cmd->SetCombinedOutput(s->output.Sink());
  auto pipe = s->cmd->StdinPipe();
  if (!pipe) {
    cancel();
    return pipe.error();
  }
  s->stdin_pipe = std::move(pipe).value();
  auto id = base::RandomHex(kSessionIdBytes);
  if (!id) {
    cancel();
    return id.error();
  }
  s->started = std::chrono::system_clock::now();
  std::tie(s->done, s->close_done) = base::Context::WithCancel(base::Context::Background());

  std::vector<std::shared_ptr<session>> pruned;
  base::Status started = [&]() -> base::Status {
    std::lock_guard lock(mu_);
    // Finished sessions go at once while the map is full, otherwise once they are old.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const session& held = *it->second;
      if (held.finished() &&
          (sessions_.size() >= kMaxSessions || s->started - held.started > kFinishedSessionAge)) {
        pruned.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    if (closed_ || sessions_.size() >= kMaxSessions) return failure(kTooManySessions);
    if (base::Status ran = s->cmd->Start(); !ran.ok()) return ran;
    s->pid = s->cmd->Pid();
    sessions_[*id] = s;
    // The waiter is the only one that closes the input pipe and done.
    s->waiter = std::thread([s] {
      base::Status waited = process::Wait(*s->cmd);
      {
        std::lock_guard session_lock(s->mu);
        if (!waited.ok()) s->err = waited.error();
        s->stdin_pipe.Close();
      }
      s->cancel();
      s->close_done();
    });
    return base::Ok();
  }();
  for (const auto& old : pruned) joinWaiter(*old);
  if (!started.ok()) {
    cancel();
    s->stdin_pipe.Close();
    return started.error();
  }

  return textJSON({{"pid", s->pid}, {"session_id", *id}, {"timeout_ms", jsonNumber(timeout_ms)}});
}

void Server::registerSessionTools() {
  mcp::Tool start_process;
  start_process.description =
      "Start a bounded local command session. Requires the owner's high-risk switch.";
  start_process.input_schema = {{"type", "object"},
                                {"properties",
                                 {{"command", {{"type", "string"}}},
                                  {"directory", {{"type", "string"}}},
                                  {"timeout_ms", {{"type", "number"}}}}},
                                {"required", {"command"}}};
  add(
      "start_process",
      [this](const base::Context&, const base::Json& args, const CallPaths& paths) {
        return startProcess(args, paths);
      },
      std::move(start_process));

  add(
      "read_process_output",
      [this](const base::Context&, const base::Json& args,
             const CallPaths&) -> base::Result<mcp::CallToolResult> {
        auto s = findSession(stringArg(args, "session_id"));
        if (!s) return s.error();
        const bool finished = (*s)->finished();
        std::string error;
        {
          std::lock_guard lock((*s)->mu);
          if ((*s)->err) error = (*s)->err->message();
        }
        return textJSON(
            {{"error", std::move(error)}, {"finished", finished}, {"output", (*s)->output.Text()}});
      },
      requiredPath("read_process_output", "Read output from a process started by this application.",
                   "session_id"));

  mcp::Tool interact;
  interact.description = "Send text input to a process started by this application.";
  interact.input_schema = {
      {"type", "object"},
      {"properties", {{"session_id", {{"type", "string"}}}, {"input", {{"type", "string"}}}}},
      {"required", {"session_id", "input"}}};
  add(
      "interact_with_process",
      [this](const base::Context&, const base::Json& args,
             const CallPaths&) -> base::Result<mcp::CallToolResult> {
        const Clock::time_point start = Clock::now();
        auto s = findSession(stringArg(args, "session_id"));
        if (!s) return s.error();
        const std::string input = stringArg(args, "input");
        session& held = **s;
        std::lock_guard lock(held.mu);
        // A command split over several inputs reaches the shell as one line, so each input is
        // checked together with the line it continues; that line is bounded like one input.
        std::string line = held.unsent_line + input;
        if (line.size() > kInputBytes) return failure(kInputTooLarge);
        if (auto refusal = checkDangerous("interact_with_process", line, start)) {
          return std::move(*refusal);
        }
        if (base::Status written = held.stdin_pipe.Write(input); !written.ok()) {
          return written.error();
        }
        size_t line_end = line.rfind('\n');
        held.unsent_line =
            line_end == std::string::npos ? std::move(line) : line.substr(line_end + 1);
        return mcp::TextResult(std::string(kInputSent));
      },
      std::move(interact));

  add(
      "force_terminate",
      [this](const base::Context&, const base::Json& args,
             const CallPaths&) -> base::Result<mcp::CallToolResult> {
        auto s = findSession(stringArg(args, "session_id"));
        if (!s) return s.error();
        (*s)->cancel();
        return mcp::TextResult(std::string(kTerminateRequested));
      },
      requiredPath("force_terminate", "Terminate a process session created by this application.",
                   "session_id"));

  mcp::Tool list_sessions;
  list_sessions.description = "List process sessions created by this application.";
  add(
      "list_sessions",
      [this](const base::Context&, const base::Json&,
             const CallPaths&) -> base::Result<mcp::CallToolResult> {
        base::Json list = base::Json::array();
        std::lock_guard lock(mu_);
        for (const auto& [id, s] : sessions_) {
          list.push_back({{"finished", s->finished()},
                          {"pid", s->pid},
                          {"session_id", id},
                          {"started", base::FormatRFC3339(s->started, base::Zone::kLocal,
                                                          base::Fraction::kNano)}});
        }
        return textJSON(list);
      },
      std::move(list_sessions));
}

}  // namespace corvane::tools
