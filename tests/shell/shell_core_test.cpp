/*
 * Tests the shell's core without a user interface: reading the panel port from configuration,
 * starting and stopping a backend process, the shell's launch and exit logic, and the menu, link
 * and text helpers that all front ends share. Backend tests start the fake backend program, steer
 * it through environment entries, and read the lines it writes to a log file to learn its pid and
 * signals. Shell tests drive a Shell through FakeFrontend, whose main queue runs on a fake clock
 * inside RunUntil. Panel polls are either real loopback GETs or held and answered by hand with
 * Deliver.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "shell/core/backend_process.h"
#include "shell/core/panel_port.h"
#include "shell/core/shell.h"
#include "shell/core/ui.h"
#include "shell/fake_frontend.h"
#include "testing/program.h"
#include "testing/net.h"
#include "testing/temp_dir.h"

// The test's own environment, which EnvWith copies so that child processes keep the variables the
// test runs with.
extern char** environ;

namespace corvane::shell {
namespace {

using corvane::testing::BuiltProgram;
using corvane::testing::ReadAll;
using corvane::testing::TempDir;
using std::chrono::milliseconds;
using testing::FakeFrontend;

// ---------------------------------------------------------------------------------------------
// Panel port

TEST(PanelPort, ConfigTable) {
  // Only an integer from 1 to 65535 under dashboard_port is taken as given. Every other row
  // expects 18926: 8926, zero, negatives, overflow, strings, fractions, exponent form, null, the
  // wrong key, a non-object and text that is not JSON.
  const struct {
    const char* text;
    int port;
  } cases[] = {
      {R"({"dashboard_port": 19000})", 19000},
      {R"({"dashboard_port": 1})", 1},
      {R"({"dashboard_port": 65535})", 65535},
      {R"({"dashboard_port": 8926})", 18926},
      {R"({"dashboard_port": 0})", 18926},
      {R"({"dashboard_port": -5})", 18926},
      {R"({"dashboard_port": 65536})", 18926},
      {R"({"dashboard_port": 18446744073709551615})", 18926},
      {R"({"dashboard_port": "19000"})", 18926},
      {R"({"dashboard_port": 19000.5})", 18926},
      {R"({"dashboard_port": 1.9e4})", 18926},
      {R"({"dashboard_port": null})", 18926},
      {R"({"port": 19000})", 18926},
      {R"([19000])", 18926},
      {R"(19000)", 18926},
      {"not json", 18926},
      {"", 18926},
  };
  for (const auto& c : cases) {
    // Names the failing config text in the output, because the loop runs every row under one test.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PanelPortFromConfigText(c.text), c.port);
  }
}

TEST(PanelPort, DataDirectoryAndFile) {
  // Builds an environment lookup that returns the value only for HALYARD_DATA_DIR and an empty
  // string for every other name.
  auto env_with = [](std::string value) {
    return [value](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? value : std::string();
    };
  };
  EXPECT_EQ(DataDir(env_with("/data/x"), "/home/u"), "/data/x");
  // An empty HALYARD_DATA_DIR counts as unset, so the data directory falls back to the home
  // directory plus "/.halyard".
  EXPECT_EQ(DataDir(env_with(""), "/home/u"), "/home/u/.halyard");

  TempDir dir;
  // With no config.json in the directory, the port is the same 18926 that bad values give.
  EXPECT_EQ(ResolvePanelPort(dir.path()), 18926) << "no config.json";
  // Only dashboard_port decides the panel port; the "port" key next to it is ignored.
  dir.Write("config.json", R"({"port": 18927, "dashboard_port": 24001})");
  EXPECT_EQ(ResolvePanelPort(dir.path()), 24001);
  EXPECT_EQ(PanelURL(24001), "http://127.0.0.1:24001/");
}

// ---------------------------------------------------------------------------------------------
// Backend process

std::string FakeBackendPath() { return BuiltProgram("tests/shell/corvane-fake-backend"); }

// The extra entries are appended after the inherited ones and do not remove an inherited entry of
// the same name.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// kill with signal 0 only checks that the pid exists. An unreaped zombie still exists, so true
// means the process has also been reaped.
bool ProcessGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Splits the log file into lines without their newlines, so each entry can be compared as a whole
// string.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits in real time, not on the fake clock, checking every 2 ms for up to 20 s. It is used for
// events outside the main queue, such as a backend writing its log.
bool PollUntil(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(2000);
  }
  return true;
}

TEST(BackendProcess, ReportsExitStatusAndSignal) {
  TempDir dir;
  // Shared through a shared_ptr and guarded by a mutex because the exit callback runs on the
  // process's waiter thread.
  struct Seen {
    std::mutex mu;
    std::optional<ExitStatus> status;
  };
  // Starts the fake backend with the extra entries, lets act work on it, waits for its exit, then
  // checks that the callback and Exit() report the same status.
  auto run = [&](std::vector<std::string> extra, auto&& act) {
    auto seen = std::make_shared<Seen>();
    auto p = BackendProcess::Start(FakeBackendPath(), {FakeBackendPath()}, EnvWith(extra),
                                   [seen](ExitStatus s) {
                                     std::lock_guard lock(seen->mu);
                                     seen->status = s;
                                   });
    EXPECT_TRUE(p.ok());
    act(**p);
    (*p)->Wait();
    ExitStatus from_object = *(*p)->Exit();
    p->reset();  // joins the waiter, so the callback has run
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(seen->status.has_value());
    EXPECT_EQ(seen->status->signaled, from_object.signaled);
    EXPECT_EQ(seen->status->code, from_object.code);
    return from_object;
  };

  // EXIT_AFTER_MS=0 makes the fake return on its first loop pass with EXIT_CODE, so the process
  // exits normally with code 7.
  ExitStatus exited =
      run({"FAKE_BACKEND_EXIT_AFTER_MS=0", "FAKE_BACKEND_EXIT_CODE=7"}, [](BackendProcess&) {});
  EXPECT_FALSE(exited.signaled);
  EXPECT_EQ(exited.code, 7);

  std::string log = dir / "log";
  // The fake installs its SIGTERM handler before it writes its "start" line, so a non-empty log
  // means a SIGTERM will reach the handler.
  auto started = [&] { return !Lines(log).empty(); };
  ExitStatus termed = run({"FAKE_BACKEND_LOG=" + log}, [&](BackendProcess& p) {
    // Once it runs its own code, SIGTERM meets its handler.
    ASSERT_TRUE(PollUntil(started));
    p.Signal(SIGTERM);
  });
  // The fake's handler calls _exit(0), so a SIGTERM shows up as a normal exit with code 0, not as
  // a signal.
  EXPECT_FALSE(termed.signaled) << "the backend ends in order on SIGTERM";
  EXPECT_EQ(termed.code, 0);

  // Removes the first run's log so that started() waits for the new process's own "start" line.
  unlink(log.c_str());
  ExitStatus killed =
      run({"FAKE_BACKEND_IGNORE_TERM=1", "FAKE_BACKEND_LOG=" + log}, [&](BackendProcess& p) {
        ASSERT_TRUE(PollUntil(started));
        p.Signal(SIGTERM);
        // With IGNORE_TERM the handler only logs, so after 100 ms the process must still be
        // running. The SIGKILL that follows is reported as signaled, with the signal number in
        // code.
        EXPECT_FALSE(p.WaitFor(milliseconds(100)));
        EXPECT_TRUE(p.IsRunning());
        p.Signal(SIGKILL);
      });
  EXPECT_TRUE(killed.signaled);
  EXPECT_EQ(killed.code, SIGKILL);
}

TEST(BackendProcess, InheritsNoDescriptorOfTheShellBeyondTheStandardThree) {
  // A pipe opened elsewhere in the shell without close-on-exec: once this end of it is closed,
  // the reader sees its end at once unless the backend still holds a copy.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The pipe was opened without close-on-exec before the start, so a backend that inherited every
  // descriptor would hold a copy of the write end.
  auto p = BackendProcess::Start(FakeBackendPath(), {FakeBackendPath()}, EnvWith({}), nullptr);
  // Closing the test's write end leaves the backend's copy, if any, as the only writer left.
  close(fds[1]);
  ASSERT_TRUE(p.ok());
  pollfd readable{fds[0], POLLIN, 0};
  char byte;
  // Readable with a read of 0 bytes means end of file, so no process holds the write end any more.
  // Otherwise poll times out after 2 s.
  EXPECT_TRUE(poll(&readable, 1, 2000) == 1 && read(fds[0], &byte, 1) == 0)
      << "the backend holds the shell's pipe";
  close(fds[0]);
  (*p)->Signal(SIGKILL);
  (*p)->Wait();
}

TEST(BackendProcess, StartFailuresCarryTheSystemText) {
  TempDir dir;
  // An executable file with no interpreter line makes exec fail with ENOEXEC, a second kind of
  // failure besides a missing path.
  std::string not_a_program = dir.Write("backend", "plain text, no interpreter line\n");
  chmod(not_a_program.c_str(), 0755);
  for (const std::string& path : {dir / "missing", not_a_program}) {
    auto p = BackendProcess::Start(path, {path}, {}, nullptr);
    ASSERT_FALSE(p.ok()) << path;
    EXPECT_NE(p.error().sys_errno(), 0);
    // The message must be exactly the system's text for the recorded errno, with nothing added.
    EXPECT_EQ(p.error().message(), base::ErrnoText(p.error().sys_errno()));
  }
}

// ---------------------------------------------------------------------------------------------
// Shell logic

using corvane::testing::FreePort;

// The dialog expected when the panel does not answer in time, with buttons to retry or to quit.
const Dialog kTimeout{"控制面板启动超时", "", {"重试", "退出"}};
// The dialog expected after the backend exits unasked, with buttons to restart or to quit.
const Dialog kStopped{"服务已停止", "后台核心连接服务已退出。", {"重新启动", "退出"}};

// Returns the index of the button with that label. An absent label gives buttons.size(), which is
// past the last button.
size_t Choose(const Dialog& d, const std::string& label) {
  return static_cast<size_t>(std::find(d.buttons.begin(), d.buttons.end(), label) -
                             d.buttons.begin());
}

class ShellTest : public ::testing::Test {
 protected:
  // Starts the shell with the fake backend configured by extra environment entries.
  void StartShell(std::vector<std::string> extra, std::string backend = FakeBackendPath()) {
    // Every backend of the fixture logs to log_, so tests read pids and SIGTERMs from one file.
    extra.push_back("FAKE_BACKEND_LOG=" + log_);
    ShellOptions options;
    options.backend_path = backend;
    // The path that the missing-backend dialog names, as FatalAlerts checks.
    options.backend_relative_path = "backend/corvane";
    options.panel_port = port_;
    options.environment = EnvWith(extra);
    // The shell reads time from the fake clock, so its deadlines move only with Advance or the
    // jumps RunUntil makes.
    options.now = [this] { return frontend_.Now(); };
    shell_ = Shell::Create(frontend_, options);
    shell_->Start();
  }
  // Without this entry the fake backend never listens, so panel polls get no answer.
  std::string Serving() { return "FAKE_BACKEND_PORT=" + std::to_string(port_); }
  bool RunUntilLoaded(size_t count) {
    return frontend_.RunUntil([&] { return frontend_.urls_loaded.size() >= count; });
  }
  bool RunUntilDialog(size_t count) {
    return frontend_.RunUntil([&] { return frontend_.dialogs.size() >= count; });
  }
  std::vector<std::string> LogLines() { return Lines(log_); }

  // Declaration order matters: log_ is built from dir_, and shell_ comes after frontend_ so it is
  // destroyed before the front end it refers to.
  TempDir dir_;
  std::string log_ = dir_ / "backend.log";
  int port_ = FreePort();
  FakeFrontend frontend_;
  std::shared_ptr<Shell> shell_;
};

TEST_F(ShellTest, ShowsTheOwnPanelOfABackendStartedWithExactlyTheTwoArguments) {
  StartShell({Serving()});
  // The loading page is shown inside Start itself, before the main queue has run.
  ASSERT_EQ(frontend_.html_shown.size(), 1u);
  EXPECT_EQ(frontend_.html_shown[0], LoadingPageHTML());
  EXPECT_NE(LoadingPageHTML().find("正在启动本地 AI 工作空间服务…"), std::string::npos);
  ASSERT_TRUE(RunUntilLoaded(1));
  EXPECT_EQ(frontend_.urls_loaded[0], "http://127.0.0.1:" + std::to_string(port_) + "/");
  int pid = shell_->BackendPID();
  ASSERT_GT(pid, 0);
  // The first log line records the backend's arguments, proving it got exactly "-mode=desktop
  // -no-browser" and nothing else.
  EXPECT_EQ(LogLines().at(0), "start " + std::to_string(pid) + " -mode=desktop -no-browser");
  EXPECT_TRUE(frontend_.dialogs.empty());

  // QuitApp stops the backend before it returns: the pid is cleared, the process is reaped and its
  // SIGTERM is logged.
  shell_->QuitApp();
  EXPECT_TRUE(shell_->IsQuitting());
  EXPECT_EQ(shell_->BackendPID(), 0);
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(LogLines().back(), "term " + std::to_string(pid));
  // The backend's exit after the quit (status 0) arrives later and changes nothing.
  frontend_.RunUntil([] { return false; }, milliseconds(200));
  EXPECT_EQ(frontend_.terminate_calls, 1);
  EXPECT_TRUE(frontend_.dialogs.empty());
}

TEST_F(ShellTest, ForeignPanelIsNeverShownAndTheDeadlineOffersRetryOrQuit) {
  // An earlier copy holds the port and answers with its own id; a second case answers without
  // the header at all.
  for (const char* header : {"own", "none"}) {
    SCOPED_TRACE(header);
    FakeFrontend frontend;
    TempDir dir;
    int port = FreePort();
    std::vector<std::string> foreign_env =
        EnvWith({"FAKE_BACKEND_PORT=" + std::to_string(port),
                 std::string("FAKE_BACKEND_PID_HEADER=") + header});
    // Started by the test and not by the shell, so its header carries a different pid from the
    // shell's backend, or no header at all.
    auto foreign =
        BackendProcess::Start(FakeBackendPath(), {FakeBackendPath()}, foreign_env, nullptr);
    ASSERT_TRUE(foreign.ok());
    // The foreign program must be answering before the shell polls.
    ASSERT_TRUE(frontend.RunUntil(
        [&] { return testing::LoopbackGet(PanelURL(port), milliseconds(500)).answered; }));

    ShellOptions options;
    options.backend_path = FakeBackendPath();
    options.backend_relative_path = "backend/corvane";
    options.panel_port = port;
    options.environment = EnvWith({"FAKE_BACKEND_LOG=" + dir / "log"});
    options.now = [&] { return frontend.Now(); };
    // Fake-clock time before the launch, used to check that the dialog came only after
    // kLaunchDeadline.
    auto start = frontend.Now();
    auto shell = Shell::Create(frontend, options);
    shell->Start();
    int pid = shell->BackendPID();
    // RunUntil jumps the fake clock to the shell's delayed tasks while no real request is in
    // flight, so the deadline passes within a short real time.
    ASSERT_TRUE(frontend.RunUntil([&] { return !frontend.dialogs.empty(); }));
    EXPECT_GE(frontend.Now() - start, Shell::kLaunchDeadline);
    EXPECT_TRUE(frontend.urls_loaded.empty());
    const Dialog& d = frontend.dialogs[0];
    EXPECT_EQ(d.message, "控制面板启动超时");
    EXPECT_EQ(d.informative,
              "未能及时连上 127.0.0.1:" + std::to_string(port) + "，可能是端口被占用。");
    EXPECT_EQ(d.buttons, kTimeout.buttons);
    // "退出" (the fake's default answer): the backend is stopped and the application ends.
    EXPECT_TRUE(shell->IsQuitting());
    EXPECT_EQ(frontend.terminate_calls, 1);
    // Quitting from the dialog also stops the backend the shell started itself, not just the
    // foreign one.
    EXPECT_TRUE(ProcessGone(pid));
    (*foreign)->Signal(SIGKILL);
  }
}

TEST_F(ShellTest, RetryStopsTheOldBackendFirstAndItsLateAnswersAndExitDoNothing) {
  frontend_.hold_gets = true;
  frontend_.answer_dialog = [](const Dialog& d) { return Choose(d, "重试"); };
  StartShell({});
  int first = shell_->BackendPID();
  ASSERT_EQ(frontend_.held_gets.size(), 1u);
  // Waits until the first backend has installed its handler, so the SIGTERM from the retry appears
  // in the log.
  ASSERT_TRUE(PollUntil([&] { return !LogLines().empty(); }));
  // A foreign answer: not the own id. The retry comes 0.3 s later, after the deadline here.
  frontend_.Advance(Shell::kLaunchDeadline);
  // The answer carries status 200 and a pid header of "1", which is not the backend's own pid, so
  // the panel is not loaded.
  frontend_.Deliver(0, {true, 200, "1"});
  ASSERT_TRUE(RunUntilDialog(1));
  EXPECT_EQ(frontend_.dialogs[0].message, "控制面板启动超时");
  int second = shell_->BackendPID();
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  EXPECT_TRUE(ProcessGone(first));
  // The log order shows the old backend was sent SIGTERM before the new one started.
  ASSERT_TRUE(PollUntil([&] { return LogLines().size() >= 3; }));
  std::vector<std::string> log = LogLines();
  EXPECT_EQ(log[0], "start " + std::to_string(first) + " -mode=desktop -no-browser");
  EXPECT_EQ(log[1], "term " + std::to_string(first));
  EXPECT_EQ(log[2], "start " + std::to_string(second) + " -mode=desktop -no-browser");
  // The relaunched backend is polled again with a new held GET.
  ASSERT_EQ(frontend_.held_gets.size(), 2u);

  // The old backend exited with status 0 (it was asked to): the shell must not end.
  frontend_.RunUntil([] { return false; }, milliseconds(300));
  EXPECT_EQ(frontend_.terminate_calls, 0);
  EXPECT_FALSE(shell_->IsQuitting());
  EXPECT_TRUE(frontend_.urls_loaded.empty());

  // An answer with the new backend's own pid is accepted, and the panel loads without a second
  // dialog.
  frontend_.Deliver(1, {true, 200, std::to_string(second)});
  ASSERT_TRUE(RunUntilLoaded(1));
  EXPECT_EQ(frontend_.dialogs.size(), 1u);
}

TEST_F(ShellTest, PollAnswerOfAReplacedLaunchAfterRelaunchDoesNothing) {
  frontend_.hold_gets = true;
  frontend_.answer_dialog = [](const Dialog& d) { return Choose(d, "重新启动"); };
  // EXIT_ONCE lets only the copy that creates the file exit with code 3. The relaunched copy finds
  // the file there and keeps running.
  StartShell({"FAKE_BACKEND_EXIT_AFTER_MS=0", "FAKE_BACKEND_EXIT_CODE=3",
              "FAKE_BACKEND_EXIT_ONCE=" + dir_ / "exited"});
  int first = shell_->BackendPID();
  ASSERT_TRUE(RunUntilDialog(1));
  EXPECT_EQ(frontend_.dialogs[0].message, kStopped.message);
  EXPECT_EQ(frontend_.dialogs[0].informative, kStopped.informative);
  EXPECT_EQ(frontend_.dialogs[0].buttons, kStopped.buttons);
  int second = shell_->BackendPID();
  ASSERT_NE(second, first);
  // One poll from each launch is still held: the replaced launch's poll and the new one's.
  ASSERT_EQ(frontend_.held_gets.size(), 2u);
  // The first launch's poll was still out when it was replaced.
  frontend_.Deliver(0, {true, 200, std::to_string(first)});
  frontend_.RunUntil([] { return false; }, milliseconds(100));
  // The replaced launch's answer neither loads a page nor starts another poll.
  EXPECT_TRUE(frontend_.urls_loaded.empty());
  EXPECT_EQ(frontend_.held_gets.size(), 2u);
  shell_->QuitApp();
}

TEST_F(ShellTest, BackendIgnoringSigtermIsKilledAfterTheGracePeriod) {
  // The fake logs SIGTERM but keeps running, so QuitApp must fall back to a stronger signal after
  // its grace period.
  StartShell({Serving(), "FAKE_BACKEND_IGNORE_TERM=1"});
  ASSERT_TRUE(RunUntilLoaded(1));
  int pid = shell_->BackendPID();
  shell_->QuitApp();
  EXPECT_TRUE(ProcessGone(pid)) << "killed and reaped before QuitApp returned";
  EXPECT_EQ(LogLines().back(), "term " + std::to_string(pid));
  EXPECT_EQ(frontend_.terminate_calls, 1);
}

TEST_F(ShellTest, ExitStatusZeroEndsTheApplicationWithoutADialog) {
  // Exit code 0 after 300 ms counts as the backend ending by itself, so the application ends
  // without asking.
  StartShell({Serving(), "FAKE_BACKEND_EXIT_AFTER_MS=300", "FAKE_BACKEND_EXIT_CODE=0"});
  ASSERT_TRUE(RunUntilLoaded(1));
  ASSERT_TRUE(frontend_.RunUntil([&] { return frontend_.terminate_calls > 0; }));
  EXPECT_TRUE(frontend_.dialogs.empty());
  EXPECT_TRUE(shell_->IsQuitting());
  EXPECT_EQ(shell_->BackendPID(), 0);
}

TEST_F(ShellTest, KilledBackendOffersRestartWhichShowsTheNewPanel) {
  frontend_.answer_dialog = [](const Dialog& d) { return Choose(d, "重新启动"); };
  StartShell({Serving()});
  ASSERT_TRUE(RunUntilLoaded(1));
  int first = shell_->BackendPID();
  // Killed from outside the shell. The restart answer leads to a new backend and a second panel
  // load.
  kill(first, SIGKILL);
  ASSERT_TRUE(RunUntilLoaded(2));
  ASSERT_EQ(frontend_.dialogs.size(), 1u);
  EXPECT_EQ(frontend_.dialogs[0].message, "服务已停止");
  int second = shell_->BackendPID();
  EXPECT_NE(second, first);
  EXPECT_GT(second, 0);
  EXPECT_EQ(frontend_.terminate_calls, 0);
  shell_->QuitApp();
  EXPECT_TRUE(ProcessGone(second));
}

TEST_F(ShellTest, NonZeroExitAndQuitChoiceEndsTheApplication) {
  // With the fake's default answer, the last button, the stopped dialog ends the application.
  StartShell({Serving(), "FAKE_BACKEND_EXIT_AFTER_MS=300", "FAKE_BACKEND_EXIT_CODE=1"});
  ASSERT_TRUE(RunUntilLoaded(1));
  ASSERT_TRUE(RunUntilDialog(1));
  EXPECT_EQ(frontend_.dialogs[0].message, "服务已停止");
  EXPECT_TRUE(shell_->IsQuitting());
  EXPECT_EQ(frontend_.terminate_calls, 1);
}

TEST_F(ShellTest, FatalAlerts) {
  // Missing backend: the path named is the one relative to the application.
  StartShell({}, dir_ / "backend/corvane");
  ASSERT_EQ(frontend_.dialogs.size(), 1u);
  EXPECT_EQ(frontend_.dialogs[0].message, "找不到核心后端服务");
  EXPECT_EQ(frontend_.dialogs[0].informative, "未在 backend/corvane 找到主程序。");
  // A fatal alert offers only one button, so the application always ends after it.
  EXPECT_EQ(frontend_.dialogs[0].buttons, std::vector<std::string>{"退出"});
  EXPECT_EQ(frontend_.terminate_calls, 1);
  EXPECT_TRUE(shell_->IsQuitting());

  // A directory is not an executable file either.
  FakeFrontend frontend;
  dir_.Mkdir("dir-backend");
  ShellOptions options;
  // No environment or panel port is set here, because starting fails before either is used.
  options.backend_relative_path = "backend/corvane";
  options.backend_path = dir_ / "dir-backend";
  auto shell = Shell::Create(frontend, options);
  shell->Start();
  ASSERT_EQ(frontend.dialogs.size(), 1u);
  EXPECT_EQ(frontend.dialogs[0].message, "找不到核心后端服务");

  // Executable but not startable: the system's description.
  FakeFrontend frontend2;
  std::string script = dir_.Write("not-a-program", "no interpreter line\n");
  chmod(script.c_str(), 0755);
  options.backend_path = script;
  auto shell2 = Shell::Create(frontend2, options);
  shell2->Start();
  ASSERT_EQ(frontend2.dialogs.size(), 1u);
  EXPECT_EQ(frontend2.dialogs[0].message, "启动核心服务失败");
  // The alert text is the system's description of ENOEXEC.
  EXPECT_EQ(frontend2.dialogs[0].informative, base::ErrnoText(ENOEXEC));
  EXPECT_EQ(frontend2.terminate_calls, 1);
}

TEST_F(ShellTest, PageDialogs) {
  StartShell({}, dir_ / "absent");  // page dialogs do not depend on the backend
  // Drops the missing-backend alert from StartShell so that only page dialogs are counted.
  frontend_.dialogs.clear();
  frontend_.answer_dialog = [](const Dialog& d) { return Choose(d, "取消"); };
  // Confirm is true only when the chosen button is "确定", the first of its two buttons.
  EXPECT_FALSE(shell_->Confirm("删除?"));
  frontend_.answer_dialog = [](const Dialog& d) { return Choose(d, "确定"); };
  EXPECT_TRUE(shell_->Confirm("删除?"));
  shell_->Alert("完成");
  // Two confirm dialogs and one alert, each recorded in order.
  ASSERT_EQ(frontend_.dialogs.size(), 3u);
  EXPECT_EQ(frontend_.dialogs[0].message, "确认操作");
  EXPECT_EQ(frontend_.dialogs[0].informative, "删除?");
  EXPECT_EQ(frontend_.dialogs[0].buttons, (std::vector<std::string>{"确定", "取消"}));
  EXPECT_EQ(frontend_.dialogs[2].message, "提示");
  EXPECT_EQ(frontend_.dialogs[2].informative, "完成");
  EXPECT_EQ(frontend_.dialogs[2].buttons, std::vector<std::string>{"确定"});
}

TEST_F(ShellTest, ShellEndingWithoutQuitStillStopsItsBackend) {
  StartShell({Serving()});
  ASSERT_TRUE(RunUntilLoaded(1));
  int pid = shell_->BackendPID();
  // ApplicationWillTerminate stops the backend before it returns, without asking the front end to
  // terminate.
  shell_->ApplicationWillTerminate();
  EXPECT_TRUE(ProcessGone(pid));
  shell_.reset();
  // Runs whatever is left in the queue after the shell is gone, to check that the late backend
  // exit causes no Terminate call.
  frontend_.RunUntil([] { return false; }, milliseconds(100));
  EXPECT_EQ(frontend_.terminate_calls, 0);
}

TEST_F(ShellTest, EndedContentProcessShowsAgainWhatWasShown) {
  frontend_.hold_gets = true;
  StartShell({});
  ASSERT_EQ(frontend_.held_gets.size(), 1u);
  // Still waiting for the panel: the loading page comes back.
  shell_->ContentProcessEnded();
  ASSERT_EQ(frontend_.html_shown.size(), 2u);
  EXPECT_EQ(frontend_.html_shown[1], LoadingPageHTML());
  EXPECT_TRUE(frontend_.urls_loaded.empty());

  frontend_.Deliver(0, {true, 200, std::to_string(shell_->BackendPID())});
  ASSERT_TRUE(RunUntilLoaded(1));
  // Once the panel has loaded, it is loaded again from the shell's own panel URL.
  shell_->ContentProcessEnded();
  ASSERT_EQ(frontend_.urls_loaded.size(), 2u);
  EXPECT_EQ(frontend_.urls_loaded[1], shell_->PanelURL());

  shell_->QuitApp();
  // After a quit, a content process ending shows nothing.
  shell_->ContentProcessEnded();
  EXPECT_EQ(frontend_.urls_loaded.size(), 2u);
  EXPECT_EQ(frontend_.html_shown.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// What the front ends show alike

TEST(MainMenu, CarriesTheStandardKeysOnceEach) {
  std::map<MenuCommand, const MenuItem*> by_command;
  std::set<std::tuple<std::string, bool, bool>> keys;
  for (const Menu& menu : MainMenu()) {
    for (const MenuItem& item : menu.items) {
      // Items with an empty title are separators and are skipped.
      if (item.title.empty()) continue;
      EXPECT_TRUE(by_command.emplace(item.command, &item).second) << item.title;
      if (!item.key.empty()) {
        // The key, shift and option flags together form one shortcut, and no two items may share
        // it.
        EXPECT_TRUE(keys.emplace(item.key, item.shift, item.option).second)
            << item.title << " reuses a shortcut";
      }
    }
  }
  // The web view's editing keys reach it only through these items; the rest are what every Mac
  // application answers to.
  const struct {
    MenuCommand command;
    const char* key;
    bool shift;
  } expected[] = {
      {MenuCommand::kUndo, "z", false}, {MenuCommand::kRedo, "z", true},
      {MenuCommand::kCut, "x", false},  {MenuCommand::kCopy, "c", false},
      {MenuCommand::kPaste, "v", false}, {MenuCommand::kSelectAll, "a", false},
      {MenuCommand::kQuit, "q", false}, {MenuCommand::kHide, "h", false},
      {MenuCommand::kClose, "w", false}, {MenuCommand::kMinimize, "m", false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    // Each standard command must exist once, with its key and shift as listed and never the option
    // modifier.
    ASSERT_TRUE(by_command.count(e.command));
    EXPECT_EQ(by_command[e.command]->key, e.key);
    EXPECT_EQ(by_command[e.command]->shift, e.shift);
    EXPECT_FALSE(by_command[e.command]->option);
  }
}

TEST(Links, OnlyWebAddressesOpenInTheBrowser) {
  const struct {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://www.cpolar.com/download", true},
      {"http://natapp.cn/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<b>x</b>", false},
      {"about:blank", false},
      {"mailto:someone@example.com", false},
      {"httpx://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OpensInBrowser(c.url), c.opens);
  }
}

TEST(PageText, UTF16BecomesUTF8AndUnpairedSurrogatesTheReplacementCharacter) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"ok?", "ok?"},
      {u"删除目录?", "删除目录?"},
      {u"\U0001F600 done", "\xF0\x9F\x98\x80 done"},
      {std::u16string(1, u'\xD83D') + u"x", "\xEF\xBF\xBDx"},
      {u"x" + std::u16string(1, u'\xDE00'), "x\xEF\xBF\xBD"},
      {std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},
      {std::u16string{u'\xDE00', u'\xD83D'}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(TextFromUTF16(c.in), c.out);
  }
}

}  // namespace
}  // namespace corvane::shell
