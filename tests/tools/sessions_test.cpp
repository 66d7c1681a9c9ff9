// Terminal sessions through the tool server, with real shells.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tools/fixture.h"

namespace corvane::tools {
namespace {

using std::chrono::steady_clock;

class SessionsTest : public ToolServerTest {
 protected:
  SessionsTest() {
    Confirm({work_.path()});
    Configure([](guard::Config& cfg) { cfg.HighRiskToolsEnabled = true; });
  }

  // Starts command and returns its session id.
  std::string Start(const std::string& command, Json extra = Json::object()) {
    extra["command"] = command;
    Json started = CallJSON("start_process", extra);
    return started.value("session_id", "");
  }
  Json Output(const std::string& id) {
    return CallJSON("read_process_output", {{"session_id", id}});
  }
  // Polls the session's output until pred holds for it (or 30 seconds pass).
  Json WaitOutput(const std::string& id, const std::function<bool(const Json&)>& pred) {
    auto deadline = steady_clock::now() + std::chrono::seconds(30);
    Json out = Output(id);
    while (!pred(out) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = Output(id);
    }
    return out;
  }
  Json WaitFinished(const std::string& id) {
    return WaitOutput(id, [](const Json& out) { return out["finished"] == true; });
  }
};

// Polls until no process of the group is left.
bool GroupGone(pid_t pgid) {
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (steady_clock::now() < deadline) {
    if (kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(SessionsTest, InputIsWrittenExactlyAsGiven) {
  Json started = CallJSON("start_process", {{"command", "read line; echo \"got:$line\"; pwd -P"}});
  EXPECT_EQ(started["timeout_ms"], 120000);
  EXPECT_GT(started["pid"], 0);
  std::string id = started["session_id"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // No line feed is added: the two inputs make one line.
  EXPECT_EQ(CallText("interact_with_process", {{"session_id", id}, {"input", "hel"}}),
            "输入已发送");
  EXPECT_EQ(CallText("interact_with_process", {{"session_id", id}, {"input", ""}}), "输入已发送");
  EXPECT_EQ(CallText("interact_with_process", {{"session_id", id}, {"input", "lo\n"}}),
            "输入已发送");
  Json out = WaitFinished(id);
  EXPECT_EQ(
      out,
      (Json{{"error", ""}, {"finished", true}, {"output", "got:hello\n" + work_.path() + "\n"}}));
  EXPECT_EQ(Output(id), out) << "reading does not consume";

  // The input pipe is closed once the process has ended.
  std::string text = CallError("interact_with_process", {{"session_id", id}, {"input", "more"}});
  EXPECT_NE(text.find("write"), std::string::npos) << text;

  std::vector<Json> calls = CallRecords();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["tool"], "interact_with_process");
  EXPECT_EQ(calls.back()["verdict"], "ERROR");
}

TEST_F(SessionsTest, TimeLimits) {
  const std::pair<Json, Json> cases[] = {
      {500, 1000}, {1500.5, 1500.5}, {"3000", 120000}, {999999, 120000}, {-5, 1000}};
  for (const auto& [given, shown] : cases) {
    SCOPED_TRACE(given.dump());
    std::string text = CallText("start_process", {{"command", "true"}, {"timeout_ms", given}});
    EXPECT_NE(text.find("\"timeout_ms\":" + shown.dump() + "}"), std::string::npos) << text;
  }
  // The limit holds after the call has returned.
  std::string id = Start("echo begun; sleep 60", {{"timeout_ms", 1000}});
  Json out = WaitFinished(id);
  EXPECT_EQ(out["finished"], true);
  EXPECT_EQ(out["error"], "signal: killed");
  EXPECT_EQ(out["output"], "begun\n");
}

TEST_F(SessionsTest, OutputIsBounded) {
  std::string id = Start("head -c 100000 /dev/zero | tr '\\0' a; echo done >&2");
  Json out = WaitFinished(id);
  EXPECT_EQ(out["output"], std::string(65536, 'a') + "\n[输出达到上限，后续输出已省略]");
  EXPECT_EQ(out["error"], "");
}

TEST_F(SessionsTest, ForceTerminateKillsThePipeline) {
  const std::string pid_file = work_ / "pid";
  std::string id = Start("echo $$ > " + pid_file + "; sleep 100 | sleep 100");
  pid_t pgid = 0;
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (steady_clock::now() < deadline) {
    std::string text = testing::ReadAll(pid_file);
    if (!text.empty() && text.back() == '\n') {
      pgid = static_cast<pid_t>(std::stol(text));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(CallText("force_terminate", {{"session_id", id}}), "已请求结束会话");
  Json out = WaitFinished(id);
  EXPECT_EQ(out["error"], "signal: killed");
  EXPECT_TRUE(GroupGone(pgid));
  EXPECT_EQ(CallText("force_terminate", {{"session_id", id}}), "已请求结束会话")
      << "also for a finished session";
}

TEST_F(SessionsTest, AtMostTwentySessions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(Start("sleep 100"));
  ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u);
  EXPECT_EQ(CallError("start_process", {{"command", "sleep 100"}}),
            "会话数量达到上限，请关闭旧会话");

  CallText("force_terminate", {{"session_id", ids[3]}});
  WaitFinished(ids[3]);
  std::string next = Start("sleep 100");
  EXPECT_FALSE(next.empty());
  EXPECT_EQ(CallError("read_process_output", {{"session_id", ids[3]}}), "找不到当前程序创建的会话")
      << "the finished session made room";
  Json list = CallJSON("list_sessions", Json::object());
  EXPECT_EQ(list.size(), 20u);
  for (const Json& entry : list) EXPECT_EQ(entry["finished"], false);
}

TEST_F(SessionsTest, FinishedSessionsStayListed) {
  EXPECT_EQ(CallText("list_sessions", Json::object()), "[]");
  std::string done = Start("exit 3");
  EXPECT_EQ(WaitFinished(done)["error"], "exit status 3");
  std::string running = Start("sleep 100");
  Json list = CallJSON("list_sessions", Json::object());
  ASSERT_EQ(list.size(), 2u);
  for (const Json& entry : list) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry.size(), 4u);
    EXPECT_EQ(entry["finished"], entry["session_id"] == done);
    EXPECT_GT(entry["pid"], 0);
    std::string started = entry["started"];
    ASSERT_GE(started.size(), 20u);
    EXPECT_EQ(started[10], 'T');
  }
}

TEST_F(SessionsTest, Refusals) {
  std::string file = work_.Write("file.txt", "");
  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {"start_process", Json::object(), "command 不能为空"},
      {"start_process", {{"command", 5}}, "command 不能为空"},
      {"start_process", {{"command", "ls"}, {"directory", file}}, "工作目录无效"},
      {"start_process", {{"command", "ls"}, {"directory", work_ / "missing"}}, "工作目录无效"},
      {"start_process", {{"command", "rm -rf /"}}, std::string(kDangerousRefusal)},
      {"read_process_output",
       {{"session_id", "0123456789abcdef01234567"}},
       "找不到当前程序创建的会话"},
      {"force_terminate", Json::object(), "找不到当前程序创建的会话"},
      {"interact_with_process", {{"session_id", "x"}, {"input", "y"}}, "找不到当前程序创建的会话"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(CallError(c.tool, c.args), c.text);
  }

  std::string id = Start("cat");
  EXPECT_EQ(
      CallError("interact_with_process", {{"session_id", id}, {"input", std::string(65537, 'x')}}),
      "输入不能超过 64KB");
  EXPECT_EQ(CallError("interact_with_process", {{"session_id", id}, {"input", "rm -rf /\n"}}),
            kDangerousRefusal);
  std::vector<Json> calls = CallRecords();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2]["verdict"], "BLOCKED_DANGEROUS");
  EXPECT_EQ(calls[calls.size() - 2]["tool"], "interact_with_process");
  EXPECT_EQ(calls.back()["verdict"], "ERROR");

  // Exactly 64 KiB goes through.
  EXPECT_EQ(CallText("interact_with_process",
                     {{"session_id", id}, {"input", std::string(65535, 'x') + "\n"}}),
            "输入已发送");
  Json out =
      WaitOutput(id, [](const Json& o) { return o["output"].get<std::string>().size() >= 65536; });
  EXPECT_EQ(out["output"], std::string(65535, 'x') + "\n");
}

TEST_F(SessionsTest, CloseEndsEverySession) {
  const std::string pid_file = work_ / "pid";
  std::string stubborn = Start("trap '' TERM; echo $$ > " + pid_file + "; sleep 100 & sleep 100");
  std::string plain = Start("sleep 100");
  std::string finished = Start("true");
  WaitFinished(finished);
  pid_t pgid = 0;
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (pgid == 0 && steady_clock::now() < deadline) {
    std::string text = testing::ReadAll(pid_file);
    if (!text.empty() && text.back() == '\n') pgid = static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pgid, 0);
  Json list = CallJSON("list_sessions", Json::object());
  std::vector<pid_t> pids;
  for (const Json& entry : list) pids.push_back(entry["pid"]);

  server_->Close();
  for (pid_t pid : pids) EXPECT_TRUE(GroupGone(pid)) << pid;
  EXPECT_EQ(Output(stubborn)["finished"], true) << "sessions stay readable after Close";
  EXPECT_EQ(Output(plain)["error"], "signal: killed");
  EXPECT_EQ(CallError("start_process", {{"command", "true"}}), "会话数量达到上限，请关闭旧会话");
}

// A command that reaches the shell as one line is checked as one line, however it is split.
TEST_F(SessionsTest, InputsAreCheckedWithTheLineTheyContinue) {
  struct Case {
    std::vector<std::string> inputs;
    bool refused_last;
  };
  const Case cases[] = {
      {{"rm -rf", " /\n"}, true},
      {{"rm ", "-rf ", "~\n"}, true},
      {{"echo $", "(id)\n"}, true},
      {{"echo a\nrm -r", "f /\n"}, true},
      {{"rm -rf\n", " /\n"}, false},  // two lines: the second is just "/"
      {{"echo rm -rf\n", "echo build\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.front());
    std::string id = Start("cat >/dev/null");
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      bool is_error = false;
      std::string text = CallText("interact_with_process",
                                  {{"session_id", id}, {"input", c.inputs[i]}}, &is_error);
      const bool refused = i + 1 == c.inputs.size() && c.refused_last;
      EXPECT_EQ(is_error, refused) << i << ": " << text;
      if (refused) EXPECT_EQ(text, kDangerousRefusal);
    }
    CallText("force_terminate", {{"session_id", id}});
  }
  // A refused input is not sent: the line goes on from what was sent before it.
  std::string id = Start("read line; echo \"got:$line\"");
  CallText("interact_with_process", {{"session_id", id}, {"input", "safe "}});
  CallError("interact_with_process", {{"session_id", id}, {"input", "$(id)"}});
  CallText("interact_with_process", {{"session_id", id}, {"input", "end\n"}});
  EXPECT_EQ(WaitFinished(id)["output"], "got:safe end\n");
  // The unsent line counts towards the 64 KiB of one input.
  id = Start("cat >/dev/null");
  CallText("interact_with_process", {{"session_id", id}, {"input", std::string(65000, 'x')}});
  EXPECT_EQ(
      CallError("interact_with_process", {{"session_id", id}, {"input", std::string(600, 'y')}}),
      "输入不能超过 64KB");
  CallText("force_terminate", {{"session_id", id}});
}

// True once pid has ended (gone, or a zombie nobody reaped yet), polling for 30 seconds.
bool ProcessEnded(int pid) {
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (steady_clock::now() < deadline) {
    bool running = false;
    for (const platform::ProcessEntry& p : platform::ListProcesses()) {
      if (p.pid == pid && !p.ended) running = true;
    }
    if (!running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A descendant in a session of its own has left the group, yet however the session ends, it
// ends with it.
TEST_F(SessionsTest, DescendantsInTheirOwnSessionEndWithTheSession) {
  if (platform::LookPath("setsid").empty()) GTEST_SKIP() << "no setsid here";
  enum class Stop { kItself, kForceTerminate, kTimeLimit, kClose };
  const std::pair<Stop, const char*> cases[] = {{Stop::kItself, "ends by itself"},
                                                {Stop::kForceTerminate, "force_terminate"},
                                                {Stop::kTimeLimit, "time limit"},
                                                {Stop::kClose, "Close"}};  // last: ends the server
  for (const auto& [stop, name] : cases) {
    SCOPED_TRACE(name);
    const std::string pid_file = work_ / (std::string("pid-") + std::to_string(int(stop)));
    std::string command = "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 301' &";
    if (stop != Stop::kItself) command += " sleep 300";
    Json extra = Json::object();
    if (stop == Stop::kTimeLimit) extra["timeout_ms"] = 1000;
    std::string id = Start(command, extra);
    int descendant = 0;
    auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (descendant == 0 && steady_clock::now() < deadline) {
      std::string text = testing::ReadAll(pid_file);
      if (!text.empty() && text.back() == '\n') descendant = std::stoi(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(descendant, 0);
    if (stop == Stop::kForceTerminate) CallText("force_terminate", {{"session_id", id}});
    if (stop == Stop::kClose) server_->Close();
    WaitFinished(id);
    EXPECT_TRUE(ProcessEnded(descendant));
    ::kill(descendant, SIGKILL);  // whatever the outcome, nothing is left behind by the test
  }
}

}  // namespace
}  // namespace corvane::tools
