// The tunnel manager: publishes the local MCP listener to the internet through a tunnel client
// program that the user installed (cloudflared as a quick or a named tunnel, cpolar, NATAPP),
// learns the public address and the connection state from the client's output, restarts the
// client when it exits, and stops it on request.
//
//   tunnel::Manager tunnel(program_dir, [](const std::string& line) { log(line); });
//   if (auto st = tunnel.Start({"quick", "", "", "http://127.0.0.1:18927", ""}); !st.ok()) ...
//   ... tunnel.PublicURL(), tunnel.Connected() ...
//   tunnel.Stop();
//
// Every child runs in a process group of its own and dies with it. Tokens reach the clients
// only through the environment (cloudflared) or a temporary 0600 file in a 0700 directory that
// lives exactly as long as the client (cpolar, NATAPP); they are never logged and never put on a
// command line.
//
// Thread-safety: every public operation is safe for concurrent use. Progress lines go to the log
// callback, sometimes with the manager's lock held: the callback must not call the manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace corvane::process {
class Process;
}

namespace corvane::tunnel {

inline constexpr std::string_view kDefaultLocalAddr = "http://127.0.0.1:8927";
inline constexpr std::chrono::milliseconds kReconnectDelay{3000};

using LogFunc = std::function<void(const std::string& line)>;

struct ManagerOptions {
  // Pause between a client's exit (or a failed restart) and the next start.
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
};

class Manager {
 public:
  // bin_dir: the program directory, searched first for client programs and the children's
  // working directory. on_log receives every progress line (may be empty: lines are dropped).
  Manager(std::string bin_dir, LogFunc on_log, ManagerOptions options = {});
  // Stops the tunnel and waits for every background task of the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a tunnel. args are read by position: mode ("quick", "custom", "none", "cpolar",
  // "natapp", any case), token, custom domain (cpolar: reserved subdomain), local target URL
  // (default kDefaultLocalAddr), cpolar region. A first argument that names no mode is the older
  // form: token, domain, in custom mode. Succeeds without doing anything while a child runs.
  // Errors carry the user-facing text that LastError also reports.
  base::Status Start(const std::vector<std::string>& args);

  // Stops for good (no reconnection) and returns once the child and its group are gone.
  void Stop();

  bool Connected() const;
  std::string LastError() const;
  std::string PublicURL() const;
  std::string Mode() const;

 private:
  struct Run;

  base::Status startLocked(const std::string& mode, const std::string& token,
                           const std::string& domain, const std::string& local);
  base::Status startProviderLocked(const std::string& mode, const std::string& token,
                                   const std::string& subdomain, const std::string& local);
  std::string cloudflaredBin() const;
  std::string providerBin(std::string_view name) const;
  void reconnect(uint64_t generation);

  // Output and exit handling of one child (bound to its Run).
  void onCloudflareLine(const Run& run, std::string_view line);
  void onProviderLine(Run& run, std::string_view line);
  bool isCurrentLocked(const Run& run) const;
  void spawnTask(std::function<void()> task);
  void cancelReconnectLocked();
  void log(const std::string& line) const;

  struct ReconnectTimer {
    bool cancelled = false;  // guarded by Manager::mu_
  };

  // Constant after construction.
  const std::string binDir_;
  const LogFunc onLog_;
  const ManagerOptions options_;

  mutable std::mutex mu_;
  std::shared_ptr<process::Process> cmd_;             // guarded by mu_
  base::Context done_ = base::Context::Background();  // guarded by mu_
  bool connected_ = false;                            // guarded by mu_
  bool wantRunning_ = false;                          // guarded by mu_
  std::shared_ptr<ReconnectTimer> reconnectT_;        // guarded by mu_
  std::condition_variable reconnectCv_;               // waited on with mu_
  uint64_t generation_ = 0;                           // guarded by mu_
  std::string lastError_;                             // guarded by mu_
  std::string mode_ = "quick";                        // guarded by mu_
  std::string token_;                                 // guarded by mu_
  std::string customDomain_;                          // guarded by mu_
  std::string localAddr_{kDefaultLocalAddr};          // guarded by mu_
  std::string publicURL_;                             // guarded by mu_
  std::string providerRegion_;                        // guarded by mu_

  // Background tasks (waiters, reconnection timers) still running; the destructor waits until
  // none is left.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int runningTasks_ = 0;  // guarded by tasksMu_
};

// The public-origin rule: an https origin (no user information, port, query, fragment or path)
// whose host is a lower-case DNS name of at least two labels, at most 253 characters, not an IP
// address and not under a special-use suffix (.local, .localhost, .internal, .invalid, .test).
bool ValidPublicOrigin(std::string_view origin);

}  // namespace corvane::tunnel
