/*
 * Exercises the MCP server's message handling by feeding raw JSON-RPC text to Server::Handle or
 * Server::Receive and checking the parsed replies. The fixture registers three tools (echo, fail,
 * wait) on a server with a fixed name, version and list-changed capability, and it shares one
 * Session and one background context across calls. An initialize sent earlier in a test therefore
 * decides how later messages on that session, such as batches, are treated. Receive sorts each
 * message into an immediate reply, a deferred job for tool calls, or a listen bundle for
 * subscriptions, and tests run jobs on their own threads to watch cancellation arrive through
 * notifications or the transport context. Standalone tests build servers with hooks, filters,
 * middleware and tools-changed listeners.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/modern_request.h"

namespace corvane::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A server with a few tools whose behaviour the tests can observe.
class ServerTest : public ::testing::Test {
 protected:
  // Every tool takes its input schema from a default-constructed Tool. Echo serializes whatever
  // arguments arrive, so a call with no arguments member yields the text null, as
  // OnlyToolCallsAreLeftAsJobs expects.
  ServerTest() : server_(Options()) {
    server_.AddTool(
        Tool{"echo", "Echo the arguments.", Tool().input_schema, {}},
        [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
          return TextResult(req.arguments.dump());
        });
    server_.AddTool(
        Tool{"fail", "Fail.", Tool().input_schema, {}},
        [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
          // The status message is passed through verbatim as the JSON-RPC error message, which
          // HandlerErrorIsAnInternalError checks.
          return base::Internal("disk on fire");
        });
    server_.AddTool(
        Tool{"wait", "Wait for cancellation.", Tool().input_schema, {}},
        [this](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
          // The handler sets this flag from the job's thread before blocking. Cancellation tests
          // poll it so that they cancel a handler that is really running.
          started_ = true;
          // Returns only once the call's context ends, either through a cancelled notification or
          // because the context given to Receive was cancelled.
          ctx.Wait();
          return TextResult("cancelled");
        });
  }

  // The name and version come back as serverInfo, and tools_list_changed becomes listChanged:true
  // under capabilities.tools. The version-negotiation test compares both exactly.
  ServerOptions Options() {
    ServerOptions options;
    options.name = "Test";
    options.version = "9.9";
    options.tools_list_changed = true;
    return options;
  }

  // Handle yields no string for messages that get no answer, such as notifications and responses.
  // That maps to nullopt here. Every reply must fit on one line so that line-delimited transports
  // can frame it.
  std::optional<Json> Send(const std::string& message) {
    auto reply = server_.Handle(ctx_, session_, message);
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->find('\n'), std::string::npos);
    return Json::parse(*reply);
  }

  // Sends initialize with id 0 and client c/1. Even callers that ignore the result change
  // session_'s negotiated version, which decides, for example, whether batches are accepted. A
  // missing reply becomes a null Json.
  Json Initialize(const std::string& version) {
    auto reply =
        Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
             version + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    return reply ? *reply : Json();
  }

  base::Context ctx_ = base::Context::Background();
  // Handlers receive this same session through req.session, as the middleware test checks by
  // pointer.
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  Server server_;
  // Written on the job's thread and read by the test thread, hence atomic.
  std::atomic<bool> started_{false};
};

// Each case is sent on a session initialized as 2025-06-18. A code of 0 means the server must stay
// silent. Otherwise the reply must carry the case's id, which is null whenever the id was
// unreadable or invalid (fractional or null) and echoed when it was valid.
TEST_F(ServerTest, AnswersMalformedAndUnknownMessagesWithTheProtocolError) {
  Initialize("2025-06-18");
  struct Case {
    const char* name;
    std::string message;
    int code;  // 0: no reply at all
    Json id;
  };
  // The batch case fails only because this session negotiated 2025-06-18. The 10000-bracket
  // nesting must end in a parse error, and notifications and responses stay unanswered even when
  // malformed.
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
  // Cases run in order on the same session, so an error reply must not leave state behind that
  // breaks the next case or the closing ping.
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

// Versions the server knows are echoed back, while unknown ones, whether later or earlier, get
// 2025-11-25. For example, asking 2026-07-28 is answered with 2025-11-25, and the session records
// that value.
TEST_F(ServerTest, InitializeNegotiatesTheVersionAndRecordsTheClient) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    // A fresh session per case, so no earlier negotiation or initialized flag carries over.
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
    // Negotiation alone does not initialize the session. Only the notifications/initialized
    // notification does, and it gets no reply.
    EXPECT_FALSE(session->Initialized());
    EXPECT_FALSE(Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    EXPECT_TRUE(session->Initialized());
  }
}

// The initialize request here carries no clientInfo, so the after_initialize hook sees an empty
// name and version and records /@2024-11-05.
TEST(ServerHooks, AfterInitializeSeesTheClientAndFilterHidesTools) {
  std::vector<std::string> hooked;
  ServerOptions options;
  options.after_initialize.push_back([&](const base::Context&, const Session& s) {
    hooked.push_back(s.Client().name + "/" + s.Client().version + "@" + s.ProtocolVersion());
  });
  // The filter receives the registered tools by value and returns the visible subset. A tool it
  // drops also becomes uncallable, not merely unlisted.
  options.filter = [](const base::Context&, const Session&, std::vector<Tool> tools) {
    std::erase_if(tools, [](const Tool& t) { return t.name == "hidden"; });
    return tools;
  };
  // Set only if the filtered tool's handler runs, which the end of the test rules out.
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
  // Tools come back sorted by name in byte order, not in registration order. B (0x42) and _x
  // (0x5F) therefore precede a and b.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "b"}));
  // Annotations travel with every tool, whatever the protocol version.
  EXPECT_EQ(
      list["result"]["tools"][2],
      Json::parse(R"({"name":"a","description":"","inputSchema":{"type":"object","properties":{}},
              "annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})"));
  // Tool b keeps the title and read-only hint set before registration, unlike a's defaults.
  EXPECT_EQ(list["result"]["tools"][3]["annotations"]["title"], "Bee");
  EXPECT_EQ(list["result"]["tools"][3]["annotations"]["readOnlyHint"], true);

  Json hidden = Json::parse(*server.Handle(
      ctx, session,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hidden"}})"));
  // A filtered tool is reported exactly like an unregistered one, with invalid params and the same
  // message.
  EXPECT_EQ(hidden["error"]["code"], kInvalidParams);
  EXPECT_EQ(hidden["error"]["message"], "tool 'hidden' not found: tool not found");
  EXPECT_FALSE(hidden_ran);
}

// The first middleware pushed ends up outermost. It enters first and leaves last around the
// handler, giving outer>echo, inner>echo, handler, <inner, <outer.
TEST_F(ServerTest, ToolCallsRunThroughTheMiddlewareInOrder) {
  std::vector<std::string> trace;
  ServerOptions options = Options();
  // name is a copy per iteration and is captured by value, because the wrapper runs long after the
  // loop ends. trace outlives the server, so a reference is enough.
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
  // Arguments may be a JSON array. The echoed text is its compact dump, escaped inside the text
  // field.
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

// A handler returning a failed Result becomes a JSON-RPC internal error, not a tool result with
// isError set.
TEST_F(ServerTest, HandlerErrorIsAnInternalError) {
  auto reply = Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fail"}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], kInternalError);
  EXPECT_EQ((*reply)["error"]["message"], "disk on fire");
}

// A ping is answered on the spot. A tools/call is left as a job for the transport to run and has
// no reply yet. A notification yields nothing at all, not even has_requests.
TEST_F(ServerTest, OnlyToolCallsAreLeftAsJobs) {
  Incoming ping = server_.Receive(ctx_, session_, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_TRUE(ping.reply);
  EXPECT_FALSE(ping.job);
  EXPECT_TRUE(ping.has_requests);
  Incoming call = server_.Receive(
      ctx_, session_, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_FALSE(call.reply);
  ASSERT_TRUE(call.job);
  // The job returns the serialized reply. Echo with no arguments member dumps null.
  EXPECT_EQ(Json::parse(*call.job())["result"]["content"][0]["text"], "null");
  Incoming note =
      server_.Receive(ctx_, session_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_FALSE(note.reply || note.job || note.has_requests);
  Incoming init = server_.Receive(
      ctx_, session_,
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  // is_initialize lets a transport tell initialize requests apart from other requests.
  EXPECT_TRUE(init.is_initialize);
}

// The batch holds a ping, a notification, a call, an initialize and a bare number 7.
TEST_F(ServerTest, BatchesAreAnsweredOnlyIn20250326) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
          {"jsonrpc":"2.0","method":"notifications/initialized"},
          {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}},
          {"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},
          7])";
  // On a 2025-06-18 session the whole batch is refused with a single error and nothing in it runs.
  // The initialized notification inside therefore has no effect.
  Initialize("2025-06-18");
  EXPECT_EQ((*Send(batch))["error"]["code"], kInvalidRequest);
  EXPECT_FALSE(session_->Initialized()) << "a refused batch must not be processed";

  // Once renegotiated to 2025-03-26, each request is answered in one array. The ping and the call
  // succeed, initialize inside a batch is refused, and 7 is invalid with a null id. The
  // notification takes effect but adds no entry, so four replies come back.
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

  // An empty batch is an invalid request. A batch holding only notifications gets no reply at all.
  EXPECT_EQ((*Send("[]"))["error"]["code"], kInvalidRequest);
  EXPECT_FALSE(Send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"));
}

// The job runs the wait tool on its own thread, and the test spins for up to ten seconds for
// started_ so that the cancellation reaches a handler already blocked.
TEST_F(ServerTest, CancelledNotificationEndsTheCallWithoutAnswer) {
  Incoming call = server_.Receive(
      ctx_, session_,
      R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"wait"}})");
  ASSERT_TRUE(call.job);
  // Starting as a non-empty value distinguishes a job that returned nullopt from one whose result
  // was never stored.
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
  // Only the matching string id c1 cancels. An extra reason member is accepted.
  EXPECT_FALSE(Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1","reason":"x"}})"));
  runner.join();
  // A cancelled call is never answered, so the job returns nullopt even though the handler
  // returned a result.
  EXPECT_FALSE(reply);
}

// The numeric requestId 5 matches the numeric call id. Because the cancellation arrives between
// Receive and running the job, the job returns nothing and the handler is never entered.
TEST_F(ServerTest, CancelledBeforeItRunsTheHandlerNeverStarts) {
  Incoming call = server_.Receive(
      ctx_, session_, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait"}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
  EXPECT_FALSE(call.job());
  EXPECT_FALSE(started_);
}

// The call is bound to the derived context passed to Receive, so cancelling that context ends the
// blocked handler. The job is copied into the thread's capture.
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


// A modern request (corvane::testing::ModernRequest), with this file's usual id.
std::string Modern(const std::string& method, Json params = Json::object(), Json id = 1,
                   const Json& meta = Json::object()) {
  // Tests below rely on the defaults naming the client m, version 2, and on extra meta entries
  // being merged into params._meta.
  return corvane::testing::ModernRequest(method, std::move(params), std::move(id), meta);
}

// Modern requests carry their version and client in their own params._meta. The server answers
// them without initialize, takes the client from each request, and stores none of it on the
// session.
TEST(ModernServer, ServesEachRequestFromItsOwnMeta) {
  std::vector<std::string> discovered;
  ServerOptions options;
  options.name = "Test";
  options.version = "9.9";
  options.tools_list_changed = true;
  options.after_discover.push_back([&](const base::Context&, const ClientInfo& client) {
    discovered.push_back(client.name + "/" + client.version);
  });
  // tools/list results advertise this cache lifetime and scope, so the list below reports ttlMs
  // 1500 and private.
  options.tools_list_cache = {std::chrono::milliseconds(1500), CacheScope::kPrivate};
  Server server(std::move(options));
  server.AddTool(
      Tool{"whoami", "", Tool().input_schema, {}},
      [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
        return TextResult(req.client.name + " " + req.client.version);
      });
  server.AddTool(Tool{"alpha", "", Tool().input_schema, {}},
                 [](const base::Context&, const CallToolRequest&) -> base::Result<CallToolResult> {
                   return TextResult("a");
                 });
  auto ctx = base::Context::Background();
  auto session = std::make_shared<Session>();
  auto send = [&](const std::string& message) {
    Incoming in = server.Receive(ctx, session, message);
    EXPECT_EQ(in.refusal, Incoming::Refusal::kNone) << message;
    // Tool calls come back as jobs and everything else as replies. The helper runs a job inline so
    // that either way it parses one response.
    return Json::parse(in.job ? *in.job() : *in.reply);
  };
  const Json server_meta =
      Json::parse(R"({"io.modelcontextprotocol/serverInfo":{"name":"Test","version":"9.9"}})");

  // Discovery comes first, without initialize, and names the client to the hook.
  Json discover = send(Modern("server/discover", Json::object(), "d"));
  EXPECT_EQ(discover["id"], "d");
  // Discovery advertises only 2026-07-28 with a fixed one-hour public cache, unaffected by
  // tools_list_cache.
  EXPECT_EQ(discover["result"],
            Json({{"resultType", "complete"},
                  {"supportedVersions", {"2026-07-28"}},
                  {"capabilities", {{"tools", {{"listChanged", true}}}}},
                  {"_meta", server_meta},
                  {"ttlMs", 3600000},
                  {"cacheScope", "public"}}));
  // The after_discover hook gets the client named in the discover request's own meta.
  EXPECT_EQ(discovered, std::vector<std::string>{"m/2"});

  Json list = send(Modern("tools/list"));
  EXPECT_EQ(list["result"]["resultType"], "complete");
  EXPECT_EQ(list["result"]["ttlMs"], 1500);
  EXPECT_EQ(list["result"]["cacheScope"], "private");
  EXPECT_EQ(list["result"]["_meta"], server_meta);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "alpha");
  EXPECT_EQ(list["result"]["tools"][1]["name"], "whoami");

  // Each call names its own client, whoever the previous request came from; a call without
  // client information names nobody.
  Json call = send(Modern("tools/call", {{"name", "whoami"}}, 2));
  EXPECT_EQ(call["result"]["content"][0]["text"], "m 2");
  EXPECT_EQ(call["result"]["resultType"], "complete");
  EXPECT_EQ(call["result"]["_meta"], server_meta);
  // Call results carry resultType and server meta but no cache fields.
  EXPECT_FALSE(call["result"].contains("ttlMs"));
  Json other = send(Modern("tools/call", {{"name", "whoami"}}, 3,
                           {{"io.modelcontextprotocol/clientInfo", {{"name", "n"}, {"version", "3"}}}}));
  EXPECT_EQ(other["result"]["content"][0]["text"], "n 3");
  // Removing clientInfo leaves name and version empty, so whoami joins two empty strings into a
  // single space.
  Json nameless = Json::parse(Modern("tools/call", {{"name", "whoami"}}, 4));
  nameless["params"]["_meta"].erase("io.modelcontextprotocol/clientInfo");
  EXPECT_EQ(send(nameless.dump())["result"]["content"][0]["text"], " ");

  // Nothing of it reached the session: a legacy client on it starts from scratch.
  EXPECT_EQ(session->ProtocolVersion(), "");
  EXPECT_EQ(session->Client().name, "");
  // The legacy list on the same session gets the legacy shape, without resultType or cache fields.
  Json legacy = Json::parse(*server.Handle(
      ctx, session, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"));
  EXPECT_FALSE(legacy["result"].contains("resultType"));
  EXPECT_FALSE(legacy["result"].contains("ttlMs"));
}

// The session is first initialized as legacy 2025-11-25 to show that modern validation ignores the
// session's state and leaves it intact.
TEST_F(ServerTest, ModernRequestsWithABadEnvelopeAreRefused) {
  Initialize("2025-11-25");
  const std::string version = "io.modelcontextprotocol/protocolVersion";
  const std::string caps = "io.modelcontextprotocol/clientCapabilities";
  const std::string info = "io.modelcontextprotocol/clientInfo";
  // Without a version only server/discover is known to be modern (over HTTP, the headers tell).
  auto without = [](const std::string& key) {
    Json message = Json::parse(Modern("server/discover", Json::object(), 7));
    message["params"]["_meta"].erase(key);
    return message.dump();
  };
  struct Case {
    const char* name;
    std::string message;
    int code;
    Incoming::Refusal refusal;
  };
  using R = Incoming::Refusal;
  // kInvalid marks envelope faults and unsupported versions, and kUnknownMethod marks methods that
  // modern requests lack, including initialize and ping. kNone marks errors raised by an accepted
  // method, such as a bad cursor or an unknown tool, which still come back with their usual codes.
  const Case cases[] = {
      {"discover without params", R"({"jsonrpc":"2.0","id":7,"method":"server/discover"})",
       kInvalidParams, R::kInvalid},
      {"discover with params not an object",
       R"({"jsonrpc":"2.0","id":7,"method":"server/discover","params":"x"})", kInvalidParams,
       R::kInvalid},
      {"_meta not an object",
       R"({"jsonrpc":"2.0","id":7,"method":"server/discover","params":{"_meta":[]}})",
       kInvalidParams, R::kInvalid},
      {"version not a string", Modern("tools/list", Json::object(), 7, {{version, 20260728}}),
       kInvalidParams, R::kInvalid},
      {"version missing", without(version), kInvalidParams, R::kInvalid},
      {"capabilities missing", without(caps), kInvalidParams, R::kInvalid},
      {"capabilities not an object", Modern("tools/list", Json::object(), 7, {{caps, true}}),
       kInvalidParams, R::kInvalid},
      {"client information not an object", Modern("tools/list", Json::object(), 7, {{info, "m"}}),
       kInvalidParams, R::kInvalid},
      {"client name not a string",
       Modern("tools/list", Json::object(), 7, {{info, {{"name", 1}, {"version", "1"}}}}),
       kInvalidParams, R::kInvalid},
      {"client version missing", Modern("tools/list", Json::object(), 7, {{info, {{"name", "m"}}}}),
       kInvalidParams, R::kInvalid},
      {"unknown version", Modern("tools/list", Json::object(), 7, {{version, "1900-01-01"}}),
       kUnsupportedProtocolVersion, R::kInvalid},
      {"legacy version", Modern("tools/list", Json::object(), 7, {{version, "2025-11-25"}}),
       kUnsupportedProtocolVersion, R::kInvalid},
      {"initialize is gone", Modern("initialize", {{"protocolVersion", "2025-11-25"}}, 7),
       kMethodNotFound, R::kUnknownMethod},
      {"ping is gone", Modern("ping", Json::object(), 7), kMethodNotFound, R::kUnknownMethod},
      {"unknown method", Modern("resources/list", Json::object(), 7), kMethodNotFound,
       R::kUnknownMethod},
      {"bad cursor", Modern("tools/list", {{"cursor", "x"}}, 7), kInvalidParams, R::kNone},
      {"unknown tool", Modern("tools/call", {{"name", "nope"}}, 7), kInvalidParams, R::kNone},
  };
  // Each refusal is answered at once with id 7, never becomes a job, and still counts as a
  // request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incoming in = server_.Receive(ctx_, session_, c.message);
    ASSERT_TRUE(in.reply);
    EXPECT_FALSE(in.job);
    EXPECT_TRUE(in.has_requests);
    EXPECT_EQ(in.refusal, c.refusal);
    Json reply = Json::parse(*in.reply);
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["error"]["code"], c.code) << reply.dump();
  }
  Json unsupported =
      *Send(Modern("tools/list", Json::object(), 8, {{version, "1900-01-01"}}));
  // The unsupported-version error lists the supported versions together with the requested one.
  EXPECT_EQ(unsupported["error"]["message"], "Unsupported protocol version");
  EXPECT_EQ(unsupported["error"]["data"],
            Json::parse(R"({"supported":["2026-07-28"],"requested":"1900-01-01"})"));
  // A modern request has no place in a batch, even of a session that takes batches.
  Initialize("2025-03-26");
  // Inside a batch the modern element is refused on its own, keeping its id 9.
  Json batch = *Send("[" + Modern("tools/list", Json::object(), 9) + "]");
  EXPECT_EQ(batch[0]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(batch[0]["id"], 9);
  // The legacy session is untouched by all of it.
  EXPECT_EQ(session_->ProtocolVersion(), "2025-03-26");
  EXPECT_EQ(session_->Client().name, "c");
}

// A modern call is cancelled by the ordinary notification form, matching on its string id w.
TEST_F(ServerTest, ModernCallIsCancelledByNotification) {
  Incoming call = server_.Receive(ctx_, session_,
                                  Modern("tools/call", {{"name", "wait"}}, "w"));
  ASSERT_TRUE(call.job);
  std::optional<std::string> reply = "unset";
  std::thread runner([&] { reply = call.job(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started_);
  EXPECT_FALSE(Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"));
  runner.join();
  EXPECT_FALSE(reply);
}

// subscriptions/listen yields neither a reply nor a job but a listen bundle of three prebuilt
// messages. Each is tagged in _meta with the request id as subscriptionId: an acknowledgement, a
// tools-changed notification, and the final completion response.
TEST_F(ServerTest, ListenAcknowledgesTheHonouredFilterAndTagsWithTheRequestId) {
  struct Case {
    Json id;
    Json filter;  // null: no notifications member
    bool tools;
  };
  const Case cases[] = {
      {"s", {{"toolsListChanged", true}, {"resourceSubscriptions", {"file:///x"}}}, true},
      {4, {{"toolsListChanged", false}, {"promptsListChanged", true}}, false},
      {5, Json::object(), false},
      {6, nullptr, false},
  };
  for (const Case& c : cases) {
    Json params = Json::object();
    // A null filter leaves the notifications member out altogether.
    if (!c.filter.is_null()) params["notifications"] = c.filter;
    Incoming in = server_.Receive(ctx_, session_, Modern("subscriptions/listen", params, c.id));
    ASSERT_TRUE(in.listen) << c.id;
    EXPECT_FALSE(in.reply);
    EXPECT_FALSE(in.job);
    const Json tag = {{"io.modelcontextprotocol/subscriptionId", c.id}};
    Json ack = Json::parse(in.listen->acknowledgement);
    EXPECT_EQ(ack["method"], "notifications/subscriptions/acknowledged");
    EXPECT_EQ(ack["params"]["_meta"], tag);
    // Only what this server can tell about is acknowledged.
    const Json agreed = c.tools ? Json{{"toolsListChanged", true}} : Json::object();
    EXPECT_EQ(ack["params"]["notifications"], agreed);
    if (c.tools) {
      Json note = Json::parse(in.listen->tools_changed);
      EXPECT_EQ(note["method"], "notifications/tools/list_changed");
      EXPECT_EQ(note["params"]["_meta"], tag);
    } else {
      // An empty string means the listener did not subscribe to tool changes and nothing is to be
      // sent for them.
      EXPECT_EQ(in.listen->tools_changed, "");
    }
    Json done = Json::parse(in.listen->completion);
    EXPECT_EQ(done["id"], c.id);
    EXPECT_EQ(done["result"]["resultType"], "complete");
    EXPECT_EQ(done["result"]["_meta"], tag);
  }

  // A notifications member that is not an object is refused with invalid params and no listen
  // bundle.
  Incoming bad = server_.Receive(ctx_, session_,
                                 Modern("subscriptions/listen", {{"notifications", true}}, 8));
  EXPECT_FALSE(bad.listen);
  EXPECT_EQ(bad.refusal, Incoming::Refusal::kInvalid);
  EXPECT_EQ(Json::parse(*bad.reply)["error"]["code"], kInvalidParams);
}

// A listen's context stays live until a cancelled notification names its id, or until the
// transport context handed to Receive is cancelled.
TEST_F(ServerTest, ListenEndsWhenCancelledOrWhenItsTransportEnds) {
  Incoming in = server_.Receive(ctx_, session_,
                                Modern("subscriptions/listen", {{"notifications", Json::object()}}, "l"));
  ASSERT_TRUE(in.listen);
  EXPECT_FALSE(in.listen->ctx.Done());
  EXPECT_FALSE(Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"l"}})"));
  EXPECT_TRUE(in.listen->ctx.Done());

  auto [transport_ctx, end_transport] = base::Context::WithCancel(ctx_);
  Incoming other = server_.Receive(transport_ctx, session_, Modern("subscriptions/listen", {}, 2));
  ASSERT_TRUE(other.listen);
  end_transport();
  EXPECT_TRUE(other.listen->ctx.Done());
}

// While another thread keeps calling NotifyToolsChanged, 200 listeners are added and removed. Once
// RemoveToolsChangedListener returns, a listener must never run again. The weak_ptr detects a late
// call because its owner is dropped right after removal.
TEST(ServerListeners, RemovedListenerIsNeverCalledAgain) {
  Server server(ServerOptions{"Test", "1", true, "", {}, {}, {}});
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) server.NotifyToolsChanged();
  });
  for (int i = 0; i < 200; ++i) {
    auto alive = std::make_shared<int>(0);
    uint64_t id = server.AddToolsChangedListener([&calls, weak = std::weak_ptr<int>(alive)] {
      // A call after removal would find the owner gone.
      EXPECT_FALSE(weak.expired());
      ++calls;
    });
    server.RemoveToolsChangedListener(id);
    alive.reset();
  }
  stop = true;
  notifier.join();
  // With the notifier stopped, a single notification runs a registered listener exactly once.
  uint64_t id = server.AddToolsChangedListener([&calls] { ++calls; });
  const int before = calls;
  server.NotifyToolsChanged();
  EXPECT_EQ(calls, before + 1);
  server.RemoveToolsChangedListener(id);
}

}  // namespace
}  // namespace corvane::mcp
