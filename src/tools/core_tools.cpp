// The six core tools: each has its own handler that reads its parameters, runs the gate itself
// (all but the two configuration views) and writes its own "tools/call" record.
#include <string>
#include <utility>
#include <vector>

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

mcp::Tool definition(const char* name, const char* description) {
  mcp::Tool tool;
  tool.name = name;
  tool.description = description;
  return tool;
}

}  // namespace

void Server::addCore(mcp::Tool tool, mcp::ToolHandler handler) {
  applyAnnotations(tool.name, tool);
  mcp_->AddTool(std::move(tool), std::move(handler));
}

void Server::registerCoreTools() {
  addCore(definition("list_allowed_directories",
                     "List the directories the AI is allowed to access (workspace whitelist)."),
          [this](const base::Context&,
                 const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
            guard::Config cfg = guard_.Get();
            logCall("list_allowed_directories", "ALLOWED");
            return mcp::TextResult(join(cfg.WorkspaceWhitelist, "\n"));
          });

  addCore(definition("get_config", "Get the current security configuration (non-sensitive view)."),
          [this](const base::Context&,
                 const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
            guard::Config cfg = guard_.Get();
            logCall("get_config", "ALLOWED");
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

}  // namespace corvane::tools
