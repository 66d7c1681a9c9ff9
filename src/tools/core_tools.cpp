// The core tools that need no file or process access: the configuration views.
#include <string>

#include "tools/server.h"

namespace corvane::tools {

namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

void Server::registerCoreTools() {
  mcp::Tool list_allowed;
  list_allowed.name = "list_allowed_directories";
  list_allowed.description =
      "List the directories the AI is allowed to access (workspace whitelist).";
  mcp_->AddTool(std::move(list_allowed),
                [this](const base::Context&,
                       const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                  guard::Config cfg = guard_.Get();
                  logCoreCall("list_allowed_directories");
                  return mcp::TextResult(join(cfg.WorkspaceWhitelist, "\n"));
                });

  mcp::Tool get_config;
  get_config.name = "get_config";
  get_config.description = "Get the current security configuration (non-sensitive view).";
  mcp_->AddTool(std::move(get_config),
                [this](const base::Context&,
                       const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
                  guard::Config cfg = guard_.Get();
                  logCoreCall("get_config");
                  std::string text;
                  text += "strict_whitelist_mode=";
                  text += boolText(cfg.StrictWhitelistMode);
                  text += "\nfile_tools_enabled=";
                  text += boolText(cfg.FileToolsEnabled);
                  text += "\nterminal_tools_enabled=";
                  text += boolText(cfg.TerminalToolsEnabled);
                  text += "\nhigh_risk_tools_enabled=";
                  text += boolText(cfg.HighRiskToolsEnabled);
                  text += "\ndangerous_command_blocking=";
                  text += boolText(cfg.DangerousCommandBlocking);
                  text += "\nworkspace_whitelist=\n  ";
                  text += join(cfg.WorkspaceWhitelist, "\n  ");
                  return mcp::TextResult(std::move(text));
                });
}

// The audit log does not exist yet; once it does, this writes the "ALLOWED" record (tool name,
// duration 0) that these two tools leave after every call.
void Server::logCoreCall(const std::string& tool) {}

}  // namespace corvane::tools
