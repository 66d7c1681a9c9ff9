// Feeds arbitrary bytes to the MCP message handler, line by line, as the stdio transport does.
// The first byte picks the protocol version the session already negotiated (none, the batch
// version, a later one), so batches and the handshake are both reached. Every reply must be one
// line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/server.h"

namespace {

using corvane::base::Json;
namespace mcp = corvane::mcp;

mcp::Server& server() {
  static mcp::Server* s = [] {
    mcp::ServerOptions options;
    options.name = "fuzz";
    options.version = "0";
    options.tools_list_changed = true;
    options.filter = [](const corvane::base::Context&, const mcp::Session&,
                        std::vector<mcp::Tool> tools) {
      std::erase_if(tools, [](const mcp::Tool& t) { return t.name == "hidden"; });
      return tools;
    };
    auto* created = new mcp::Server(std::move(options));
    auto echo = [](const corvane::base::Context&,
                   const mcp::CallToolRequest& req) -> corvane::base::Result<mcp::CallToolResult> {
      return mcp::TextResult(corvane::base::EncodeWire(req.arguments));
    };
    created->AddTool(mcp::Tool{"echo", "", mcp::Tool().input_schema, {}}, echo);
    created->AddTool(mcp::Tool{"hidden", "", mcp::Tool().input_schema, {}}, echo);
    created->AddTool(mcp::Tool{"fail", "", mcp::Tool().input_schema, {}},
                     [](const corvane::base::Context&,
                        const mcp::CallToolRequest&) -> corvane::base::Result<mcp::CallToolResult> {
                       return corvane::base::Internal("failed");
                     });
    return created;
  }();
  return *s;
}

void checkReply(const std::optional<std::string>& reply) {
  if (!reply) return;
  if (reply->find('\n') != std::string::npos) std::abort();
  if (!Json::accept(*reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto ctx = corvane::base::Context::Background();
  auto session = std::make_shared<mcp::Session>();
  if (data[0] % 3 != 0) {
    const char* version = data[0] % 3 == 1 ? "2025-03-26" : "2025-06-18";
    checkReply(server().Handle(
        ctx, session,
        std::string(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") +
            version + "\"}}"));
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    checkReply(server().Handle(ctx, session, line));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return 0;
}
