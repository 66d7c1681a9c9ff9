/*
 * Exercises the process layer: Command runs a line through a chosen shell with -c, Program runs a
 * path with arguments, and Wait reports a non-zero exit or a signal as error text. Output goes to
 * Buffer sinks, and stdin is either a pipe or empty. The tests cover process-group leadership and
 * killing the whole group, including descendants that escaped it, on context end, Terminate or
 * child exit. They also cover start errors, reaping on destruction and of adopted orphans, bounded
 * memory under an output flood, and descriptor leaks.
 */
#include "process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the condition holds or the limit (20 s by default) passes, then checks
// once more so a condition that turned true at the deadline still counts.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// True once pid no longer runs: gone entirely, or a zombie waiting for its (new) parent.
bool Gone(pid_t pid) {
  // Signal 0 only probes the pid; any failure is taken to mean it is gone. Off Linux, a pid that
  // still answers counts as running.
  if (::kill(pid, 0) != 0) return true;
#if defined(__linux__)
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the last ')' and a space, so searching from the end copes with
  // parentheses in the command name; an unreadable stat counts as gone.
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
#else
  return false;
#endif
}

// Counts /dev/fd entries except . and ..; returns -1 if the directory cannot be opened.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/dev/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::string ErrorText(const base::Status& st) { return st.ok() ? "" : st.error().message(); }

// The first line the child wrote, once it is there.
std::string FirstLine(const Buffer& buffer) {
  // Stays empty if no full line arrives within Eventually's limit.
  std::string line;
  Eventually([&] {
    std::string text = buffer.Text();
    auto nl = text.find('\n');
    if (nl == std::string::npos) return false;
    line = text.substr(0, nl);
    return true;
  });
  return line;
}

struct RunResult {
  base::Status status;
  std::string output;
  int exit_code;
};

// Stdout and stderr share one 1 MiB buffer; a failed Start returns its status with exit code -1
// and never calls Wait.
RunResult RunShell(const std::string& line,
                   const base::Context& ctx = base::Context::Background()) {
  auto proc = Command(ctx, line);
  Buffer output(1 << 20);
  proc->SetCombinedOutput(output.Sink());
  auto started = proc->Start();
  if (!started.ok()) return {started, "", -1};
  auto status = Wait(*proc);
  return {status, output.Text(), proc->ExitCode()};
}

TEST(ProcessTest, ShellCommandResults) {
  struct Case {
    const char* line;
    std::string output;
    std::string error;
    int exit_code;
  };
  // A death by signal gives exit code -1 and "signal: <name>"; a non-zero exit gives "exit status
  // N" with its code.
  const Case cases[] = {
      {"echo hello", "hello\n", "", 0},
      {"echo a; echo b >&2; echo c", "a\nb\nc\n", "", 0},
      {"echo partial; exit 3", "partial\n", "exit status 3", 3},
      {"kill -TERM $$", "", "signal: terminated", -1},
      {"kill -KILL $$", "", "signal: killed", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult run = RunShell(c.line);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(ErrorText(run.status), c.error);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

TEST(ProcessTest, SeparateStreamsDirectoryAndEnvironment) {
  testing::TempDir dir;
  auto proc = Program(base::Context::Background(), "/bin/sh",
                      {"-c", "pwd; echo \"$GREETING\"; echo \"${HOME:-unset}\" >&2"});
  Buffer out(1000), err(1000);
  proc->SetStdout(out.Sink());
  proc->SetStderr(err.Sink());
  proc->SetDir(dir.path());
  // The environment is replaced, not merged: HOME is absent, so the shell prints "unset" to
  // stderr.
  proc->SetEnv({"GREETING=hi there", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(proc->Start().ok());
  EXPECT_TRUE(Wait(*proc).ok());
  EXPECT_EQ(out.Text(), dir.path() + "\nhi there\n");
  EXPECT_EQ(err.Text(), "unset\n");
}

TEST(ProcessTest, UnsetStreamsAreDiscardedAndStdinIsEmpty) {
  auto proc = Program(base::Context::Background(), "/bin/sh",
                      {"-c", "echo ignored; cat; echo also-ignored >&2"});
  ASSERT_TRUE(proc->Start().ok());
  EXPECT_TRUE(Wait(*proc).ok()) << "cat must read end-of-file from /dev/null";
}

TEST(ProcessTest, StdinPipeFeedsTheChildAndFailsAfterItEnds) {
  auto proc = Command(base::Context::Background(), "read line; echo \"got:$line\"");
  Buffer output(1000);
  proc->SetCombinedOutput(output.Sink());
  auto input = proc->StdinPipe();
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(proc->Start().ok());
  // An empty write succeeds; the next two form the single line that read consumes.
  EXPECT_TRUE(input->Write("").ok());
  EXPECT_TRUE(input->Write("first").ok());
  EXPECT_TRUE(input->Write(" line\nrest\n").ok());
  EXPECT_TRUE(Wait(*proc).ok());
  EXPECT_EQ(output.Text(), "got:first line\n");
  // The reader is gone: an error, and no SIGPIPE ends this test program.
  auto late = input->Write(std::string(1 << 17, 'x'));
  // The failure text is "write: " plus the errno text; after Close the same call reports EBADF.
  EXPECT_EQ(ErrorText(late), "write: " + base::ErrnoText(EPIPE));
  input->Close();
  EXPECT_EQ(ErrorText(input->Write("x")), "write: " + base::ErrnoText(EBADF));
}

TEST(ProcessTest, ChildLeadsItsOwnProcessGroup) {
  auto proc = Command(base::Context::Background(), "cat");
  auto input = proc->StdinPipe();
  ASSERT_TRUE(input.ok());
  // Pid is 0 until Start succeeds.
  EXPECT_EQ(proc->Pid(), 0);
  ASSERT_TRUE(proc->Start().ok());
  pid_t pid = proc->Pid();
  ASSERT_GT(pid, 0);
  // The child's group id equals its own pid and differs from this program's group, so killing that
  // group leaves the test running.
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_NE(getpgid(pid), getpgrp());
  input->Close();
  EXPECT_TRUE(Wait(*proc).ok());
}

TEST(ProcessTest, BackgroundChildHoldingTheOutputIsKilledByWait) {
  // The shell exits at once, but the background sleep keeps the output pipe open; Wait then kills
  // it and reports kWaitDelayMessage while the exit code stays 0.
  auto proc = Command(base::Context::Background(), "sleep 60 & echo $!");
  Buffer output(1000);
  proc->SetCombinedOutput(output.Sink());
  ASSERT_TRUE(proc->Start().ok());
  pid_t background = std::stoi(FirstLine(output));
  auto status = Wait(*proc);
  EXPECT_EQ(ErrorText(status), kWaitDelayMessage);
  EXPECT_EQ(proc->ExitCode(), 0);
  EXPECT_TRUE(Eventually([&] { return Gone(background); }));
}

TEST(ProcessTest, EndingTheContextKillsTheWholeGroup) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The grandchild writes nothing and holds no pipe: only the group kill can reach it.
  auto proc = Command(ctx, "sleep 60 >/dev/null 2>&1 & echo $!; wait");
  Buffer output(1000);
  proc->SetCombinedOutput(output.Sink());
  ASSERT_TRUE(proc->Start().ok());
  pid_t grandchild = std::stoi(FirstLine(output));
  // Cancelling the context kills the whole group, so Wait sees the shell die by SIGKILL.
  cancel();
  EXPECT_EQ(ErrorText(Wait(*proc)), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
}

TEST(ProcessTest, ContextDeadlineKillsAChildIgnoringSigterm) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  // The shell ignores SIGTERM, so after the 300 ms deadline only SIGKILL ends it.
  RunResult run = RunShell("trap '' TERM; sleep 60", ctx);
  EXPECT_EQ(ErrorText(run.status), "signal: killed");
  EXPECT_EQ(run.exit_code, -1);
  cancel();
}

TEST(ProcessTest, TerminateFromAnotherThreadEndsWait) {
  auto proc = Command(base::Context::Background(), "trap '' TERM; sleep 60 & sleep 60");
  ASSERT_TRUE(proc->Start().ok());
  // Terminate runs while Wait blocks; both sleeps ignore SIGTERM, so Wait still reports a kill.
  std::thread stopper([&] { EXPECT_TRUE(Terminate(*proc).ok()); });
  EXPECT_EQ(ErrorText(Wait(*proc)), "signal: killed");
  stopper.join();
  EXPECT_TRUE(Terminate(*proc).ok()) << "after Wait there is nothing left to kill";
}

TEST(ProcessTest, NeverStartedProcess) {
  auto proc = Command(base::Context::Background(), "echo never");
  EXPECT_TRUE(Terminate(*proc).ok());
  // An unstarted process: Terminate succeeds, Wait fails with a fixed text, Pid is 0 and the exit
  // code -1.
  EXPECT_EQ(ErrorText(Wait(*proc)), "exec: not started");
  EXPECT_EQ(proc->Pid(), 0);
  EXPECT_EQ(proc->ExitCode(), -1);
}

TEST(ProcessTest, StartFailures) {
  auto missing = Program(base::Context::Background(), "/nonexistent/program", {});
  // Start errors read "fork/exec <path>: " or "chdir <dir>: " followed by the errno text.
  EXPECT_EQ(ErrorText(missing->Start()),
            "fork/exec /nonexistent/program: " + base::ErrnoText(ENOENT));
  EXPECT_TRUE(Terminate(*missing).ok());

  auto bad_dir = Command(base::Context::Background(), "true");
  bad_dir->SetDir("/nonexistent/dir");
  EXPECT_EQ(ErrorText(bad_dir->Start()), "chdir /nonexistent/dir: " + base::ErrnoText(ENOENT));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = Command(ctx, "true");
  // A context that has already ended stops Start before any fork, so Pid stays 0.
  EXPECT_EQ(ErrorText(cancelled->Start()), "context canceled");
  EXPECT_EQ(cancelled->Pid(), 0);

  auto twice = Command(base::Context::Background(), "true");
  ASSERT_TRUE(twice->Start().ok());
  // Start and Wait each succeed only once; the repeats fail with fixed texts.
  EXPECT_EQ(ErrorText(twice->Start()), "exec: already started");
  EXPECT_TRUE(Wait(*twice).ok());
  EXPECT_EQ(ErrorText(Wait(*twice)), "exec: Wait was already called");
}

TEST(ProcessTest, ShellChoice) {
  // The preferred shell is used when it exists; otherwise the fallback, which is /bin/sh here.
  EXPECT_EQ(ChooseShell("/nonexistent/zsh", kFallbackShell), "/bin/sh");
  EXPECT_EQ(ChooseShell("/bin/sh", "/nonexistent/other"), "/bin/sh");
  auto proc = Command(base::Context::Background(), "echo 'a  b' \"$0\"");
  EXPECT_EQ(proc->Path(), ChooseShell(kPreferredShell, kFallbackShell));
  // The whole line is passed as one argument after -c, so the shell does the word splitting.
  EXPECT_EQ(proc->Args(), (std::vector<std::string>{"-c", "echo 'a  b' \"$0\""}));

  // What Command prepares on a system without zsh.
  auto fallback =
      Program(base::Context::Background(), ChooseShell("/nonexistent/zsh", kFallbackShell),
              {kShellOption, "echo \"$0\""});
  Buffer output(100);
  fallback->SetCombinedOutput(output.Sink());
  ASSERT_TRUE(fallback->Start().ok());
  EXPECT_TRUE(Wait(*fallback).ok());
  // In a -c script $0 is the shell path itself.
  EXPECT_EQ(output.Text(), "/bin/sh\n");
}

TEST(ProcessTest, DestroyingAStartedProcessKillsAndReapsIt) {
  pid_t pid;
  {
    auto proc = Command(base::Context::Background(), "sleep 60");
    ASSERT_TRUE(proc->Start().ok());
    pid = proc->Pid();
  }
  errno = 0;
  // ECHILD means the pid is no longer a child here: destroying the process killed and reaped it.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child must already be reaped, not left a zombie";
}

// Processes that left the child's group (a session of their own) or lost their parent (a double
// fork) still end with the child, however it is stopped.
TEST(ProcessTest, DescendantsOutsideTheGroupEndWithTheChild) {
  if (platform::LookPath("setsid").empty()) GTEST_SKIP() << "no setsid here";
  enum class Stop { kWait, kCancel, kTerminate };
  struct Case {
    const char* name;
    std::string line;
    Stop stop;
  };
  // Each descendant prints its own id first.
  const std::string own_session = "setsid sh -c 'echo $$; exec sleep 301' &";
  // The subshell exits right after launching, so the setsid process loses its parent and is
  // adopted.
  const std::string double_fork = "(setsid sh -c 'echo $$; exec sleep 301' &) ;";
  // env -u strips kFamilyVariable from the descendant; this case checks that it is still ended
  // while its parent runs.
  const std::string scrubbed =
      "env -u " + std::string(kFamilyVariable) + " setsid sh -c 'echo $$; exec sleep 301' &";
  // Appending " sleep 300" keeps the shell running, so the stop comes from cancel or Terminate
  // rather than a normal exit.
  const Case cases[] = {
      {"own session, child exits", own_session, Stop::kWait},
      {"own session, context ends", own_session + " sleep 300", Stop::kCancel},
      {"own session, terminated", own_session + " sleep 300", Stop::kTerminate},
      {"double fork, child exits", double_fork, Stop::kWait},
      {"double fork, terminated", double_fork + " sleep 300", Stop::kTerminate},
      {"environment scrubbed, parent still running", scrubbed + " sleep 300", Stop::kTerminate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto proc = Command(ctx, c.line);
    Buffer output(1000);
    proc->SetCombinedOutput(output.Sink());
    ASSERT_TRUE(proc->Start().ok());
    pid_t descendant = std::stoi(FirstLine(output));
    ASSERT_GT(descendant, 0);
    if (c.stop == Stop::kCancel) cancel();
    if (c.stop == Stop::kTerminate) {
      EXPECT_TRUE(Terminate(*proc).ok());
    }
    (void)Wait(*proc);
    EXPECT_TRUE(Eventually([&] { return Gone(descendant); }));
    ::kill(descendant, SIGKILL);
    cancel();
  }
}

#if defined(__linux__)
// The orphans this program adopts are reaped once they end, so none is left a zombie; this one
// left the group and shed its family entry, so it outlives its parent's stop and ends by itself.
TEST(ProcessTest, AdoptedOrphansThatEndAreReaped) {
  if (platform::LookPath("setsid").empty()) GTEST_SKIP() << "no setsid here";
  // It holds the output until its entry is gone, so the parent's stop cannot see it earlier.
  RunResult run = RunShell("setsid env -u " + std::string(kFamilyVariable) +
                           " sh -c 'echo $$; exec sleep 0.5 >/dev/null 2>&1' &");
  ASSERT_TRUE(run.status.ok()) << ErrorText(run.status);
  // The backgrounded process printed its own pid before RunShell's Wait returned.
  pid_t orphan = std::stoi(run.output);
  // Adopted: this program is its parent now.
  std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
  std::string line;
  std::getline(stat, line);
  ASSERT_FALSE(line.empty());
  // The parent pid is the field after the state letter; rfind(')') + 4 skips ")", a space, the
  // letter and a space.
  EXPECT_EQ(std::stoi(line.substr(line.rfind(')') + 4)), getpid());
  ASSERT_TRUE(Eventually([&] { return Gone(orphan); }));
  // The next child that stops collects it.
  ASSERT_TRUE(RunShell("true").status.ok());
  errno = 0;
  // ECHILD shows the ended orphan was reaped, not left a zombie.
  EXPECT_EQ(waitpid(orphan, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}
#endif

TEST(ProcessTest, OutputFloodStaysWithinTheBuffer) {
  constexpr long kFloodBytes = 128L << 20;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  RunResult run;
  {
    auto proc = Command(base::Context::Background(),
                        "head -c " + std::to_string(kFloodBytes) + " /dev/zero");
    // Only 8000 bytes are kept, but the rest must still be drained from the pipe so the child can
    // finish writing 128 MiB.
    Buffer output(8000);
    proc->SetCombinedOutput(output.Sink());
    ASSERT_TRUE(proc->Start().ok());
    run.status = Wait(*proc);
    run.output = output.Text();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(run.status.ok()) << ErrorText(run.status);
  EXPECT_EQ(run.output, std::string(8000, '\0') + std::string(kTruncationMarker));
  // ru_maxrss is in KiB on Linux, bytes on macOS; either way far below the flood's size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32L << 10);
}

#if defined(__linux__)
TEST(ProcessTest, NoDescriptorLeaksIntoChildrenOrThisProgram) {
  // A descriptor opened elsewhere in the program without close-on-exec.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int before = OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    // ls lists the descriptors the child itself holds.
    auto proc = Program(base::Context::Background(), "/bin/ls", {"/proc/self/fd"});
    Buffer output(1000);
    proc->SetStdout(output.Sink());
    proc->SetStderr(output.Sink());
    auto input = proc->StdinPipe();
    ASSERT_TRUE(input.ok());
    ASSERT_TRUE(proc->Start().ok());
    EXPECT_TRUE(Wait(*proc).ok());
    // Standard input, output, error and the directory ls itself opened.
    EXPECT_EQ(output.Text(), "0\n1\n2\n3\n");
  }
  // Failed starts and processes never started, each holding a stdin pipe, must release their
  // descriptors when destroyed at the end of each iteration.
  for (int i = 0; i < 3; ++i) {
    auto failing = Program(base::Context::Background(), "/nonexistent/program", {});
    failing->SetCombinedOutput([](std::string_view) {});
    ASSERT_TRUE(failing->StdinPipe().ok());
    EXPECT_FALSE(failing->Start().ok());
    auto unstarted = Command(base::Context::Background(), "true");
    ASSERT_TRUE(unstarted->StdinPipe().ok());
  }
  // before was counted after stray was opened, so equality means no descriptor leaked.
  EXPECT_EQ(OpenDescriptors(), before);
  ::close(stray);
}
#endif

}  // namespace
}  // namespace corvane::process
