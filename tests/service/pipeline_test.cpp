#include "service/internal/pipeline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "http/server.h"
#include "service/http_probe.h"

namespace corvane::service::internal {
namespace {

TEST(McpLoopbackOnlyTest, AcceptsOnlyLoopbackHosts) {
  struct Case {
    const char* address;
    bool accepted;
  } const cases[] = {
      {"localhost:18927", true},
      {"127.0.0.1:18927", true},
      {"127.0.0.2:18927", true},
      {"[::1]:18927", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"0.0.0.0:18927", false},
      {"192.168.1.2:18927", false},
      {"[::]:18927", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"LOCALHOST:18927", false},
      {"localhost.example.com:1", false},
      {":18927", false},
      {"", false},
      {"128.0.0.1:18927", false},
      {"[::2]:18927", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(mcpLoopbackOnly(c.address), c.accepted);
  }
}

// A real HTTP server around one handler of the pipeline; the "transport" answers "mcp".
class PipelineTest : public ::testing::Test {
 protected:
  void Serve(http::Handler handler) {
    auto listener = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    server_ = std::make_unique<http::Server>(std::move(handler), http::ServerSettings{});
    serving_ = std::thread(
        [this, l = std::move(*listener)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  static http::Handler Transport() {
    return [](http::Request&, http::ResponseWriter& w) { (void)w.Write("mcp"); };
  }
  std::string PublicURL() {
    std::lock_guard lock(mu_);
    return public_url_;
  }
  void SetPublicURL(std::string url) {
    std::lock_guard lock(mu_);
    public_url_ = std::move(url);
  }

  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::string public_url_;  // guarded by mu_
};

TEST_F(PipelineTest, EndpointChecksTunnelHostThenPath) {
  Serve(endpointHandler([this] { return PublicURL(); }, "/secret-path", Transport()));
  struct Case {
    std::string public_url;
    std::string host;
    std::string path;
    int status;
    std::string body;
  } const cases[] = {
      {"https://run-1.trycloudflare.com", "run-1.trycloudflare.com", "/secret-path", 200, "mcp"},
      {"https://run-1.trycloudflare.com/", "RUN-1.TryCloudflare.com", "/secret-path", 200, "mcp"},
      {"https://run-1.trycloudflare.com", "run-1.trycloudflare.com", "/other", 404,
       "404 page not found\n"},
      {"https://run-1.trycloudflare.com", "127.0.0.1", "/secret-path", 421,
       "Tunnel Host is not current\n"},
      {"https://run-2.trycloudflare.com", "run-1.trycloudflare.com", "/secret-path", 421,
       "Tunnel Host is not current\n"},
      {"https://run-1.trycloudflare.com:8443", "run-1.trycloudflare.com", "/secret-path", 421,
       "Tunnel Host is not current\n"},
      // The host check comes before the path check.
      {"https://run-1.trycloudflare.com", "evil.example.com", "/other", 421,
       "Tunnel Host is not current\n"},
      {"", "127.0.0.1", "/secret-path", 421, "Tunnel Host is not current\n"},
      {"not a url", "127.0.0.1", "/secret-path", 421, "Tunnel Host is not current\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_url + " " + c.host + " " + c.path);
    SetPublicURL(c.public_url);
    Reply r = Exchange(port_, {"GET", c.path, c.host});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(PipelineTest, EndpointWithoutTunnelCheckIgnoresHost) {
  Serve(endpointHandler(nullptr, "/secret-path", Transport()));
  EXPECT_EQ(Exchange(port_, {"GET", "/secret-path", "anything.example"}).body, "mcp");
  // The path is compared after percent-decoding, exactly.
  EXPECT_EQ(Exchange(port_, {"GET", "/secret%2Dpath"}).body, "mcp");
  EXPECT_EQ(Exchange(port_, {"GET", "/secret-path/"}).status, 404);
  EXPECT_EQ(Exchange(port_, {"GET", "/secret-path?x=1"}).body, "mcp");
}

TEST_F(PipelineTest, FixedBearerAcceptsExactlyTheToken) {
  Serve(fixedBearerOnly("tok-123456789012345678901234", Transport()));
  struct Case {
    const char* header;  // nullptr: no Authorization header
    bool accepted;
  } const cases[] = {
      {"Bearer tok-123456789012345678901234", true},
      {"bearer tok-123456789012345678901234", true},
      {"BEARER   tok-123456789012345678901234", true},
      {"Bearer \t tok-123456789012345678901234  ", true},
      {nullptr, false},
      {"", false},
      {"Bearer", false},
      {"Bearer tok-123456789012345678901235", false},
      {"Bearer tok-12345678901234567890123", false},
      {"Bearer tok-123456789012345678901234 extra", false},
      {"Bearer Bearer tok-123456789012345678901234", false},
      {"Basic tok-123456789012345678901234", false},
      {"Bearertok-123456789012345678901234", false},
      {"tok-123456789012345678901234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    Probe probe{"GET", "/"};
    if (c.header) probe.headers.push_back(std::string("Authorization: ") + c.header);
    Reply r = Exchange(port_, probe);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "mcp");
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "Bearer token required\n");
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer realm=\"Tessellon\"");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(PipelineTest, FixedBearerWithEmptyTokenRefusesEverything) {
  Serve(fixedBearerOnly("", Transport()));
  EXPECT_EQ(Exchange(port_, {"GET", "/", "", {"Authorization: Bearer "}}).status, 401);
  EXPECT_EQ(Exchange(port_, {"GET", "/", "", {"Authorization: Bearer \"\""}}).status, 401);
}

}  // namespace
}  // namespace corvane::service::internal
