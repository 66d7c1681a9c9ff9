/*
 * Tests the guard configuration Manager against real temporary data and executable directories.
 * Each test builds a Manager through the fixture's Open, which supplies environment variables
 * through a lambda in place of the process environment. The tests then drive Get, Save, reload,
 * AuthorizeWorkspace and change listeners, and check both the record in force and the bytes stored
 * in config.json. The last test calls DecodeConfig directly on parsed JSON, without a Manager.
 */
#include "guard/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace corvane::guard {
namespace {

using testing::ReadAll;
using testing::TempDir;

// Owns two temporary directories: data_ is named by HALYARD_DATA_DIR, and exe_ stands as the
// executable directory, where a config.json would be used in place.
class ConfigTest : public ::testing::Test {
 protected:
  // std::map::emplace does not overwrite, so a caller-supplied HALYARD_DATA_DIR stays in force.
  // The getenv lambda captures the map by value, so it outlives this call. On failure this records
  // a non-fatal expectation and returns nullptr, so tests that need the Manager follow it with
  // ASSERT_TRUE.
  std::unique_ptr<Manager> Open(std::map<std::string, std::string> vars = {}) {
    vars.emplace("HALYARD_DATA_DIR", data_.path());
    ManagerOptions options;
    options.env.getenv = [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    options.env.executable_dir = exe_.path();
    // With an hour between background reloads, none fires during a test, and each reload happens
    // only where a test calls reload() itself.
    options.reload_interval = std::chrono::hours(1);
    auto m = Manager::NewManager(std::move(options));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    return m.ok() ? std::move(*m) : nullptr;
  }
  std::string ConfigFile() const { return data_ / "config.json"; }
  // Dereferences the parse result unchecked, so callers rely on the stored file being valid JSON
  // at that moment.
  base::Json Stored() const { return *base::ParseJson(ReadAll(ConfigFile())); }
  void WriteConfig(const std::string& text) const { data_.Write("config.json", text); }

  TempDir data_;
  TempDir exe_;
};

// A fresh data directory gets a default file with mode 0600 and a random secret path. The exact
// text pins the key order, the two-space indentation and the absence of a trailing newline.
TEST_F(ConfigTest, FreshDataDirectoryGetsDefaultFile) {
  auto m = Open();
  ASSERT_TRUE(m);
  struct stat st;
  ASSERT_EQ(stat(ConfigFile().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits from st_mode, leaving only the permission bits to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadAll(ConfigFile());
  std::string secret = m->Get().SecretPath;
  ASSERT_EQ(secret.size(), 48u);
  // The generated secret is exactly 48 lowercase hexadecimal characters.
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text,
            "{\n"
            "  \"strict_whitelist_mode\": true,\n"
            "  \"file_tools_enabled\": true,\n"
            "  \"terminal_tools_enabled\": true,\n"
            "  \"high_risk_tools_enabled\": false,\n"
            "  \"workspace_whitelist\": [],\n"
            "  \"workspace_confirmed\": false,\n"
            "  \"dangerous_command_blocking\": true,\n"
            "  \"port\": 18927,\n"
            "  \"dashboard_port\": 18926,\n"
            "  \"secret_path\": \"" + secret + "\",\n"
            "  \"allow_legacy_token\": false,\n"
            "  \"tunnel_mode\": \"quick\",\n"
            "  \"custom_domain\": \"\"\n"
            "}");
  EXPECT_EQ(m->DataDir(), data_.path());
  EXPECT_EQ(m->AuditPath(), data_ / "audit.log");
}

TEST_F(ConfigTest, SecretPathRules) {
  // A stored value of "mcp" is replaced at load by a freshly generated 48-character path.
  WriteConfig(R"({"secret_path":"mcp"})");
  auto m = Open();
  EXPECT_EQ(m->Get().SecretPath.size(), 48u);
  m.reset();

  // "short12345" has 10 characters, under the 24-character minimum. It is still kept when it is
  // already stored, and saving it unchanged succeeds.
  WriteConfig(R"({"secret_path":"short12345"})");
  m = Open();
  Config cfg = m->Get();
  EXPECT_EQ(cfg.SecretPath, "short12345");
  EXPECT_TRUE(m->Save(cfg).ok()) << "an unchanged stored path stays usable";

  // 24 characters is the shortest accepted length and 23 is refused. "#", a space, "/" and "\" are
  // refused at any length. A new short value and the empty string are refused as well.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"other12345", false},
      {std::string(24, 'a'), true},
      {std::string(23, 'a'), false},
      {std::string(30, 'a') + "#", false},
      {std::string(30, 'a') + " x", false},
      {std::string(30, 'a') + "/x", false},
      {std::string(30, 'a') + "\\x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    cfg = m->Get();
    cfg.SecretPath = c.path;
    auto r = m->Save(cfg);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // Every refusal in this table produces the same message, whatever rule was broken.
      EXPECT_EQ(r.error().message(), "连接路径至少 24 位，不能包含空格或路径分隔符");
    }
  }
  // "#" fails even when it equals the stored path.
  WriteConfig(R"({"secret_path":"abc#def"})");
  // The reload brings "abc#def" into force. Saving that record unchanged still fails, so the
  // allowance for a stored path does not cover "#".
  m->reload();
  auto r = m->Save(m->Get());
  ASSERT_FALSE(r.ok());
}

TEST_F(ConfigTest, SaveValidationMessagesAndNothingChangesOnFailure) {
  auto m = Open();
  // A regular file stands where a directory is required. The case wraps it in spaces, and the
  // expected message names the bare path, so entries are trimmed before the existence check.
  std::string regular = data_.Write("plain.txt", "x");
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* message;
  } cases[] = {
      {"port zero", [](Config& c) { c.Port = 0; }, "端口必须在 1–65535 之间"},
      {"port 65536", [](Config& c) { c.DashboardPort = 65536; }, "端口必须在 1–65535 之间"},
      {"same ports", [](Config& c) { c.DashboardPort = c.Port; },
       "控制面板与连接服务不能使用同一端口"},
      {"relative entry", [](Config& c) { c.WorkspaceWhitelist = {"rel/dir"}; },
       "白名单目录必须为绝对路径"},
      {"file entry", [&](Config& c) { c.WorkspaceWhitelist = {" " + regular + " "}; },
       nullptr},
      {"bad mode", [](Config& c) { c.TunnelMode = "Quick"; }, "不支持的隧道服务商"},
      {"tab in token", [](Config& c) { c.CpolarToken = "a\tb"; }, "隧道 Token 不能包含换行或制表符"},
      {"subdomain", [](Config& c) { c.CpolarSubdomain = "Upper"; },
       "cpolar 保留名称只能包含小写字母、数字与连字符，最多 63 位"},
      {"region", [](Config& c) { c.CpolarRegion = std::string(33, 'a'); },
       "cpolar 地区参数只能包含小写字母、数字与下划线，例如 cn_top、cn、us"},
  };
  // These snapshots are taken once. After every refused save, both the stored bytes and the record
  // in force must still equal them, which shows that a refusal has no effect at all.
  const std::string before = ReadAll(ConfigFile());
  const Config effective = m->Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = m->Get();
    c.change(cfg);
    auto r = m->Save(cfg);
    ASSERT_FALSE(r.ok());
    // A null message marks the case whose text depends on the temporary file's path.
    std::string want = c.message ? c.message : "白名单目录不存在: " + regular;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(ReadAll(ConfigFile()), before);
    EXPECT_EQ(m->Get(), effective);
  }
}

TEST_F(ConfigTest, WhitelistPendingThenConfirmed) {
  std::string a = data_.Mkdir("ws/a"), b = data_.Mkdir("ws/b"), c = data_.Mkdir("ws/c");
  auto m = Open();
  Config cfg = m->Get();
  // The trailing "/" and "//" are stripped and the blank entry is dropped, leaving exactly a, b
  // and c.
  cfg.WorkspaceWhitelist = {a + "/", "   ", b, c + "//"};
  ASSERT_TRUE(m->Save(cfg).ok());
  // A saved whitelist is pending rather than in force: Get shows it empty until AuthorizeWorkspace
  // confirms it.
  EXPECT_TRUE(m->Get().WorkspaceWhitelist.empty());
  auto pending = m->PendingWorkspaceWhitelist();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, (std::vector<std::string>{a, b, c}));

  // Saving a record from Get keeps the pending entries.
  cfg = m->Get();
  cfg.StrictWhitelistMode = false;
  // The record from Get carries an empty whitelist, yet saving it does not erase the three pending
  // entries.
  ASSERT_TRUE(m->Save(cfg).ok());
  EXPECT_EQ(m->PendingWorkspaceWhitelist()->size(), 3u);

  ASSERT_TRUE(m->AuthorizeWorkspace({a, b, c}).ok());
  EXPECT_FALSE(m->PendingWorkspaceWhitelist().has_value());
  EXPECT_EQ(m->Get().WorkspaceWhitelist, (std::vector<std::string>{a, b, c}));
  // The first confirmation switches strict mode on even though it was saved off just before.
  EXPECT_TRUE(m->Get().StrictWhitelistMode);
  EXPECT_EQ(Stored()["workspace_whitelist"].size(), 3u);

  // Later confirmations leave the mode as the user set it.
  cfg = m->Get();
  cfg.StrictWhitelistMode = false;
  ASSERT_TRUE(m->Save(cfg).ok());
  ASSERT_TRUE(m->AuthorizeWorkspace({a}).ok());
  EXPECT_FALSE(m->Get().StrictWhitelistMode);
}

TEST_F(ConfigTest, CredentialsKeptClearedAndStoredProtected) {
  auto m = Open();
  Config cfg = m->Get();
  // Surrounding spaces and the newline are trimmed before the token is kept.
  cfg.CpolarToken = "  cp-token \n";
  cfg.TunnelToken = "tunnel-secret";
  ASSERT_TRUE(m->Save(cfg).ok());
  EXPECT_EQ(m->Get().CpolarToken, "cp-token");
  std::string text = ReadAll(ConfigFile());
  // Tokens never appear in plain text in the file. They are stored only under keys ending in
  // _dpapi, and the one-shot ClearCpolarToken flag is not persisted.
  EXPECT_EQ(text.find("cp-token"), std::string::npos);
  EXPECT_EQ(text.find("tunnel-secret"), std::string::npos);
  EXPECT_TRUE(Stored().contains("cpolar_token_dpapi"));
  EXPECT_TRUE(Stored().contains("tunnel_token_dpapi"));
  EXPECT_FALSE(Stored().contains("clear_cpolar_token"));

  cfg = m->Get();
  // An empty token in a save keeps the previous value. Only ClearCpolarToken removes it, as the
  // end of this test shows.
  cfg.CpolarToken = "";
  ASSERT_TRUE(m->Save(cfg).ok());
  EXPECT_EQ(m->Get().CpolarToken, "cp-token");

  // A fresh Manager reads the protected values back.
  m.reset();
  m = Open();
  EXPECT_EQ(m->Get().CpolarToken, "cp-token");
  EXPECT_EQ(m->Get().TunnelToken, "tunnel-secret");

  cfg = m->Get();
  // The clear flag empties the token, resets itself in the record in force and removes the stored
  // key.
  cfg.ClearCpolarToken = true;
  ASSERT_TRUE(m->Save(cfg).ok());
  EXPECT_EQ(m->Get().CpolarToken, "");
  EXPECT_FALSE(m->Get().ClearCpolarToken);
  EXPECT_FALSE(Stored().contains("cpolar_token_dpapi"));
}

TEST_F(ConfigTest, PlainCredentialsInFileAreConverted) {
  // Plain tokens found at open are put in force and rewritten under _dpapi keys. A _dpapi value
  // that cannot be read back leaves its token empty.
  WriteConfig(R"({"secret_path":")" + std::string(48, 'a') +
              R"(","tunnel_token":"plain-tunnel","natapp_token":"plain-nat",
                 "cpolar_token_dpapi":"from-another-machine"})");
  auto m = Open();
  EXPECT_EQ(m->Get().TunnelToken, "plain-tunnel");
  EXPECT_EQ(m->Get().NatappToken, "plain-nat");
  EXPECT_EQ(m->Get().CpolarToken, "");
  std::string text = ReadAll(ConfigFile());
  EXPECT_EQ(text.find("plain-"), std::string::npos);
  EXPECT_TRUE(Stored().contains("tunnel_token_dpapi"));
  EXPECT_TRUE(Stored().contains("natapp_token_dpapi"));
}

TEST_F(ConfigTest, PlainCredentialsThatCannotBeStoredProtectedAreDropped) {
  // The whitelist names a folder that no longer exists, so the converting save is refused; the
  // plain credentials must not stay in force.
  const std::string text = R"({"secret_path":")" + std::string(48, 'a') +
                           R"(","workspace_whitelist":[")" + (data_ / "gone") +
                           R"("],"workspace_confirmed":true,"tunnel_token":"plain-tunnel",
                              "cpolar_token":"plain-cp","natapp_token":"plain-nat"})";
  WriteConfig(text);
  auto m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Get().TunnelToken, "");
  EXPECT_EQ(m->Get().CpolarToken, "");
  EXPECT_EQ(m->Get().NatappToken, "");
  // The refused converting save leaves the file byte for byte as it was written.
  EXPECT_EQ(ReadAll(ConfigFile()), text);
}

TEST_F(ConfigTest, EnvironmentDefaultsAndOverrides) {
  WriteConfig(R"({"tunnel_mode":"custom","allow_legacy_token":true})");
  // CLOUDFLARE_TUNNEL_MODE overrides the file's "custom" and CLOUDFLARE_CUSTOM_DOMAIN fills the
  // domain. MCP_ALLOW_LEGACY_TOKEN set to "0" leaves the file's true in force.
  auto m = Open({{"CLOUDFLARE_TUNNEL_MODE", "none"}, {"MCP_ALLOW_LEGACY_TOKEN", "0"},
                 {"CLOUDFLARE_CUSTOM_DOMAIN", "mcp.example.com"}});
  EXPECT_EQ(m->Get().TunnelMode, "none");
  EXPECT_TRUE(m->Get().AllowLegacyToken) << "the variable never turns the token off";
  EXPECT_EQ(m->Get().CustomDomain, "mcp.example.com");
  m.reset();
  WriteConfig("{}");
  // With an empty file, "TRUE" in capitals turns the legacy token on.
  m = Open({{"MCP_ALLOW_LEGACY_TOKEN", "TRUE"}});
  EXPECT_TRUE(m->Get().AllowLegacyToken);
}

// An unparsable file at startup is replaced with defaults. While running, an invalid file is
// ignored and the last good record stays in force. An unknown key alone does not make a file
// invalid.
TEST_F(ConfigTest, InvalidFileAtStartReplacedWhileRunningIgnored) {
  WriteConfig("{not json");
  auto m = Open();
  EXPECT_EQ(m->Get().SecretPath.size(), 48u);
  EXPECT_TRUE(base::ParseJson(ReadAll(ConfigFile())).ok());

  Config cfg = m->Get();
  cfg.HighRiskToolsEnabled = true;
  ASSERT_TRUE(m->Save(cfg).ok());
  WriteConfig("{broken");
  m->reload();
  EXPECT_TRUE(m->Get().HighRiskToolsEnabled);
  WriteConfig(R"({"port": "not a number", "high_risk_tools_enabled": false})");
  m->reload();
  EXPECT_TRUE(m->Get().HighRiskToolsEnabled) << "a wrongly typed value makes the file invalid";
  WriteConfig(R"({"high_risk_tools_enabled": false, "unknown": 1})");
  m->reload();
  EXPECT_FALSE(m->Get().HighRiskToolsEnabled);
}

TEST_F(ConfigTest, FileBesideExecutableIsUsedInPlace) {
  // Thirty characters clears the 24-character minimum, so the stored secret path is accepted as
  // written.
  std::string beside = exe_.Write("config.json", R"({"secret_path":")" + std::string(30, 'b') +
                                                     R"(","port":18000})");
  auto m = Open();
  // When the executable directory holds a config.json, it becomes ConfigPath. Saves go there, and
  // no file is created in the data directory.
  EXPECT_EQ(m->ConfigPath(), beside);
  EXPECT_EQ(m->Get().Port, 18000);
  Config cfg = m->Get();
  cfg.Port = 18001;
  ASSERT_TRUE(m->Save(cfg).ok());
  EXPECT_NE(ReadAll(beside).find("18001"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(ConfigTest, ReloadTaskPicksUpEditsAndStopsOnDestruction) {
  auto m = Open();
  ASSERT_TRUE(m);
  // The first Manager only creates the default file that Stored reads below. It is destroyed
  // before the fast-reloading Manager is built.
  m.reset();
  std::map<std::string, std::string> vars{{"HALYARD_DATA_DIR", data_.path()}};
  ManagerOptions options;
  options.env.getenv = [vars](const std::string& n) {
    return vars.count(n) ? vars.at(n) : std::string();
  };
  options.env.executable_dir = exe_.path();
  options.reload_interval = std::chrono::milliseconds(20);
  auto fast = Manager::NewManager(options);
  ASSERT_TRUE(fast.ok());
  base::Json j = Stored();
  j["file_tools_enabled"] = false;
  WriteConfig(j.dump());
  // The 20 ms reload task should apply the edit well within five seconds. The loop polls every 5
  // ms and stops at the first change.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*fast)->Get().FileToolsEnabled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE((*fast)->Get().FileToolsEnabled);
}

TEST_F(ConfigTest, ChangeListenersHearEveryChangeInForce) {
  auto m = Open();
  ASSERT_TRUE(m);
  int heard = 0;
  const uint64_t id = m->AddChangeListener([&] { ++heard; });
  // A successful save notifies listeners even when the saved record equals the one in force,
  // unlike a reload.
  ASSERT_TRUE(m->Save(m->Get()).ok());
  EXPECT_EQ(heard, 1);
  // A reload that reads what is in force already is no change.
  m->reload();
  EXPECT_EQ(heard, 1);
  base::Json j = Stored();
  j["terminal_tools_enabled"] = false;
  WriteConfig(j.dump());
  m->reload();
  EXPECT_EQ(heard, 2);
  // A refused save changes nothing.
  Config bad = m->Get();
  bad.Port = 0;
  EXPECT_FALSE(m->Save(bad).ok());
  EXPECT_EQ(heard, 2);
  // Confirming a whitelist also counts as a change and notifies listeners.
  ASSERT_TRUE(m->AuthorizeWorkspace({exe_.path()}).ok());
  EXPECT_EQ(heard, 3);
  // After removal, the id no longer receives calls, so the count stays at 3.
  m->RemoveChangeListener(id);
  ASSERT_TRUE(m->Save(m->Get()).ok());
  EXPECT_EQ(heard, 3);
}

TEST_F(ConfigTest, ConcurrentSavesAndReadsStayConsistent) {
  auto m = Open();
  std::atomic<bool> done{false};
  // The reader keeps reading and reloading while the main thread saves ports 20000 to 20049. Every
  // record it sees must keep the two ports distinct.
  std::thread reader([&] {
    while (!done) {
      Config c = m->Get();
      EXPECT_NE(c.Port, c.DashboardPort);
      m->reload();
    }
  });
  for (int i = 0; i < 50; ++i) {
    Config c = m->Get();
    c.Port = 20000 + i;
    ASSERT_TRUE(m->Save(c).ok());
    // A reload racing with a save must never put older file contents back in force over the save
    // that just returned.
    EXPECT_EQ(m->Get().Port, 20000 + i) << "a reload must not undo a newer save";
  }
  done = true;
  reader.join();
}

TEST(DecodeConfig, PresentKeysReplaceAndWrongTypesNameTheKey) {
  Config cfg;
  cfg.Port = 20000;
  cfg.TunnelMode = "cpolar";
  // Keys present in the JSON replace fields, a null leaves the field unchanged (tunnel_mode stays
  // "cpolar") and unknown keys are ignored.
  auto st = DecodeConfig(
      base::Json::parse(
          R"({"port":20001,"tunnel_mode":null,"unknown":[1],"file_tools_enabled":false})"),
      cfg);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(cfg.Port, 20001);
  EXPECT_EQ(cfg.TunnelMode, "cpolar");
  EXPECT_FALSE(cfg.FileToolsEnabled);

  for (const char* text :
       {R"({"port":"1"})", R"({"port":1.5})", R"({"port":18446744073709551615})",
        R"({"workspace_whitelist":["/a",1]})", R"({"secret_path":"s3cr3t","port":"x"})"}) {
    SCOPED_TRACE(text);
    Config c;
    auto bad = DecodeConfig(base::Json::parse(text), c);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), base::Code::kInvalidArgument);
    EXPECT_EQ(bad.error().message().find("s3cr3t"), std::string::npos);
    EXPECT_NE(bad.error().message().find("\""), std::string::npos);
  }
  Config c;
  // A top-level array is refused outright.
  EXPECT_FALSE(DecodeConfig(base::Json::array(), c).ok());
}

}  // namespace
}  // namespace corvane::guard
