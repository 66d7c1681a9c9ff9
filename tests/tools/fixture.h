// The tool server over a fresh data directory and workspace, driven through MCP messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "guard/config.h"
#include "testing/temp_dir.h"
#include "tools/server.h"

namespace corvane::tools {

using base::Json;

class ToolServerTest : public ::testing::Test {
 protected:
  ToolServerTest() { Reopen(data_.path(), data_.path()); }

  // Starts over with a tool server on a manager of this data directory and program folder.
  void Reopen(const std::string& data_dir, const std::string& executable_dir) {
    server_.reset();
    manager_.reset();
    guard::ManagerOptions options;
    options.env.getenv = [data_dir](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? data_dir : std::string();
    };
    options.env.executable_dir = executable_dir;
    options.reload_interval = std::chrono::hours(1);
    auto manager = guard::Manager::NewManager(std::move(options));
    ASSERT_TRUE(manager.ok());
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
  // The result of a call that must succeed, parsed as JSON.
  Json CallJSON(const std::string& tool, const Json& args) {
    bool is_error = true;
    std::string text = CallText(tool, args, &is_error);
    EXPECT_FALSE(is_error) << text;
    auto parsed = base::ParseJson(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.ok() ? *parsed : Json();
  }
  // The text of a call that must fail.
  std::string CallError(const std::string& tool, const Json& args) {
    bool is_error = false;
    std::string text = CallText(tool, args, &is_error);
    EXPECT_TRUE(is_error) << text;
    return text;
  }

  // Every line of audit.log, parsed; a line that is not one JSON object fails the test.
  std::vector<Json> Audit() const {
    std::vector<Json> records;
    std::string text = testing::ReadAll(manager_->AuditPath());
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      EXPECT_NE(end, std::string::npos) << "unterminated last line";
      if (end == std::string::npos) break;
      auto parsed = base::ParseJson(std::string_view(text).substr(start, end - start));
      EXPECT_TRUE(parsed.ok() && parsed->is_object()) << text.substr(start, end - start);
      if (parsed.ok()) records.push_back(*parsed);
      start = end + 1;
    }
    return records;
  }
  // The "tools/call" records (activity records left out).
  std::vector<Json> CallRecords() const {
    std::vector<Json> calls;
    for (Json& record : Audit()) {
      if (record["action"] == "tools/call") calls.push_back(std::move(record));
    }
    return calls;
  }
  void Confirm(std::vector<std::string> dirs) {
    ASSERT_TRUE(manager_->AuthorizeWorkspace(dirs).ok());
  }
  void Configure(const std::function<void(guard::Config&)>& change) {
    guard::Config cfg = manager_->Get();
    change(cfg);
    ASSERT_TRUE(manager_->Save(cfg).ok());
  }

  testing::TempDir data_;
  testing::TempDir work_;
  std::unique_ptr<guard::Manager> manager_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<mcp::Session> session_ = std::make_shared<mcp::Session>();
  int id_ = 0;
};

}  // namespace corvane::tools
