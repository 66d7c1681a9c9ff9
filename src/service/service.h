// The connection service: everything that makes the MCP tool endpoint reachable.
//
// A Service owns the loopback HTTP listener that carries the MCP streamable-HTTP transport at
// "/" + secret_path, chooses at every Start how requests on it are authenticated, owns the local
// OAuth authorisation server while one is in use, and owns the tunnel manager that publishes the
// listener. Exactly one authentication is active in a running service:
//   - local OAuth ("quick_local"): the tunnel is on and tunnel_mode is quick, cpolar or natapp;
//   - external verifier ("external"): external OAuth or Access assertions configured in the
//     environment, and local OAuth does not apply;
//   - fixed bearer ("bearer_only"): neither, and the compatibility token (the secret path) is
//     allowed by allow_legacy_token or MCP_ALLOW_LEGACY_TOKEN.
// With none of them Start refuses.
//
//   auto service = service::Service::New(guard, "", false, on_log);
//   if (auto st = service->Start(); !st) ...;   // the user-facing text
//   base::Json status = service->Snapshot();
//   service->Quit();
//
// Thread-safety: every public operation is safe for concurrent use. Start, Stop, Quit and the
// serve-failure path are serialised; Snapshot and DecideQuickOAuth wait for a start in progress.
// The log callback may be called with the tunnel manager's lock held and must not call back into
// the service or the manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "guard/config.h"
#include "mcp/http_transport.h"
#include "tunnel/tunnel.h"

namespace corvane::quickoauth {
class Server;
}
namespace corvane::tools {
class Server;
}
namespace corvane::http {
class Client;
}

namespace corvane::service {

// Start's refusals (the NATAPP text takes the configured port, the listen one a reason).
inline constexpr std::string_view kErrQuitting = "程序正在退出";
inline constexpr std::string_view kErrNotLoopback = "MCP 服务必须监听本机回环地址";
inline constexpr std::string_view kErrResourceMismatch =
    "OAuth resource 与自有 Cloudflare 域名不一致";
inline constexpr std::string_view kErrBothVerifiers =
    "不能同时启用自有 OAuth 与 Cloudflare Access JWT 模式";
inline constexpr std::string_view kErrLocalOAuthWithExternal =
    "所选通道使用本机 OAuth，请移除外部 OAuth/Access 环境配置后重启测试版";
inline constexpr std::string_view kErrNoAuthentication =
    "此连接没有配置任何请求认证，服务未启动。请任选一种后重试：在连接设置中开启兼容令牌"
    "（allow_legacy_token，或设置环境变量 MCP_ALLOW_LEGACY_TOKEN=1）；或选择使用本机 OAuth "
    "授权的隧道（quick、cpolar 或 NATAPP）；或在环境中配置外部 OAuth（CORVANE_OAUTH_ISSUER、"
    "CORVANE_OAUTH_RESOURCE、CORVANE_OAUTH_EMAIL）或 Cloudflare Access（CORVANE_ACCESS_TEAM、"
    "CORVANE_ACCESS_AUD、CORVANE_ACCESS_EMAIL）后重启";
inline constexpr std::string_view kErrListenPrefix = "连接服务启动失败: ";
inline constexpr std::string_view kErrQuickOAuthNotRunning = "Quick OAuth 服务未运行";
std::string NatappPortMessage(int64_t port);

using LogFunc = std::function<void(const std::string& line)>;

struct Options {
  // Where tunnel client programs are looked for first; empty means the directory that holds the
  // running executable.
  std::string program_dir;
  // Pause before the tunnel manager restarts a client that exited.
  std::chrono::milliseconds reconnect_delay = tunnel::kReconnectDelay;
  // PEM file of the authorities trusted when fetching an external verifier's signing keys;
  // empty means the system's store.
  std::string key_ca_file;
  // How long an MCP session may go without a request before it is ended.
  std::chrono::milliseconds session_idle_timeout = mcp::kHTTPSessionIdleTimeout;
};

class Service {
 public:
  // A stopped service. guard must outlive it. address is the listen address ("" means
  // "127.0.0.1:" + the configured port); no_tunnel starts no tunnel, never uses local OAuth and
  // drops the tunnel-host check. on_log receives the tunnel manager's progress lines (may be
  // empty).
  static std::unique_ptr<Service> New(guard::Manager& guard, std::string address, bool no_tunnel,
                                      LogFunc on_log, Options options = {});
  // Quits and waits for every background task of the service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts serving with the current configuration. Succeeds without change while running.
  // Errors, tested in this order (the service stays stopped after each): kErrQuitting,
  // NatappPortMessage, kErrNotLoopback, the external verifiers' configuration errors,
  // kErrResourceMismatch, kErrBothVerifiers, kErrLocalOAuthWithExternal, the local OAuth state's
  // error, kErrNoAuthentication, kErrListenPrefix + the reason, the tunnel's error (only this one
  // is also kept as last_error).
  base::Status Start();
  // Stops serving (listener and connections closed at once, the port free on return), stops the
  // tunnel and closes the tool server. Harmless when stopped.
  void Stop();
  // Stop, and every later Start fails with kErrQuitting.
  void Quit();
  // Stop then Start when running (Start's error); nothing when stopped, and nothing when the
  // settings the endpoint was started with are still in force: the tool switches, strict mode,
  // command blocking and the workspace are read by every call, and a restart would only cut
  // off the connected clients (which are told about a changed tool list instead).
  base::Status RestartIfRunning();

  // The status document: running, tunnel_connected, tunnel_error, tunnel_mode, tunnel_url,
  // last_error, local_url, connection_url, oauth_mode, oauth_pending (always an array).
  base::Json Snapshot();

  // The user's decision on a pending connection request, passed to the local OAuth server.
  // Error kErrQuickOAuthNotRunning when none runs, else the server's error.
  base::Status DecideQuickOAuth(const std::string& id, bool allow);

 private:
  struct Run;

  Service(guard::Manager& guard, std::string address, bool no_tunnel, LogFunc on_log,
          const Options& options);

  base::Status startLocked();
  void stopLocked();
  // Stops the service after server failed, unless server is no longer the current run.
  void handleServeError(const std::weak_ptr<Run>& server, const base::Error& error);
  // Closes a run taken out of the service: listener and connections, serve task, handlers.
  static void closeRun(Run& run);
  void spawnTask(std::function<void()> task);

  // Constant after construction.
  guard::Manager& guard_;
  const std::string address_;
  const bool noTunnel_;
  const std::shared_ptr<http::Client> keyClient_;  // fetches external signing keys
  const std::chrono::milliseconds sessionIdleTimeout_;
  tunnel::Manager tunnel_;

  std::mutex lifecycle_;  // taken before mu_
  std::mutex mu_;
  bool quitting_ = false;                          // guarded by mu_
  std::shared_ptr<tools::Server> tools_;           // guarded by mu_
  std::shared_ptr<Run> http_;                      // guarded by mu_; present while serving
  std::string lastError_;                          // guarded by mu_
  std::shared_ptr<quickoauth::Server> quickAuth_;  // guarded by mu_
  bool bearerOnly_ = false;                        // guarded by mu_
  guard::Config startedWith_;                      // guarded by mu_; endpoint settings only

  // Background tasks (serve-failure handling) still running; the destructor waits for them.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int runningTasks_ = 0;  // guarded by tasksMu_
};

}  // namespace corvane::service
