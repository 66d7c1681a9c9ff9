// The control panel server: one page, its static assets and a JSON API on a loopback address.
//
// Every answer carries "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
// "X-Frame-Options: DENY" and a Content-Security-Policy whose script nonce is the panel token.
// Every request must name the panel by a Host of exactly 127.0.0.1, localhost or [::1] with the
// listen port as written (403 "Invalid host"), and an Origin, when present, must be "http://"
// followed by that Host (403 "Invalid origin"). GET "/" (the page, with "X-Tessellon-PID") and
// GET "/assets/..." need nothing more; everything else needs the header "X-Corvane-Token" with
// the panel token (403 "Forbidden"), which the page learns as `const corvaneToken = "..."`.
//
// The API: GET /api/status, /api/logs, /api/audit; POST (a JSON object of at most 65536 bytes)
// /api/config, /api/workspace/authorize, /api/fs/choose-folder, /api/oauth/decision,
// /api/service/start, /api/service/stop, /api/app/quit. Stored tunnel credentials never appear
// in an answer; the status document tells only whether each is configured.
//
//   auto panel = panel::Dashboard(manager, service, "127.0.0.1:18926", &logs, {stop_main_wait});
//   if (!panel) ...;  // not a loopback address, address in use, ...
//   std::thread serving([&] { panel->server->Serve(std::move(panel->listener)); });
//   ...
//   panel->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
//
// Thread-safety: requests are served concurrently; the panel keeps no mutable state of its own
// and relies on the locks of the Manager, the ConnectionService and the LogBuffer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "guard/config.h"
#include "http/server.h"
#include "panel/log_buffer.h"

namespace corvane::panel {

// What the panel drives of the connection service. Calls come from request threads,
// concurrently.
class ConnectionService {
 public:
  virtual ~ConnectionService() = default;
  virtual base::Json Snapshot() = 0;  // the service's status document
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
  virtual void Quit() = 0;
  virtual base::Status RestartIfRunning() = 0;
  virtual base::Status DecideQuickOAuth(const std::string& id, bool allow) = 0;
};

// A configured panel server, not serving yet, and the listener bound for it. Serve the server
// on the listener in a background thread; the listener closes if it is never served.
struct DashboardServer {
  std::unique_ptr<http::Server> server;
  http::Listener listener;
};

// Builds the panel on address ("host:port"; host "localhost" or a loopback IP literal).
// manager, service and logs (which may be null: the log route then answers empty lists) must
// outlive the server. Only the first of stop_callbacks is used: POST /api/app/quit calls it on
// its request thread once the answer is on its way (it must not wait for the server to shut
// down); without one that route answers 400 "此运行方式不支持退出".
// Errors: the address splitter's error; "控制面板只能监听本机回环地址" for any other host;
// the listen error; a random-source failure. Nothing stays bound on failure.
base::Result<DashboardServer> Dashboard(guard::Manager& manager, ConnectionService& service,
                                        std::string_view address, LogBuffer* logs,
                                        std::vector<std::function<void()>> stop_callbacks = {});

}  // namespace corvane::panel
