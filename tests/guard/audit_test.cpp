#include "guard/audit.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace corvane::guard {
namespace {

using testing::ReadAll;
using testing::TempDir;

const std::string kHidden(kRedactedMarker);

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RedactAuditTextTest, HidesSecretsAndCredentials) {
  Config cfg;
  cfg.SecretPath = "0123456789abcdef0123456789abcdef";
  cfg.TunnelToken = "tunnel-TOKEN-1";
  cfg.CpolarToken = "cpolarSecretValue";
  cfg.NatappToken = "natappSecretValue";
  struct Case {
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"", ""},
      {"ls -la /tmp", "ls -la /tmp"},
      {"https://x.example/0123456789abcdef0123456789abcdef/mcp",
       "https://x.example/" + kHidden + "/mcp"},
      {"a tunnel-TOKEN-1 b tunnel-TOKEN-1", "a " + kHidden + " b " + kHidden},
      {"cpolarSecretValue natappSecretValue", kHidden + " " + kHidden},
      {"bearer abc.DEF-123/+=", "Bearer " + kHidden},
      {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: " + kHidden + " " + kHidden},
      {"GET /?token=abc123&x=1", "GET /?token=" + kHidden + "&x=1"},
      {"password: hunter2; next", "password: " + kHidden + "; next"},
      {R"({"api_key": "sk 1 2", "n": 1})", R"({"api_key": )" + kHidden + R"(, "n": 1})"},
      {"ACCESS_TOKEN='a b' rest", "ACCESS_TOKEN=" + kHidden + " rest"},
      {"client_secret=s3cr3t,other", "client_secret=" + kHidden + ",other"},
      {"barcode=123 postcode=AB1", "barcode=" + kHidden + " postcode=" + kHidden},
      {"state=xyz&code=abc", "state=" + kHidden + "&code=" + kHidden},
      {"git clone https://user:pa55@example.com/repo.git",
       "git clone https://" + kHidden + "@example.com/repo.git"},
      {"HTTP://user:pa55@example.com", "HTTP://" + kHidden + "@example.com"},
      // A stray byte cannot end the hidden value early.
      {"token=ab\xff"
       "cd rest",
       "token=" + kHidden + " rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactAuditText(cfg, c.text), c.redacted);
  }
}

TEST(RedactAuditTextTest, HidesFurtherCredentialSpellings) {
  const Config cfg;
  struct Case {
    std::string text;
    std::string redacted;
  };
  const Case cases[] = {
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG aws s3 ls",
       "AWS_SECRET_ACCESS_KEY=" + kHidden + " aws s3 ls"},
      {"aws_secret_access_key = abc/def", "aws_secret_access_key = " + kHidden},
      {R"({"STRIPE_KEY": "sk_live_1"})", R"({"STRIPE_KEY": )" + kHidden + "}"},
      {"mysql --password hunter2 -h db", "mysql --password " + kHidden + " -h db"},
      {"gh auth --token ghp_abc --client-secret 's 2'",
       "gh auth --token " + kHidden + " --client-secret " + kHidden},
      {"curl -u admin:hunter2 https://x", "curl -u " + kHidden + " https://x"},
      {"curl --user=admin:hunter2 -uroot:pw", "curl --user=" + kHidden + " -u" + kHidden},
      {"curl -u \"ad min:hun ter\" x", "curl -u " + kHidden + " x"},
      {"psql postgres://user:pass@db:5432/app", "psql postgres://" + kHidden + "@db:5432/app"},
      {"redis+tls://:pw@h", "redis+tls://" + kHidden + "@h"},
      {"Authorization: token ghp_16C7e42F292c6912E7710c8",
       "Authorization: " + kHidden + " " + kHidden},
      {"-H 'authorization: Basic dXNlcjpwYXNz'", "-H 'authorization: " + kHidden + " " + kHidden + "'"},
      // Not credentials: stays as it is.
      {"sort -u names.txt; git add -u", "sort -u names.txt; git add -u"},
      {"monkey=banana keyboard=us", "monkey=banana keyboard=us"},
      {"the token is fresh", "the token is fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactAuditText(cfg, c.text), c.redacted);
  }
}

TEST(RedactAuditTextTest, CutsAtEightHundredCodePoints) {
  const Config cfg;
  EXPECT_EQ(RedactAuditText(cfg, Repeat("中", 1000)), Repeat("中", 800) + "…");
  EXPECT_EQ(RedactAuditText(cfg, Repeat("中", 800)), Repeat("中", 800));
  EXPECT_EQ(RedactAuditText(cfg, std::string(801, 'a')), std::string(800, 'a') + "…");
}

TEST(RedactAuditTextTest, PatternsCompile) {
  for (auto source :
       {bearerPattern, secretAssignmentPattern, urlUserinfoPattern, authorizationSchemePattern,
        keyAssignmentPattern, secretOptionPattern, userOptionPattern, anyUrlUserinfoPattern}) {
    RE2 re(re2::StringPiece(source.data(), source.size()));
    EXPECT_TRUE(re.ok()) << source;
  }
}

class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerOptions options;
    std::string dir = data_.path();
    options.env.getenv = [dir](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    options.env.executable_dir = exe_.path();
    options.reload_interval = std::chrono::hours(1);
    auto m = Manager::NewManager(std::move(options));
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = std::move(*m);
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(manager_->AuditPath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir data_;
  TempDir exe_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(AuditLogTest, WritesOneCompactLineInKeyOrder) {
  AuditEntry full;
  full.OperationID = "OP";
  full.ClientName = "client <a&b>";
  full.ClientVersion = "1.0";
  full.Phase = "finished";
  full.StartedAt = "2025-01-02T03:04:05.5Z";
  full.Timestamp = "2025-01-02T03:04:06Z";
  full.Action = "activity";
  full.Tool = "read_file";
  full.Target = "path=/tmp/x\xe2\x80\xa8y";
  full.Verdict = "ERROR";
  full.Reason = "bad\xff";
  full.DurationMs = 42;
  manager_->LogAudit(full);

  AuditEntry minimal;
  minimal.Timestamp = "2025-01-02T03:04:07Z";
  manager_->LogAudit(minimal);

  EXPECT_EQ(ReadAll(manager_->AuditPath()),
            R"({"operation_id":"OP","client_name":"client \u003ca\u0026b\u003e",)"
            R"("client_version":"1.0","phase":"finished","started_at":"2025-01-02T03:04:05.5Z",)"
            R"("timestamp":"2025-01-02T03:04:06Z","action":"activity","tool":"read_file",)"
            R"("target":"path=/tmp/x\u2028y","verdict":"ERROR","reason":"bad)"
            "\xEF\xBF\xBD"
            R"(","duration_ms":42})"
            "\n"
            R"({"timestamp":"2025-01-02T03:04:07Z","action":"","verdict":"","duration_ms":0})"
            "\n");
  struct stat st;
  ASSERT_EQ(stat(manager_->AuditPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditLogTest, FillsTheTimestampAndRedactsOnlyFreeTextFields) {
  const std::string secret = manager_->Get().SecretPath;
  ASSERT_FALSE(secret.empty());
  AuditEntry entry;
  entry.Action = "tools/call";
  entry.Tool = "token=tool";
  entry.Verdict = "password=verdict";
  entry.Target = "https://host/" + secret + "/mcp";
  entry.Reason = "token=abc";
  entry.ClientName = "name " + secret;
  entry.ClientVersion = "Bearer abc";
  manager_->LogAudit(entry);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto json = base::Json::parse(lines[0]);
  EXPECT_TRUE(
      RE2::FullMatch(json["timestamp"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << json["timestamp"];
  EXPECT_EQ(json["tool"], "token=tool");
  EXPECT_EQ(json["verdict"], "password=verdict");
  EXPECT_EQ(json["target"], "https://host/" + kHidden + "/mcp");
  EXPECT_EQ(json["reason"], "token=" + kHidden);
  EXPECT_EQ(json["client_name"], "name " + kHidden);
  EXPECT_EQ(json["client_version"], "Bearer " + kHidden);
  EXPECT_EQ(manager_->RedactAuditText("x " + secret), "x " + kHidden);
}

// The file stays open between records; every record still goes to the file at the path.
TEST_F(AuditLogTest, RecreatesAMovedFileAndDropsRecordsItCannotWrite) {
  AuditEntry entry;
  entry.Action = "tools/call";
  entry.Verdict = "ALLOWED";
  auto lines_in = [](const std::string& path) {
    std::string text = ReadAll(path);
    return std::count(text.begin(), text.end(), '\n');
  };
  manager_->LogAudit(entry);
  std::filesystem::rename(manager_->AuditPath(), data_ / "audit.old");
  manager_->LogAudit(entry);
  EXPECT_EQ(Lines().size(), 1u);
  EXPECT_EQ(lines_in(data_ / "audit.old"), 1);

  std::filesystem::remove(manager_->AuditPath());
  manager_->LogAudit(entry);
  EXPECT_EQ(Lines().size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(manager_->AuditPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  data_.Write("audit.new", "{}\n");
  std::filesystem::rename(data_ / "audit.new", manager_->AuditPath());
  manager_->LogAudit(entry);
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(lines_in(data_ / "audit.old"), 1);

  std::filesystem::remove(manager_->AuditPath());
  std::filesystem::create_directory(manager_->AuditPath());
  manager_->LogAudit(entry);  // silently dropped
  EXPECT_TRUE(std::filesystem::is_directory(manager_->AuditPath()));
}

TEST_F(AuditLogTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 8, kRecords = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRecords; ++i) {
        AuditEntry entry;
        entry.Action = "tools/call";
        entry.Verdict = "ALLOWED";
        entry.Target = std::string(700, static_cast<char>('a' + t));
        entry.DurationMs = i;
        manager_->LogAudit(entry);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    auto json = base::Json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << line;
    const std::string target = json["target"];
    EXPECT_EQ(target, std::string(700, target[0]));
  }
}

}  // namespace
}  // namespace corvane::guard
