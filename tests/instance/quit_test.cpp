/*
 * Checks how RequestQuit asks an earlier copy to leave, against a fake control panel served by
 * TestServer. The panel page at "/" must answer 200 and carry the application marker and a
 * corvaneToken assignment holding 48 lowercase hex characters; RequestQuit must then POST "{}" as
 * JSON to /api/app/quit with that token in X-Corvane-Token. It returns true only when the post is
 * accepted, and each table case breaks one step of that path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/http_testing.h"
#include "instance/instance.h"

namespace corvane::instance {
namespace {

// 48 lowercase hex characters; the upper-case case shows that a token of the right length with
// upper-case letters is not taken.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
// The marker sits in the page head; the case without it shows the token alone is not enough.
constexpr char kMarker[] = R"(<meta name="application-name" content="Tessellon">)";

// A stand-in for an earlier copy's control panel.
struct Panel {
  // The statuses the fake answers with for the page and for an authorised quit.
  int page_status = 200;
  std::string page;
  int quit_status = 200;
};

// Builds a page with the marker in its head and the given statement inside a script element that
// carries a nonce.
std::string PanelPage(std::string_view token_statement) {
  return std::string("<html><head>") + kMarker + "</head><script nonce=\"x\">" +
         std::string(token_statement) + ";</script></html>";
}

// Each case gets a fresh server, so only its own quit request is counted.
TEST(RequestQuit, FollowsThePanelContract) {
  const std::string good_page = PanelPage(std::string("const corvaneToken = \"") + kToken + "\"");
  struct Case {
    const char* name;
    Panel panel;
    bool want_accepted;
  } cases[] = {
      {"panel that accepts", {200, good_page, 200}, true},
      {"page without the marker", {200, "<html>const corvaneToken = \"" + std::string(kToken) + "\"", 200}, false},
      {"page without a token", {200, PanelPage("const corvaneToken = \"short\""), 200}, false},
      {"upper-case token", {200, PanelPage("const corvaneToken = \"0123456789ABCDEF0123456789abcdef0123456789abcdef\""), 200}, false},
      {"page answered 500", {500, good_page, 200}, false},
      {"quit refused", {200, good_page, 403}, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> quits{0};
    // Only GET "/" and POST /api/app/quit are served; anything else gets 404.
    http::testing::TestServer server([&](http::Request& r, http::ResponseWriter& w) {
      if (r.Method() == "GET" && r.Path() == "/") {
        w.WriteHeader(c.panel.page_status);
        (void)w.Write(c.panel.page);
        return;
      }
      if (r.Method() == "POST" && r.Path() == "/api/app/quit") {
        // Authorisation needs both the exact token and a JSON content type; the body is read with
        // a 4096-byte cap.
        bool authorised = r.Header().Get("X-Corvane-Token") == kToken &&
                          r.Header().Get("Content-Type") == "application/json";
        auto body = r.ReadBody(4096);
        if (authorised && body && *body == "{}") quits++;
        // An unauthorised post gets 403 whatever quit_status says, so a wrong token can never pass
        // as accepted.
        w.WriteHeader(authorised ? c.panel.quit_status : 403);
        return;
      }
      w.WriteHeader(404);
    });
    EXPECT_EQ(RequestQuit(base::Context::Background(), "127.0.0.1:" + std::to_string(server.port())),
              c.want_accepted)
        << c.name;
    // An accepted quit must have reached the server exactly once with the token and an empty JSON
    // object.
    if (c.want_accepted) EXPECT_EQ(quits.load(), 1) << c.name;
  }
}

// Connecting to a port nobody listens on ends in false rather than an error or a hang.
TEST(RequestQuit, NothingListeningIsNoQuit) {
  auto listener = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string address = listener->address();
  // Closing the listener after reading its address leaves a loopback address with nothing behind
  // it.
  listener->Close();
  EXPECT_FALSE(RequestQuit(base::Context::Background(), address));
}

}  // namespace
}  // namespace corvane::instance
