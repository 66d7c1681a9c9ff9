/*
 * Tests the tunnel rule helpers directly and the Manager's start, stop and reconnect behaviour
 * with the fake client installed as cloudflared. Rule tests feed fixed inputs to origin
 * validation, line splitting, environment cleaning and client lookup. Manager tests pick a
 * scenario file, build a manager through Make with a reconnect delay, call Start with an argument
 * vector, then watch Mode, PublicURL, Connected, LastError and the log. The fake client records
 * its arguments, environment, pid and start count in the program directory. Waiting is done by
 * polling with Eventually; fixed sleeps appear only where a test must show that no restart
 * happens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "fake_client.h"
#include "tunnel/internal/rules.h"
#include "tunnel/tunnel.h"

namespace corvane::tunnel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using namespace std::chrono_literals;

// Its port differs from the default target that appears in RegistrationLineConnects, so the
// arguments show whether the given target was passed through.
constexpr const char* kLocal = "http://127.0.0.1:18927";
// Compared by equality, so any change to the manager's wording of this message breaks these tests.
constexpr const char* kNotFound = "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中";
// LastError holds this text while the manager waits to restart a child that exited.
constexpr const char* kReconnecting = "隧道已断开，正在尝试重新连接...";

// ---------------------------------------------------------------------------------------------
// Rules

TEST(ValidPublicOriginTest, Cases) {
  struct Case {
    const char* origin;
    bool valid;
  };
  // The accepted cases are lowercase https hosts with at least one dot. A path or trailing slash,
  // uppercase, a port, userinfo, a query, a fragment, plain http, loopback or IP literals, the
  // listed local-use suffixes, and labels that are empty, start or end with a hyphen, or contain
  // an underscore are all rejected.
  const Case cases[] = {
      {"https://run-1.trycloudflare.com", true},
      {"https://example.com", true},
      {"https://a.b.c.example.org", true},
      {"https://example.com/", false},
      {"https://example.com/path", false},
      {"https://Example.com", false},
      {"https://example.com:443", false},
      {"https://user@example.com", false},
      {"https://example.com?x=1", false},
      {"https://example.com#f", false},
      {"http://example.com", false},
      {"https://localhost", false},
      {"https://127.0.0.1", false},
      {"https://[::1]", false},
      {"https://printer.local", false},
      {"https://app.localhost", false},
      {"https://svc.internal", false},
      {"https://x.invalid", false},
      {"https://x.test", false},
      {"https://-bad.example.com", false},
      {"https://bad-.example.com", false},
      {"https://under_score.example.com", false},
      {"https://a..example.com", false},
      {"https://", false},
      {"example.com", false},
      {"", false},
  };
  // SCOPED_TRACE names the failing origin, since every case shares one EXPECT line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(ValidPublicOrigin(c.origin), c.valid);
  }
  // Each 50-character label is below the per-label limit checked further down, so only the overall
  // host length can reject this one.
  std::string long_host;
  for (int i = 0; i < 5; ++i) long_host += std::string(50, 'a') + ".";
  long_host += "com";  // 258 characters
  EXPECT_FALSE(ValidPublicOrigin("https://" + long_host));
  // 64 and 63 characters sit on either side of the per-label limit.
  EXPECT_FALSE(ValidPublicOrigin("https://" + std::string(64, 'a') + ".com"));
  EXPECT_TRUE(ValidPublicOrigin("https://" + std::string(63, 'a') + ".com"));
}

// A line is emitted only when its line feed arrives. A trailing carriage return is stripped, the
// empty line between two feeds is still emitted, and an unterminated tail waits for Finish.
TEST(LineReaderTest, SplitsAcrossChunksAndDropsCarriageReturns) {
  std::vector<std::string> lines;
  internal::LineReader reader([&](std::string_view l) { lines.emplace_back(l); });
  reader.Feed("first li");
  reader.Feed("ne\r\nsecond\n\nthi");
  reader.Feed("rd");
  // "third" is still buffered here, because no line feed has followed it.
  EXPECT_THAT(lines, ElementsAre("first line", "second", ""));
  reader.Finish();
  EXPECT_THAT(lines, ElementsAre("first line", "second", "", "third"));
}

// A line of exactly kMaxLineBytes plus its feed is accepted. One more byte without a feed sets
// Overflowed. After that no further line is delivered, not even complete ones, yet input is still
// accepted.
TEST(LineReaderTest, LongLineEndsInterpretationButKeepsAccepting) {
  std::vector<std::string> lines;
  internal::LineReader reader([&](std::string_view l) { lines.emplace_back(l); });
  reader.Feed(std::string(internal::kMaxLineBytes, 'x') + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(reader.Overflowed());

  // One byte more, arriving in pieces without a line feed.
  reader.Feed(std::string(internal::kMaxLineBytes, 'y'));
  reader.Feed("y");
  EXPECT_TRUE(reader.Overflowed());
  reader.Feed("\nlater line\n");
  // A megabyte more after overflow is fed without error, so the reader keeps consuming output
  // instead of refusing it.
  reader.Feed(std::string(1 << 20, 'z'));
  reader.Finish();
  EXPECT_EQ(lines.size(), 1u);
}

// The input is a null-terminated array. Names equal to HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
// TUNNEL_TOKEN or TUNNEL_TOKEN_FILE, in any case, are dropped. NO_PROXY and names that only
// contain or extend these are kept, in their original order.
TEST(CleanEnvTest, DropsProxyAndTokenVariablesInAnyCase) {
  const char* env[] = {"PATH=/usr/bin",          "HTTP_PROXY=http://p:1",  "https_proxy=http://p:2",
                       "All_Proxy=socks5://p:3", "tunnel_token=Zq9SECRET", "TUNNEL_TOKEN_FILE=/x",
                       "Tunnel_Token_File=/y",   "NO_PROXY=localhost",     "HTTP_PROXYX=kept?",
                       "MY_HTTP_PROXY=kept",     "TUNNEL_TOKENS=kept",     nullptr};
  EXPECT_THAT(internal::cleanEnv(env),
              ElementsAre("PATH=/usr/bin", "NO_PROXY=localhost", "HTTP_PROXYX=kept?",
                          "MY_HTTP_PROXY=kept", "TUNNEL_TOKENS=kept"));
}

// findClient returns an empty string when nothing is found. On PATH only executable files count.
// In the program directory a plain file counts without execute bits, the top level comes before
// bin, and both come before PATH.
TEST(FindClientTest, SearchOrder) {
  testing::TempDir dir;
  std::string bin = dir.Mkdir("prog"), path1 = dir.Mkdir("p1"), path2 = dir.Mkdir("p2");
  std::string path_env = "relative:" + path1 + ":" + path2;
  EXPECT_EQ(internal::findClient(bin, "cloudflared", path_env.c_str()), "");

  dir.Write("p2/cloudflared", "#!/bin/sh\n");
  ::chmod((dir / "p2/cloudflared").c_str(), 0755);
  dir.Write("p1/cloudflared", "not executable");
  // p1 comes first on PATH but is not executable, so the p2 copy is chosen.
  EXPECT_EQ(internal::findClient(bin, "cloudflared", path_env.c_str()), dir / "p2/cloudflared");

  // In the program directory a file counts without execute bits; a directory never does.
  dir.Mkdir("prog/cloudflared");
  dir.Write("prog/bin/cloudflared", "x");
  // prog/cloudflared is a directory, so lookup falls to prog/bin even though that file has no
  // execute bits.
  EXPECT_EQ(internal::findClient(bin, "cloudflared", path_env.c_str()),
            dir / "prog/bin/cloudflared");
  std::filesystem::remove(dir / "prog/cloudflared");
  dir.Write("prog/cloudflared", "x");
  // Once prog/cloudflared is a plain file, it wins over prog/bin.
  EXPECT_EQ(internal::findClient(bin, "cloudflared", path_env.c_str()), dir / "prog/cloudflared");
}

// ---------------------------------------------------------------------------------------------
// Manager with a fake cloudflared

class CloudflareTest : public FakeClientTest {
 protected:
  void SetUp() override { Install("cloudflared"); }
};

// The mode is matched without regard to case, and Mode reports quick even before any Start. The
// scenario prints only an address line, so PublicURL is set while Connected stays false.
TEST_F(CloudflareTest, QuickUrlLineSetsPublicURLBeforeConnected) {
  Scenario("quick-url");
  Manager& m = Make();
  EXPECT_EQ(m.Mode(), "quick");
  ASSERT_TRUE(m.Start({"QUICK", "", "", kLocal, ""}).ok());
  EXPECT_EQ(m.Mode(), "quick");
  EXPECT_THAT(Args(), ElementsAre("tunnel", "--url", kLocal));
  ASSERT_TRUE(Eventually([&] { return m.PublicURL() == "https://run-1.trycloudflare.com"; }));
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(CountLogs("正在启动 Cloudflare 快速无需注册隧道 (trycloudflare.com)..."), 1);
  EXPECT_EQ(CountLogs("快速无需注册隧道已分配公网地址: https://run-1.trycloudflare.com"), 1);
  // Starting while a child runs changes nothing.
  ASSERT_TRUE(m.Start({"none"}).ok());
  EXPECT_EQ(m.Mode(), "quick");
  EXPECT_EQ(Starts(), 1);
}

// An empty target falls back to the default local address seen in the arguments. The registration
// line is what turns Connected on.
TEST_F(CloudflareTest, RegistrationLineConnects) {
  Scenario("quick");
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"quick", "", "", "", ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  EXPECT_EQ(m.PublicURL(), "https://run-1.trycloudflare.com");
  EXPECT_THAT(Args(), ElementsAre("tunnel", "--url", "http://127.0.0.1:8927"));
  EXPECT_TRUE(WaitLog("Cloudflare 隧道边缘节点已成功连通"));
  EXPECT_EQ(m.LastError(), "");
}

// The token reaches the child only as TUNNEL_TOKEN in its environment and never in its arguments.
// A bare domain becomes an https public URL.
TEST_F(CloudflareTest, NamedTunnelTakesTokenOnlyFromEnvironment) {
  Scenario("named");
  const std::string token = std::string("eyJh-") + kSecretMark + "-token";
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"custom", token, "mcp.example.com", kLocal, ""}).ok());
  // The domain is the public URL at once, before any connection.
  EXPECT_EQ(m.PublicURL(), "https://mcp.example.com");
  EXPECT_THAT(Args(), ElementsAre("tunnel", "--protocol", "auto", "run"));
  auto env = Env();
  // Counting entries, not just finding one, shows that no second TUNNEL_TOKEN entry sits beside
  // the new one.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("TUNNEL_TOKEN="); }),
            1);
  EXPECT_THAT(env, Contains("TUNNEL_TOKEN=" + token));
  EXPECT_TRUE(WaitLog("Cloudflare 隧道边缘节点已成功连通"));
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  EXPECT_EQ(CountLogs("正在启动自有 Cloudflare 隧道..."), 1);
  m.Stop();
  EXPECT_EQ(CountLogs("custom 隧道已主动停止"), 1);
}

TEST_F(CloudflareTest, DomainWithSchemeIsUsedUnchanged) {
  Scenario("silent");
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"custom", "tok", "http://mcp.example.com", kLocal, ""}).ok());
  EXPECT_EQ(m.PublicURL(), "http://mcp.example.com");
}

// A three-element vector is read as token, domain and target, and runs in custom mode.
TEST_F(CloudflareTest, OlderCallingFormIsCustomWithDefaultTarget) {
  Scenario("silent");
  const std::string token = std::string("MiXeDcase") + kSecretMark;
  Manager& m = Make();
  ASSERT_TRUE(m.Start({token, "mcp.example.com", "http://127.0.0.1:1"}).ok());
  EXPECT_EQ(m.Mode(), "custom");
  EXPECT_EQ(m.PublicURL(), "https://mcp.example.com");
  EXPECT_THAT(Env(), Contains("TUNNEL_TOKEN=" + token));  // not lower-cased
  for (const auto& arg : Args()) EXPECT_EQ(arg.find(kSecretMark), std::string::npos) << arg;
}

// A missing token fails inside Start itself, and the same message is stored in LastError.
TEST_F(CloudflareTest, StartFailures) {
  Scenario("silent");
  Manager& m = Make();
  auto st = m.Start({"custom", "", "mcp.example.com", kLocal, ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "自定义隧道模式需要填写 Cloudflare Tunnel Token");
  EXPECT_EQ(m.LastError(), st.error().message());

  // A program directory that is not a directory: the client cannot start.
  testing::TempDir other;
  // Built with a null log callback, it finds the client only through the symlink on PATH. The
  // starts file in bin_ stays absent, so the fake never ran.
  Manager broken(other / "missing-dir", nullptr);
  ::symlink((bin_ / "cloudflared").c_str(), (other / "cloudflared").c_str());
  {
    // ScopedEnv restores PATH at the end of the block, before the other assertions run.
    ScopedEnv path("PATH", other.path().c_str());
    st = broken.Start({"quick", "", "", kLocal, ""});
  }
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("无法启动 cloudflared 客户端: "));
  EXPECT_EQ(broken.LastError(), st.error().message());
  EXPECT_FALSE(broken.Connected());
  EXPECT_EQ(Starts(), 0);
}

// A client missing at Start is a synchronous failure that schedules no retry. The 300ms sleep is
// fifteen times the 20ms delay, which is time enough for a retry to have started.
TEST_F(CloudflareTest, MissingClientFailsWithoutReconnecting) {
  Uninstall("cloudflared");
  Scenario("quick");
  testing::TempDir empty;
  Manager& m = Make(20ms);
  {
    ScopedEnv path("PATH", empty.path().c_str());
    auto st = m.Start({"quick", "", "", kLocal, ""});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), kNotFound);
  }
  EXPECT_EQ(m.LastError(), kNotFound);
  EXPECT_FALSE(m.Connected());
  // Nothing retries: a client that appears now is not started.
  Install("cloudflared");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Starts(), 0);
}

// none mode launches no child. It is connected at once and reports the target as its public URL.
// Stop clears both and writes no stop message, because no child was stopped.
TEST_F(CloudflareTest, NoneModeStartsNothing) {
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"none", "", "", "http://127.0.0.1:18927", ""}).ok());
  EXPECT_TRUE(m.Connected());
  EXPECT_EQ(m.PublicURL(), "http://127.0.0.1:18927");
  EXPECT_EQ(m.Mode(), "none");
  EXPECT_EQ(CountLogs("本地模式已启用（未启动 Cloudflare 隧道）: http://127.0.0.1:18927"), 1);
  m.Stop();
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(m.PublicURL(), "");
  EXPECT_EQ(CountLogs("隧道已主动停止"), 0);
  EXPECT_EQ(Starts(), 0);
}

// Proxy and token variables from the parent, in mixed case, must not reach the child, while an
// unrelated variable must. Names are uppercased before comparing, so every case variant is caught.
TEST_F(CloudflareTest, ChildGetsNoProxyOrInheritedTokenVariables) {
  Scenario("silent");
  ScopedEnv a("HTTPS_PROXY", "http://proxy.example:3128");
  ScopedEnv b("http_proxy", "http://proxy.example:3128");
  ScopedEnv c("All_Proxy", "socks5://proxy.example:1080");
  ScopedEnv d("tunnel_token", "inherited-Zq9SECRET");
  ScopedEnv e("TUNNEL_TOKEN_FILE", "/etc/inherited");
  ScopedEnv f("CORVANE_TUNNEL_TEST_KEEP", "kept value");
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  auto env = Env();
  EXPECT_THAT(env, Contains("CORVANE_TUNNEL_TEST_KEEP=kept value"));
  for (const auto& entry : env) {
    std::string name = entry.substr(0, entry.find('='));
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    EXPECT_THAT(name, Not(::testing::AnyOf("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "TUNNEL_TOKEN",
                                           "TUNNEL_TOKEN_FILE")))
        << entry;
  }
}

// After SIGKILL, LastError becomes kReconnecting and Connected turns false. The 2900ms lower bound
// leaves slack below the three seconds in the test name. WaitStarts(2) waits for the second
// child's pid file.
TEST_F(CloudflareTest, KilledChildReconnectsAfterThreeSeconds) {
  Scenario("quick");
  Manager& m = Make(kReconnectDelay);
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(Pid(1), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return m.LastError() == kReconnecting; }));
  EXPECT_FALSE(m.Connected());
  ASSERT_TRUE(WaitStarts(2));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 2900ms);
  // The new child clears the error and reports its own address.
  ASSERT_TRUE(Eventually([&] { return m.PublicURL() == "https://run-2.trycloudflare.com"; }));
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  EXPECT_EQ(m.LastError(), "");
}

// Stop during the pending delay cancels the restart. Sleeping 500ms past the 1s delay shows that
// the start count stays at one.
TEST_F(CloudflareTest, StopDuringReconnectDelayPreventsRestart) {
  Scenario("quick");
  Manager& m = Make(1s);
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  ASSERT_EQ(::kill(Pid(1), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return m.LastError() == kReconnecting; }));
  m.Stop();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(CountLogs("隧道已主动停止"), 0);  // no child was running any more
}

// Unlike a failure inside Start, a restart that cannot find the client keeps retrying every 50ms.
// Emptying PATH keeps any other copy from being found until Install puts the fake back.
TEST_F(CloudflareTest, RestartRepeatsUntilClientIsBack) {
  Scenario("quick");
  Manager& m = Make(50ms);
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  Uninstall("cloudflared");
  testing::TempDir empty;
  {
    ScopedEnv path("PATH", empty.path().c_str());
    ASSERT_EQ(::kill(Pid(1), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return m.LastError() == kNotFound; }));
    Install("cloudflared");
    ASSERT_TRUE(WaitStarts(2));
  }
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
}

// Child and helper are checked right after Stop returns. The child is checked without waiting, so
// Stop returns only after it has stopped running. A second Stop with no child adds no stop log.
TEST_F(CloudflareTest, StopWaitsForChildAndItsGroup) {
  Scenario("stubborn");
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected() && Exists("helper.pid"); }));
  pid_t child = Pid(1);
  pid_t helper = std::stoi(testing::ReadAll(bin_ / "helper.pid"));
  m.Stop();
  EXPECT_TRUE(ProcessGone(child));
  // The helper got its SIGKILL with the group before Stop returned; it may still be exiting.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(helper); }, 5s));
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(m.PublicURL(), "");
  EXPECT_EQ(CountLogs("quick 隧道已主动停止"), 1);
  m.Stop();
  EXPECT_EQ(CountLogs("隧道已主动停止"), 1);
}

// Stop runs on its own thread because it may not return while the helper holds the first child's
// output open. A new Start succeeds once PublicURL is cleared. The stale line is still logged, but
// it must not set the address or connect.
TEST_F(CloudflareTest, StaleChildLinesChangeNothing) {
  // The first child leaves a helper outside its process group that keeps its output open and
  // prints once the manager runs a newer child.
  Scenario("escaped", 1);
  Scenario("silent", 2);
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.PublicURL() == "https://run-1.trycloudflare.com"; }));
  ASSERT_TRUE(Eventually([&] { return Exists("helper.pid"); }));
  pid_t helper = std::stoi(testing::ReadAll(bin_ / "helper.pid"));

  std::thread stopper([&] { m.Stop(); });
  ASSERT_TRUE(Eventually([&] { return m.PublicURL().empty(); }));
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(WaitStarts(2));
  WriteFile("go", "");
  bool printed = WaitLog("快速无需注册隧道已分配公网地址: https://stale.trycloudflare.com");
  stopper.join();
  ::kill(helper, SIGKILL);
  ASSERT_TRUE(printed);
  EXPECT_EQ(m.PublicURL(), "");
  EXPECT_FALSE(m.Connected());
}

// The fake creates "drained" once its output has been consumed. No address is taken after the
// overlong line, yet Stop still treats the child as running and logs the stop.
TEST_F(CloudflareTest, OverlongLineEndsInterpretationButOutputIsDrained) {
  Scenario("longline");
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"quick", "", "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return Exists("drained"); }));
  EXPECT_EQ(m.PublicURL(), "");
  EXPECT_EQ(CountLogs("已分配公网地址"), 0);
  m.Stop();
  EXPECT_EQ(CountLogs("quick 隧道已主动停止"), 1);
}

}  // namespace
}  // namespace corvane::tunnel
