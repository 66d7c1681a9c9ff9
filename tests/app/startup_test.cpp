/*
 * Tests the startup helpers. chooseAddresses picks the panel and MCP addresses and lists old ones,
 * isolatePreviewPorts rewrites legacy ports in a stored config, DesktopWindows starts, watches and
 * closes window processes, and PanelWindowCommand builds the command for the dashboard window.
 * OpenManager prepares a guard::Manager over a temporary data folder, which each migration test
 * needs before calling isolatePreviewPorts.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Writes the stored config first, then builds a manager whose environment answers only
// HALYARD_DATA_DIR, so no real user setting leaks in. The one-hour reload interval keeps a reload
// out of the test's short life. On failure, the error is recorded and nullptr is returned, which
// callers assert against.
std::unique_ptr<guard::Manager> OpenManager(const TempDir& data, const std::string& stored) {
  data.Write("config.json", stored);
  guard::ManagerOptions options;
  std::string dir = data.path();
  options.env.getenv = [dir](const std::string& name) {
    return name == "HALYARD_DATA_DIR" ? dir : std::string();
  };
  options.env.executable_dir = dir;
  options.reload_interval = std::chrono::hours(1);
  auto m = guard::Manager::NewManager(std::move(options));
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return m.ok() ? std::move(*m) : nullptr;
}

TEST(Startup, AddressesMigrateLegacyPortsOnlyForDefaults) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    int64_t panel_port, mcp_port;
    std::string dashboard_addr, addr;
    StartupAddresses want;
  } cases[] = {
      {"both legacy",
       8926, 8927, "", "",
       {"127.0.0.1:18926", "127.0.0.1:18927", V{"127.0.0.1:8926", "127.0.0.1:8927"},
        V{"127.0.0.1:18926", "127.0.0.1:8926"}}},
      {"legacy panel port with an explicit panel address",
       8926, 18927, "127.0.0.1:7000", "",
       {"127.0.0.1:7000", "127.0.0.1:18927", V{}, V{"127.0.0.1:7000"}}},
      {"legacy MCP port with an explicit MCP address",
       18926, 8927, "", "localhost:9000",
       {"127.0.0.1:18926", "localhost:9000", V{}, V{"127.0.0.1:18926"}}},
      {"other ports stay", 8930, 8931, "", "",
       {"127.0.0.1:8930", "127.0.0.1:8931", V{}, V{"127.0.0.1:8930"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guard::Config config;
    config.DashboardPort = c.panel_port;
    config.Port = c.mcp_port;
    Options options;
    options.dashboard_addr = c.dashboard_addr;
    options.addr = c.addr;
    StartupAddresses got = chooseAddresses(config, options);
    EXPECT_EQ(got.panel, c.want.panel);
    EXPECT_EQ(got.mcp, c.want.mcp);
    EXPECT_EQ(got.legacy, c.want.legacy);
    EXPECT_EQ(got.quit_targets, c.want.quit_targets);
  }
}

TEST(Startup, LegacyPortsAreStoredMigrated) {
  TempDir data;
  auto manager = OpenManager(data, R"({"port":8927,"dashboard_port":8926})");
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(isolatePreviewPorts(*manager).ok());
  // The migrated values are read back from disk, which proves isolatePreviewPorts saved them
  // rather than only changing them in memory.
  auto stored = *base::ParseJson(testing::ReadAll(data / "config.json"));
  EXPECT_EQ(stored["port"], 18927);
  EXPECT_EQ(stored["dashboard_port"], 18926);

  TempDir other;
  // Only the legacy dashboard port moves here; 8930 is not a legacy value and stays as it is.
  auto untouched = OpenManager(other, R"({"port":8930,"dashboard_port":8926})");
  ASSERT_NE(untouched, nullptr);
  ASSERT_TRUE(isolatePreviewPorts(*untouched).ok());
  EXPECT_EQ(untouched->Get().Port, 8930);
  EXPECT_EQ(untouched->Get().DashboardPort, 18926);
}

TEST(Startup, FailedMigrationSaveIsReported) {
  TempDir data;
  auto manager = OpenManager(data, R"({"port":8927})");
  ASSERT_NE(manager, nullptr);
  // A folder in the file's place cannot be replaced by the saved file.
  std::filesystem::remove(data / "config.json");
  // Writing a file inside config.json turns config.json into a folder.
  data.Write("config.json/keep", "");
  auto st = isolatePreviewPorts(*manager);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can only match at the start, so this checks that the message begins with
  // the fixed prefix, followed by the cause.
  EXPECT_EQ(st.error().message().rfind("保存统一桌面端口失败: ", 0), 0u) << st.error().message();
}

// kill with signal 0 sends nothing and only reports whether the process can still be signalled.
// The loop polls every 10 ms for up to 10 seconds.
bool Gone(pid_t pid) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (kill(pid, 0) != 0) return true;
  }
  return false;
}

TEST(DesktopWindows, OpensWatchesAndCloses) {
  DesktopWindows windows;
  // A window process that exits on its own must drop out of OpenCount, and the loop waits up to 10
  // seconds for that to happen.
  ASSERT_TRUE(windows.Open({"/bin/sh", "-c", "exit 0"}).ok());
  for (auto end = std::chrono::steady_clock::now() + 10s;
       windows.OpenCount() != 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(windows.OpenCount(), 0u) << "a window that exits is forgotten";

  TempDir dir;
  std::string pid_file = dir / "pid";
  // The shell records its own pid, then exec keeps that pid for sleep, so the file names the very
  // process CloseAll must end.
  ASSERT_TRUE(windows.Open({"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 60"}).ok());
  std::string pid_text;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       pid_text.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    pid_text = testing::ReadAll(pid_file);
  }
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(windows.OpenCount(), 1u);
  // CloseAll leaves the count at 0 as soon as it returns, and Gone then confirms that the process
  // itself has ended.
  windows.CloseAll();
  EXPECT_EQ(windows.OpenCount(), 0u);
  EXPECT_TRUE(Gone(std::stoi(pid_text)));

  // A program that does not exist fails at Open, with an error that begins with its fixed prefix.
  auto missing = windows.Open({"/nonexistent/browser", "--app=http://127.0.0.1:1"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("启动桌面窗口失败: ", 0), 0u);
}

TEST(PanelWindow, PrefersAnAppBrowserElseTheOpener) {
  TempDir bin;
  const char* saved = std::getenv("PATH");
  std::string saved_path = saved ? saved : "";
  // PATH points at an empty temporary folder, so the first call can find no app browser and falls
  // back to a two-element opener command ending in the URL.
  setenv("PATH", bin.path().c_str(), 1);
  auto opener = platform::PanelWindowCommand("http://127.0.0.1:18926", "/data/ui-browser");
  bin.Write("chromium", "#!/bin/sh\n");
  // Once an executable chromium is on PATH, the command switches to app mode with a window size,
  // the given profile folder and the first-run prompts turned off.
  chmod((bin / "chromium").c_str(), 0755);
  auto app = platform::PanelWindowCommand("http://127.0.0.1:18926", "/data/ui-browser");
  // PATH is restored before any assertion, so a failing check cannot leave it changed for later
  // tests.
  setenv("PATH", saved_path.c_str(), 1);

  ASSERT_EQ(opener.size(), 2u);
  EXPECT_EQ(opener[1], "http://127.0.0.1:18926");
  EXPECT_EQ(app, (std::vector<std::string>{bin / "chromium", "--app=http://127.0.0.1:18926",
                                           "--window-size=1180,820",
                                           "--user-data-dir=/data/ui-browser", "--no-first-run",
                                           "--no-default-browser-check"}));
}

}  // namespace
}  // namespace corvane::app
