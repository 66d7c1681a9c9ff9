#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvane::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A server with a few tools whose behaviour the tests can observe.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server_(Options()) {
    server_.AddTool(
        Tool{"echo", "Echo the arguments.", Tool().input_schema, {}},
        [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
          return TextResult(req.arguments.dump());
        });
    server_.AddTool(
        Tool{"fail", "Fail.", Tool().input_schema, {}},
        [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
          return base::Internal("disk on fire");
        });
    server_.AddTool(
        Tool{"wait", "Wait for cancellation.", Tool().input_schema, {}},
        [this](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
          started_ = true;
          ctx.Wait();
          return TextResult("cancelled");
        });
  }

  ServerOptions Options() {
    ServerOptions options;
    options.name = "Test";
    options.version = "9.9";
    options.tools_list_changed = true;
    return options;
  }

  std::optional<Json> Send(const std::string& message) {
    auto reply = server_.Handle(ctx_, session_, message);
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->find('\n'), std::string::npos);
    return Json::parse(*reply);
  }

  Json Initialize(const std::string& version) {
    auto reply =
        Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
             version + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    return reply ? *reply : Json();
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  Server server_;
  std::atomic<bool> started_{false};
};

TEST_F(ServerTest, AnswersMalformedAndUnknownMessagesWithTheProtocolError) {
  Initialize("2025-06-18");
  struct Case {
    const char* name;
    std::string message;
    int code;  // 0: no reply at all
    Json id;
  };
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\":", kParseError, nullptr},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", kParseError, nullptr},
      {"too deeply nested", std::string(10000, '[') + std::string(10000, ']'), kParseError,
       nullptr},
      {"a number", "42", kInvalidRequest, nullptr},
      {"a string", "\"ping\"", kInvalidRequest, nullptr},
      {"a batch outside 2025-03-26", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       kInvalidRequest, nullptr},
      {"wrong jsonrpc version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest, 1},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", kInvalidRequest, 1},
      {"neither method nor result", R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, 1},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {"unknown method", R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", kMethodNotFound,
       "x"},
      {"params not an object", R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[1]})",
       kInvalidParams, 2},
      {"call without a name", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
       kInvalidParams, 3},
      {"initialize without version",
       R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"clientInfo":{}}})",
       kInvalidParams, 4},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"nope"})", 0, nullptr},
      {"notification with bad params",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":3})", 0, nullptr},
      {"a response", R"({"jsonrpc":"2.0","id":9,"result":{}})", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Send(c.message);
    if (c.code == 0) {
      EXPECT_FALSE(reply) << reply->dump();
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["jsonrpc"], "2.0");
    EXPECT_EQ((*reply)["id"], c.id);
    EXPECT_EQ((*reply)["error"]["code"], c.code);
    EXPECT_TRUE((*reply)["error"]["message"].is_string());
  }
  // The session still works afterwards.
  EXPECT_EQ(*Send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"),
            Json::parse(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
}

TEST_F(ServerTest, InitializeNegotiatesTheVersionAndRecordsTheClient) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    auto session = std::make_shared<Session>();
    session_ = session;
    Json reply = Initialize(asked);
    EXPECT_EQ(reply["id"], 0);
    EXPECT_EQ(reply["result"]["protocolVersion"], answered);
    EXPECT_EQ(reply["result"]["serverInfo"], Json::parse(R"({"name":"Test","version":"9.9"})"));
    EXPECT_EQ(reply["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":true}})"));
    EXPECT_EQ(session->ProtocolVersion(), answered);
    EXPECT_EQ(session->Client().name, "c");
    EXPECT_EQ(session->Client().version, "1");
    EXPECT_FALSE(session->Initialized());
    EXPECT_FALSE(Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_TRUE(session->Initialized());
  }
}

TEST(ServerHooks, AfterInitializeSeesTheClientAndFilterHidesTools) {
  std::vector<std::string> hooked;
  ServerOptions options;
  options.after_initialize.push_back([&](const base::Context&, const Session& s) {
    hooked.push_back(s.Client().name + "/" + s.Client().version + "@" + s.ProtocolVersion());
  });
  options.filter = [](const base::Context&, const Session&, std::vector<Tool> tools) {
    std::erase_if(tools, [](const Tool& t) { return t.name == "hidden"; });
    return tools;
  };
  bool hidden_ran = false;
  Server server(std::move(options));
  auto handler = [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
    return TextResult("ok");
  };
  Tool titled{"b", "", Tool().input_schema, {}};
  titled.annotations.title = "Bee";
  titled.annotations.read_only_hint = true;
  server.AddTool(titled, handler);
  server.AddTool(Tool{"a", "", Tool().input_schema, {}}, handler);
  server.AddTool(Tool{"B", "", Tool().input_schema, {}}, handler);
  server.AddTool(Tool{"_x", "", Tool().input_schema, {}}, handler);
  server.AddTool(Tool{"hidden", "", Tool().input_schema, {}},
                 [&](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
                   hidden_ran = true;
                   return TextResult("leak");
                 });
  auto ctx = base::Context::Background();
  auto session = std::make_shared<Session>();
  server.Handle(
      ctx, session,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(hooked, std::vector<std::string>{"/@2024-11-05"});

  Json list = Json::parse(
      *server.Handle(ctx, session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "b"}));
  // Annotations travel with every tool, whatever the protocol version.
  EXPECT_EQ(
      list["result"]["tools"][2],
      Json::parse(R"({"name":"a","description":"","inputSchema":{"type":"object","properties":{}},
              "annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})"));
  EXPECT_EQ(list["result"]["tools"][3]["annotations"]["title"], "Bee");
  EXPECT_EQ(list["result"]["tools"][3]["annotations"]["readOnlyHint"], true);

  Json hidden = Json::parse(*server.Handle(
      ctx, session,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hidden"}})"));
  EXPECT_EQ(hidden["error"]["code"], kInvalidParams);
  EXPECT_EQ(hidden["error"]["message"], "tool 'hidden' not found: tool not found");
  EXPECT_FALSE(hidden_ran);
}

TEST_F(ServerTest, ToolCallsRunThroughTheMiddlewareInOrder) {
  std::vector<std::string> trace;
  ServerOptions options = Options();
  for (std::string name : {"outer", "inner"}) {
    options.middleware.push_back([&trace, name](ToolHandler next) -> ToolHandler {
      return [&trace, name, next](const base::Context& ctx, const CallToolRequest& req) {
        trace.push_back(name + ">" + req.name);
        auto result = next(ctx, req);
        trace.push_back("<" + name);
        return result;
      };
    });
  }
  Server server(std::move(options));
  server.AddTool(
      Tool{"echo", "", Tool().input_schema, {}},
      [&](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
        trace.push_back("handler");
        EXPECT_EQ(req.session.get(), session_.get());
        return TextResult(req.arguments.dump());
      });
  Json reply = Json::parse(*server.Handle(
      ctx_, session_,
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[1,"<"]}})"));
  EXPECT_EQ(
      reply,
      Json::parse(
          R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[1,\"<\"]"}],"isError":false}})"));
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer>echo", "inner>echo", "handler", "<inner", "<outer"}));
}

TEST_F(ServerTest, HandlerErrorIsAnInternalError) {
  auto reply = Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fail"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], kInternalError);
  EXPECT_EQ((*reply)["error"]["message"], "disk on fire");
}

TEST_F(ServerTest, OnlyToolCallsAreLeftAsJobs) {
  Incoming ping = server_.Receive(ctx_, session_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_TRUE(ping.reply);
  EXPECT_FALSE(ping.job);
  EXPECT_TRUE(ping.has_requests);
  Incoming call = server_.Receive(
      ctx_, session_, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_FALSE(call.reply);
  ASSERT_TRUE(call.job);
  EXPECT_EQ(Json::parse(*call.job())["result"]["content"][0]["text"], "null");
  Incoming note =
      server_.Receive(ctx_, session_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_FALSE(note.reply || note.job || note.has_requests);
  Incoming init = server_.Receive(
      ctx_, session_,
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_TRUE(init.is_initialize);
}

TEST_F(ServerTest, BatchesAreAnsweredOnlyIn20250326) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
          {"jsonrpc":"2.0","method":"notifications/initialized"},
          {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}},
          {"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},
          7])";
  Initialize("2025-06-18");
  EXPECT_EQ((*Send(batch))["error"]["code"], kInvalidRequest);
  EXPECT_FALSE(session_->Initialized()) << "a refused batch must not be processed";

  Initialize("2025-03-26");
  auto reply = Send(batch);
  ASSERT_TRUE(reply && reply->is_array());
  std::map<std::string, Json> by_id;
  for (const auto& r : *reply) by_id[r["id"].dump()] = r;
  ASSERT_EQ(by_id.size(), 4u) << reply->dump();
  EXPECT_EQ(by_id["1"]["result"], Json::object());
  EXPECT_EQ(by_id["2"]["result"]["content"][0]["text"], R"({"a":1})");
  EXPECT_EQ(by_id["3"]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(by_id["null"]["error"]["code"], kInvalidRequest);
  EXPECT_TRUE(session_->Initialized());

  EXPECT_EQ((*Send("[]"))["error"]["code"], kInvalidRequest);
  EXPECT_FALSE(Send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"));
}

TEST_F(ServerTest, CancelledNotificationEndsTheCallWithoutAnswer) {
  Incoming call = server_.Receive(
      ctx_, session_,
      R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"wait"}})");
  ASSERT_TRUE(call.job);
  std::optional<std::string> reply = "unset";
  std::thread runner([&] { reply = call.job(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started_);
  // An unknown id and an id of the other type are ignored.
  EXPECT_FALSE(
      Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c2"}})"));
  EXPECT_FALSE(
      Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
  EXPECT_FALSE(Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"x"}})"));
  runner.join();
  EXPECT_FALSE(reply);
}

TEST_F(ServerTest, CancelledBeforeItRunsTheHandlerNeverStarts) {
  Incoming call = server_.Receive(
      ctx_, session_, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait"}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
  EXPECT_FALSE(call.job());
  EXPECT_FALSE(started_);
}

TEST_F(ServerTest, EndingTheTransportContextCancelsRunningCalls) {
  auto [ctx, cancel] = base::Context::WithCancel(ctx_);
  Incoming call = server_.Receive(
      ctx, session_, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait"}})");
  std::thread runner([&, job = call.job] { job(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  cancel();
  runner.join();  // returns only because the handler's context ended
}

}  // namespace
}  // namespace corvane::mcp
