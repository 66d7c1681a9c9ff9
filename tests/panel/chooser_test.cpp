// The folder chooser route, with a fake zenity first on PATH.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "panel_fixture.h"

namespace corvane::panel::testing {
namespace {

using http::testing::Eventually;

class ChooserTest : public PanelTest {
 protected:
  // Copies the fake zenity script into a temporary folder placed at the front of PATH, so the
  // panel runs it instead of any real one for the whole suite.
  static void SetUpTestSuite() {
    tools_ = new TempDir();
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::filesystem::copy_file(std::string(source) + "/tests/fixtures/fake_zenity.sh",
                               *tools_ / "zenity");
    // The copy needs execute permission for the panel to run it.
    chmod((*tools_ / "zenity").c_str(), 0755);
    const char* path = std::getenv("PATH");
    setenv("PATH", (tools_->path() + ":" + (path ? path : "")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete tools_;
    tools_ = nullptr;
  }

  // Writes the mode and printed output that the fake script uses on its next run.
  void Play(const std::string& mode, const std::string& choice = "") {
    // Removes the previous run's pid file, so a wait for it sees only the new process.
    std::remove((*tools_ / "pid").c_str());
    tools_->Write("mode", mode);
    tools_->Write("choice", choice);
  }

  static TempDir* tools_;
};

TempDir* ChooserTest::tools_ = nullptr;

TEST_F(ChooserTest, ReportsTheChoice) {
  std::string dir = data_.Mkdir("chosen dir");
  std::string file = data_.Write("plain.txt", "x");
  const struct {
    std::string mode;
    std::string printed;
    int status;
    base::Json answer;
  } cases[] = {
      {"choose", "  " + dir + "/\n", 200, {{"ok", true}, {"path", dir + "/"}, {"canceled", false}}},
      {"choose", "\n", 200, {{"ok", true}, {"path", ""}, {"canceled", true}}},
      {"cancel", "", 200, {{"ok", true}, {"path", ""}, {"canceled", true}}},
      {"choose", file + "\n", 400, {{"ok", false}, {"message", "请选择有效的本机目录"}}},
      {"choose", data_ / "missing\n", 400, {{"ok", false}, {"message", "请选择有效的本机目录"}}},
      {"fail",
       "",
       400,
       {{"ok", false}, {"message", "无法打开目录选择器，请手工输入完整路径: exit status 3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.printed);
    Play(c.mode, c.printed);
    Reply r = Post("/api/fs/choose-folder");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Json(), c.answer);
  }
  // The args file from the last run holds one argument per line.
  EXPECT_EQ(corvane::testing::ReadAll(*tools_ / "args"),
            "--file-selection\n--directory\n--title=选择允许 AI 访问的工作目录\n");
}

TEST_F(ChooserTest, TimeLimitEndsTheChooser) {
  StartPanel({.chooser_limit = 300ms});
  Play("hang");
  Reply r = Post("/api/fs/choose-folder");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(), "目录选择已超时，请重试或手工输入完整路径");
  // The script wrote its pid. ESRCH from kill(pid, 0) shows the process was ended and reaped after
  // the time limit.
  pid_t pid = std::stoi(corvane::testing::ReadAll(*tools_ / "pid"));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChooserTest, AbandonedRequestKillsTheChooser) {
  Play("hang");
  RawConn conn(port_);
  conn.Send(Raw({.method = "POST", .target = "/api/fs/choose-folder", .body = "{}"}));
  // The pid file appears only once the script is running, so the connection is not closed too
  // early.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(*tools_ / "pid"); }));
  pid_t pid = std::stoi(corvane::testing::ReadAll(*tools_ / "pid"));
  EXPECT_EQ(kill(pid, 0), 0);
  conn.Close();
  // Killed and reaped: the id no longer names a process.
  EXPECT_TRUE(Eventually([&] { return kill(pid, 0) == -1 && errno == ESRCH; }));
}

}  // namespace
}  // namespace corvane::panel::testing
