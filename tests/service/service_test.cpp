#include "service/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "access/verifier.h"
#include "http/server.h"
#include "service/http_probe.h"
#include "tunnel/fake_client.h"

namespace corvane::service {
namespace {

using tunnel::Eventually;
using tunnel::ScopedEnv;

constexpr const char* kSecret = "svcTestSecretPath0123456789abcdef";
const std::string kMcpPath = std::string("/") + kSecret;
const std::string kBearer = std::string("Authorization: Bearer ") + kSecret;

int FreePort() {
  auto listener = http::Listen("127.0.0.1:0");
  return listener ? listener->port() : 0;
}

bool PortFree(int port) { return http::Listen("127.0.0.1:" + std::to_string(port)).ok(); }

// A connection service on its own data directory and program directory (the fake tunnel clients
// of the tunnel tests go there), with none of the environment's authentication variables.
class ServiceTest : public tunnel::FakeClientTest {
 protected:
  void SetUp() override {
    for (const char* name : {"CORVANE_OAUTH_ISSUER", "CORVANE_OAUTH_RESOURCE",
                             "CORVANE_OAUTH_EMAIL", "CORVANE_ACCESS_TEAM", "CORVANE_ACCESS_AUD",
                             "CORVANE_ACCESS_EMAIL", "MCP_ALLOW_LEGACY_TOKEN"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    guard::ManagerOptions options;
    options.env.getenv = [dir = data_.path()](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    options.env.executable_dir = bin_.path();
    auto made = guard::Manager::NewManager(options);
    ASSERT_TRUE(made.ok()) << made.error().message();
    guard_ = std::move(*made);
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    Configure([](guard::Config&) {});
  }
  void TearDown() override {
    service_.reset();
    // Latest first, so that every variable ends as it was before the test.
    while (!env_.empty()) env_.pop_back();
    tunnel::FakeClientTest::TearDown();
  }

  // Saves the settings with the test's port and secret path, after edit.
  void Configure(const std::function<void(guard::Config&)>& edit) {
    guard::Config cfg = guard_->Get();
    cfg.Port = port_;
    cfg.SecretPath = kSecret;
    edit(cfg);
    auto saved = guard_->Save(cfg);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
  }
  void BearerOnly() {
    Configure([](guard::Config& c) {
      c.TunnelMode = "none";
      c.AllowLegacyToken = true;
    });
  }
  // Sets (or, with nullptr, unsets) an environment variable until the end of the test.
  void SetEnv(const char* name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void SetEnv(const char* name, const std::string& value) { SetEnv(name, value.c_str()); }

  Service& Make(std::string address = "", bool no_tunnel = false) {
    service_.reset();
    service_ = Service::New(
        *guard_, std::move(address), no_tunnel,
        [this](const std::string& line) {
          std::lock_guard lock(log_mu_);
          logs_.push_back(line);
        },
        Options{bin_.path(), std::chrono::milliseconds(100)});
    return *service_;
  }
  // The error text of a Start by a fresh service, "" when it started.
  std::string StartError(std::string address = "", bool no_tunnel = false) {
    auto st = Make(std::move(address), no_tunnel).Start();
    return st ? "" : st.error().message();
  }

  Reply Send(Probe probe) { return Exchange(port_, probe); }

  testing::TempDir data_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<guard::Manager> guard_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
};

void ExpectStopped(const base::Json& status) {
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["connection_url"], "");
  EXPECT_EQ(status["oauth_mode"], "external");
  EXPECT_TRUE(status["oauth_pending"].is_array());
  EXPECT_TRUE(status["oauth_pending"].empty());
}

TEST_F(ServiceTest, StoppedSnapshotHasEveryKey) {
  base::Json status = Make().Snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "connection_url", "last_error", "local_url", "oauth_mode", "oauth_pending",
                      "running", "tunnel_connected", "tunnel_error", "tunnel_mode", "tunnel_url"}));
  ExpectStopped(status);
  EXPECT_EQ(status["tunnel_mode"], "quick");
  EXPECT_EQ(status["tunnel_connected"], false);
  EXPECT_EQ(status["tunnel_url"], "");
  EXPECT_EQ(status["last_error"], "");
  EXPECT_EQ(status["local_url"], "http://127.0.0.1:" + std::to_string(port_) + kMcpPath);
  EXPECT_EQ(base::EncodeWire(status["oauth_pending"]), "[]");
  EXPECT_EQ(Make("localhost:4321").Snapshot()["local_url"],
            std::string("http://localhost:4321") + kMcpPath);
}

// Each step repairs the fault reported by the previous one and meets the next in line.
TEST_F(ServiceTest, StartRefusesInOrder) {
  const std::string wrong_host = "0.0.0.0:" + std::to_string(port_);
  Configure([](guard::Config& c) {
    c.TunnelMode = "natapp";
    c.NatappTargetPort = 0;
  });
  SetEnv("CORVANE_OAUTH_ISSUER", "https://issuer.example.com");
  SetEnv("CORVANE_ACCESS_TEAM", "team");

  EXPECT_EQ(StartError(wrong_host), NatappPortMessage(port_));
  EXPECT_EQ(NatappPortMessage(18927),
            "请先在 NATAPP 官网将本地地址设为 127.0.0.1、端口设为 18927，关闭流量监控，"
            "再在连接设置中确认");
  // The NATAPP port is not checked without a tunnel.
  EXPECT_EQ(StartError(wrong_host, true), kErrNotLoopback);

  Configure([](guard::Config& c) {
    c.TunnelMode = "custom";
    c.CustomDomain = " mcp.example.com/ ";
  });
  EXPECT_EQ(StartError(wrong_host), kErrNotLoopback);
  EXPECT_EQ(StartError(), access::kErrOAuthIncomplete);

  SetEnv("CORVANE_OAUTH_EMAIL", "me@example.com");
  SetEnv("CORVANE_OAUTH_RESOURCE", "https://other.example.com/" + std::string(kSecret));
  EXPECT_EQ(StartError(), kErrResourceMismatch);
  // The installation identifier was created for the external verifier.
  EXPECT_TRUE(std::filesystem::exists(data_ / "installation-id"));

  SetEnv("CORVANE_OAUTH_RESOURCE", " https://mcp.example.com/" + std::string(kSecret) + " ");
  EXPECT_EQ(StartError(), access::kErrAccessConfig);

  SetEnv("CORVANE_ACCESS_AUD", "aud");
  SetEnv("CORVANE_ACCESS_EMAIL", "me@example.com");
  EXPECT_EQ(StartError(), kErrBothVerifiers);

  for (const char* name : {"CORVANE_ACCESS_TEAM", "CORVANE_ACCESS_AUD", "CORVANE_ACCESS_EMAIL"}) {
    SetEnv(name, nullptr);
  }
  Configure([](guard::Config& c) { c.TunnelMode = "quick"; });
  EXPECT_EQ(StartError(), kErrLocalOAuthWithExternal);
  // Without a tunnel the same environment starts in external mode.
  EXPECT_EQ(StartError("", true), "");
  EXPECT_EQ(service_->Snapshot()["oauth_mode"], "external");
  EXPECT_EQ(service_->Snapshot()["running"], true);
  service_->Stop();

  SetEnv("CORVANE_OAUTH_ISSUER", nullptr);
  SetEnv("CORVANE_OAUTH_RESOURCE", nullptr);
  SetEnv("CORVANE_OAUTH_EMAIL", nullptr);
  Configure([](guard::Config& c) { c.TunnelMode = "custom"; });
  EXPECT_EQ(StartError(), kErrNoAuthentication);
  Configure([](guard::Config& c) { c.TunnelMode = "none"; });
  EXPECT_EQ(StartError(), kErrNoAuthentication);
  EXPECT_EQ(StartError("", true), kErrNoAuthentication);

  {
    auto taken = http::Listen("127.0.0.1:" + std::to_string(port_));
    ASSERT_TRUE(taken.ok());
    Configure([](guard::Config& c) { c.AllowLegacyToken = true; });
    std::string error = StartError();
    EXPECT_EQ(error.rfind(kErrListenPrefix, 0), 0u) << error;
    EXPECT_NE(error.find(std::to_string(port_)), std::string::npos) << error;
  }

  Service& service = Make();
  service.Quit();
  auto st = service.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kErrQuitting);
  ExpectStopped(service.Snapshot());
  EXPECT_TRUE(PortFree(port_));
  // No refusal is kept as the last error.
  EXPECT_EQ(service.Snapshot()["last_error"], "");
}

TEST_F(ServiceTest, CompatibilityTokenFromEnvironment) {
  Configure([](guard::Config& c) { c.TunnelMode = "none"; });
  for (const char* value : {"1", "true", "TRUE", "True"}) {
    SCOPED_TRACE(value);
    SetEnv("MCP_ALLOW_LEGACY_TOKEN", value);
    EXPECT_EQ(StartError(), "");
    EXPECT_EQ(service_->Snapshot()["oauth_mode"], "bearer_only");
  }
  for (const char* value : {"yes", "0", " 1", "false"}) {
    SCOPED_TRACE(value);
    SetEnv("MCP_ALLOW_LEGACY_TOKEN", value);
    EXPECT_EQ(StartError(), kErrNoAuthentication);
  }
}

TEST_F(ServiceTest, BearerOnlyEndpoint) {
  BearerOnly();
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  base::Json status = service.Snapshot();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["oauth_mode"], "bearer_only");
  EXPECT_EQ(status["tunnel_mode"], "none");
  EXPECT_EQ(status["tunnel_connected"], true);
  const std::string local = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(status["tunnel_url"], local);
  EXPECT_EQ(status["connection_url"], local + kMcpPath);
  EXPECT_EQ(status["local_url"], local + kMcpPath);

  for (const char* auth : {"Bearer ", "bearer  ", "BEARER\t"}) {
    SCOPED_TRACE(auth);
    Reply r = Send(Initialize(kMcpPath, {std::string("Authorization: ") + auth + kSecret}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Mcp-Session-Id").size(), 64u);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_NE(r.body.find("Tessellon"), std::string::npos);
  }

  const std::vector<std::vector<std::string>> refused = {
      {},
      {"Authorization: Bearer wrong-token-0123456789abcdef"},
      {"Authorization: Bearer " + std::string(kSecret) + " extra"},
      {"Authorization: Basic " + std::string(kSecret)},
  };
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers.empty() ? "(none)" : headers[0]);
    Reply r = Send(Initialize(kMcpPath, headers));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Bearer token required\n");
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer realm=\"Tessellon\"");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  }

  // Authenticated: any other path is 404; unauthenticated: the 401 comes first.
  for (const std::string& path :
       std::vector<std::string>{"/", "/mcp", kMcpPath + "/", kMcpPath + "x"}) {
    SCOPED_TRACE(path);
    Reply r = Send({"POST", path, "", {kBearer}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(Send({"POST", path}).status, 401);
  }
  // No tunnel-host check outside local OAuth mode.
  Probe elsewhere = Initialize(kMcpPath, {kBearer});
  elsewhere.host = "elsewhere.example.com";
  EXPECT_EQ(Send(elsewhere).status, 200);

  auto decided = service.DecideQuickOAuth("some-id", true);
  ASSERT_FALSE(decided.ok());
  EXPECT_EQ(decided.error().message(), kErrQuickOAuthNotRunning);
}

TEST_F(ServiceTest, StartWhileRunningKeepsListenerAndSessions) {
  BearerOnly();
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  Reply init = Send(Initialize(kMcpPath, {kBearer}));
  ASSERT_EQ(init.status, 200);
  const std::string session = "Mcp-Session-Id: " + init.Header("Mcp-Session-Id");
  Probe list{"POST",
             kMcpPath,
             "",
             {kBearer, session, "Content-Type: application/json",
              "Accept: application/json, text/event-stream"},
             R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"};

  ASSERT_TRUE(service.Start().ok());
  Reply listed = Send(list);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("get_config"), std::string::npos);

  // Settings that every call reads need no restart: the session lives on and sees them.
  Configure([](guard::Config& c) { c.FileToolsEnabled = false; });
  ASSERT_TRUE(service.RestartIfRunning().ok());
  Reply relisted = Send(list);
  EXPECT_EQ(relisted.status, 200);
  EXPECT_NE(relisted.body.find("get_config"), std::string::npos);
  EXPECT_EQ(relisted.body.find("read_file"), std::string::npos);

  // A restart picks up changed settings.
  Configure([](guard::Config& c) { c.SecretPath = "anotherSecretPath0123456789abcdef"; });
  ASSERT_TRUE(service.RestartIfRunning().ok());
  EXPECT_EQ(Send(Initialize(kMcpPath, {kBearer})).status, 401);
  EXPECT_EQ(Send(Initialize("/anotherSecretPath0123456789abcdef",
                            {"Authorization: Bearer anotherSecretPath0123456789abcdef"}))
                .status,
            200);

  service.Stop();
  ExpectStopped(service.Snapshot());
  EXPECT_EQ(service.Snapshot()["tunnel_connected"], false);
  EXPECT_TRUE(PortFree(port_));
  service.Stop();
  // Stopped: a restart does nothing.
  ASSERT_TRUE(service.RestartIfRunning().ok());
  EXPECT_EQ(service.Snapshot()["running"], false);
  EXPECT_TRUE(PortFree(port_));

  ASSERT_TRUE(service.Start().ok());
  service.Quit();
  ExpectStopped(service.Snapshot());
  EXPECT_TRUE(PortFree(port_));
  auto again = service.Start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kErrQuitting);
  EXPECT_TRUE(PortFree(port_));
  service.Stop();
}

TEST_F(ServiceTest, TunnelStartFailureUndoesStart) {
  Configure([](guard::Config& c) { c.TunnelMode = "quick"; });
  Service& service = Make();
  auto st = service.Start();
  ASSERT_FALSE(st.ok());
  const std::string not_found = "未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中";
  EXPECT_EQ(st.error().message(), not_found);
  base::Json status = service.Snapshot();
  ExpectStopped(status);
  EXPECT_EQ(status["last_error"], not_found);
  EXPECT_EQ(status["tunnel_error"], not_found);
  EXPECT_TRUE(PortFree(port_));
  // A stop keeps the last error; a successful start clears it.
  service.Stop();
  EXPECT_EQ(service.Snapshot()["last_error"], not_found);
  Install("cloudflared");
  Scenario("quick");
  ASSERT_TRUE(service.Start().ok());
  EXPECT_EQ(service.Snapshot()["last_error"], "");
}

TEST_F(ServiceTest, QuickTunnelUsesLocalOAuth) {
  Install("cloudflared");
  Scenario("quick");
  Configure([](guard::Config& c) { c.TunnelMode = "quick"; });
  // Whatever the listen address, the tunnel targets 127.0.0.1 and the configured port.
  Service& service = Make("127.0.0.2:0");
  ASSERT_TRUE(service.Start().ok());
  EXPECT_EQ(Args(1), (std::vector<std::string>{"tunnel", "--url",
                                               "http://127.0.0.1:" + std::to_string(port_)}));
  base::Json status = service.Snapshot();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["oauth_mode"], "quick_local");
  EXPECT_TRUE(status["oauth_pending"].is_array());
  EXPECT_EQ(status["local_url"], std::string("http://127.0.0.2:0") + kMcpPath);
  ASSERT_TRUE(Eventually([&] { return service.Snapshot()["tunnel_connected"] == true; }));
  status = service.Snapshot();
  EXPECT_EQ(status["tunnel_url"], "https://run-1.trycloudflare.com");
  EXPECT_EQ(status["connection_url"], "https://run-1.trycloudflare.com" + kMcpPath);
  EXPECT_EQ(status["tunnel_mode"], "quick");

  service.Stop();
  ExpectStopped(service.Snapshot());
  EXPECT_TRUE(tunnel::ProcessGone(Pid(1)));
  auto decided = service.DecideQuickOAuth("some-id", true);
  ASSERT_FALSE(decided.ok());
  EXPECT_EQ(decided.error().message(), kErrQuickOAuthNotRunning);
}

TEST_F(ServiceTest, LocalOAuthGuardsEndpoint) {
  Install("cloudflared");
  Scenario("quick");
  Configure([](guard::Config& c) {
    c.TunnelMode = "quick";
    c.AllowLegacyToken = true;
  });
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  ASSERT_TRUE(Eventually([&] { return service.Snapshot()["tunnel_connected"] == true; }));
  const std::string host = "run-1.trycloudflare.com";

  Probe tunnel_host = Initialize(kMcpPath, {kBearer});
  tunnel_host.host = host;
  EXPECT_EQ(Send(tunnel_host).status, 200);
  // The loopback Host is not the tunnel's: refused before the MCP transport.
  EXPECT_EQ(Send(Initialize(kMcpPath, {kBearer})).status, 421);
  Probe wrong_path = tunnel_host;
  wrong_path.path = "/elsewhere";
  EXPECT_EQ(Send(wrong_path).status, 404);
  Probe no_token = Initialize(kMcpPath);
  no_token.host = host;
  EXPECT_EQ(Send(no_token).status, 401);
  Probe metadata{"GET", "/.well-known/oauth-protected-resource", host};
  Reply meta = Send(metadata);
  EXPECT_EQ(meta.status, 200);
  EXPECT_NE(meta.body.find("https://" + host + kMcpPath), std::string::npos);
}

TEST_F(ServiceTest, NatappConnectionURLWaitsForTunnel) {
  Install("natapp");
  Scenario("silent", 1);
  Configure([&](guard::Config& c) {
    c.TunnelMode = "natapp";
    c.NatappToken = "natapp-token-0123";
    c.NatappTargetPort = port_;
  });
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  ASSERT_TRUE(Exists("pid.1") || WaitStarts(1));
  base::Json status = service.Snapshot();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["oauth_mode"], "quick_local");
  EXPECT_EQ(status["tunnel_connected"], false);
  EXPECT_EQ(status["connection_url"], "");
  service.Stop();

  WriteFile("lines.out", "[INFO] Tunnel established at https://abc.natappfree.cc\n");
  Scenario("lines", 2);
  ASSERT_TRUE(service.Start().ok());
  ASSERT_TRUE(Eventually([&] { return service.Snapshot()["tunnel_connected"] == true; }));
  EXPECT_EQ(service.Snapshot()["connection_url"], "https://abc.natappfree.cc" + kMcpPath);
  service.Stop();

  // Without a tunnel the unconfirmed NATAPP port does not matter.
  Configure([](guard::Config& c) {
    c.NatappTargetPort = 0;
    c.AllowLegacyToken = true;
  });
  EXPECT_EQ(StartError("", true), "");
  EXPECT_EQ(service_->Snapshot()["oauth_mode"], "bearer_only");
}

TEST_F(ServiceTest, ExternalVerifierGuardsEndpoint) {
  Configure([](guard::Config& c) {
    c.TunnelMode = "custom";
    c.CustomDomain = "mcp.example.com";
    c.AllowLegacyToken = true;
  });
  const std::string resource = "https://mcp.example.com" + kMcpPath;
  SetEnv("CORVANE_OAUTH_ISSUER", "https://issuer.example.com");
  SetEnv("CORVANE_OAUTH_RESOURCE", resource.c_str());
  SetEnv("CORVANE_OAUTH_EMAIL", "me@example.com");
  Service& service = Make("", true);
  ASSERT_TRUE(service.Start().ok());
  base::Json status = service.Snapshot();
  EXPECT_EQ(status["oauth_mode"], "external");
  EXPECT_EQ(status["connection_url"], resource);

  Reply meta = Send({"GET", "/.well-known/oauth-protected-resource" + kMcpPath, "mcp.example.com"});
  EXPECT_EQ(meta.status, 200);
  auto doc = base::ParseJson(meta.body);
  ASSERT_TRUE(doc.ok()) << meta.body;
  EXPECT_EQ((*doc)["resource"], resource);
  EXPECT_EQ((*doc)["authorization_servers"], base::Json::array({"https://issuer.example.com"}));
  Reply redirect = Send({"GET", "/.well-known/oauth-authorization-server", "mcp.example.com"});
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.Header("Location"),
            "https://issuer.example.com/.well-known/oauth-authorization-server");

  Probe init = Initialize(kMcpPath, {kBearer});
  EXPECT_EQ(Send(init).status, 421);  // the resource's host is not the loopback one
  init.host = "mcp.example.com";
  EXPECT_EQ(Send(init).status, 200);
  Probe no_token = Initialize(kMcpPath);
  no_token.host = "mcp.example.com";
  Reply refused = Send(no_token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Access authentication required\n");
  EXPECT_EQ(refused.Header("WWW-Authenticate"),
            "Bearer resource_metadata=\"https://mcp.example.com/.well-known/"
            "oauth-protected-resource\", scope=\"mcp\"");
  Probe elsewhere{"GET", "/elsewhere", "mcp.example.com", {kBearer}};
  EXPECT_EQ(Send(elsewhere).status, 404);
}

// Closes the listening socket of port behind the server's back: its accept loop then fails for
// good.
bool BreakListener(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/dev/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) {
      continue;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) != port) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST_F(ServiceTest, ServeFailureStopsService) {
  BearerOnly();
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  ASSERT_TRUE(BreakListener(port_));
  ASSERT_TRUE(Eventually([&] { return service.Snapshot()["running"] == false; }));
  base::Json status = service.Snapshot();
  EXPECT_EQ(status["last_error"].get<std::string>().rfind("accept tcp: ", 0), 0u) << status.dump();
  EXPECT_EQ(status["tunnel_connected"], false);  // the tunnel was stopped too
  ASSERT_TRUE(Eventually([&] { return PortFree(port_); }));
  ASSERT_TRUE(service.Start().ok());
  EXPECT_EQ(service.Snapshot()["last_error"], "");
  EXPECT_EQ(Send(Initialize(kMcpPath, {kBearer})).status, 200);
}

TEST_F(ServiceTest, StopEndsToolCallsInFlight) {
  BearerOnly();
  testing::TempDir workspace;
  ASSERT_TRUE(guard_->AuthorizeWorkspace({workspace.path()}).ok());
  Configure([](guard::Config& c) {
    c.StrictWhitelistMode = false;
    c.HighRiskToolsEnabled = true;
  });
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  Reply init = Send(Initialize(kMcpPath, {kBearer}));
  ASSERT_EQ(init.status, 200);
  std::atomic<bool> answered{false};
  std::thread call([&] {
    Send({"POST",
          kMcpPath,
          "",
          {kBearer, "Mcp-Session-Id: " + init.Header("Mcp-Session-Id"),
           "Content-Type: application/json", "Accept: application/json, text/event-stream"},
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute_command",)"
          R"("arguments":{"timeout_ms":120000,"command":"touch )" +
              (workspace / "started") + R"(; sleep 600"}}})"});
    answered = true;
  });
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(workspace / "started"); }));
  service.Stop();
  call.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(PortFree(port_));
}

// Run under ThreadSanitizer too: lifecycle calls racing requests and status reads.
TEST_F(ServiceTest, LifecycleRacesRequests) {
  BearerOnly();
  Service& service = Make();
  ASSERT_TRUE(service.Start().ok());
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        if (Send(Initialize(kMcpPath, {kBearer})).status == 200) ++served;
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      base::Json status = service.Snapshot();
      EXPECT_TRUE(status["oauth_pending"].is_array());
      (void)service.DecideQuickOAuth("x", false);
    }
  });
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(service.RestartIfRunning().ok());
    if (i % 3 == 0) {
      service.Stop();
      EXPECT_TRUE(service.Start().ok());
    }
  }
  EXPECT_TRUE(Eventually([&] { return served > 0; }));
  service.Quit();
  done = true;
  for (auto& t : threads) t.join();
  ExpectStopped(service.Snapshot());
  EXPECT_TRUE(PortFree(port_));
}

}  // namespace
}  // namespace corvane::service
