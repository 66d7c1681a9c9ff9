/*
 * Runs ServeStdio over two pipes on a background thread and checks the line-delimited transport:
 * input framing, oversized lines, whole-line output under concurrency, notifications to
 * initialized sessions and subscriptions, running calls on the reader when the queue is full, and
 * shutdown. The fixture writes requests into in_. A collector thread drains out_ into output_
 * until the serving thread closes the write end, and Finish joins both threads and parses each
 * line. The hold tool blocks on cv_ until Release or cancellation and records which thread ran it.
 */
#include "mcp/stdio.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Builds one newline-terminated tools/call line. args is spliced in as raw JSON text.
std::string Call(int id, const std::string& tool, const std::string& args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
         "}}\n";
}

// ServeStdio on a pair of pipes, run on its own thread, with everything it writes collected.
class StdioTest : public ::testing::Test {
 protected:
  StdioTest() : server_(ServerOptions{"Test", "1", true, "", {}, {}, {}}) {
    // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with EPIPE instead of
    // killing the process. ClosedOutputEndsServing depends on this.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
    server_.AddTool(
        Tool{"big", "", Tool().input_schema, {}},
        [](const base::Context&, const CallToolRequest& req) -> base::Result<CallToolResult> {
          // A missing n yields an empty text.
          size_t n = req.arguments.value("n", 0);
          return TextResult(std::string(n, 'x'));
        });
    server_.AddTool(
        Tool{"hold", "", Tool().input_schema, {}},
        [this](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
          // Taking mu_ before notifying keeps a cancellation from slipping between the predicate
          // check and the wait. The returned value is held until the handler returns.
          auto wake = ctx.OnCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
          });
          std::unique_lock lock(mu_);
          // Records the running thread and wakes WaitForCalls.
          ran_on_.push_back(std::this_thread::get_id());
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_ || ctx.Done(); });
          return TextResult(ctx.Done() ? "cancelled" : "released");
        });
  }
  // Closing the input lets a still-running ServeStdio see end of input, so both joins can finish
  // before the read ends are closed.
  ~StdioTest() override {
    CloseInput();
    if (serving_.joinable()) serving_.join();
    if (collecting_.joinable()) collecting_.join();
    for (int fd : {in_[0], out_[0]}) {
      if (fd >= 0) close(fd);
    }
  }

  // collect=false leaves out_[0] unread so that a LineReader can consume it on the test thread.
  void Start(StdioOptions options = {}, bool collect = true) {
    options.in_fd = in_[0];
    options.out_fd = out_[1];
    options.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    serving_ = std::thread([this, options] {
      // Records the thread that calls ServeStdio, which reads input, so tests can tell whether a
      // call ran on it or on a worker.
      reader_thread_ = std::this_thread::get_id();
      status_ = ServeStdio(ctx_, server_, options);
      // Closing the write end after ServeStdio returns gives the collector's read its end of file.
      close(out_[1]);
    });
    if (!collect) return;
    collecting_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(out_[0], buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
    });
  }
  void Write(const std::string& text) {
    ASSERT_EQ(write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  // Waits for the transport to end and returns every line it wrote, parsed.
  std::vector<Json> Finish() {
    serving_.join();
    if (collecting_.joinable()) collecting_.join();
    std::vector<Json> lines;
    size_t start = 0;
    // Splits on line feeds. Any text after the last one would be a torn line and fails the check
    // below.
    for (size_t nl; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(Json::parse(output_.substr(start, nl - start)));
    }
    EXPECT_EQ(start, output_.size()) << "output ends inside a line";
    return lines;
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 20 seconds so that a stuck transport fails the test instead of hanging it.
    return cv_.wait_for(lock, 20s, [&] { return ran_on_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Ends already closed are set to -1 so that the destructor and CloseInput skip them.
  int in_[2]{-1, -1};
  int out_[2]{-1, -1};
  base::Context ctx_ = base::Context::Background();
  Server server_;
  std::thread serving_, collecting_;
  std::thread::id reader_thread_;
  base::Status status_;
  std::string output_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread::id> ran_on_;  // guarded by mu_
  bool released_ = false;                // guarded by mu_
  std::vector<std::string> log_;         // guarded by mu_
};

// The CRLF ending, the blank line and the whitespace-only line produce nothing, and the
// notification gets no reply. That leaves four answers: initialize, a parse error with a null id,
// big, and the final ping without its line feed.
TEST_F(StdioTest, AnswersEveryLineAndFinishesCallsAtEndOfInput) {
  Start();
  Write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\r\n\n   \n");
  Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n");
  Write("not json\n");
  Write(Call(2, "big", R"({"n":3})"));
  // The last line may lack its line feed.
  Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  CloseInput();
  auto lines = Finish();
  EXPECT_TRUE(status_.ok());
  ASSERT_EQ(lines.size(), 4u);
  std::map<std::string, Json> by_id;
  for (const auto& l : lines) by_id[l["id"].dump()] = l;
  EXPECT_EQ(by_id["1"]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(by_id["null"]["error"]["code"], kParseError);
  EXPECT_EQ(by_id["2"]["result"]["content"][0]["text"], "xxx");
  EXPECT_EQ(by_id["3"]["result"], Json::object());
}

TEST_F(StdioTest, OversizedLineIsRefusedAndTheNextLineWorks) {
  StdioOptions options;
  options.max_message_bytes = 100;
  Start(options);
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Leading spaces pad the ping to exactly 100 bytes, which must still be accepted.
  Write(std::string(100 - ping.size(), ' ') + ping + "\n");  // exactly at the limit
  Write(std::string(150000, 'x') + "\n");
  Write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
        "\n");
  // The unterminated 101-byte tail is refused as well, so two oversized lines give two error
  // replies and two log entries.
  Write(std::string(101, '{'));  // oversized and unterminated at the end of input
  CloseInput();
  auto lines = Finish();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["error"]["code"], kInvalidRequest);
  EXPECT_EQ(lines[1]["error"]["data"], "message larger than 100 bytes");
  EXPECT_EQ(lines[2]["id"], 2);
  EXPECT_EQ(lines[3]["error"]["code"], kInvalidRequest);
  std::lock_guard lock(mu_);
  EXPECT_EQ(log_.size(), 2u);
}

// Forty 200000-byte replies are produced concurrently. That every output line parses shows that no
// two writes interleaved.
TEST_F(StdioTest, ConcurrentRepliesNeverInterleave) {
  Start();
  std::string calls;
  for (int i = 0; i < 40; ++i) calls += Call(i, "big", R"({"n":200000})");
  Write(calls);
  CloseInput();
  auto lines = Finish();  // every line parses
  ASSERT_EQ(lines.size(), 40u);
  std::set<int> ids;
  for (const auto& l : lines) {
    ids.insert(l["id"].get<int>());
    EXPECT_EQ(l["result"]["content"][0]["text"].get_ref<const std::string&>().size(), 200000u);
  }
  EXPECT_EQ(ids.size(), 40u);
}

TEST_F(StdioTest, NotificationsNeverInterleaveWithReplies) {
  Start();
  Write(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n");
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) server_.NotifyToolsChanged();
  });
  std::string calls;
  for (int i = 0; i < 40; ++i) calls += Call(i, "big", R"({"n":200000})");
  Write(calls);
  CloseInput();
  auto lines = Finish();  // every line parses
  stop = true;
  notifier.join();
  int replies = 0;
  for (const auto& l : lines) {
    if (l.contains("id")) {
      ++replies;
    } else {
      EXPECT_EQ(l.dump(), kToolsListChanged);
    }
  }
  // 41 replies means initialize plus the 40 calls. Every other line must be exactly the
  // notification text.
  EXPECT_EQ(replies, 41);
}

// Lines the transport writes, read one at a time on the test's thread.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads until a full line is buffered and returns a null Json at end of file or on a read error.
  Json Next() {
    size_t nl;
    while ((nl = buffer_.find('\n')) == std::string::npos) {
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return Json();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return Json::parse(line);
  }

 private:
  int fd_;
  std::string buffer_;
};

// Output is read line by line so that a ping's reply can prove nothing else was written before it.
TEST_F(StdioTest, ToolListChangesReachInitializedSessionsAndSubscriptions) {
  Start({}, /*collect=*/false);
  LineReader out(out_[0]);
  auto ping = [&](int id) {
    Write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"
          "\n");
    return out.Next();
  };
  auto listen = [&](const Json& id, const Json& filter) {
    Json params = {{"_meta",
                    {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Json::object()}}},
                   {"notifications", filter}};
    Write(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "subscriptions/listen"}, {"params", params}}
              .dump() +
          "\n");
    return out.Next();
  };
  const Json legacy = Json::parse(kToolsListChanged);
  auto tagged = [](const Json& id) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "notifications/tools/list_changed"},
                {"params", {{"_meta", {{"io.modelcontextprotocol/subscriptionId", id}}}}}};
  };

  // Nobody has asked yet: a client that has not initialized is told nothing.
  EXPECT_EQ(ping(1)["id"], 1);
  // Before initialize, no notification is sent, which the immediately following ping reply
  // confirms.
  server_.NotifyToolsChanged();
  EXPECT_EQ(ping(2)["id"], 2);

  Write(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n");
  EXPECT_EQ(out.Next()["id"], 3);
  server_.NotifyToolsChanged();
  EXPECT_EQ(out.Next(), legacy);

  Json ack = listen("s", {{"toolsListChanged", true}});
  EXPECT_EQ(ack["method"], "notifications/subscriptions/acknowledged");
  EXPECT_EQ(ack["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"], "s");
  EXPECT_EQ(listen(9, Json::object())["params"]["notifications"], Json::object());
  server_.NotifyToolsChanged();
  // The initialized session gets the plain notification and subscription s gets its tagged copy,
  // in that order.
  std::vector<Json> told = {out.Next(), out.Next()};
  EXPECT_EQ(told, (std::vector<Json>{legacy, tagged("s")}));
  EXPECT_EQ(ping(4)["id"], 4);  // subscription 9 asked for nothing and got nothing

  Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s"}})"
        "\n");
  // The ping's reply shows the cancellation was handled before the next notification, which then
  // reaches only the session.
  EXPECT_EQ(ping(5)["id"], 5);
  server_.NotifyToolsChanged();
  EXPECT_EQ(out.Next(), legacy);
  EXPECT_EQ(ping(6)["id"], 6);
}

// With one worker and a queue of one, call 1 occupies the worker and call 2 waits in the queue.
// Call 3 finds the queue full and runs on the reader thread itself.
TEST_F(StdioTest, ReaderRunsTheCallItselfWhenTheQueueIsFull) {
  StdioOptions options;
  options.workers = 1;
  options.queue_size = 1;
  Start(options);
  Write(Call(1, "hold"));
  ASSERT_TRUE(WaitForCalls(1));              // the worker holds call 1
  Write(Call(2, "hold") + Call(3, "hold"));  // 2 waits in the queue, 3 finds it full
  ASSERT_TRUE(WaitForCalls(2));
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(ran_on_[0], reader_thread_);
    EXPECT_EQ(ran_on_[1], reader_thread_);
  }
  Release();
  CloseInput();
  auto lines = Finish();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l["result"]["content"][0]["text"], "released");
}

TEST_F(StdioTest, EndingTheContextCancelsCallsAndReturns) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  Start();
  Write(Call(1, "hold"));
  ASSERT_TRUE(WaitForCalls(1));
  // At most one line comes back because the held call may or may not be answered after
  // cancellation. The status must report kCancelled.
  cancel();  // input stays open: the transport must not wait for it
  auto lines = Finish();
  ASSERT_FALSE(status_.ok());
  EXPECT_EQ(status_.error().code(), base::Code::kCancelled);
  EXPECT_LE(lines.size(), 1u);
}

TEST_F(StdioTest, ClosedOutputEndsServing) {
  // The output's read end is closed before serving starts, so the ping reply's write fails and
  // ServeStdio returns EPIPE.
  close(out_[0]);
  out_[0] = -1;
  Start({}, /*collect=*/false);
  Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
        "\n");
  serving_.join();
  ASSERT_FALSE(status_.ok());
  EXPECT_EQ(status_.error().sys_errno(), EPIPE);
}

}  // namespace
}  // namespace corvane::mcp
