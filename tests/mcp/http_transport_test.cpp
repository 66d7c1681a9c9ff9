/*
 * Exercises HTTPTransport, which serves an MCP Server over HTTP at /mcp in two styles: legacy
 * requests that open sessions with initialize and send Mcp-Session-Id, and modern requests that
 * need no session but must mirror their protocol version, method and tool name in headers matching
 * the body. The fixture runs a real http::Server on a loopback port in a background thread and
 * drives it through http::Client in Send; RawExchange uses bare sockets where streamed answers
 * must be read as they arrive. Two tools, whoami and hold, together with a mutex, a condition
 * variable and counters, let tests see calls start, get cancelled and finish. An injected clock
 * lets Advance drive idle expiry without real waiting.
 */
#include "mcp/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "base/json.h"
#include "http/client.h"
#include "testing/modern_request.h"
#include "testing/net.h"
#include "testing/process_stats.h"

namespace corvane::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

// 65536 bytes, the figure the over-limit error message names.
constexpr size_t kBodyLimit = 64 * 1024;
// The clientInfo name and version here are what whoami later reports as "probe 7.1".
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"probe","version":"7.1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kListTools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// Builds a tools/call request with id 3 and empty arguments for the named tool.
std::string Call(const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{}}})";
}

// A bare MCP server behind the transport on a real loopback socket, with a tool that reports
// its session's client and one that holds until released or cancelled. The idle timer runs on
// the test's clock, and looks often.
class HTTPTransportTest : public ::testing::Test {
 protected:
  // Idle expiry is measured on the fake clock (24 h) but checked every 2 ms of real time, and
  // keep-alives come every 100 ms so tests see them quickly; now_ is declared first, so it is
  // initialised before the transport can read it.
  explicit HTTPTransportTest(size_t max_sessions = kMaxHTTPSessions)
      : server_(ServerOptions{"Test", "1", true, "", {}, {}, {}}),
        transport_(server_, {.path = "/mcp",
                             .max_body_bytes = kBodyLimit,
                             .session_idle_timeout = 24h,
                             .expiry_check_interval = 2ms,
                             .max_sessions = max_sessions,
                             .keep_alive_interval = 100ms,
                             .now = [this] { return now_.load(); }}),
        http_(transport_.Handler(), {}) {
    // Reports the client name and version from the calling session's initialize, joined by one
    // space.
    server_.AddTool(
        Tool{"whoami", "", Tool().input_schema, {}},
        [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
          ClientInfo client = req.session->Client();
          return TextResult(client.name + " " + client.version);
        });
    server_.AddTool(
        Tool{"hold", "", Tool().input_schema, {}},
        [this](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
          // The cancel hook notifies under mu_, so a cancellation cannot slip in between the
          // wait's check of ctx.Done and its sleep; wake must stay alive for the whole call.
          auto wake = ctx.OnCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
          });
          std::unique_lock lock(mu_);
          ++holding_;
          cv_.notify_all();
          // The call returns once Release has run or its context is cancelled, whichever comes
          // first.
          cv_.wait(lock, [&] { return released_ || ctx.Done(); });
          // cancelled_ counts only calls that ended by cancellation, which is how tests tell a
          // cancelled call from a released one.
          if (ctx.Done()) ++cancelled_;
          cv_.notify_all();
          return TextResult(ctx.Done() ? "cancelled" : "released");
        });
    // Port 0 lets the system pick a free port; url_ is built from the address actually bound.
    auto listener = http::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    url_ = "http://" + listener->address() + "/mcp";
    // Serve runs until http_.Close in the destructor.
    serving_ = std::thread(
        [this, l = std::move(*listener)]() mutable { (void)http_.Serve(std::move(l)); });
  }
  // Held calls are released and their threads joined first, so none is still inside the server
  // when it closes.
  ~HTTPTransportTest() override {
    JoinCallers();
    http_.Close();
    serving_.join();
  }

  // Content-Type and Accept get defaults; a header pair with an empty value deletes that header,
  // which is how cases drop a default or a mirrored header. Answers up to 1 MiB are read; a failed
  // request records a test failure and returns an empty response.
  http::ClientResponse Send(const std::string& method, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> header = {},
                            const std::string& url = "") {
    http::ClientRequest request;
    request.method = method;
    request.url = url.empty() ? url_ : url;
    request.body = body;
    request.header.Set("Content-Type", "application/json");
    request.header.Set("Accept", "application/json, text/event-stream");
    for (auto& [name, value] : header) {
      // An empty value means removal, because a header cannot be set to empty through this list.
      if (value.empty()) {
        request.header.Del(name);
      } else {
        request.header.Set(name, value);
      }
    }
    // Each request uses a background context, so only the server can cut it short.
    auto response = client_.Do(base::Context::Background(), request, 1 << 20);
    EXPECT_TRUE(response.ok()) << response.error().message();
    return response.ok() ? *response : http::ClientResponse{};
  }

  // Initializes a session and returns its id.
  std::string Open() {
    // Sends initialize and then the initialized notification, expecting 200 and then 202.
    auto response = Send("POST", kInitialize);
    EXPECT_EQ(response.status, 200) << response.body;
    std::string id(response.header.Get("Mcp-Session-Id"));
    EXPECT_EQ(Send("POST", kInitialized, {{"Mcp-Session-Id", id}}).status, 202);
    return id;
  }

  // Waits up to 30 s; the condition runs with mu_ held, so it may read the guarded counters
  // directly.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, condition);
  }
  // Polls for what the transport does on its own.
  bool Eventually(const std::function<bool()>& condition) {
    // Transport state such as the session count is not signalled through cv_, so it is polled
    // every 1 ms, for 30 s at most.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Moves the clock the transport reads; nothing else changes it.
  void Advance(std::chrono::steady_clock::duration by) { now_ = now_.load() + by; }
  // Starts a held call in session id on a thread of its own; Release ends it.
  void Hold(const std::string& id) {
    // The count before the call, so the wait below is for exactly one more held call.
    int held = 0;
    {
      std::lock_guard lock(mu_);
      held = holding_;
    }
    callers_.emplace_back([this, id] { Send("POST", Call("hold"), {{"Mcp-Session-Id", id}}); });
    ASSERT_TRUE(WaitFor([&] { return holding_ == held + 1; }));
  }
  // Release comes first; joining a caller whose call is still held would block forever.
  void JoinCallers() {
    Release();
    for (auto& caller : callers_) caller.join();
    callers_.clear();
  }
  // released_ is never reset, so every hold call started afterwards returns at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
  Server server_;
  HTTPTransport transport_;
  http::Server http_;
  http::Client client_;
  std::string url_;
  std::thread serving_;
  std::vector<std::thread> callers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;        // guarded by mu_
  int cancelled_ = 0;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// One raw HTTP/1.1 request on its own connection, whose answer is read as it arrives.
class RawExchange {
 public:
  RawExchange(const std::string& url, const std::string& method,
              const std::vector<std::string>& header_lines, const std::string& body = "") {
    // url is "http://127.0.0.1:<port>/mcp".
    const size_t colon = url.rfind(':');
    const int port = std::stoi(url.substr(colon + 1));
    fd_ = corvane::testing::TcpSocket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = method + " /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& line : header_lines) request += line + "\r\n";
    // Content-Length is sent only with a body, so GET requests carry none.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    EXPECT_EQ(corvane::testing::SendNoSignal(fd_, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
  }
  ~RawExchange() { Drop(); }
  RawExchange(const RawExchange&) = delete;
  RawExchange& operator=(const RawExchange&) = delete;

  // Reads until what arrived holds needle (true) or the connection ends or 10 s pass (false).
  bool ReadUntil(std::string_view needle) {
    // Everything read is kept in received_, so later searches also see earlier bytes; polling on
    // the time left keeps the whole search within 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // The status code of the answer, once its header arrived; 0 when it did not.
  int Status() {
    // The code is the three characters after the first space, e.g. "HTTP/1.1 409 Conflict" gives
    // 409.
    if (!ReadUntil("\r\n\r\n")) return 0;
    return std::stoi(received_.substr(received_.find(' ') + 1, 3));
  }
  // True once the chunked answer has ended.
  bool Ended() { return ReadUntil("\r\n0\r\n\r\n"); }
  const std::string& received() const { return received_; }
  // Closing early lets a test drop a stream while the object lives; a second call does nothing.
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

// The bare event of the legacy session stream, with no params; the modern subscription carries its
// own tagged form.
const std::string kListChangedEvent =
    R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// Gives the body's "error" member, or a null Json when the body is not JSON or has none.
Json Error(const http::ClientResponse& response) {
  auto parsed = base::ParseJson(response.body);
  return parsed.ok() ? parsed->value("error", Json()) : Json();
}

// Session ids are 64 lowercase hex characters; calls stream as server-sent events when both types
// are accepted, and a deleted id then gets 404 for both requests and a second DELETE.
TEST_F(HTTPTransportTest, SessionLifecycle) {
  auto init = Send("POST", kInitialize);
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.header.Get("Content-Type"), "application/json");
  std::string id(init.header.Get("Mcp-Session-Id"));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base::ParseJson(init.body)->at("result").at("protocolVersion"), "2025-11-25");
  // This second initialize opens a second session, which is why two are counted before the DELETE.
  EXPECT_NE(Send("POST", kInitialize).header.Get("Mcp-Session-Id"), id);

  auto notified = Send("POST", kInitialized, {{"Mcp-Session-Id", id}});
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");

  auto listed =
      Send("POST", kListTools, {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-11-25"}});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(base::ParseJson(listed.body)->at("result").at("tools").size(), 2u);

  // The call is streamed; the client information of this session's initialize reaches it.
  auto called = Send("POST", Call("whoami"), {{"Mcp-Session-Id", id}});
  // The body is the whole event stream, since the client reads the answer to its end.
  ASSERT_EQ(called.status, 200);
  EXPECT_EQ(called.header.Get("Content-Type"), "text/event-stream");
  EXPECT_NE(called.body.find("event: message\ndata: {"), std::string::npos) << called.body;
  EXPECT_NE(called.body.find(R"("text":"probe 7.1")"), std::string::npos) << called.body;

  // A client that accepts only JSON gets the call's answer as JSON.
  auto json_only =
      Send("POST", Call("whoami"), {{"Mcp-Session-Id", id}, {"Accept", "application/json"}});
  EXPECT_EQ(json_only.header.Get("Content-Type"), "application/json");
  // A client that accepts only event streams gets even quick answers as one.
  auto stream_only =
      Send("POST", kListTools, {{"Mcp-Session-Id", id}, {"Accept", "text/event-stream"}});
  EXPECT_EQ(stream_only.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream_only.body.rfind("event: message\ndata: {", 0), 0u) << stream_only.body;

  // The earlier initialize and this session make two.
  EXPECT_EQ(transport_.SessionCount(), 2u);
  EXPECT_EQ(Send("DELETE", "", {{"Mcp-Session-Id", id}}).status, 200);
  EXPECT_EQ(transport_.SessionCount(), 1u);
  // Once deleted, the id is unknown: 404, the same as an id never issued.
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", id}}).status, 404);
  EXPECT_EQ(Send("DELETE", "", {{"Mcp-Session-Id", id}}).status, 404);
}

// Every refusal with a JSON-RPC code has a null id; older supported versions, a wildcard Accept
// and a differently cased Content-Type with a charset pass, while 65537 bytes of spaces count as
// an invalid request rather than a parse error.
TEST_F(HTTPTransportTest, Refusals) {
  const std::string id = Open();
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    int code;  // JSON-RPC error code of the body; 0 when none is expected
  };
  // -32000 marks the transport's own errors, the named constants errors found while reading the
  // message.
  const std::vector<Case> cases = {
      {"no session id", "POST", kListTools, {}, 400, -32000},
      {"call without session id", "POST", Call("whoami"), {}, 400, -32000},
      {"unknown session", "POST", kListTools, {{"Mcp-Session-Id", "00ff"}}, 404, -32000},
      {"unsupported protocol version",
       "POST",
       kListTools,
       {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2099-01-01"}},
       400,
       -32000},
      {"unsupported version on initialize",
       "POST",
       kInitialize,
       {{"MCP-Protocol-Version", "bogus"}},
       400,
       -32000},
      {"older supported protocol version",
       "POST",
       kListTools,
       {{"Mcp-Session-Id", id}, {"MCP-Protocol-Version", "2025-03-26"}},
       200,
       0},
      {"Accept of neither type",
       "POST",
       kListTools,
       {{"Mcp-Session-Id", id}, {"Accept", "text/html"}},
       406,
       -32000},
      {"Accept refusing JSON",
       "POST",
       kListTools,
       {{"Mcp-Session-Id", id}, {"Accept", "application/json;q=0"}},
       406,
       -32000},
      {"Accept wildcard", "POST", kListTools, {{"Mcp-Session-Id", id}, {"Accept", "*/*"}}, 200, 0},
      {"Content-Type text",
       "POST",
       kListTools,
       {{"Mcp-Session-Id", id}, {"Content-Type", "text/plain"}},
       415,
       -32000},
      {"Content-Type with charset",
       "POST",
       kListTools,
       {{"Mcp-Session-Id", id}, {"Content-Type", "Application/JSON; charset=utf-8"}},
       200,
       0},
      {"malformed JSON", "POST", "{\"jsonrpc\":", {{"Mcp-Session-Id", id}}, 400, kParseError},
      {"malformed JSON without session", "POST", "[[[", {}, 400, kParseError},
      {"deeply nested JSON",
       "POST",
       std::string(60000, '['),
       {{"Mcp-Session-Id", id}},
       400,
       kParseError},
      {"not an object", "POST", "42", {{"Mcp-Session-Id", id}}, 400, kInvalidRequest},
      {"body over the limit",
       "POST",
       std::string(kBodyLimit + 1, ' '),
       {{"Mcp-Session-Id", id}},
       400,
       kInvalidRequest},
      {"GET without session id", "GET", "", {}, 400, -32000},
      {"PUT", "PUT", kListTools, {{"Mcp-Session-Id", id}}, 405, -32000},
      {"DELETE without session id", "DELETE", "", {}, 400, -32000},
  };
  // Cases run in order against one session, which must still work after all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Send(c.method, c.body, c.header);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.code != 0) {
      auto parsed = base::ParseJson(response.body);
      ASSERT_TRUE(parsed.ok() && parsed->is_object()) << response.body;
      EXPECT_EQ(Error(response).value("code", 0), c.code) << response.body;
      // The id is null because a refused request is answered before its own id is read.
      EXPECT_TRUE(parsed->contains("id") && parsed->at("id").is_null()) << response.body;
    }
  }
  // Dropping "/mcp" (4 characters) and adding "/other" reaches a path the transport does not
  // serve, which gets the HTTP server's plain 404 text.
  auto other_path = Send("POST", kListTools, {{"Mcp-Session-Id", id}},
                         url_.substr(0, url_.size() - 4) + "/other");
  EXPECT_EQ(other_path.status, 404);
  EXPECT_EQ(other_path.body, "404 page not found\n");
  // The error data names the limit in bytes.
  auto too_large = Send("POST", std::string(kBodyLimit + 1, ' '), {{"Mcp-Session-Id", id}});
  EXPECT_EQ(Error(too_large).value("data", ""), "message larger than 65536 bytes");
  // Nothing refused above created or ended a session.
  EXPECT_EQ(transport_.SessionCount(), 1u);
  // The session still serves requests.
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", id}}).status, 200);
}

// initialize with params 7 fails at the JSON-RPC level yet still answers 200; a failed initialize
// must issue no id and leave no session.
TEST_F(HTTPTransportTest, FailedInitializeIssuesNoSession) {
  auto response = Send("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":7})");
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(Error(response).is_object()) << response.body;
  EXPECT_FALSE(response.header.Has("Mcp-Session-Id"));
  EXPECT_EQ(transport_.SessionCount(), 0u);
}

// A session opened with the older protocol version accepts JSON arrays of messages.
TEST_F(HTTPTransportTest, BatchesOfOlderSessions) {
  std::string init = kInitialize;
  // Replaces the version in kInitialize with the older one; 10 is the length of the version text.
  init.replace(init.find("2025-11-25"), 10, "2025-03-26");
  auto opened = Send("POST", init);
  ASSERT_EQ(opened.status, 200);
  const std::string id(opened.header.Get("Mcp-Session-Id"));
  // A batch of only notifications is answered 202 with no body.
  EXPECT_EQ(
      Send("POST", "[" + kInitialized + "," + kInitialized + "]", {{"Mcp-Session-Id", id}}).status,
      202);
  // Of the ping, the notification and the call, only the two requests get replies, hence an array
  // of two.
  auto answered = Send(
      "POST",
      R"([{"jsonrpc":"2.0","id":5,"method":"ping"},)" + kInitialized + "," + Call("whoami") + "]",
      {{"Mcp-Session-Id", id}, {"Accept", "application/json"}});
  ASSERT_EQ(answered.status, 200);
  auto replies = base::ParseJson(answered.body);
  ASSERT_TRUE(replies.ok() && replies->is_array()) << answered.body;
  // The notification in the batch adds no reply.
  EXPECT_EQ(replies->size(), 2u) << answered.body;
}

// The ways a running call ends early: its client disconnects, its session is deleted, or the
// transport is closed.
TEST_F(HTTPTransportTest, ClientDisconnectCancelsCall) {
  // The caller's own context ends its connection; the server must see that and cancel the held
  // call.
  const std::string id = Open();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread caller([&, ctx = ctx] {
    http::ClientRequest request{"POST", url_, {}, Call("hold")};
    request.header.Set("Content-Type", "application/json");
    request.header.Set("Accept", "application/json");
    request.header.Set("Mcp-Session-Id", id);
    EXPECT_FALSE(client_.Do(ctx, request, 1 << 20).ok());
  });
  ASSERT_TRUE(WaitFor([&] { return holding_ == 1; }));
  // Cancelling aborts the client request, so Do fails, and the connection drops while the call is
  // held.
  cancel();
  EXPECT_TRUE(WaitFor([&] { return cancelled_ == 1; }));
  caller.join();
  // The session itself lives on.
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", id}}).status, 200);
}

// Timeline on the fake clock: all three open at 0 and busy starts a held call; at 23 h recent is
// used; at 25 h idle has been idle more than 24 h and ends, recent only 2 h; at 97 h recent, idle
// 74 h, ends while busy lives on through its call.
TEST_F(HTTPTransportTest, IdleSessionsEndOnTheirOwn) {
  const std::string idle = Open();
  const std::string recent = Open();
  const std::string busy = Open();
  Hold(busy);

  // recent is used at 23 h, so its idle time restarts there.
  Advance(23h);
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", recent}}).status, 200);
  // Now 25 h: idle is over the 24 h limit, recent is 2 h idle, busy is in a call.
  Advance(2h);
  // Nobody opens a session: the timer alone ends the idle one.
  ASSERT_TRUE(Eventually([&] { return transport_.SessionCount() == 2; }));
  // The ended session's id is unknown from now on.
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", idle}}).status, 404);
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", recent}}).status, 200);

  // A session in a call outlasts any idle time, and counts as fresh once the call ends.
  Advance(72h);
  // Only busy remains: recent has been idle 74 h, and a session in a call is never expired.
  ASSERT_TRUE(Eventually([&] { return transport_.SessionCount() == 1; }));
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", recent}}).status, 404);
  JoinCallers();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(cancelled_, 0) << "a session in a call does not expire";
  }
  // busy's idle time counts from when its call ended at 97 h, so 23 h later it is still alive.
  Advance(23h);
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", busy}}).status, 200);

  // The client of an ended session opens a new one.
  const std::string reopened = Open();
  EXPECT_EQ(Send("POST", Call("whoami"), {{"Mcp-Session-Id", reopened}}).status, 200);
  EXPECT_EQ(transport_.SessionCount(), 2u);
}

// A cap of three sessions, so the fourth Open must make room.
class CappedHTTPTransportTest : public HTTPTransportTest {
 protected:
  CappedHTTPTransportTest() : HTTPTransportTest(3) {}
};

// Last activity: first at 3 s (touched again), second at 1 s, third at 2 s; opening the fourth at
// 4 s ends second, the longest idle.
TEST_F(CappedHTTPTransportTest, OpeningBeyondTheCapEndsTheLongestIdleSession) {
  const std::string first = Open();
  Advance(1s);
  const std::string second = Open();
  Advance(1s);
  const std::string third = Open();
  Advance(1s);
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", first}}).status, 200);
  Advance(1s);
  // Opening beyond the cap ends one session rather than refusing, so the count stays at three.
  const std::string fourth = Open();
  EXPECT_EQ(transport_.SessionCount(), 3u);
  // second is the one ended.
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", second}}).status, 404);
  for (const std::string& id : {first, third, fourth}) {
    EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", id}}).status, 200);
  }

  // Sessions in a call are never ended to make room: with all of them busy, a new one is
  // refused and nothing else changes.
  for (const std::string& id : {first, third, fourth}) Hold(id);
  // Even 48 h of idleness does not free a session that is in a call.
  Advance(48h);
  auto refused = Send("POST", kInitialize);
  // The refusal is an HTTP 503 carrying a JSON-RPC error and no session id.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Error(refused).value("message", ""), "Service Unavailable: too many sessions");
  EXPECT_FALSE(refused.header.Has("Mcp-Session-Id"));
  EXPECT_EQ(transport_.SessionCount(), 3u);
  JoinCallers();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(cancelled_, 0);
  }
  // Once the calls are over, room is made again.
  Open();
  // The released sessions are idle again, so the new one displaces one of them and the count stays
  // at three.
  EXPECT_EQ(transport_.SessionCount(), 3u);
}

// Two sessions each hold a call; DELETE cancels only the first one's call, then Close cancels the
// rest and makes the transport refuse new sessions.
TEST_F(HTTPTransportTest, DeleteAndCloseCancelCalls) {
  const std::string first = Open();
  const std::string second = Open();
  std::vector<std::thread> callers;
  std::vector<std::string> bodies(2);
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      bodies[i] = Send("POST", Call("hold"), {{"Mcp-Session-Id", i == 0 ? first : second}}).body;
    });
    ASSERT_TRUE(WaitFor([&] { return holding_ == i + 1; }));
  }
  // Deleting the session cancels its running call before or while answering.
  EXPECT_EQ(Send("DELETE", "", {{"Mcp-Session-Id", first}}).status, 200);
  EXPECT_TRUE(WaitFor([&] { return cancelled_ == 1; }));
  // Close cancels every running call, including those of sessions still open.
  transport_.Close();
  EXPECT_TRUE(WaitFor([&] { return cancelled_ == 2; }));
  for (auto& t : callers) t.join();
  for (const auto& body : bodies)
    EXPECT_NE(body.find(R"("text":"cancelled")"), std::string::npos) << body;
  // Close also ended the second session, so its id is unknown.
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", second}}).status, 404);
  // A closed transport answers new initialize requests with 503.
  EXPECT_EQ(Send("POST", kInitialize).status, 503);
}


// A modern request (corvane::testing::ModernRequest), with this file's usual id.
std::string Modern(const std::string& method, Json params = Json::object(), Json id = 11,
                   const Json& meta = Json::object()) {
  // The default id 11 is the one the refusal table expects back.
  return corvane::testing::ModernRequest(method, std::move(params), std::move(id), meta);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers that mirror a modern request's body; more replaces or adds to them.
HeaderList Mirrored(const std::string& method, const std::string& name = "",
                    HeaderList more = {}) {
  // Version and method headers always; the name header only when a name is given. An entry in more
  // replaces any header of the same name or is added.
  HeaderList header = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
  if (!name.empty()) header.emplace_back("Mcp-Name", name);
  for (auto& field : more) {
    // Names are matched exactly as written, so "MCP-Protocol-Version" in more replaces the default
    // entry.
    std::erase_if(header, [&](const auto& f) { return f.first == field.first; });
    header.push_back(std::move(field));
  }
  return header;
}

// Modern requests ignore Mcp-Session-Id, whether bogus or a real legacy session, never get one
// back, and leave sessions alone.
TEST_F(HTTPTransportTest, ModernRequestsNeedNoSession) {
  const std::string legacy = Open();
  // A session id naming no session does not get this request refused.
  auto discovered =
      Send("POST", Modern("server/discover"),
           Mirrored("server/discover", "", {{"Mcp-Session-Id", "not-a-session"}}));
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  EXPECT_EQ(discovered.header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(discovered.header.Has("Mcp-Session-Id"));
  auto result = base::ParseJson(discovered.body)->at("result");
  EXPECT_EQ(result.at("supportedVersions"), Json::array({"2026-07-28"}));
  EXPECT_EQ(result.at("resultType"), "complete");

  auto listed = Send("POST", Modern("tools/list"), Mirrored("tools/list"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(base::ParseJson(listed.body)->at("result").at("tools").size(), 2u);

  // The call is streamed like a legacy one, and a legacy session's id lends it nothing.
  auto called = Send("POST", Modern("tools/call", {{"name", "whoami"}}),
                     Mirrored("tools/call", "whoami", {{"Mcp-Session-Id", legacy}}));
  // The tools/call answer streams as events, like a legacy call.
  ASSERT_EQ(called.status, 200) << called.body;
  EXPECT_EQ(called.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(called.header.Get("X-Accel-Buffering"), "no");
  // whoami answers " ", an empty name and version around the space, so the legacy session's client
  // details did not reach the modern call.
  EXPECT_NE(called.body.find(R"("text":" ")"), std::string::npos) << called.body;
  EXPECT_NE(called.body.find(R"("resultType":"complete")"), std::string::npos) << called.body;

  // A modern notification is accepted with 202.
  EXPECT_EQ(Send("POST", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
                 Mirrored("notifications/cancelled"))
                .status,
            202);
  // Sessions and their DELETE belong to the older protocol.
  EXPECT_EQ(Send("DELETE", "", Mirrored("x", "", {{"Mcp-Session-Id", legacy}})).status, 405);
  // The modern DELETE ended nothing.
  EXPECT_EQ(transport_.SessionCount(), 1u);
  EXPECT_EQ(Send("POST", kListTools, {{"Mcp-Session-Id", legacy}}).status, 200);
}

// Each mirrored header must equal its body counterpart after trimming white space; a name header
// may also be given in a well-formed Base64 form. The body's id is echoed when the body could be
// read as one request, otherwise it is null, and no case opens a session.
TEST_F(HTTPTransportTest, ModernRefusals) {
  const std::string list = Modern("tools/list");
  const std::string call = Modern("tools/call", {{"name", "whoami"}});
  struct Case {
    std::string name;
    std::string body;
    HeaderList header;
    int status;
    int code;  // JSON-RPC error code of the body; 0 for a success
    Json id;
  };
  // Default id 11 comes from Modern; cases whose body sets its own id (12, "u") expect that id
  // back.
  const std::vector<Case> cases = {
      {"version header missing", list, Mirrored("tools/list", "", {{"MCP-Protocol-Version", ""}}),
       400, kHeaderMismatch, 11},
      {"version header differs from _meta",
       Modern("tools/list", Json::object(), 11,
              {{"io.modelcontextprotocol/protocolVersion", "2099-01-01"}}),
       Mirrored("tools/list"), 400, kHeaderMismatch, 11},
      {"method header missing", list, Mirrored("tools/list", "", {{"Mcp-Method", ""}}), 400,
       kHeaderMismatch, 11},
      {"method header in other case", list, Mirrored("TOOLS/LIST"), 400, kHeaderMismatch, 11},
      {"method header of another method", list, Mirrored("prompts/list"), 400, kHeaderMismatch,
       11},
      {"name header missing", call, Mirrored("tools/call"), 400, kHeaderMismatch, 11},
      {"name header of another tool", call, Mirrored("tools/call", "hold"), 400, kHeaderMismatch,
       11},
      {"name header not ASCII", call, Mirrored("tools/call", "whoam\xc3\xaf"), 400,
       kHeaderMismatch, 11},
      {"name header with bad Base64 padding", call, Mirrored("tools/call", "=?base64?d2hvYW1?=="),
       400, kHeaderMismatch, 11},
      {"name header with a foreign Base64 letter", call,
       Mirrored("tools/call", "=?base64?d2h-YW1p?="), 400, kHeaderMismatch, 11},
      {"name header in Base64", call, Mirrored("tools/call", "=?base64?d2hvYW1p?="), 200, 0, 11},
      {"header values padded with white space", call,
       Mirrored("  tools/call\t", "  whoami  ", {{"MCP-Protocol-Version", " 2026-07-28 "}}), 200,
       0, 11},
      {"unknown version in header and _meta",
       Modern("tools/list", Json::object(), "u",
              {{"io.modelcontextprotocol/protocolVersion", "1900-01-01"}}),
       Mirrored("tools/list", "", {{"MCP-Protocol-Version", "1900-01-01"}}), 400,
       kUnsupportedProtocolVersion, "u"},
      {"no _meta", R"({"jsonrpc":"2.0","id":12,"method":"tools/list","params":{}})",
       Mirrored("tools/list"), 400, kInvalidParams, 12},
      {"_meta of the wrong type",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/list","params":{"_meta":"2026-07-28"}})",
       Mirrored("tools/list"), 400, kInvalidParams, 12},
      {"capabilities missing",
       R"({"jsonrpc":"2.0","id":12,"method":"server/discover","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       Mirrored("server/discover"), 400, kInvalidParams, 12},
      {"method of the older protocol", Modern("ping"), Mirrored("ping"), 404, kMethodNotFound, 11},
      {"unknown method", Modern("resources/read", {{"uri", "file:///x"}}),
       Mirrored("resources/read", "file:///x"), 404, kMethodNotFound, 11},
      {"a batch", "[" + list + "]", Mirrored("tools/list"), 400, kInvalidRequest, nullptr},
      {"not JSON", "{\"jsonrpc\":", Mirrored("tools/list"), 400, kParseError, nullptr},
      {"body over the limit", std::string(kBodyLimit + 1, ' '), Mirrored("tools/list"), 400,
       kInvalidRequest, nullptr},
      {"GET", "", Mirrored("tools/list"), 405, -32000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case named "GET" is the only one not sent as POST.
    auto response = Send(c.name == "GET" ? "GET" : "POST", c.body, c.header);
    EXPECT_EQ(response.status, c.status) << response.body;
    // No answer, successful or not, carries a session id.
    EXPECT_FALSE(response.header.Has("Mcp-Session-Id"));
    if (c.code == 0) continue;
    auto parsed = base::ParseJson(response.body);
    ASSERT_TRUE(parsed.ok() && parsed->is_object()) << response.body;
    EXPECT_EQ(Error(response).value("code", 0), c.code) << response.body;
    // The expected id is 11, 12, "u" or null.
    EXPECT_EQ(parsed->at("id"), c.id) << response.body;
  }
  // None of the cases opened a session.
  EXPECT_EQ(transport_.SessionCount(), 0u);
}

// A modern call is cancelled when its client goes away, Close cancels those still running, and
// afterwards modern requests get 503.
TEST_F(HTTPTransportTest, ClosingTheStreamCancelsAModernCall) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread caller([&, ctx = ctx] {
    http::ClientRequest request{"POST", url_, {}, Modern("tools/call", {{"name", "hold"}})};
    request.header.Set("Content-Type", "application/json");
    request.header.Set("Accept", "application/json, text/event-stream");
    for (auto& [name, value] : Mirrored("tools/call", "hold")) request.header.Set(name, value);
    // Do fails because the context is cancelled while the call is held.
    EXPECT_FALSE(client_.Do(ctx, request, 1 << 20).ok());
  });
  ASSERT_TRUE(WaitFor([&] { return holding_ == 1; }));
  // Dropping the connection must cancel the held call even without any session.
  cancel();
  EXPECT_TRUE(WaitFor([&] { return cancelled_ == 1; }));
  caller.join();

  // Closing the transport ends modern calls too, and turns later ones away.
  std::thread second([&] {
    Send("POST", Modern("tools/call", {{"name", "hold"}}), Mirrored("tools/call", "hold"));
  });
  ASSERT_TRUE(WaitFor([&] { return holding_ == 2; }));
  // Close cancels the second call still running, just as it does for legacy sessions.
  transport_.Close();
  EXPECT_TRUE(WaitFor([&] { return cancelled_ == 2; }));
  second.join();
  // A closed transport turns modern requests away too.
  EXPECT_EQ(Send("POST", Modern("tools/list"), Mirrored("tools/list")).status, 503);
}

// The GET stream of a legacy session needs a known session and an event-stream Accept and refuses
// a modern version header; at most one may be open per session, it carries each tool-list change
// once, and it ends with its session or the transport.
TEST_F(HTTPTransportTest, SessionStreamCarriesToolListChanges) {
  const std::string id = Open();
  // Unknown session: 404.
  EXPECT_EQ(Send("GET", "", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "nope"}}).status,
            404);
  EXPECT_EQ(Send("GET", "", {{"Accept", "application/json"}, {"Mcp-Session-Id", id}}).status, 406);
  // A modern version header is refused with 405, since session streams belong to the legacy
  // protocol.
  EXPECT_EQ(Send("GET", "",
                 {{"Accept", "text/event-stream"},
                  {"Mcp-Session-Id", id},
                  {"MCP-Protocol-Version", "2026-07-28"}})
                .status,
            405);

  const std::vector<std::string> get = {"Accept: text/event-stream", "Mcp-Session-Id: " + id};
  // A raw socket is used because the stream never ends on its own and must be read as it arrives.
  RawExchange stream(url_, "GET", get);
  ASSERT_EQ(stream.Status(), 200);
  EXPECT_NE(stream.received().find("Content-Type: text/event-stream"), std::string::npos);
  // An idle stream is kept alive with comments.
  EXPECT_TRUE(stream.ReadUntil(": keep-alive\n\n"));
  // One stream per session.
  RawExchange second(url_, "GET", get);
  // The session already has an open stream, so a second one gets 409.
  EXPECT_EQ(second.Status(), 409);

  // Triggers the list_changed notification sent to every open stream.
  server_.NotifyToolsChanged();
  EXPECT_TRUE(stream.ReadUntil(kListChangedEvent));
  // The first and last positions are equal, so the event arrived exactly once.
  EXPECT_EQ(stream.received().find(kListChangedEvent), stream.received().rfind(kListChangedEvent));

  // The stream ends with its session, and then another session's stream ends with the transport.
  EXPECT_EQ(Send("DELETE", "", {{"Mcp-Session-Id", id}}).status, 200);
  // Deleting the session ends its stream with the final chunk.
  EXPECT_TRUE(stream.Ended());
  const std::string other = Open();
  // A new session with its own stream, to show that Close ends it too.
  RawExchange last(url_, "GET", {"Accept: text/event-stream", "Mcp-Session-Id: " + other});
  ASSERT_EQ(last.Status(), 200);
  // Close ends open streams as well as calls.
  transport_.Close();
  EXPECT_TRUE(last.Ended());
}

// A modern subscriptions/listen needs an event-stream Accept; each stream first carries an
// acknowledgement echoing its request id and filter, then only the notifications its filter asks
// for, tagged with that id, and Close ends each with a completion reply.
TEST_F(HTTPTransportTest, ModernSubscriptionStream) {
  const Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  // Builds a listen request whose id doubles as the subscription id, with notifications as the
  // filter.
  auto listen = [&](const Json& id, const Json& filter) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "subscriptions/listen"},
                {"params", {{"_meta", meta}, {"notifications", filter}}}}
        .dump();
  };
  const std::vector<std::string> modern = {"Content-Type: application/json",
                                           "MCP-Protocol-Version: 2026-07-28",
                                           "Mcp-Method: subscriptions/listen"};
  // Accepting only JSON cannot take a stream: 406.
  EXPECT_EQ(Send("POST", listen(1, Json::object()),
                 {{"Accept", "application/json"},
                  {"MCP-Protocol-Version", "2026-07-28"},
                  {"Mcp-Method", "subscriptions/listen"}})
                .status,
            406);

  auto with_accept = modern;
  with_accept.push_back("Accept: application/json, text/event-stream");
  // Two open subscriptions: id "t" asks for tool-list changes, id 2 asks for nothing.
  RawExchange tools(url_, "POST", with_accept, listen("t", {{"toolsListChanged", true}}));
  RawExchange none(url_, "POST", with_accept, listen(2, Json::object()));
  const std::string ack_t =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"t"},"notifications":{"toolsListChanged":true}}})";
  // The acknowledgement echoes the subscription id and the filter as sent.
  ASSERT_TRUE(tools.ReadUntil("data: " + ack_t + "\n\n")) << tools.received();
  ASSERT_TRUE(none.ReadUntil(R"("io.modelcontextprotocol/subscriptionId":2},"notifications":{}})"));

  // Only the "t" subscription asked for this change.
  server_.NotifyToolsChanged();
  const std::string tagged =
      R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"t"}}})";
  EXPECT_TRUE(tools.ReadUntil(tagged));
  // The acknowledgement came first.
  EXPECT_LT(tools.received().find(ack_t), tools.received().find(tagged));
  // The stream that asked for nothing gets keep-alives but no list_changed event.
  EXPECT_TRUE(none.ReadUntil(": keep-alive"));
  EXPECT_EQ(none.received().find("list_changed"), std::string::npos);

  // Closing the transport ends each subscription with its completion reply.
  transport_.Close();
  // The completion reply uses the listen request's id with a complete result type, after which the
  // chunked answer ends.
  EXPECT_TRUE(tools.ReadUntil(
      R"(data: {"id":"t","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/subscriptionId":"t"},"resultType":"complete"}})"));
  EXPECT_TRUE(tools.Ended());
  // The numeric id 2 comes back in the same completion form.
  EXPECT_TRUE(none.ReadUntil(R"("id":2,)"));
}

// Opening and dropping 1000 session streams must leave thread and descriptor counts where they
// were after 100 warm-up rounds, allowing slack for the server pool, and the session must still
// accept a new stream.
TEST_F(HTTPTransportTest, DroppedStreamsLeaveNoThreadOrDescriptorBehind) {
  const std::string id = Open();
  const std::vector<std::string> get = {"Accept: text/event-stream", "Mcp-Session-Id: " + id};
  // Loops until one stream opens with 200; each RawExchange closes its socket when the iteration
  // ends.
  auto drop_one = [&] {
    // The previous stream may still be ending: its session then has one open (409).
    for (;;) {
      // Dropping the object closes the socket without reading further, the abrupt disconnect being
      // tested.
      RawExchange stream(url_, "GET", get);
      int status = stream.Status();
      if (status == 200) return;
      ASSERT_EQ(status, 409);
    }
  };
  // The server's own threads (its pool grows to the streams that overlap while one ends and
  // the next begins) and descriptors exist from now on.
  for (int i = 0; i < 100; ++i) drop_one();
  // The pool may still grow by a thread or two when, on a slow machine, more streams than
  // before overlap; its idle threads end only after a minute. A stream that kept its thread
  // would add a thousand.
  constexpr int kPoolGrowth = 4;
  // The baseline allows four more threads for pool growth; a stream that kept its thread would add
  // about a thousand.
  const int threads = corvane::testing::ThreadCount() + kPoolGrowth;
  const int descriptors = corvane::testing::OpenDescriptors();
  // After the 100 warm-up rounds, the server's own threads and descriptors are already in place.
  for (int i = 0; i < 1000; ++i) drop_one();
  // Dropped streams are cleaned up by the server after the fact, so the counts get up to 20 s to
  // fall back.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((corvane::testing::ThreadCount() > threads ||
          corvane::testing::OpenDescriptors() > descriptors) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(corvane::testing::ThreadCount(), threads);
  EXPECT_LE(corvane::testing::OpenDescriptors(), descriptors);
  // The last dropped stream let go of its session: a new one opens.
  int status;
  // The last dropped stream may still be ending and answer 409; the probe retries until the shared
  // deadline.
  do {
    RawExchange probe(url_, "GET", get);
    status = probe.Status();
  } while (status == 409 && std::chrono::steady_clock::now() < deadline);
  // A 200 shows the last stream let go of its session.
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace corvane::mcp
