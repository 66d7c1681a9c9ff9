// The policy around every tool: filter, activity records, connection record, gate, destructive
// command check and annotations.
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/time.h"
#include "guard/audit.h"
#include "guard/path_policy.h"
#include "guard/tool_policy.h"
#include "platform/platform.h"
#include "tools/server.h"

namespace corvane::tools {

namespace {

constexpr std::string_view kActivityFailure = "操作失败或被安全策略拒绝，请查看安全审计记录";
constexpr std::string_view kConnectedReason =
    "MCP 客户端已初始化；客户端名称由连接方提供，模型名称未提供";
// Commands and process inputs are recorded by their beginning only.
constexpr size_t kAuditPrefixBytes = 200;
constexpr std::chrono::milliseconds kToolListFreshness{5000};

constexpr std::string_view kActivityKeys[] = {"path",        "file_path",  "source",
                                              "destination", "directory",  "paths",
                                              "command",     "session_id", "pattern"};

// The plain text form of a JSON value: strings as they are, numbers in shortest decimal form,
// lists as "[a b]", objects as "map[k:v]" with keys in order.
void appendPlain(std::string& out, const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case base::Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
        out += std::to_string(static_cast<int64_t>(d));
      } else {
        out += value.dump();
      }
      return;
    }
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, element);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        appendPlain(out, element);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::null:
      out += "<nil>";
      return;
    default:
      out += value.dump();
  }
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

mcp::ServerOptions Server::policyOptions() {
  mcp::ServerOptions options;
  options.name = kServerName;
  options.version = kServerVersion;
  options.tools_list_changed = true;

  options.filter = [&guard = guard_](const base::Context&, const mcp::Session&,
                                     std::vector<mcp::Tool> tools) {
    const std::shared_ptr<const guard::Config> cfg = guard.Snapshot();
    std::vector<mcp::Tool> visible;
    for (auto& tool : tools) {
      if (guard::ToolVisible(*cfg, tool.name)) visible.push_back(std::move(tool));
    }
    return visible;
  };

  options.middleware.push_back([&guard = guard_](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [&guard, next = std::move(next)](
               const base::Context& ctx,
               const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
      guard::AuditEntry record;
      if (!request.client.name.empty()) {
        record.ClientName = request.client.name;
        record.ClientVersion = request.client.version;
      } else {
        record.ClientName = std::string(kUnnamedClient);
      }
      // Without a random source the records still pair up by StartedAt.
      if (auto id = base::RandomBase32Id()) record.OperationID = std::move(id).value();
      record.StartedAt = base::FormatRFC3339(std::chrono::system_clock::now(), base::Zone::kUTC,
                                             base::Fraction::kNano);
      record.Action = "activity";
      record.Tool = request.name;
      record.Target = activityTarget(request.arguments);

      guard::AuditEntry started = record;
      started.Phase = "started";
      started.Verdict = "RUNNING";
      guard.LogAudit(std::move(started));

      Clock::time_point start = Clock::now();
      auto result = next(ctx, request);

      record.Phase = "finished";
      record.DurationMs = millisSince(start);
      if (result && !result->is_error) {
        record.Verdict = "SUCCESS";
      } else {
        record.Verdict = "ERROR";
        record.Reason = std::string(kActivityFailure);
      }
      guard.LogAudit(std::move(record));
      return result;
    };
  });

  // A client of the initialize generation connects with initialize; one of the per-request
  // generation has no such step and is recorded when it asks what the server offers.
  auto connected = [&guard = guard_](std::string_view via, mcp::ClientInfo client) {
    guard::AuditEntry record;
    record.ClientName = std::move(client.name);
    record.ClientVersion = std::move(client.version);
    record.Phase = "connected";
    record.Action = "activity";
    record.Tool = std::string(via);
    record.Verdict = "CONNECTED";
    record.Reason = std::string(kConnectedReason);
    guard.LogAudit(std::move(record));
  };
  options.after_initialize.push_back(
      [connected](const base::Context&, const mcp::Session& session) {
        connected("initialize", session.Client());
      });
  options.after_discover.push_back(
      [connected](const base::Context&, const mcp::ClientInfo& client) {
        connected("server/discover", client);
      });
  // The list follows the owner's settings, which the panel changes at any time and which are
  // read again every five seconds. A client listening for list changes is told at once; one
  // that is not keeps the list that long at most, and only for the credentials that fetched it.
  options.tools_list_cache = {kToolListFreshness, mcp::CacheScope::kPrivate};
  return options;
}

std::optional<mcp::CallToolResult> Server::checkGate(std::string_view tool,
                                                     const base::Json& args) {
  return checkGate(tool, args, CallPaths(guard_));
}

std::optional<mcp::CallToolResult> Server::checkGate(std::string_view tool, const base::Json& args,
                                                     const guard::PathChecker& paths) {
  return checkGate(tool, args, CallPaths(paths));
}

std::optional<mcp::CallToolResult> Server::checkGate(std::string_view tool, const base::Json& args,
                                                     const CallPaths& paths) {
  Clock::time_point start = Clock::now();
  const std::shared_ptr<const guard::Config> snapshot = guard_.Snapshot();
  const guard::Config& cfg = *snapshot;
  const bool always_available = tool == "get_config" || tool == "list_allowed_directories";
  if (cfg.WorkspaceWhitelist.empty() && !always_available) {
    return mcp::ErrorResult(std::string(kNoWorkspaceRefusal));
  }
  if (!guard::ToolVisible(cfg, tool)) {
    logCall(tool, "BLOCKED_PERMISSION", {}, "Tool category disabled or tool not exposed",
            millisSince(start));
    return mcp::ErrorResult(std::string(kHiddenToolRefusal));
  }
  if (!guard::ToolAllowed(cfg, tool, args)) {
    logCall(tool, "BLOCKED_WHITELIST", {},
            "Tool cannot be safely confined to the workspace in strict mode", millisSince(start));
    return mcp::ErrorResult(std::string(kStrictModeRefusal));
  }
  // A move carries everything below its source along, so a source holding the program's own
  // data is refused like that data itself.
  const std::string moved = tool == "move_file" ? stringArg(args, "source") : std::string();
  for (const std::string& path : guard::ExtractPaths(args)) {
    const guard::PathChecker& checker = paths.get();
    if (checker.Allowed(path) && (path != moved || !checker.HoldsProtected(path))) continue;
    logCall(tool, "BLOCKED_WHITELIST", path, "Target path outside configured workspace whitelist",
            millisSince(start));
    std::string allowed = join(cfg.WorkspaceWhitelist, "; ");
    if (cfg.WorkspaceWhitelist.empty()) {
      if (auto home = platform::HomeDir()) allowed = std::move(home).value();
    }
    return mcp::ErrorResult("[目录白名单拦截]\n操作路径 ‘" + path +
                            "’ 不在当前允许的工作空间白名单内！\n已允许的访问目录：" + allowed);
  }
  return std::nullopt;
}

std::optional<mcp::CallToolResult> Server::checkDangerous(std::string_view tool,
                                                          std::string_view text,
                                                          Clock::time_point started) {
  if (!guard_.Snapshot()->DangerousCommandBlocking) return std::nullopt;
  std::optional<std::string_view> pattern = guard::IsCommandDangerous(text);
  if (!pattern) return std::nullopt;
  logCall(tool, "BLOCKED_DANGEROUS", auditPrefix(text),
          "Matched dangerous pattern: " + std::string(*pattern), millisSince(started));
  return mcp::ErrorResult(std::string(kDangerousRefusal));
}

std::string Server::auditPrefix(std::string_view text) const {
  // Hidden before the cut: a secret cut in two would no longer be recognised.
  std::string redacted = guard_.RedactAuditText(text);
  if (redacted.size() <= kAuditPrefixBytes) return redacted;
  // A character cut in two would reach the record as a replacement character.
  size_t cut = kAuditPrefixBytes;
  while (cut > 0 && (static_cast<unsigned char>(redacted[cut]) & 0xC0) == 0x80) --cut;
  redacted.resize(cut);
  return redacted;
}

void applyAnnotations(std::string_view name, mcp::Tool& tool) {
  if (auto hints = guard::LookupToolAnnotations(name)) {
    tool.annotations.read_only_hint = hints->ReadOnlyHint;
    tool.annotations.destructive_hint = hints->DestructiveHint;
    tool.annotations.open_world_hint = hints->OpenWorldHint;
    tool.annotations.idempotent_hint = false;
  }
  if (auto description = guard::LookupToolShortDescription(name)) {
    tool.description = std::string(*description);
  }
}

std::string activityTarget(const base::Json& args) {
  std::string target;
  if (!args.is_object()) return target;
  for (std::string_view key : kActivityKeys) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (!target.empty()) target += " · ";
    target += key;
    target += '=';
    appendPlain(target, *it);
  }
  return target;
}

}  // namespace corvane::tools
