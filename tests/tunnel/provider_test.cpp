/*
 * Tests the cpolar and natapp modes. First come the rule helpers that read client output (origin,
 * failure message, loopback port mismatch, cpolar region). Then the Manager runs with fake clients
 * installed under both names. TMPDIR is pointed at a private directory, so the configuration
 * directories the manager creates there can be listed and inspected. Start checks its input before
 * writing anything. It then writes the token into a private configuration file whose path alone
 * goes to the client, reads the client's output to decide readiness or failure, and removes the
 * configuration when the client exits or is stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "fake_client.h"
#include "tunnel/internal/rules.h"
#include "tunnel/tunnel.h"

namespace corvane::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

constexpr const char* kLocal = "http://127.0.0.1:18927";
// Authtoken-shaped, using every character class the pattern admits.
const std::string kToken = std::string("2Zb+/=_-") + kSecretMark + "aB9";

// ---------------------------------------------------------------------------------------------
// Rules

TEST(ProviderOriginTest, Cases) {
  struct Case {
    const char* mode;
    const char* line;
    const char* origin;
  };
  // For cpolar, only https hosts under the tunnel domains shown are taken. Dashboard and www hosts
  // are skipped, and a later tunnel host on the same line is taken. Uppercase, a port, plain http
  // or a lookalike domain gives an empty result. For natapp, the line must also name a tunnel, in
  // any case or the Chinese form, so a Forwarding line gives nothing.
  const Case cases[] = {
      {"cpolar", "t=1 lvl=info msg=\"Tunnel established at https://7e4a5bb.r6.cpolar.top\"",
       "https://7e4a5bb.r6.cpolar.top"},
      {"cpolar", "Forwarding https://myname.vip.cpolar.cn -> 127.0.0.1:18927",
       "https://myname.vip.cpolar.cn"},
      {"cpolar", "public url https://abc.cpolar.io", "https://abc.cpolar.io"},
      // cpolar's own hosts never count; a later tunnel host on the same line does.
      {"cpolar", "Web UI https://dashboard.cpolar.com/status", ""},
      {"cpolar", "see https://www.cpolar.com", ""},
      {"cpolar", "https://dashboard.cpolar.com then https://x1.r3.cpolar.top",
       "https://x1.r3.cpolar.top"},
      {"cpolar", "http://abc.r6.cpolar.top -> 127.0.0.1:18927", ""},
      {"cpolar", "https://ABC.r6.cpolar.top", ""},
      {"cpolar", "https://abc.r6.cpolar.top:8443", ""},
      {"cpolar", "https://evil-cpolar.top", ""},
      {"cpolar", "https://abc.example.com", ""},
      {"natapp", "Tunnel established at https://abc.natappfree.cc", "https://abc.natappfree.cc"},
      {"natapp", "[INFO] TUNNEL ok https://abc.natapp1.cc", "https://abc.natapp1.cc"},
      {"natapp", "隧道已建立 https://abc.natappfree.cc", "https://abc.natappfree.cc"},
      {"natapp", "Forwarding https://abc.natappfree.cc -> 127.0.0.1:18927", ""},
      {"natapp", "Tunnel: visit https://natapp.cn or https://www.natapp.cn", ""},
      {"natapp", "Tunnel https://www.natapp.cn and https://abc.natappfree.cc",
       "https://abc.natappfree.cc"},
      {"natapp", "Tunnel established at http://abc.natappfree.cc", ""},
      {"natapp", "Tunnel https://127.0.0.1", ""},
  };
  // SCOPED_TRACE joins mode and line, so a failure shows which case broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + ": " + c.line);
    EXPECT_EQ(internal::providerOrigin(c.mode, c.line), c.origin);
  }
}

// providerFailure maps a line, ignoring case, to one of three messages and returns an empty string
// otherwise. A subdomain mention counts only next to an error word, and "Authenticated" alone is
// not a failure.
TEST(ProviderFailureTest, Cases) {
  const std::string auth = "隧道身份验证失败，请检查所选服务商的 Token";
  const std::string dial =
      "无法连接服务商隧道节点，请检查网络或地区参数；账号认证通过不代表隧道已就绪";
  const std::string sub = "固定子域名申请失败，请核对预留名称、所属账号、地区及是否被其他隧道占用";
  struct Case {
    const char* line;
    std::string message;
  };
  const Case cases[] = {
      {"lvl=eror msg=\"Invalid authtoken\"", auth},
      {"Authentication Failed for this account", auth},
      {"dial tcp 1.2.3.4:4443: i/o timeout", dial},
      {"DIAL: ERROR connecting", dial},
      {"lvl=eror msg=\"subdomain is reserved by another account\"", sub},
      {"ERROR: Subdomain taken", sub},
      {"err=\"bad\" subdomain=x", sub},
      {"子域名申请失败", sub},
      {"subdomain myname assigned", ""},
      {"error: something else", ""},
      {"Authenticated with switch server", ""},
      // Order: the authentication message wins over the others.
      {"authentication failed: dial tcp subdomain error", auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(internal::providerFailure(c.line), c.message);
  }
}

TEST(LoopbackMismatchTest, Cases) {
  EXPECT_EQ(internal::loopbackMismatch("Forwarding -> 127.0.0.1:8080", "18927"), "127.0.0.1:8080");
  EXPECT_EQ(internal::loopbackMismatch("to localhost:18927 ok", "18927"), "");
  EXPECT_EQ(internal::loopbackMismatch("127.0.0.1:18927 and localhost:3000", "18927"),
            "localhost:3000");
  EXPECT_EQ(internal::loopbackMismatch("192.168.1.2:80 only", "18927"), "");
  EXPECT_EQ(internal::loopbackMismatch("127.0.0.1:189270", "18927"), "127.0.0.1:189270");
}

// A trimmed, non-blank region wins. Otherwise the default is cn with a reserved name and cn_top
// without one.
TEST(CpolarRegionTest, Cases) {
  EXPECT_EQ(internal::cpolarRegion("", ""), "cn_top");
  EXPECT_EQ(internal::cpolarRegion("myname", ""), "cn");
  EXPECT_EQ(internal::cpolarRegion("myname", "  us \t"), "us");
  EXPECT_EQ(internal::cpolarRegion("", " "), "cn_top");
}

// ---------------------------------------------------------------------------------------------
// Manager with fake cpolar and natapp clients

class ProviderTest : public FakeClientTest {
 protected:
  void SetUp() override {
    Install("cpolar");
    Install("natapp");
  }
  // Temporary configuration directories currently present.
  std::vector<std::string> ConfigDirs() {
    std::vector<std::string> dirs;
    // Only the quillmere- prefix under tmp_ is counted, which works because TMPDIR points there.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (e.path().filename().string().starts_with("quillmere-")) dirs.push_back(e.path());
    }
    return dirs;
  }
  // The -config= argument the client was started with.
  std::string ConfigPath(int start = 1) {
    for (const auto& a : Args(start)) {
      // 8 is the length of "-config=".
      if (a.starts_with("-config=")) return a.substr(8);
    }
    return {};
  }

  testing::TempDir tmp_;
  // Declared after tmp_, so it is built after the directory exists and destroyed first, which
  // restores TMPDIR before tmp_ is removed. It is set before any Make, so every manager sees it.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(ProviderTest, RefusesBadInputBeforeWritingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string token_msg = "请填写所选服务商的有效 Authtoken";
  const std::string target_msg = "隧道只能转发本机 MCP 回环端口";
  const std::string name_msg = "cpolar 保留名称格式无效";
  const Case cases[] = {
      {{"cpolar", "", "", kLocal, ""}, token_msg},
      {{"cpolar", "tok en" + std::string(kSecretMark), "", kLocal, ""}, token_msg},
      {{"natapp", "tok'" + std::string(kSecretMark), "", kLocal, ""}, token_msg},
      {{"cpolar", "tok\"en", "", kLocal, ""}, token_msg},
      {{"natapp", "tok\nen", "", kLocal, ""}, token_msg},
      {{"cpolar", "tok\ten", "", kLocal, ""}, token_msg},
      {{"cpolar", "tokén", "", kLocal, ""}, token_msg},
      {{"cpolar", kToken, "", "http://localhost:18927", ""}, target_msg},
      {{"cpolar", kToken, "", "https://127.0.0.1:18927", ""}, target_msg},
      {{"natapp", kToken, "", "http://127.0.0.1", ""}, target_msg},
      {{"natapp", kToken, "", "http://127.0.0.1:", ""}, target_msg},
      {{"cpolar", kToken, "", "http://127.0.0.1:18927/mcp", ""}, target_msg},
      {{"cpolar", kToken, "", "http://127.0.0.1:18927/", ""}, target_msg},
      {{"cpolar", kToken, "", "http://u@127.0.0.1:18927", ""}, target_msg},
      {{"cpolar", kToken, "", "http://127.0.0.1:18927?x", ""}, target_msg},
      {{"cpolar", kToken, "", "http://127.0.0.1:18927#x", ""}, target_msg},
      {{"cpolar", kToken, "", "http://0.0.0.0:18927", ""}, target_msg},
      {{"cpolar", kToken, "MyName", kLocal, ""}, name_msg},
      {{"cpolar", kToken, "-name", kLocal, ""}, name_msg},
      {{"cpolar", kToken, "name-", kLocal, ""}, name_msg},
      {{"cpolar", kToken, "my.name", kLocal, ""}, name_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    // Make replaces manager_, so each case gets a fresh manager and the previous one is destroyed.
    Manager& m = Make();
    auto st = m.Start(c.args);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(m.LastError(), c.message);
    EXPECT_FALSE(m.Connected());
  }
  EXPECT_TRUE(ConfigDirs().empty());
  EXPECT_EQ(Starts(), 0);
}

// Each mode has its own missing-client message. No configuration directory appears, so lookup
// happens before anything is written.
TEST_F(ProviderTest, MissingClientMessages) {
  Uninstall("cpolar");
  Uninstall("natapp");
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  Manager& m = Make();
  auto st = m.Start({"cpolar", kToken, "", kLocal, ""});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("未找到 cpolar 客户端：macOS 版 cpolar 没有 .pkg 安装包"));
  st = m.Start({"natapp", kToken, "", kLocal, ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "未找到 natapp 客户端，请将官方 natapp 放到本程序目录、bin 目录，或 /usr/local/bin 等系统 "
      "PATH 目录");
  EXPECT_TRUE(ConfigDirs().empty());
}

// The uppercase mode is accepted. The argument order is fixed: flags first, -subdomain only when a
// name is given, and last the host:port taken from the target without its scheme.
TEST_F(ProviderTest, CpolarCommandLineAndRegion) {
  struct Case {
    std::string subdomain, region, expected_region, detail;
  };
  const Case cases[] = {
      {"", "", "cn_top", " · 地区 cn_top"},
      {"myname", "", "cn", " · 地区 cn · 固定名称 myname"},
      {"", "  us  ", "us", " · 地区 us"},
  };
  // The fake's start counter lives in bin_ and keeps counting across the managers Make creates, so
  // start numbers follow it.
  int start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_region);
    Scenario("silent");
    Manager& m = Make();
    ASSERT_TRUE(m.Start({"CPOLAR", kToken, c.subdomain, kLocal, c.region}).ok());
    ++start;
    std::string config = ConfigPath(start);
    ASSERT_FALSE(config.empty());
    std::vector<std::string> expected = {
        "http",        "-config=" + config, "-region=" + c.expected_region,
        "-log=stdout", "-log-level=INFO",   "-inspect-addr=false",
        "-daemon=off", "-dashboard=off"};
    if (!c.subdomain.empty()) expected.push_back("-subdomain=" + c.subdomain);
    expected.push_back("127.0.0.1:18927");
    EXPECT_THAT(Args(start), ElementsAreArray(expected));
    EXPECT_EQ(
        CountLogs("正在连接 cpolar" + c.detail + " · 本机目标 127.0.0.1:18927；凭据不会写入日志"),
        1);
    // Stopping before the next case removes this configuration, so pid and config files of
    // different starts never mix.
    m.Stop();
  }
}

TEST_F(ProviderTest, TokenLivesOnlyInPrivateConfigWhileClientRuns) {
  int start = 0;
  // For both modes the configuration directory is named after the mode and has mode 0700, and the
  // file has 0600. The token appears only in that file, never in arguments or environment, and
  // Stop removes the directory.
  for (const std::string mode : {"cpolar", "natapp"}) {
    SCOPED_TRACE(mode);
    Scenario("silent");
    Manager& m = Make();
    ASSERT_TRUE(m.Start({mode, kToken, "", kLocal, ""}).ok());
    ++start;
    std::string config = ConfigPath(start);
    std::string dir = std::filesystem::path(config).parent_path();
    EXPECT_THAT(ConfigDirs(), ElementsAre(dir));
    EXPECT_TRUE(
        std::filesystem::path(dir).filename().string().starts_with("quillmere-" + mode + "-"));
    struct stat info;
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Dereferencing the iterator gives the directory's first entry, which must be the
    // configuration file.
    EXPECT_THAT(std::filesystem::directory_iterator(dir)->path().string(), config);
    if (mode == "cpolar") {
      EXPECT_EQ(std::filesystem::path(config).filename(), "config.yml");
      // The token sits inside single quotes, and Start rejects tokens containing a single quote,
      // so the quoted value cannot end early.
      EXPECT_EQ(testing::ReadAll(config), "authtoken: '" + kToken +
                                              "'\nconsole_ui: false\nweb_addr: false\n"
                                              "http_proxy: false\nupdate: false\n");
    } else {
      EXPECT_EQ(std::filesystem::path(config).filename(), "config.ini");
      EXPECT_EQ(testing::ReadAll(config),
                "[default]\nauthtoken=" + kToken + "\nlog=stdout\nloglevel=INFO\nhttp_proxy=\n");
      EXPECT_THAT(Args(start), ElementsAre("-config=" + config, "-log=stdout", "-loglevel=INFO"));
    }
    for (const auto& a : Args(start)) EXPECT_EQ(a.find(kSecretMark), std::string::npos) << a;
    for (const auto& e : Env(start)) EXPECT_EQ(e.find(kSecretMark), std::string::npos) << e;
    m.Stop();
    EXPECT_TRUE(ConfigDirs().empty());
    EXPECT_EQ(CountLogs(mode + " 隧道已主动停止"), 1);
  }
}

// The lines scenario replays lines.out on the client's output. A repeated authentication line logs
// once, the dashboard address is ignored, and a repeated established line yields one ready
// message.
TEST_F(ProviderTest, CpolarOutputConnects) {
  WriteFile("lines.out",
            "t=1 lvl=info msg=\"Authenticated with switch server\"\n"
            "t=2 lvl=info msg=\"Authenticated with switch server\"\n"
            "t=3 lvl=info msg=\"Dashboard at https://dashboard.cpolar.com/status\"\n"
            "t=4 lvl=info msg=\"Tunnel established at https://7e4a5bb.r6.cpolar.top\"\n"
            "t=5 lvl=info msg=\"Tunnel established at https://7e4a5bb.r6.cpolar.top\"\n");
  Scenario("lines");
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"cpolar", kToken, "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  EXPECT_EQ(m.PublicURL(), "https://7e4a5bb.r6.cpolar.top");
  ASSERT_TRUE(
      WaitLog("cpolar HTTPS 隧道已就绪 · 本机目标 127.0.0.1:18927；可在 AI 连接页面复制接入地址"));
  EXPECT_EQ(CountLogs("cpolar 账号认证通过，正在连接隧道节点"), 1);
  EXPECT_EQ(CountLogs("HTTPS 隧道已就绪"), 1);
  EXPECT_EQ(m.LastError(), "");
}

// The failure line goes to the error stream twice, then the client exits with code 3. The 60s
// delay keeps a restart out of the test. The message is logged once, stays in LastError after the
// exit, and the configuration is removed at exit.
TEST_F(ProviderTest, RecognisedProblemIsLoggedOnceAndKeptAfterExit) {
  WriteFile("lines.err",
            "t=1 lvl=eror msg=\"dial tcp 47.96.0.1:4443: i/o timeout\"\n"
            "t=1 lvl=eror msg=\"dial tcp 47.96.0.1:4443: i/o timeout\"\n");
  WriteFile("exit_code", "3\n");
  Scenario("lines");
  Manager& m = Make(60s);
  ASSERT_TRUE(m.Start({"cpolar", kToken, "", kLocal, ""}).ok());
  const std::string dial =
      "无法连接服务商隧道节点，请检查网络或地区参数；账号认证通过不代表隧道已就绪";
  ASSERT_TRUE(WaitLog("cpolar 客户端已退出（退出码 3），3 秒后尝试重新连接；" + dial));
  EXPECT_EQ(CountLogs("cpolar 连接异常：" + dial), 1);
  EXPECT_EQ(m.LastError(), dial);
  EXPECT_FALSE(m.Connected());
  EXPECT_TRUE(ConfigDirs().empty());
}

// Start 1 replays empty line files and exits with code 0, which gives the generic message. Start 2
// stays up. Each start gets a new configuration path and the old one is deleted.
TEST_F(ProviderTest, ExitWithoutMessageReconnectsWithFreshConfig) {
  WriteFile("exit_code", "0\n");
  Scenario("lines", 1);
  Scenario("silent", 2);
  Manager& m = Make(50ms);
  ASSERT_TRUE(m.Start({"natapp", kToken, "", kLocal, ""}).ok());
  std::string first = ConfigPath(1);
  const std::string generic = "natapp 已断开，正在重连；请检查 Token、套餐或网络";
  ASSERT_TRUE(WaitLog("natapp 客户端已退出（退出码 0），3 秒后尝试重新连接；" + generic));
  ASSERT_TRUE(WaitStarts(2));
  std::string second = ConfigPath(2);
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(CountLogs("正在连接 natapp · 本机目标 127.0.0.1:18927；凭据不会写入日志"), 2);
}

// The Forwarding line lacks the tunnel word, so only the second address connects. The same manager
// then restarts, and an http-only address sets an error instead of connecting.
TEST_F(ProviderTest, NatappOutputNeedsTunnelWordAndHttps) {
  WriteFile("lines.out",
            "[INFO] Forwarding https://first.natappfree.cc\n"
            "[INFO] Tunnel established at https://second.natappfree.cc\n");
  Scenario("lines", 1);
  Manager& m = Make();
  ASSERT_TRUE(m.Start({"natapp", kToken, "", kLocal, ""}).ok());
  ASSERT_TRUE(Eventually([&] { return m.Connected(); }));
  EXPECT_EQ(m.PublicURL(), "https://second.natappfree.cc");
  EXPECT_EQ(CountLogs("natapp HTTPS 隧道已就绪"), 1);
  m.Stop();

  WriteFile("lines.out", "[INFO] Tunnel established at http://plain.natappfree.cc\n");
  // Start numbering continues from the first run, so this scenario belongs to start 2.
  Scenario("lines", 2);
  ASSERT_TRUE(m.Start({"natapp", kToken, "", kLocal, ""}).ok());
  const std::string http_only =
      "NATAPP 已提供 HTTP 地址；ChatGPT 需要 HTTPS，请在支持 HTTPS 的套餐中开启后重连";
  ASSERT_TRUE(Eventually([&] { return m.LastError() == http_only; }));
  EXPECT_TRUE(WaitLog("natapp 连接异常：" + http_only));
  EXPECT_FALSE(m.Connected());
}

// The localhost line matches the expected port. The 8080 line makes the manager kill the client,
// delete its configuration, clear the address and keep the mismatch error, without a restart or an
// exit message.
TEST_F(ProviderTest, NatappPortMismatchStopsWithoutRestart) {
  WriteFile("lines.out",
            "[INFO] Tunnel established at https://abc.natappfree.cc -> localhost:18927\n"
            "[INFO] Tunnel established at https://abc.natappfree.cc -> 127.0.0.1:8080\n");
  Scenario("lines");
  Manager& m = Make(20ms);
  ASSERT_TRUE(m.Start({"natapp", kToken, "", kLocal, ""}).ok());
  const std::string mismatch =
      "NATAPP 后台指向 127.0.0.1:8080，请改为 127.0.0.1:18927 后重连；本轮隧道已停止";
  ASSERT_TRUE(Eventually([&] { return m.LastError() == mismatch; }));
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(m.PublicURL(), "");
  // The client is killed and its configuration removed; nothing starts again.
  ASSERT_TRUE(Eventually([&] { return ProcessGone(Pid(1)) && ConfigDirs().empty(); }));
  // 300ms is fifteen times the 20ms delay, so any scheduled restart would already have shown in
  // the start count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Starts(), 1);
  EXPECT_EQ(m.LastError(), mismatch);
  EXPECT_EQ(CountLogs("natapp 连接异常：" + mismatch), 1);
  EXPECT_EQ(CountLogs("客户端已退出"), 0);
  // No child is left to stop, so this Stop logs nothing.
  m.Stop();
  EXPECT_EQ(CountLogs("隧道已主动停止"), 0);
}

}  // namespace
}  // namespace corvane::tunnel
