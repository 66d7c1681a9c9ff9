// The panel's frame: construction, Host/Origin/token checks, security headers, page and assets.
#include <unistd.h>

#include <cstdlib>

#include "panel_fixture.h"

namespace corvane::panel::testing {
namespace {

class DashboardTest : public PanelTest {};

// A settings manager whose data directory (and program directory) is dir.
base::Result<std::unique_ptr<guard::Manager>> ManagerIn(const std::string& dir) {
  guard::ManagerOptions options;
  // Only HALYARD_DATA_DIR resolves, to dir. Every other variable reads as empty, so the host
  // environment has no effect on the manager.
  options.env.getenv = [dir](const std::string& n) { return n == "HALYARD_DATA_DIR" ? dir : ""; };
  options.env.executable_dir = dir;
  return guard::Manager::NewManager(std::move(options));
}

TEST(DashboardConstruction, OnlyLoopbackAddresses) {
  TempDir data;
  auto manager = ManagerIn(data.path());
  ASSERT_TRUE(manager.ok());
  FakeService service;

  // Only these exact loopback forms are accepted. Wildcards, an empty host, LAN addresses, other
  // names, uppercase, the 127.1 shorthand and a scoped IPv6 address are all refused.
  for (const char* address : {"127.0.0.1:0", "127.0.0.2:0", "[::1]:0", "localhost:0"}) {
    SCOPED_TRACE(address);
    auto panel = Dashboard(**manager, service, address, nullptr);
    EXPECT_TRUE(panel.ok()) << panel.error().message();
  }
  for (const char* address : {"0.0.0.0:0", ":0", "192.168.1.10:0", "[::]:0", "example.com:0",
                              "LOCALHOST:0", "127.1:0", "[::1%lo]:0"}) {
    SCOPED_TRACE(address);
    auto panel = Dashboard(**manager, service, address, nullptr);
    ASSERT_FALSE(panel.ok());
    EXPECT_EQ(panel.error().message(), "控制面板只能监听本机回环地址");
  }
  // An address with no port fails for another reason than the loopback check.
  auto no_port = Dashboard(**manager, service, "127.0.0.1", nullptr);
  ASSERT_FALSE(no_port.ok());
  EXPECT_NE(no_port.error().message(), "控制面板只能监听本机回环地址");

  // A second panel on a port that is already bound fails with the listener's error.
  auto first = Dashboard(**manager, service, "127.0.0.1:0", nullptr);
  ASSERT_TRUE(first.ok());
  std::string taken = "127.0.0.1:" + std::to_string(first->listener.port());
  auto second = Dashboard(**manager, service, taken, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("listen tcp"), std::string::npos);
}

TEST(DashboardConstruction, BrokenTreeFailsAndFreesThePort) {
  TempDir data;
  auto manager = ManagerIn(data.path());
  ASSERT_TRUE(manager.ok());
  FakeService service;

  const internal::EmbeddedFile bad_template[] = {{"dashboard.html", "<p>{{.Nonce</p>"},
                                                 {"assets/a.css", "a{}"}};
  const internal::EmbeddedFile no_assets[] = {{"dashboard.html", "<p>{{.Nonce}}</p>"}};
  const internal::EmbeddedFile no_page[] = {{"assets/a.css", "a{}"}};
  for (std::span<const internal::EmbeddedFile> files :
       {std::span<const internal::EmbeddedFile>(bad_template),
        std::span<const internal::EmbeddedFile>(no_assets),
        std::span<const internal::EmbeddedFile>(no_page)}) {
    // The probe finds a free port and then closes it. After each failed construction the port must
    // bind again, which shows the panel gives up its listener on failure.
    auto probe = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    std::string address = "127.0.0.1:" + std::to_string(probe->port());
    probe->Close();
    auto panel = internal::NewDashboard(**manager, service, address, nullptr, {}, {.files = files});
    EXPECT_FALSE(panel.ok());
    EXPECT_TRUE(http::Listen(address).ok()) << "listener left open";
  }
}

TEST_F(DashboardTest, EveryAnswerCarriesTheSecurityHeaders) {
  // The script nonce in the policy is the panel token.
  const std::string csp = "default-src 'self'; script-src 'nonce-" + token_ +
                          "'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
                          "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";
  const struct {
    Call call;
    int status;
  } cases[] = {
      {{.target = "/", .token = false}, 200},
      {{.target = "/assets/dashboard.css", .token = false}, 200},
      {{.target = "/assets/missing.css", .token = false}, 404},
      {{.target = "/api/status"}, 200},
      {{.target = "/api/status", .host = "evil.example"}, 403},
      {{.target = "/api/status", .headers = {{"Origin", "http://evil.example"}}}, 403},
      {{.target = "/api/status", .token = false}, 403},
      {{.target = "/api/nothing"}, 405},
      {{.method = "POST", .target = "/api/nothing", .body = "{}"}, 404},
      {{.method = "POST", .target = "/api/service/stop", .body = "["}, 400},
      // Refused by the HTTP frame before the panel sees it.
      {{.target = "/api/status", .headers = {{"X-Padding", std::string(17 * 1024, 'a')}}}, 431},
  };
  // Every answer carries the same headers, including errors and the 431 from the HTTP layer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    Reply r = Send(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("content-security-policy"), csp);
  }
}

TEST_F(DashboardTest, HostMustBeExactlyALoopbackNameWithThePort) {
  const std::string port = std::to_string(port_);
  // Host must match one of three lowercase loopback forms plus the exact port. Case changes, a
  // missing or padded port, bare IPv6, other loopback addresses and an empty Host are all refused,
  // for both the page and the API.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"LOCALHOST:" + port, 403},
      {"Localhost:" + port, 403},
      {"127.0.0.1:80", 403},
      {"127.0.0.1:0" + port, 403},
      {"::1:" + port, 403},
      {"attacker.example:" + port, 403},
      {"127.0.0.2:" + port, 403},
      {"", 403},  // HTTP/1.0 without Host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const char* target : {"/", "/api/status"}) {
      Reply r = Send({.target = target, .host = c.host});
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, "Invalid host\n");
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST_F(DashboardTest, OriginMustBeThePanelItself) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string host;
    std::string origin;
    int status;
  } cases[] = {
      {Host(), "http://" + Host(), 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {Host(), "http://localhost:" + port, 403},
      {Host(), "null", 403},
      {Host(), "https://" + Host(), 403},
      {Host(), "http://" + Host() + "/", 403},
      {Host(), "http://evil.example", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Reply r = Send({.target = "/api/status", .host = c.host, .headers = {{"Origin", c.origin}}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Invalid origin\n");
    }
  }
}

TEST_F(DashboardTest, TokenIsComparedWhole) {
  std::string last_differs = token_;
  // Changes only the last character, to 'a' or 'b', whichever differs from the original.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  std::string upper = token_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::optional<std::string> token;
    int status;
  } cases[] = {
      {token_, 200},
      {std::nullopt, 403},
      {"", 403},
      {last_differs, 403},
      {token_ + "0", 403},
      {token_.substr(0, 47), 403},
      {upper == token_ ? std::string("x") : upper, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("<none>"));
    Call call{.target = "/api/status", .token = false};
    if (c.token) call.headers.emplace_back("X-Corvane-Token", *c.token);
    Reply r = Send(call);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
    }
  }
}

TEST_F(DashboardTest, PageCarriesTheContract) {
  // The page needs no token. It carries the process id, embeds the token both as a script constant
  // and as the nonce, and leaves no template braces.
  Reply page = Get("/", false);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("x-tessellon-pid"), std::to_string(getpid()));
  EXPECT_NE(page.body.find(R"(<meta name="application-name" content="Tessellon">)"),
            std::string::npos);
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(page.body, R"re(const corvaneToken = "([a-f0-9]{48})")re", &token));
  EXPECT_EQ(token, token_);
  EXPECT_NE(page.body.find("<script nonce=\"" + token_ + "\">"), std::string::npos);
  EXPECT_EQ(page.body.find("{{"), std::string::npos);

  // The same token for every load; a new panel (as in a new process) draws a new one.
  std::string again;
  ASSERT_TRUE(RE2::PartialMatch(Get("/?reload=1", false).body,
                                R"re(const corvaneToken = "([a-f0-9]{48})")re", &again));
  EXPECT_EQ(again, token_);
  std::string first = token_;
  // A new panel replaces token_, and the new token must differ from the old one.
  StartPanel();
  EXPECT_NE(token_, first);
}

TEST_F(DashboardTest, OnlyGetOfTheRootIsThePage) {
  const struct {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{.method = "HEAD", .target = "/", .token = false}, 403, ""},
      {{.method = "POST", .target = "/", .token = false}, 403, "Forbidden\n"},
      {{.target = "/dashboard.html", .token = false}, 403, "Forbidden\n"},
      {{.target = "/dashboard.html"}, 405, "Method not allowed\n"},
      {{.target = "/index.html", .token = false}, 403, "Forbidden\n"},
      {{.method = "HEAD", .target = "/assets/dashboard.css", .token = false}, 403, ""},
      {{.method = "POST", .target = "/assets/dashboard.css", .token = false}, 403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    Reply r = Send(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DashboardTest, AssetsComeFromTheEmbeddedTree) {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const struct {
    std::string name;
    std::string type;
  } assets[] = {
      {"dashboard.css", "text/css; charset=utf-8"},
      {"tailwind.css", "text/css; charset=utf-8"},
      {"fontawesome.css", "text/css; charset=utf-8"},
      {"webfonts/fa-solid-900.woff2", "font/woff2"},
      {"webfonts/fa-regular-400.woff2", "font/woff2"},
      {"tessellon.svg", "image/svg+xml"},
      {"tessellon.ico", "image/vnd.microsoft.icon"},
      {"tessellon-192.png", "image/png"},
      {"tessellon-512.png", "image/png"},
      {"tessellon.icns", "image/icns"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"PROJECT-LICENSE.txt", "text/plain; charset=utf-8"},
      {"TAILWIND-LICENSE.txt", "text/plain; charset=utf-8"},
      {"FONT-AWESOME-LICENSE.txt", "text/plain; charset=utf-8"},
      {"COMMERCIAL-USE-AND-DATA.txt", "text/plain; charset=utf-8"},
  };
  // Each asset matches its source file byte for byte, and its type is set by its extension.
  for (const auto& a : assets) {
    SCOPED_TRACE(a.name);
    Reply r = Get("/assets/" + a.name, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), a.type);
    EXPECT_EQ(r.body,
              corvane::testing::ReadAll(std::string(source) + "/src/panel/web/assets/" + a.name));
  }

  base::Json manifest = Get("/assets/manifest.webmanifest", false).Json();
  EXPECT_EQ(manifest["id"], "/");
  EXPECT_EQ(manifest["start_url"], "/");
  EXPECT_EQ(manifest["name"], "Tessellon");
  EXPECT_EQ(manifest["short_name"], "Tessellon");
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["background_color"], "#f6f7fb");
  EXPECT_EQ(manifest["theme_color"], "#2563eb");
  EXPECT_EQ(manifest["icons"][0]["src"], "/assets/tessellon-192.png");
  EXPECT_EQ(manifest["icons"][0]["sizes"], "192x192");
  EXPECT_EQ(manifest["icons"][1]["src"], "/assets/tessellon-512.png");
  EXPECT_EQ(manifest["icons"][1]["type"], "image/png");

  // Folders, path traversal, encoded slashes and the page template under /assets all get a 404
  // with no HTML.
  for (const char* target :
       {"/assets/", "/assets/webfonts/", "/assets/webfonts", "/assets/missing.css",
        "/assets/../dashboard.html", "/assets/..%2fdashboard.html", "/assets%2Fdashboard.css",
        "/assets/dashboard.html"}) {
    SCOPED_TRACE(target);
    Reply r = Get(target, false);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("<html"), std::string::npos);
  }
}

TEST_F(DashboardTest, FailedRenderSendsNothingOfThePage) {
  // The template first renders text, then refers to an unknown field, so rendering fails partway
  // through.
  const internal::EmbeddedFile files[] = {
      {"dashboard.html", "<p>partial output {{.Nonce}}</p><p>{{.Unknown}}</p>"},
      {"assets/a.css", "a{}"}};
  internal::DashboardOptions options{.files = files};
  auto panel = internal::NewDashboard(*manager_, service_, "127.0.0.1:0", nullptr, {}, options);
  ASSERT_TRUE(panel.ok());
  uint16_t port = panel->listener.port();
  std::thread t([&] { (void)panel->server->Serve(std::move(panel->listener)); });
  RawConn conn(port);
  // Connection: close ends the exchange, so ReadUntilClosed returns once the answer is complete.
  conn.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.ReadUntilClosed());
  Reply r = ParseReply(conn.received());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Unable to render page\n");
  // None of the text rendered before the failure reaches the client, and the security headers are
  // still set.
  EXPECT_EQ(conn.received().find("partial output"), std::string::npos);
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  (void)panel->server->Shutdown(std::chrono::steady_clock::now() + 3s);
  t.join();
}

TEST_F(DashboardTest, OversizedHeaderIsRefused) {
  // 17 KiB of padding is refused and 15000 bytes fits, so the header limit lies between them.
  Reply r =
      Send({.target = "/api/status", .headers = {{"X-Padding", std::string(17 * 1024, 'a')}}});
  EXPECT_EQ(r.status, 431);
  Reply fits = Send({.target = "/api/status", .headers = {{"X-Padding", std::string(15000, 'a')}}});
  EXPECT_EQ(fits.status, 200);
}

}  // namespace
}  // namespace corvane::panel::testing
