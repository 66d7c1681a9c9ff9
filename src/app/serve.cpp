// The desktop and HTTP modes: one serving copy with its control panel and connection service.
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/run.h"
#include "app/serve.h"
#include "app/signals.h"
#include "app/startup.h"
#include "base/path.h"
#include "guard/config.h"
#include "http/server.h"
#include "instance/instance.h"
#include "panel/dashboard.h"
#include "panel/log_buffer.h"
#include "platform/platform.h"
#include "service/service.h"

namespace corvane::app {

namespace {

// The start-up context gets this timeout, so it bounds waiting for the start-up lock and replacing
// an earlier copy.
constexpr auto kStartupLimit = std::chrono::seconds(20);
// The deadline given to the panel server's Shutdown once the wait ends; the serving thread is
// joined right after it.
constexpr auto kPanelShutdownLimit = std::chrono::seconds(3);
constexpr size_t kLogCapacity = 500;

void logLine(const std::string& line) { std::cerr << "[corvane] " << line << '\n' << std::flush; }

// What the control panel drives of the connection service.
class PanelService final : public panel::ConnectionService {
 public:
  // Holds only a reference. The dashboard is declared after this object and the service before it,
  // so the service outlives both.
  explicit PanelService(service::Service& service) : service_(service) {}
  base::Json Snapshot() override { return service_.Snapshot(); }
  base::Status Start() override { return service_.Start(); }
  void Stop() override { service_.Stop(); }
  void Quit() override { service_.Quit(); }
  base::Status RestartIfRunning() override { return service_.RestartIfRunning(); }
  base::Status DecideQuickOAuth(const std::string& id, bool allow) override {
    return service_.DecideQuickOAuth(id, allow);
  }

 private:
  service::Service& service_;
};

// Runs fn when the scope ends.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F fn) : fn_(std::move(fn)) {}
  // Locals are destroyed in reverse order of declaration. So in serve the service quits first,
  // then the start-up lock is released, and the start-up context is cancelled last.
  ~Deferred() { fn_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F fn_;
};

}  // namespace

base::Status serve(const Options& options) {
  auto [startup_ctx, cancel_startup] =
      base::Context::WithTimeout(base::Context::Background(), kStartupLimit);
  // Cancels the start-up context on every return path, early error returns included.
  Deferred cancel_startup_at_exit([cancel = cancel_startup] { cancel(); });

  // Waits, for at most the start-up limit, for any other start-up to finish. On success it yields
  // a release function.
  auto release_lock = instance::Acquire(startup_ctx);
  if (!release_lock) return base::Wrap("等待上一启动任务结束失败", release_lock.error());
  // Makes sure the lock is released on the error returns that come before the explicit release
  // further down.
  Deferred release_at_exit([release = *release_lock] { release(); });

  auto manager = guard::Manager::NewManager();
  if (!manager) return manager.error();
  // Chosen from the stored config before isolatePreviewPorts rewrites it, so stored legacy ports
  // are still recognised as legacy here.
  const StartupAddresses addresses = chooseAddresses((*manager)->Get(), options);
  if (auto st = instance::ReplaceIncludingLegacy(startup_ctx, {addresses.panel, addresses.mcp},
                                                 addresses.legacy, logLine,
                                                 addresses.quit_targets, instance::RequestQuit);
      !st.ok()) {
    return st;
  }
  // Runs only after the earlier copy has been replaced, so the stored ports change only when
  // start-up can go on.
  if (auto st = isolatePreviewPorts(**manager); !st.ok()) return st;

  // From here on, SIGINT and SIGTERM end stop.context() instead of the process.
  auto signals = StopSignals::Install(base::Context::Background());
  if (!signals) return signals.error();
  // Writes to a client that has gone away must fail instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  StopSignals& stop = **signals;

  panel::LogBuffer log_buffer(kLogCapacity);
  // Sends every service message both to standard error and to the panel's buffer. log_buffer is
  // declared before service, so it outlives the service.
  auto log = [&log_buffer](const std::string& line) {
    logLine(line);
    log_buffer.Add(line);
  };

  auto service = service::Service::New(**manager, options.addr, options.no_tunnel, log);
  // Declared after service, so Quit runs while the service object still exists.
  Deferred quit_service_at_exit([&service] { service->Quit(); });
  PanelService panel_service(*service);

  const std::string panel_address =
      options.dashboard_addr.empty() ? loopbackAddress((*manager)->Get().DashboardPort)
                                     : options.dashboard_addr;
  auto dashboard = panel::Dashboard(**manager, panel_service, panel_address, &log_buffer,
                                    {[&stop] { stop.Stop(); }});
  if (!dashboard) return base::Wrap("控制面板启动失败", dashboard.error());

  // The serving task reports a failure through this one slot and ends the wait.
  auto [wait_ctx, end_wait] = base::Context::WithCancel(stop.context());
  std::mutex serve_mu;
  std::optional<base::Error> serve_error;  // guarded by serve_mu
  // Every local the thread captures by reference outlives it, because the thread is joined before
  // serve returns.
  std::thread serving([&, end_wait = end_wait] {
    base::Status st = dashboard->server->Serve(std::move(dashboard->listener));
    // A closed-server result is the normal outcome of Shutdown and is not reported.
    if (!st.ok() && !http::IsServerClosed(st.error())) {
      std::lock_guard lock(serve_mu);
      serve_error = st.error();
      end_wait();
    }
  });

  log("控制面板: http://" + panel_address);
  // A failed service start is logged, not returned, so the panel stays up.
  if (auto st = service->Start(); !st.ok()) log("服务启动: " + st.error().message());
  (*release_lock)();

  // Declared after the dashboard, so its destructor, which waits for every window's watcher, runs
  // before the dashboard is destroyed.
  DesktopWindows windows;
  if (options.mode == "desktop" && !options.no_browser) {
    const std::string url = "http://" + panel_address;
    auto opened = windows.Open(platform::PanelWindowCommand(
        url, base::JoinPath((*manager)->DataDir(), "ui-browser")));
    if (!opened.ok()) log("请在浏览器打开 " + url);
  }

  // Blocks until a stop signal, the panel's quit or a serving failure.
  wait_ctx.Wait();
  // Idempotent; ends wait_ctx whichever way the wait ended.
  end_wait();
  // Windows are killed before the panel server shuts down.
  windows.CloseAll();
  (void)dashboard->server->Shutdown(std::chrono::steady_clock::now() + kPanelShutdownLimit);
  // After Shutdown, Serve returns, so the join does not hang.
  serving.join();

  // The thread has been joined, but the lock is still taken to keep the rule that serve_error is
  // guarded by serve_mu.
  std::lock_guard lock(serve_mu);
  if (serve_error) return *serve_error;
  return base::Ok();
}

}  // namespace corvane::app
