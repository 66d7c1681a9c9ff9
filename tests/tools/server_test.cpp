#include "tools/server.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace corvane::tools {
namespace {

using base::Json;

class ToolServerTest : public ::testing::Test {
 protected:
  ToolServerTest() {
    guard::ManagerOptions options;
    options.env.getenv = [dir = data_.path()](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    options.env.executable_dir = data_.path();
    options.reload_interval = std::chrono::hours(1);
    auto manager = guard::Manager::NewManager(std::move(options));
    EXPECT_TRUE(manager.ok());
    manager_ = std::move(*manager);
    server_ = Server::NewServer(*manager_);
  }

  Json Send(const std::string& method, const Json& params) {
    Json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    auto reply = server_->mcp().Handle(base::Context::Background(), session_, request.dump());
    EXPECT_TRUE(reply);
    return reply ? Json::parse(*reply) : Json();
  }
  // The text of a tool call's single content item; is_error receives the flag.
  std::string CallText(const std::string& tool, const Json& args, bool* is_error = nullptr) {
    Json reply = Send("tools/call", {{"name", tool}, {"arguments", args}});
    const Json& result = reply["result"];
    EXPECT_EQ(result["content"].size(), 1u) << reply.dump();
    if (is_error) *is_error = result["isError"];
    return result["content"][0]["text"];
  }

  testing::TempDir data_;
  std::unique_ptr<guard::Manager> manager_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<mcp::Session> session_ = std::make_shared<mcp::Session>();
  int id_ = 0;
};

TEST_F(ToolServerTest, IdentityAndToolList) {
  Json init = Send("initialize", {{"protocolVersion", "2025-06-18"}});
  EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"({"name":"Tessellon","version":"1.0.1"})"));
  EXPECT_EQ(init["result"]["capabilities"]["tools"]["listChanged"], true);

  Json defaults = Json::parse(
      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
  Json no_params = Json::parse(R"({"type":"object","properties":{}})");
  EXPECT_EQ(Send("tools/list", Json::object())["result"]["tools"],
            (Json{{{"name", "get_config"},
                   {"description", "Get the current security configuration (non-sensitive view)."},
                   {"inputSchema", no_params},
                   {"annotations", defaults}},
                  {{"name", "list_allowed_directories"},
                   {"description",
                    "List the directories the AI is allowed to access (workspace whitelist)."},
                   {"inputSchema", no_params},
                   {"annotations", defaults}}}));
}

TEST_F(ToolServerTest, ConfigurationViews) {
  bool is_error = true;
  EXPECT_EQ(
      CallText("get_config", nullptr, &is_error),
      "strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=true\n"
      "high_risk_tools_enabled=false\ndangerous_command_blocking=true\nworkspace_whitelist=\n  ");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(CallText("list_allowed_directories", "not an object"), "");

  // A pending whitelist is not shown; a confirmed one is.
  guard::Config cfg = manager_->Get();
  cfg.WorkspaceWhitelist = {data_.Mkdir("pending")};
  cfg.DangerousCommandBlocking = false;
  ASSERT_TRUE(manager_->Save(cfg).ok());
  EXPECT_EQ(CallText("list_allowed_directories", Json::object()), "");
  std::string a = data_.Mkdir("a"), b = data_.Mkdir("b");
  ASSERT_TRUE(manager_->AuthorizeWorkspace({a, b}).ok());
  EXPECT_EQ(CallText("list_allowed_directories", Json::object()), a + "\n" + b);
  EXPECT_EQ(
      CallText("get_config", Json::object()),
      "strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=true\n"
      "high_risk_tools_enabled=false\ndangerous_command_blocking=false\nworkspace_whitelist=\n  " +
          a + "\n  " + b);
}

TEST_F(ToolServerTest, AddedToolsAlwaysEndInAToolResult) {
  Json seen;
  server_->add(
      "probe",
      [&](const base::Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
        seen = args;
        if (args.contains("fail")) return base::Internal("it broke");
        return mcp::TextResult("fine");
      },
      requiredPath("ignored", "Probe.", "path"));
  bool is_error = false;
  EXPECT_EQ(CallText("probe", {{"fail", true}}, &is_error), "it broke");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(CallText("probe", Json::array({1, 2}), &is_error), "fine");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(seen, Json::object()) << "non-object arguments count as none";

  Json listed = Send("tools/list", Json::object())["result"]["tools"][2];
  EXPECT_EQ(listed["name"], "probe");
  EXPECT_EQ(
      listed["inputSchema"],
      Json::parse(
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"));
}

TEST(TextJSON, CompactSortedAndEscaped) {
  Json value = {{"z", 1}, {"a", "<b>&\xff"}, {"m", {{"y", true}, {"b", nullptr}}}};
  mcp::CallToolResult result = textJSON(value);
  EXPECT_FALSE(result.is_error);
  ASSERT_EQ(result.content.size(), 1u);
  EXPECT_EQ(result.content[0].text,
            "{\"a\":\"\\u003cb\\u003e\\u0026\xEF\xBF\xBD\",\"m\":{\"b\":null,\"y\":true},\"z\":1}");
}

TEST_F(ToolServerTest, CloseTwice) {
  server_->Close();
  server_->Close();
}

}  // namespace
}  // namespace corvane::tools
