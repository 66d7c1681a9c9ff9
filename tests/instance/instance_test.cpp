/*
 * Exercises the single-instance guard: parsing loopback addresses, reading listener and process
 * details from tool output, recognising copies of this program by an embedded build record,
 * serialising start-ups through a lock file, and clearing an earlier copy off a port. Rivals are
 * real child processes. Holder forks either a copy of this test binary or a python3 listener that
 * plays a stranger; the copy is turned into a bare port holder by a constructor function reacting
 * to an environment variable. Replacement wraps ReplaceIncludingLegacy, collecting its log lines
 * and counting quit requests before passing each one to an optional test-supplied quit function.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "instance/internal.h"
#include "platform/platform.h"
#include "testing/net.h"
#include "testing/temp_dir.h"

namespace corvane::instance {
namespace {

// When started with CORVANE_TEST_HOLD_PORT, this binary stands in for an earlier copy of the
// program: it listens on that loopback port until it is stopped.
[[gnu::constructor]] void HoldPortWhenAsked() {
  // A gnu::constructor function runs before main, so a child started with this variable never
  // reaches the test runner and does nothing but hold the port.
  const char* port = std::getenv("CORVANE_TEST_HOLD_PORT");
  if (port == nullptr) return;
  // Ignoring SIGTERM is what makes the stubborn holder in EscalatesFromTermToKill need SIGKILL.
  if (std::getenv("CORVANE_TEST_IGNORE_TERM") != nullptr) signal(SIGTERM, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // SO_REUSEADDR lets the port be bound even if an earlier socket on it is still lingering in the
  // kernel.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  // Exit status 3 marks a failed bind or listen; the parent sees no listener and its wait runs
  // out.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) _exit(3);
  // pause returns after each caught signal, so the loop keeps the process alive until a signal
  // whose action ends it, such as SIGTERM, SIGKILL or the default action of SIGUSR1.
  for (;;) pause();
}

using corvane::testing::FreePort;

// The value of ExecutablePath is taken without a check; every test that needs this binary's path
// goes through here.
std::string SelfExe() { return platform::ExecutablePath().value(); }

// A child process listening on port: a copy of this program, or a stranger (python3).
class Holder {
 public:
  // The child gets the parent's whole environment plus the hold variables, because execle replaces
  // the environment with envp; the python3 child goes through execlp and keeps the inherited
  // environment.
  Holder(int port, bool same_program, bool ignore_term = false) {
    // Everything the child needs is prepared before fork: it only calls exec.
    const std::string p = std::to_string(port);
    const std::string exe = SelfExe();
    const std::string code =
        "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
        "socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1'," + p + "))\ns.listen(1)\ntime.sleep(60)\n";
    std::vector<std::string> env_strings;
    // environ is copied into owned strings so that envp can point into them across fork.
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("CORVANE_TEST_HOLD_PORT=" + p);
    if (ignore_term) env_strings.push_back("CORVANE_TEST_IGNORE_TERM=1");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child only calls exec or _exit, so it never touches locks or heap state that other
    // threads may have held at the moment of fork.
    pid_ = fork();
    if (pid_ == 0) {
      if (same_program) {
        execle(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr), envp.data());
      } else {
        execlp("python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
      }
      // Reached only when exec fails; _exit skips the parent's atexit handlers and test teardown,
      // and the status 127 reads as 0 through Reap.
      _exit(127);
    }
    // Wait until it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls the listener lookup every 20 ms for up to 10 s; on timeout the constructor returns
      // anyway, leaving the test's own checks to fail.
      auto pids = internal::listenerPIDs(port);
      if (pids && !pids->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Unless Reap already waited, the child is killed and reaped, so no listener or zombie outlives
  // the test that made it.
  ~Holder() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // How the process ended: the signal number, or 0 for a normal exit.
  int Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // A child ended by SIGKILL yields SIGKILL; one that exited, with any status, yields 0.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // Signal 0 checks only that the pid exists; an unreaped zombie still counts as alive.
  bool Alive() const { return kill(pid_, 0) == 0; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Accepted addresses are loopback by number or name, including any 127.x.y.z and [::1]; wildcard,
// LAN and other hosts share one error, and ports must be plain digits from 1 to 65535.
TEST(Instance, AddressPortRules) {
  const struct {
    const char* address;
    int port;  // 0: error below
    const char* error;
  } cases[] = {
      {"127.0.0.1:18926", 18926, nullptr}, {"localhost:1", 1, nullptr},
      {"[::1]:65535", 65535, nullptr},     {"127.8.9.10:80", 80, nullptr},
      {"0.0.0.0:18926", 0, "只检查本机回环端口"},
      {"192.168.1.2:18926", 0, "只检查本机回环端口"},
      {"example.com:80", 0, "只检查本机回环端口"},
      {"127.0.0.1:0", 0, "无效的本机端口"},
      {"127.0.0.1:70000", 0, "无效的本机端口"},
      {"127.0.0.1:+80", 0, "无效的本机端口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The result carries the port on success and an error message on refusal; the table's port
    // field is 0 exactly where an error is expected.
    auto r = internal::addressPort(c.address);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.port);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An address without a port is refused too.
  EXPECT_FALSE(internal::addressPort("127.0.0.1").ok());
}

TEST(Instance, ParsesToolOutput) {
  // Only lines made of "p" followed by digits survive: "f4" is another field, "p45x" has trailing
  // letters, and a bare "p" has no number, which leaves 123 and 678.
  EXPECT_EQ(internal::parseListenerPIDs("p123\nf4\np45x\np\np678\n"), (std::vector<int>{123, 678}));
  // Leading spaces are skipped, the start time is taken as its five fields with its internal
  // double space kept, and the rest of the line minus its newline becomes the executable path.
  auto mac = internal::parsePsLine(
      42, "  501 Mon Jan  6 09:15:02 2025     /Applications/Tessellon.app/Contents/Resources/"
          "backend/corvane\n");
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(mac->Owner, "501");
  EXPECT_EQ(mac->Started, "Mon Jan  6 09:15:02 2025");
  EXPECT_EQ(mac->Executable, "/Applications/Tessellon.app/Contents/Resources/backend/corvane");
  // A line without those fields gives an empty optional rather than an error.
  EXPECT_FALSE(internal::parsePsLine(42, "garbage").has_value());
}

TEST(Instance, InspectsLiveAndGoneProcesses) {
  // The result separates failing to inspect (an error) from no such process (an empty optional).
  auto me = internal::inspectProcess(getpid());
  ASSERT_TRUE(me.ok()) << me.error().message();
  ASSERT_TRUE(me->has_value());
  EXPECT_EQ((*me)->Owner, std::to_string(getuid()));
  EXPECT_EQ(internal::canonical((*me)->Executable), internal::canonical(SelfExe()));
  // A child that has exited and been reaped leaves a pid that names no live process, which must
  // give an empty optional rather than an error.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  auto gone = internal::inspectProcess(child);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

// A match needs both the same file name and the embedded build record: a copy named corvane
// matches, /bin/true named corvane does not, a copy under another name does not, and a missing
// file is simply false.
TEST(Instance, SameApplicationNeedsTheBuildRecord) {
  testing::TempDir dir;
  std::filesystem::copy_file(SelfExe(), dir / "corvane");
  std::filesystem::copy_file("/bin/true", dir / "bin-corvane");
  std::filesystem::create_directory(dir / "plain");
  std::filesystem::copy_file("/bin/true", dir / "plain/corvane");
  std::filesystem::copy_file(SelfExe(), dir / "other-name");
  EXPECT_TRUE(internal::sameApplication(SelfExe(), SelfExe()));
  EXPECT_TRUE(internal::sameApplication(SelfExe(), dir / "corvane"));
  EXPECT_FALSE(internal::sameApplication(SelfExe(), dir / "plain/corvane"))
      << "a same-named program without the record is a stranger";
  EXPECT_FALSE(internal::sameApplication(SelfExe(), dir / "other-name"));
  EXPECT_FALSE(internal::sameApplication(SelfExe(), dir / "missing/corvane"));
}

// The first acquire holds the lock; a second with a 150 ms deadline fails with the context's
// deadline error; a waiter with no deadline blocks until the release function runs, which may be
// called twice, and the lock file is readable and writable by its owner only.
TEST(Instance, LockSerialisesStartUps) {
  testing::TempDir dir;
  auto first = acquireAt(base::Context::Background(), dir.path());
  ASSERT_TRUE(first.ok());
  auto [short_ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(150));
  // This acquire is expected to wait until the 150 ms deadline ends it, because first still holds
  // the lock.
  auto second = acquireAt(short_ctx, dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "context deadline exceeded");

  std::atomic<bool> got{false};
  // The waiter releases at once on success, so its hold does not outlast the thread.
  std::thread waiter([&] {
    auto r = acquireAt(base::Context::Background(), dir.path());
    got = r.ok();
    if (r.ok()) (*r)();
  });
  // The 120 ms pause gives the waiter time to block in acquireAt; got must still be false because
  // first holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(got);
  (*first)();
  (*first)();  // a second release is harmless
  waiter.join();
  EXPECT_TRUE(got);
  // Only owner read and write bits may be set on the lock file.
  EXPECT_EQ(std::filesystem::status(dir / "desktop.lock").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Both counters and logs accumulate across Run calls on the same object.
struct Replacement {
  std::vector<std::string> logs;
  int quit_requests = 0;
  base::Status Run(const std::vector<std::string>& current, const std::vector<std::string>& legacy,
                   const QuitRequestFunc& quit = nullptr) {
    // Each quit request is counted; with no quit function the answer is false, meaning the earlier
    // copy did not go, which forces the signal escalation tested below.
    auto counting_quit = [&](const base::Context& ctx, const std::string& address) {
      ++quit_requests;
      return quit ? quit(ctx, address) : false;
    };
    return ReplaceIncludingLegacy(
        base::Context::Background(), current, legacy,
        [this](const std::string& line) { logs.push_back(line); }, current, counting_quit);
  }
};

// With every port free nothing is asked or logged.
TEST(Instance, FreePortsNeedNothing) {
  Replacement r;
  EXPECT_TRUE(r.Run({Loopback(FreePort()), Loopback(FreePort())}, {}).ok());
  EXPECT_EQ(r.quit_requests, 0);
  EXPECT_TRUE(r.logs.empty());
}

// A process that is not this program holding a current port makes the call fail with a message
// naming the port and its pid, and the stranger keeps running.
TEST(Instance, StrangersAreNeverSignalled) {
  int port = FreePort(), legacy = FreePort();
  Holder stranger(port, /*same_program=*/false);
  Replacement r;
  auto s = r.Run({Loopback(port)}, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "端口 " + std::to_string(port) +
                                     " 被其他程序或无法核验的进程占用（PID " +
                                     std::to_string(stranger.pid()) + "），请先释放该端口");
  EXPECT_TRUE(stranger.Alive());

  // The same kind of stranger on a port listed only as legacy is passed over: the call succeeds
  // and nothing is asked of it.
  Holder legacy_stranger(legacy, /*same_program=*/false);
  EXPECT_TRUE(r.Run({Loopback(FreePort())}, {Loopback(legacy)}).ok())
      << "a stranger on a legacy-only port is ignored";
  EXPECT_TRUE(legacy_stranger.Alive());
  EXPECT_EQ(r.quit_requests, 0);
}

// The quit function sends SIGUSR1 to mimic the copy leaving by itself; Reap seeing SIGUSR1 proves
// neither SIGTERM nor SIGKILL followed.
TEST(Instance, EarlierCopyThatQuitsIsNotSignalled) {
  int port = FreePort();
  Holder earlier(port, /*same_program=*/true);
  Replacement r;
  auto s = r.Run({Loopback(port)}, {}, [&](const base::Context&, const std::string& address) {
    EXPECT_EQ(address, Loopback(port));
    // SIGUSR1 is not caught by the holder, so its default action ends the process and frees the
    // port.
    kill(earlier.pid(), SIGUSR1);  // stands in for the copy's own orderly exit
    return true;
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(r.quit_requests, 1);
  EXPECT_EQ(earlier.Reap(), SIGUSR1) << "no SIGTERM or SIGKILL was needed";
  EXPECT_EQ(r.logs, (std::vector<std::string>{"已退出占用端口的本程序旧实例"}));
}

// Without a quit function every quit request answers false, so the polite holder is ended by
// SIGTERM and the one ignoring SIGTERM by SIGKILL, each with its own log line.
TEST(Instance, EscalatesFromTermToKill) {
  int polite = FreePort(), stubborn = FreePort();
  {
    Holder earlier(polite, /*same_program=*/true);
    Replacement r;
    ASSERT_TRUE(r.Run({Loopback(polite)}, {}).ok());
    EXPECT_EQ(earlier.Reap(), SIGTERM);
    EXPECT_EQ(r.logs, (std::vector<std::string>{"已退出占用端口的本程序旧实例"}));
  }
  {
    // ignore_term passes the variable that makes the child ignore SIGTERM before it binds.
    Holder earlier(stubborn, /*same_program=*/true, /*ignore_term=*/true);
    Replacement r;
    ASSERT_TRUE(r.Run({Loopback(stubborn)}, {}).ok());
    EXPECT_EQ(earlier.Reap(), SIGKILL);
    EXPECT_EQ(r.logs, (std::vector<std::string>{"旧实例未响应正常退出，已结束经核验的旧进程"}));
  }
}

// The bytes returned by BuildRecord must appear in the executable file itself, which is what
// sameApplication relies on.
TEST(Instance, BuildRecordIsEmbedded) {
  auto self = base::ReadFile(SelfExe());
  ASSERT_TRUE(self.ok());
  EXPECT_NE(self->find(std::string(BuildRecord())), std::string::npos);
}

}  // namespace
}  // namespace corvane::instance
