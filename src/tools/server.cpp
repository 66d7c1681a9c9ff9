#include "tools/server.h"

#include <exception>
#include <utility>

namespace corvane::tools {

Server::Server(guard::Manager& guard) : guard_(guard) {}

std::unique_ptr<Server> Server::NewServer(guard::Manager& guard) {
  mcp::ServerOptions options;
  options.name = kServerName;
  options.version = kServerVersion;
  options.tools_list_changed = true;
  std::unique_ptr<Server> server(new Server(guard));
  server->mcp_ = std::make_unique<mcp::Server>(std::move(options));
  server->registerCoreTools();
  return server;
}

Server::~Server() { Close(); }

void Server::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Server::add(const std::string& name, Handler handler, mcp::Tool tool) {
  tool.name = name;
  mcp_->AddTool(std::move(tool),
                [handler = std::move(handler)](
                    const base::Context& ctx,
                    const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
                  base::Json args = argsMap(request);
                  auto result = handler(ctx, args);
                  if (!result) return mcp::ErrorResult(result.error().message());
                  return std::move(result).value();
                });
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
  return request.arguments.is_object() ? request.arguments : base::Json::object();
}

mcp::CallToolResult textJSON(const base::Json& value) {
  try {
    return mcp::TextResult(base::EncodeWire(value));
  } catch (const std::exception& e) {
    return mcp::ErrorResult(e.what());
  }
}

}  // namespace corvane::tools
