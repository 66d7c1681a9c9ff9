// A server under a clock the test moves, with helpers that drive its routes without sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "http/message.h"
#include "quickoauth/internal.h"
#include "quickoauth/server.h"

namespace corvane::quickoauth::testing {

using internal::BufferedResponse;
using namespace std::chrono_literals;

// kHost and kOrigin name the same host as the default resource_. Send and Bearer add "Host: kHost"
// unless a test sets another, and the server answers 421 when that header differs from the host of
// Resource().
inline constexpr std::string_view kHost = "bright-owl-sky.trycloudflare.com";
inline constexpr std::string_view kOrigin = "https://bright-owl-sky.trycloudflare.com";
// The single path segment of resource_ and of the MCP route that Bearer posts to.
inline constexpr std::string_view kSecretPath = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kRedirect = "https://client.example.com/callback";
// A verifier and its S256 challenge.
inline constexpr std::string_view kVerifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz";

// Computes the challenge with the same internal::digest the server uses, so a request built by
// AuthorizeTarget is satisfied later by kVerifier in Exchange.
inline std::string Challenge(std::string_view verifier) { return internal::digest(verifier); }

// Percent-encodes every byte except ASCII letters, digits and "-_.~", with upper-case hex. A space
// (0x20) gives c >> 4 = 2 and c & 15 = 0, so "%20"; a byte 0xFF gives "%FF".
inline std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Builds "a=1&b=2" from pairs, escaping each part.
inline std::string FormOf(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    // The separator goes only between pairs, so an empty list yields "" and a single pair yields
    // "k=v".
    if (!out.empty()) out += '&';
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

// One request for Send. The target may carry a query after its first '?'. A non-empty content_type
// becomes the Content-Type header. A Host placed in header wins over the default kHost.
struct Call {
  std::string method = "GET";
  std::string target;
  std::string content_type;
  std::string body;
  http::Headers header;  // Host is added unless set
};

// A response as Send and Bearer report it; status 0 comes only from Bearer, for a request that
// passed the check.
struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;
  // A body that does not parse gives a default base::Json instead of failing, so a plain-text
  // answer can still be inspected.
  base::Json json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json();
  }
  // Yields "" unless the body is a JSON object with a string "error" member, so both a success and
  // a plain-text 404 give "".
  std::string error() const {
    base::Json j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string()
               ? j["error"].get<std::string>()
               : "";
  }
};

class Fixture : public ::testing::Test {
 protected:
  // server_ is built in the body, after resource_ and now_ are initialised, because its callbacks
  // read both.
  Fixture() { server_ = MakeServer(); }

  // Both callbacks capture this and are called on demand, so SetResource and assignments to now_
  // take effect on the server's next request. A server made here must not outlive the fixture.
  std::unique_ptr<Server> MakeServer(std::string provider = "quick") {
    return std::make_unique<Server>([this] { return Resource(); }, std::move(provider),
                                    [this] { return now_; });
  }
  // Locked so a read through the server's resource callback and a SetResource call do not race if
  // they run on different threads.
  std::string Resource() {
    std::lock_guard lock(resource_mu_);
    return resource_;
  }
  void SetResource(std::string r) {
    std::lock_guard lock(resource_mu_);
    resource_ = std::move(r);
  }
  // Reaches the server's internal state through ServerAccess, so tests can inspect and seed
  // clients, grants, codes and token maps directly.
  auto& State(Server& s) { return internal::ServerAccess::state(s); }
  auto& State() { return State(*server_); }

  // Drives a route without sockets. It builds an internal::Inbound, lets the chosen server's state
  // handle it into a BufferedResponse, and returns status, headers and body; a null server means
  // server_.
  Answer Send(Call call, Server* server = nullptr) {
    internal::Inbound in;
    in.method = call.method;
    // With no '?', q is npos: substr(0, npos) keeps the whole target as the path and raw_query
    // stays empty.
    size_t q = call.target.find('?');
    in.path = call.target.substr(0, q);
    in.raw_query = q == std::string::npos ? "" : call.target.substr(q + 1);
    in.header = call.header;
    if (!in.header.Has("Host")) in.header.Set("Host", kHost);
    if (!call.content_type.empty()) in.header.Set("Content-Type", call.content_type);
    // The reader copies the body and honours the limit the server passes in: a body longer than
    // limit yields a kResourceExhausted error instead of the text.
    in.read_body = [body = call.body](size_t limit) -> base::Result<std::string> {
      if (body.size() > limit) return base::Error(base::Code::kResourceExhausted, "too large");
      return body;
    };
    BufferedResponse w;
    State(server ? *server : *server_).handle(in, w);
    return {w.status, w.header, w.body};
  }
  // Wrap's check alone: 0 when the request passes, else the refusal's status.
  Answer Bearer(std::string authorization, http::Headers header = {}) {
    internal::Inbound in;
    in.method = "POST";
    // The request targets "/" + kSecretPath, the path of resource_. An empty authorization leaves
    // the header out entirely.
    in.path = "/" + std::string(kSecretPath);
    in.header = header;
    if (!in.header.Has("Host")) in.header.Set("Host", kHost);
    if (!authorization.empty()) in.header.Set("Authorization", authorization);
    BufferedResponse w;
    // checkBearer writes into w only when it refuses, so a pass is reported as status 0 with
    // whatever w holds.
    bool passed = State().checkBearer(in, w);
    return {passed ? 0 : w.status, w.header, w.body};
  }

  // Returns the raw answer, for tests that expect a refusal; RegisterClient is the variant that
  // insists on 201.
  Answer Register(const base::Json& metadata) {
    return Send({.method = "POST",
                 .target = "/oauth/register",
                 .content_type = "application/json",
                 .body = base::EncodeWire(metadata)});
  }
  struct Client {
    std::string id;
    std::string secret;
  };
  // An empty method leaves token_endpoint_auth_method out, so the server's default applies. secret
  // is "" when the answer has no client_secret, as for method "none".
  Client RegisterClient(std::string method = "none", std::string name = "Test Client",
                        Server* server = nullptr) {
    base::Json md = {{"redirect_uris", {kRedirect}}, {"client_name", name}};
    if (!method.empty()) md["token_endpoint_auth_method"] = method;
    Answer a = Send({.method = "POST",
                     .target = "/oauth/register",
                     .content_type = "application/json",
                     .body = base::EncodeWire(md)},
                    server);
    EXPECT_EQ(a.status, 201) << a.body;
    base::Json j = a.json();
    return {j.value("client_id", ""), j.value("client_secret", "")};
  }
  // Builds a valid request for client c: S256 challenge of kVerifier, the current Resource(),
  // scope "mcp". Tests alter one part to reach a refusal.
  std::string AuthorizeTarget(const Client& c, std::string_view state = "st-1",
                              std::string_view redirect = kRedirect) {
    return "/oauth/authorize?" + FormOf({{"response_type", "code"},
                                         {"client_id", c.id},
                                         {"redirect_uri", redirect},
                                         {"code_challenge", Challenge(kVerifier)},
                                         {"code_challenge_method", "S256"},
                                         {"resource", Resource()},
                                         {"state", state},
                                         {"scope", "mcp"}});
  }
  // A new authorisation request; returns its id.
  std::string StartAuthorization(const Client& c, std::string_view state = "st-1",
                                 Server* server = nullptr) {
    // A valid request is answered with 303 to "/oauth/authorize?request=<id>"; the id is
    // everything after that prefix.
    Answer a = Send({.target = AuthorizeTarget(c, state)}, server);
    EXPECT_EQ(a.status, 303) << a.body;
    std::string loc(a.header.Get("Location"));
    std::string prefix = "/oauth/authorize?request=";
    EXPECT_EQ(loc.substr(0, prefix.size()), prefix);
    return loc.substr(prefix.size());
  }
  // The final redirect's query, decoded.
  http::Form FinalRedirect(const std::string& request_id, Server* server = nullptr) {
    // Once a decision is made, fetching the request URL yields 302 to kRedirect with the answer in
    // the query. The rfind(..., 0) == 0 form tests for a prefix.
    Answer a = Send({.target = "/oauth/authorize?request=" + request_id}, server);
    EXPECT_EQ(a.status, 302) << a.body;
    std::string loc(a.header.Get("Location"));
    EXPECT_EQ(loc.rfind(std::string(kRedirect) + "?", 0), 0u) << loc;
    // An unparsable query gives an empty Form, so Get("code") then yields "" rather than aborting
    // the test.
    auto form = http::ParseForm(loc.substr(loc.find('?') + 1));
    return form ? *form : http::Form();
  }
  // Registers, authorises, allows and returns the code.
  std::string ApprovedCode(const Client& c, Server* server = nullptr) {
    std::string id = StartAuthorization(c, "st-1", server);
    // Decide(id, true) approves as the local console would. The code is only issued when the
    // request URL is fetched again.
    EXPECT_TRUE((server ? server : server_.get())->Decide(id, true).ok());
    return std::string(FinalRedirect(id, server).Get("code"));
  }
  // client_id is appended to every form unless c.id is empty. A client_secret_post test adds
  // client_secret itself, and a Basic test sends its own header through Send.
  Answer Token(const std::string& form, const Client& c, std::string path = "/oauth/token",
               Server* server = nullptr) {
    std::string body = form;
    if (!c.id.empty()) body += "&" + FormOf({{"client_id", c.id}});
    return Send({.method = "POST",
                 .target = path,
                 .content_type = "application/x-www-form-urlencoded",
                 .body = body},
                server);
  }
  Answer Exchange(const Client& c, const std::string& code, std::string_view verifier = kVerifier,
                  Server* server = nullptr) {
    return Token(FormOf({{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", kRedirect},
                         {"code_verifier", verifier}}),
                 c, "/oauth/token", server);
  }
  Answer Refresh(const Client& c, const std::string& refresh_token, Server* server = nullptr) {
    return Token(FormOf({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}), c,
                 "/oauth/token", server);
  }

  // resource_ starts as kOrigin + "/" + kSecretPath, a resource the server accepts as usable.
  std::mutex resource_mu_;
  std::string resource_ = std::string(kOrigin) + "/" + std::string(kSecretPath);
  // 1'800'000'000 s after the epoch is 2027-01-15T08:00:00Z, as TimeText checks. Tests move now_
  // forward to reach expiries.
  base::SystemTime now_ = base::SystemTime(std::chrono::seconds(1'800'000'000));
  // Declared last, so it is destroyed first, before the resource and clock its callbacks read.
  std::unique_ptr<Server> server_;
};

}  // namespace corvane::quickoauth::testing
