// Pieces of the desktop and HTTP start-up: which addresses to serve and to free, the migration
// of the ports of earlier versions, and the registry of opened panel windows.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/result.h"
#include "guard/config.h"

namespace corvane::app {

inline constexpr int kLegacyPanelPort = 8926;
inline constexpr int kLegacyMCPPort = 8927;

// "127.0.0.1:<port>".
std::string loopbackAddress(int64_t port);

struct StartupAddresses {
  std::string panel;
  std::string mcp;
  // Ports of earlier versions that an earlier copy may still hold.
  std::vector<std::string> legacy;
  // Control panels of earlier copies that may be asked to quit.
  std::vector<std::string> quit_targets;
};

// The addresses of this start: the command line's, else the stored ports with 8926/8927
// migrated to 18926/18927; legacy ports only where a migrated default is used.
StartupAddresses chooseAddresses(const guard::Config& config, const Options& options);

// Stores ports 8926/8927 of earlier versions as 18926/18927. Error: "保存统一桌面端口失败: ...".
base::Status isolatePreviewPorts(guard::Manager& manager);

// Opened panel windows by process id. A window is forgotten when it exits; CloseAll kills the
// ones still open. Exits are observed without reaping until the entry is gone, so a kill never
// reaches a reused process id.
//
// Thread-safety: all methods are safe for concurrent use.
class DesktopWindows {
 public:
  DesktopWindows() = default;
  ~DesktopWindows();
  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;

  // Starts argv as a window and watches it. Error: "启动桌面窗口失败: ...".
  base::Status Open(const std::vector<std::string>& argv);
  // SIGKILL to every window still open; the registry is empty afterwards.
  void CloseAll();
  size_t OpenCount();

 private:
  void watch(pid_t pid);

  std::mutex mu_;
  std::set<pid_t> windows_;  // guarded by mu_
  size_t watchers_ = 0;      // guarded by mu_
  std::condition_variable watchers_done_;
};

}  // namespace corvane::app
