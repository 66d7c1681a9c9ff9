/*
 * Computes the addresses that a desktop or HTTP start serves and frees, moves stored legacy ports
 * to the default ones, and keeps a registry of spawned panel windows. chooseAddresses reads the
 * stored config before isolatePreviewPorts saves the changed ports, so both see the same legacy
 * values. DesktopWindows starts each window with posix_spawn, and one detached thread per window
 * waits for it to exit. The mutex, the watcher count and the condition variable let CloseAll and
 * the destructor work safely alongside those threads.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/platform.h"

// Passed to posix_spawn so each window inherits this process's environment.
extern char** environ;

namespace corvane::app {

std::string loopbackAddress(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

StartupAddresses chooseAddresses(const guard::Config& config, const Options& options) {
  const bool panel_migrated = config.DashboardPort == kLegacyPanelPort;
  const bool mcp_migrated = config.Port == kLegacyMCPPort;
  const int64_t panel_port = panel_migrated ? guard::kDefaultDashboardPort : config.DashboardPort;
  const int64_t mcp_port = mcp_migrated ? guard::kDefaultPort : config.Port;

  StartupAddresses a;
  a.panel = options.dashboard_addr.empty() ? loopbackAddress(panel_port) : options.dashboard_addr;
  a.mcp = options.addr.empty() ? loopbackAddress(mcp_port) : options.addr;
  // An address given on the command line suppresses the legacy entry, because the stored port is
  // then not used at all.
  const bool legacy_panel = panel_migrated && options.dashboard_addr.empty();
  if (legacy_panel) a.legacy.push_back(loopbackAddress(kLegacyPanelPort));
  if (mcp_migrated && options.addr.empty()) a.legacy.push_back(loopbackAddress(kLegacyMCPPort));
  // This start's own panel is always the first quit target; MCP addresses are never asked to quit.
  a.quit_targets.push_back(a.panel);
  if (legacy_panel) a.quit_targets.push_back(loopbackAddress(kLegacyPanelPort));
  return a;
}

base::Status isolatePreviewPorts(guard::Manager& manager) {
  guard::Config config = manager.Get();
  bool changed = false;
  if (config.Port == kLegacyMCPPort) {
    config.Port = guard::kDefaultPort;
    changed = true;
  }
  if (config.DashboardPort == kLegacyPanelPort) {
    config.DashboardPort = guard::kDefaultDashboardPort;
    changed = true;
  }
  // The config is saved only when at least one port changed.
  if (!changed) return base::Ok();
  if (auto st = manager.Save(std::move(config)); !st.ok()) {
    return base::Wrap("保存统一桌面端口失败", st.error());
  }
  return base::Ok();
}

// Kills the windows still open, then waits until every detached watcher has finished, since each
// watcher uses this object's members.
DesktopWindows::~DesktopWindows() {
  CloseAll();
  std::unique_lock lock(mu_);
  watchers_done_.wait(lock, [&] { return watchers_ == 0; });
}

base::Status DesktopWindows::Open(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Gives each window /dev/null as its standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int err;
  {
    platform::ChildSpawn spawning;
    err = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
    if (err == 0) spawning.Own(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number directly instead of setting errno.
  if (err != 0) {
    return base::Wrap("启动桌面窗口失败", base::ErrnoError(err, "fork/exec " + argv[0]));
  }
  {
    std::lock_guard lock(mu_);
    windows_.insert(pid);
    // The watcher is counted before its thread starts, so the destructor cannot miss it.
    ++watchers_;
  }
  std::thread([this, pid] { watch(pid); }).detach();
  return base::Ok();
}

void DesktopWindows::watch(pid_t pid) {
  siginfo_t info;
  // Observe the exit first and reap only once the entry is gone, so that CloseAll can never
  // signal a process that took over the id.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Erasing and reaping under mu_ means CloseAll either finds the entry while the pid is still
  // unreaped, or does not find it at all.
  std::lock_guard lock(mu_);
  windows_.erase(pid);
  waitpid(pid, nullptr, 0);
  platform::Disown(pid);
  if (--watchers_ == 0) watchers_done_.notify_all();
}

void DesktopWindows::CloseAll() {
  std::lock_guard lock(mu_);
  // This only kills the windows; their watchers still reap them and lower the count.
  for (pid_t pid : windows_) kill(pid, SIGKILL);
  windows_.clear();
}

size_t DesktopWindows::OpenCount() {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace corvane::app
