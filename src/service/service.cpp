/*
 * Runs the local MCP endpoint: Start picks one authentication scheme (external OAuth verifier,
 * access verifier, the built-in OAuth server or a fixed bearer token), opens a loopback listener,
 * serves on a thread and starts the tunnel; Stop, Quit and serve failures tear a run down again.
 * Everything one start uses lives in a Run that http_ points to while it is current. lifecycle_
 * serialises starting and stopping and is always taken before mu_, which guards the fields that
 * Snapshot and DecideQuickOAuth read. Serve failures are handled on detached tasks that the
 * destructor waits for.
 */
#include "service/service.h"

#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "access/verifier.h"
#include "base/path.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/server.h"
#include "mcp/http_transport.h"
#include "platform/platform.h"
#include "quickoauth/server.h"
#include "service/internal/pipeline.h"
#include "tools/server.h"

namespace corvane::service {

namespace {

// Timeout for keyClient_, the client the verifiers fetch keys through.
constexpr auto kKeyFetchTimeout = std::chrono::seconds(5);

std::string getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string trimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// "/a/b/" becomes "a/b"; newMCPTransport then prepends one slash, so an all-slash path becomes
// "/".
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return trimRightSlashes(s);
}

// substr clamps to the string's length, so a string shorter than prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string listenAddress(const std::string& address, const guard::Config& cfg) {
  return address.empty() ? "127.0.0.1:" + std::to_string(cfg.Port) : address;
}

// The environment switch accepts "1" or "true" in any letter case; any other value defers to the
// config flag.
bool legacyTokenAllowed(const guard::Config& cfg) {
  std::string env = getenvString("MCP_ALLOW_LEGACY_TOKEN");
  return cfg.AllowLegacyToken || env == "1" || base::EqualFoldASCII(env, "true");
}

// Any one of the three variables holding non-blank text counts as external OAuth being configured.
bool externalOAuthConfigured() {
  for (const char* name :
       {"CORVANE_OAUTH_ISSUER", "CORVANE_OAUTH_RESOURCE", "CORVANE_OAUTH_EMAIL"}) {
    if (!base::IsBlank(getenvString(name))) return true;
  }
  return false;
}

// The three modes served by the built-in OAuth server; "custom" and an empty mode are not among
// them.
bool isLocalOAuthMode(std::string_view mode) {
  return mode == "quick" || mode == "cpolar" || mode == "natapp";
}

// The directory holding the running executable, or "." when it cannot be learnt.
std::string executableDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return ".";
  std::string path = *exe;
  // A leading "./" is dropped before resolving, e.g. "./bin/app" is resolved as "bin/app"; if
  // resolving fails, the directory of the relative path is returned.
  if (!base::IsAbsPath(path)) {
    std::string_view rel = path;
    if (startsWith(rel, "./")) rel.remove_prefix(2);
    auto abs = base::AbsPath(rel);
    if (abs) path = *abs;
  }
  return base::DirName(path);
}

// The MCP transport for server at "/" + path with its slashes trimmed. The transport checks no
// Host itself: requests arrive through the tunnel under the public host name, and the host is
// checked by the endpoint handler and the authentication in front of it.
std::unique_ptr<mcp::HTTPTransport> newMCPTransport(mcp::Server& server, std::string_view path,
                                                    std::chrono::milliseconds idle_timeout) {
  return std::make_unique<mcp::HTTPTransport>(
      server, mcp::HTTPTransportOptions{.path = "/" + trimSlashes(path),
                                        .session_idle_timeout = idle_timeout});
}

access::Options verifierOptions(std::shared_ptr<http::Client> client) {
  access::Options options;
  options.fetch = [client = std::move(client)](
                      const std::string& url,
                      const base::Context& ctx) -> base::Result<access::FetchResult> {
    // The client is asked for at most one byte more than access::kMaxKeySetBytes, and status and
    // body are handed to the verifier as fetched.
    auto res = client->Get(ctx, url, access::kMaxKeySetBytes + 1);
    if (!res) return res.error();
    return access::FetchResult{res->status, std::move(res->body)};
  };
  return options;
}

}  // namespace

// Shown when NATAPP forwards to a port other than the configured one; the text names the port the
// user must set.
std::string NatappPortMessage(int64_t port) {
  return "请先在 NATAPP 官网将本地地址设为 127.0.0.1、端口设为 " + std::to_string(port) +
         "，关闭流量监控，再在连接设置中确认";
}

// One start's serving: everything the request pipeline uses, fixed at Start.
struct Service::Run {
  // The config as read at this start; later edits do not reach this run.
  guard::Config cfg;
  std::shared_ptr<tools::Server> tools;
  std::unique_ptr<mcp::HTTPTransport> transport;
  // Shared with quickAuth_, so DecideQuickOAuth can keep using it after a stop has dropped this
  // run.
  std::shared_ptr<quickoauth::Server> quickAuth;
  std::unique_ptr<access::Verifier> verifier;
  // Declared after what its handler uses, so that it goes (waiting for its handlers) first.
  std::unique_ptr<http::Server> server;
  // Runs Serve; joined by closeRun.
  std::thread serving;
};

std::unique_ptr<Service> Service::New(guard::Manager& guard, std::string address, bool no_tunnel,
                                      LogFunc on_log, Options options) {
  return std::unique_ptr<Service>(
      new Service(guard, std::move(address), no_tunnel, std::move(on_log), options));
}

namespace {

// cfg without the settings that the tool server reads at every call.
guard::Config endpointSettings(guard::Config cfg) {
  // A default Config supplies the neutral values; with these fields reset, two results compare
  // equal when only live tool settings differ, so RestartIfRunning does not restart for, say,
  // toggling FileToolsEnabled alone.
  const guard::Config live_defaults;
  cfg.StrictWhitelistMode = live_defaults.StrictWhitelistMode;
  cfg.FileToolsEnabled = live_defaults.FileToolsEnabled;
  cfg.TerminalToolsEnabled = live_defaults.TerminalToolsEnabled;
  cfg.HighRiskToolsEnabled = live_defaults.HighRiskToolsEnabled;
  cfg.WorkspaceWhitelist.clear();
  cfg.WorkspaceConfirmed = live_defaults.WorkspaceConfirmed;
  cfg.DangerousCommandBlocking = live_defaults.DangerousCommandBlocking;
  return cfg;
}

}  // namespace

// An empty log callback is replaced by one that does nothing, and an empty program_dir falls back
// to the executable's directory.
Service::Service(guard::Manager& guard, std::string address, bool no_tunnel, LogFunc on_log,
                 const Options& options)
    : guard_(guard),
      address_(std::move(address)),
      noTunnel_(no_tunnel),
      keyClient_(std::make_shared<http::Client>(
          http::ClientOptions{.timeout = kKeyFetchTimeout, .ca_file = options.key_ca_file})),
      sessionIdleTimeout_(options.session_idle_timeout),
      tunnel_(
          options.program_dir.empty() ? executableDir() : options.program_dir,
          on_log ? std::move(on_log) : [](const std::string&) {},
          tunnel::ManagerOptions{options.reconnect_delay}),
      tools_(tools::Server::NewServer(guard)) {}

// Quit stops the run and blocks later starts; then the wait lets every serve-error task finish
// before the members it uses are destroyed.
Service::~Service() {
  Quit();
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return runningTasks_ == 0; });
}

// lifecycle_ then mu_, the same order as in Quit and handleServeError; mu_ stays held for the
// whole start, tunnel start included.
base::Status Service::Start() {
  std::lock_guard lifecycle(lifecycle_);
  std::lock_guard lock(mu_);
  return startLocked();
}

base::Status Service::startLocked() {
  // After Quit no start succeeds.
  if (quitting_) return base::FailedPrecondition(std::string(kErrQuitting));
  // A running service keeps its run; changed settings apply only through a stop and a new start.
  if (http_) return base::Ok();

  // A fresh tool server for each start, since stopping closes the previous one.
  tools_ = tools::Server::NewServer(guard_);
  guard::Config cfg = guard_.Get();
  // SecretPath "abc" gives "/abc"; the same path is the endpoint, the resource suffix and, with
  // legacy tokens, the token.
  const std::string mcp_path = "/" + cfg.SecretPath;

  // Port 8080 with NatappTargetPort 9000 fails here with the message naming 8080.
  if (!noTunnel_ && cfg.TunnelMode == "natapp" && cfg.NatappTargetPort != cfg.Port) {
    return base::FailedPrecondition(NatappPortMessage(cfg.Port));
  }
  const std::string listen_address = listenAddress(address_, cfg);
  if (!internal::mcpLoopbackOnly(listen_address)) {
    return base::InvalidArgument(std::string(kErrNotLoopback));
  }

  // The installation identifier is only needed (and its file only created) once external OAuth
  // is being configured.
  std::string installation;
  if (externalOAuthConfigured()) {
    auto id = access::InstallationID(guard_.DataDir());
    if (!id) return id.error();
    installation = std::move(*id);
  }
  auto oauth_verifier = access::OAuthFromEnv(installation, mcp_path, verifierOptions(keyClient_));
  if (!oauth_verifier) return oauth_verifier.error();
  if (*oauth_verifier && !noTunnel_ && cfg.TunnelMode == "custom" && !cfg.CustomDomain.empty()) {
    std::string domain(base::TrimSpace(cfg.CustomDomain));
    if (!startsWith(domain, "https://")) domain = "https://" + domain;
    std::string expected = trimRightSlashes(domain) + mcp_path;
    if (expected != base::TrimSpace(getenvString("CORVANE_OAUTH_RESOURCE"))) {
      return base::FailedPrecondition(std::string(kErrResourceMismatch));
    }
  }
  auto access_verifier = access::FromEnv(verifierOptions(keyClient_));
  if (!access_verifier) return access_verifier.error();
  // At most one environment verifier may be configured; with neither, verifier stays null.
  if (*oauth_verifier && *access_verifier) {
    return base::FailedPrecondition(std::string(kErrBothVerifiers));
  }
  std::unique_ptr<access::Verifier> verifier =
      *oauth_verifier ? std::move(*oauth_verifier) : std::move(*access_verifier);

  const bool legacy_allowed = legacyTokenAllowed(cfg);

  std::shared_ptr<quickoauth::Server> quick_auth;
  // The built-in OAuth server runs only with a tunnel in a local OAuth mode, and never next to an
  // environment verifier.
  if (!noTunnel_ && isLocalOAuthMode(cfg.TunnelMode)) {
    if (verifier) return base::FailedPrecondition(std::string(kErrLocalOAuthWithExternal));
    quickoauth::ResourceFunc resource = [this, secret = cfg.SecretPath]() -> std::string {
      if (!tunnel_.Connected()) return "";
      return trimRightSlashes(tunnel_.PublicURL()) + "/" + secret;
    };
    auto made =
        quickoauth::NewPersistentForProvider(std::move(resource), cfg.TunnelMode, guard_.DataDir());
    if (!made) return made.error();
    quick_auth = std::move(*made);
    // The legacy token is the secret path itself.
    if (legacy_allowed) quick_auth->SetLegacyToken(cfg.SecretPath);
  }
  // With no verifier and no built-in OAuth, the secret path is the only credential, so it is
  // allowed only when legacy tokens are.
  const bool bearer_only = !verifier && !quick_auth;
  if (bearer_only && !legacy_allowed) {
    return base::FailedPrecondition(std::string(kErrNoAuthentication));
  }

  // The listener is opened before the run is built; its error keeps code and errno, with the
  // prefix added.
  auto listener = http::Listen(listen_address);
  if (!listener) {
    return base::Error(listener.error().code(),
                       std::string(kErrListenPrefix) + listener.error().message(),
                       listener.error().sys_errno());
  }

  auto run = std::make_shared<Run>();
  run->cfg = cfg;
  run->tools = tools_;
  run->transport = newMCPTransport(run->tools->mcp(), cfg.SecretPath, sessionIdleTimeout_);
  run->quickAuth = quick_auth;
  run->verifier = std::move(verifier);

  // Only a tunnel in local OAuth mode pins the host: there the tunnel's public host is the one
  // the tokens were issued for.
  std::function<std::string()> public_url;
  // The host is pinned only with the built-in OAuth server behind a tunnel, and the URL is read
  // anew on each request.
  if (!noTunnel_ && quick_auth) public_url = [this] { return tunnel_.PublicURL(); };
  http::Handler endpoint =
      internal::endpointHandler(std::move(public_url), mcp_path, run->transport->Handler());

  http::Handler dispatch;
  if (quick_auth) {
    dispatch = [quick = quick_auth.get(), authenticated = quick_auth->Wrap(std::move(endpoint))](
                   http::Request& r, http::ResponseWriter& w) {
      // Handle answers the OAuth paths; every other request goes through Wrap's token check to the
      // endpoint.
      if (!quick->Handle(w, r)) authenticated(r, w);
    };
  } else if (run->verifier) {
    if (legacy_allowed) {
      run->verifier->SetAllowLegacy(true);
      run->verifier->SetLegacyToken(cfg.SecretPath);
    }
    // A reference into the run; the server owning dispatch is destroyed before run->verifier.
    const access::Verifier& verifier_ref = *run->verifier;
    dispatch = [&verifier_ref,
                authenticated = internal::verifierWrap(verifier_ref, std::move(endpoint))](
                   http::Request& r, http::ResponseWriter& w) {
      access::Response metadata;
      // Requests that Metadata recognises are answered without authentication.
      if (verifier_ref.Metadata(metadata, internal::toAccessRequest(r))) {
        internal::writeAccessResponse(metadata, w);
        return;
      }
      authenticated(r, w);
    };
  } else {
    dispatch = internal::fixedBearerOnly(cfg.SecretPath, std::move(endpoint));
  }

  run->server = std::make_unique<http::Server>(
      std::move(dispatch), http::ServerSettings{.read_header_timeout = std::chrono::seconds(10),
                                                .idle_timeout = std::chrono::seconds(60),
                                                .max_header_bytes = 16384});

  // Published under mu_ only once the whole run is built.
  http_ = run;
  // The reference point RestartIfRunning compares the current config against.
  startedWith_ = endpointSettings(cfg);
  quickAuth_ = quick_auth;
  bearerOnly_ = bearer_only;
  lastError_.clear();

  // The weak pointer lets the serving thread tell later whether its run is still current without
  // keeping it alive.
  run->serving = std::thread([this, server = run->server.get(), listener = std::move(*listener),
                              weak = std::weak_ptr<Run>(run)]() mutable {
    base::Status served = server->Serve(std::move(listener));
    // A closed-server error is the normal end after Close and is not reported.
    if (served || http::IsServerClosed(served.error())) return;
    // Handled on a task of its own: whoever closes this run joins this thread, possibly while
    // holding the lifecycle lock that the failure handling needs.
    spawnTask([this, weak, error = served.error()] { handleServeError(weak, error); });
  });

  if (!noTunnel_) {
    std::string mode = cfg.TunnelMode.empty() ? "quick" : cfg.TunnelMode;
    std::string token = cfg.TunnelToken, domain = cfg.CustomDomain;
    if (mode == "cpolar") {
      token = cfg.CpolarToken;
      domain = cfg.CpolarSubdomain;
    } else if (mode == "natapp") {
      token = cfg.NatappToken;
      domain.clear();
    }
    base::Status started = tunnel_.Start(
        {mode, token, domain, "http://127.0.0.1:" + std::to_string(cfg.Port), cfg.CpolarRegion});
    // A tunnel failure undoes the start: the run is unpublished before closeRun, so a serve-error
    // task finds it not current, and the error is kept for Snapshot.
    if (!started) {
      http_.reset();
      quickAuth_.reset();
      lastError_ = started.error().message();
      closeRun(*run);
      tools_->Close();
      return started;
    }
  }
  return base::Ok();
}

// New requests are refused first, then the transport closes its sessions, the serving thread is
// joined, and only then is the server destroyed.
void Service::closeRun(Run& run) {
  run.server->Close();
  run.transport->Close();
  if (run.serving.joinable()) run.serving.join();
  // Waits for the handlers still running and for the listener to be closed.
  run.server.reset();
}

void Service::Stop() {
  std::lock_guard lifecycle(lifecycle_);
  stopLocked();
}

void Service::Quit() {
  std::lock_guard lifecycle(lifecycle_);
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  stopLocked();
}

// The run is taken out under mu_ and closed after releasing it, so Snapshot and DecideQuickOAuth
// are not held up by the joins.
void Service::stopLocked() {
  std::shared_ptr<Run> run;
  std::shared_ptr<tools::Server> tools;
  {
    std::lock_guard lock(mu_);
    run = std::exchange(http_, nullptr);
    quickAuth_.reset();
    tools = tools_;
  }
  // Server and transport close before the tunnel and the tools, so no new request reaches tools
  // being closed.
  if (run) {
    run->server->Close();
    run->transport->Close();
  }
  tunnel_.Stop();
  tools->Close();
  if (run) closeRun(*run);
}

// Runs on a task from spawnTask, after whoever held lifecycle_ has let go of it.
void Service::handleServeError(const std::weak_ptr<Run>& server, const base::Error& error) {
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<Run> run;
  std::shared_ptr<tools::Server> tools;
  {
    std::lock_guard lock(mu_);
    // A run that has been closed meanwhile is gone (or, if a stop still holds it, not current).
    if (!http_ || http_ != server.lock()) return;
    run = std::exchange(http_, nullptr);
    quickAuth_.reset();
    lastError_ = error.message();
    tools = tools_;
  }
  tunnel_.Stop();
  tools->Close();
  closeRun(*run);
}

base::Status Service::RestartIfRunning() {
  bool restart;
  {
    std::lock_guard lock(mu_);
    // Restarts only a running service, and only when a setting outside the live tool settings
    // changed; Stop and Start each take lifecycle_ themselves.
    restart = http_ != nullptr && !(startedWith_ == endpointSettings(guard_.Get()));
  }
  if (!restart) return base::Ok();
  Stop();
  return Start();
}

base::Json Service::Snapshot() {
  std::lock_guard lock(mu_);
  guard::Config cfg = guard_.Get();
  const std::string listen_address = listenAddress(address_, cfg);
  // Tunnel state and the pending list are read while mu_ is held.
  const std::string public_url = tunnel_.PublicURL();
  const bool connected = tunnel_.Connected();
  const bool running = http_ != nullptr;

  std::string candidate;
  if (!public_url.empty()) {
    candidate = trimRightSlashes(public_url) + "/" + cfg.SecretPath;
  } else if (cfg.TunnelMode == "custom" && !cfg.CustomDomain.empty()) {
    std::string domain = cfg.CustomDomain;
    if (!startsWith(domain, "http://") && !startsWith(domain, "https://")) {
      domain = "https://" + domain;
    }
    candidate = trimRightSlashes(domain) + "/" + cfg.SecretPath;
  } else {
    candidate = "http://" + listen_address + "/" + cfg.SecretPath;
  }
  std::string connection_url = running ? candidate : "";
  // cpolar and natapp show a connection URL only while their tunnel is connected.
  if ((cfg.TunnelMode == "cpolar" || cfg.TunnelMode == "natapp") && !connected) {
    connection_url.clear();
  }

  // "quick_local" while the built-in OAuth server is active, "bearer_only" while running on the
  // fixed token, otherwise "external", a stopped service included.
  std::string oauth_mode = "external";
  base::Json pending = base::Json::array();
  if (quickAuth_) {
    oauth_mode = "quick_local";
    for (const auto& p : quickAuth_->Pending()) pending.push_back(quickoauth::PendingToJson(p));
  } else if (running && bearerOnly_) {
    oauth_mode = "bearer_only";
  }

  return base::Json{
      {"running", running},
      {"tunnel_connected", connected},
      {"tunnel_error", tunnel_.LastError()},
      {"tunnel_mode", tunnel_.Mode()},
      {"tunnel_url", public_url},
      {"last_error", lastError_},
      {"local_url", "http://" + listen_address + "/" + cfg.SecretPath},
      {"connection_url", connection_url},
      {"oauth_mode", oauth_mode},
      {"oauth_pending", std::move(pending)},
  };
}

base::Status Service::DecideQuickOAuth(const std::string& id, bool allow) {
  std::shared_ptr<quickoauth::Server> quick;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied under mu_ and Decide runs without it, so a stop meanwhile does not
    // destroy the server in use.
    quick = quickAuth_;
  }
  if (!quick) return base::FailedPrecondition(std::string(kErrQuickOAuthNotRunning));
  return quick->Decide(id, allow);
}

void Service::spawnTask(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread starts, so the destructor cannot miss a task; the last one to
    // finish wakes it.
    ++runningTasks_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(tasksMu_);
    if (--runningTasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

}  // namespace corvane::service
