/*
 * Tests the in-memory Server built by Fixture. Most tests go through Send, which feeds its routes
 * without sockets, and Bearer, which runs only the token check of the wrapped MCP route. Tests
 * move the fixture clock now_ and the resource to reach expiries and host changes, and read or
 * seed internal maps through State(). Coverage runs from rule functions (tunnel origins per
 * provider, public callback URIs) through metadata, refusals, registration, caps, the
 * authorisation request with its waiting page and console decision, PKCE code exchange, refresh
 * rotation, revocation and client authentication. One test drives real sockets.
 */
#include "quickoauth/server.h"

#include <gtest/gtest.h>

#include "http/http_testing.h"
#include "oauth_testing.h"

namespace corvane::quickoauth::testing {
namespace {

using Test = Fixture;

// allowedOrigin takes a provider name and a full origin. In these rows, quick accepts only a
// lower-case https subdomain of trycloudflare.com with no port and no path. cpolar accepts
// subdomains of its tunnel domains but not its dashboard or www hosts. An unknown provider accepts
// nothing.
TEST(OriginRules, AllowedOriginByProvider) {
  struct Case {
    const char* provider;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"quick", "https://a-b.trycloudflare.com", true},
      {"quick", "https://trycloudflare.com", false},
      {"quick", "https://a.trycloudflare.com.evil.com", false},
      {"quick", "https://A.trycloudflare.com", false},
      {"quick", "https://a.trycloudflare.com:443", false},
      {"quick", "http://a.trycloudflare.com", false},
      {"quick", "https://a.cpolar.top", false},
      {"cpolar", "https://abc.r3.cpolar.top", true},
      {"cpolar", "https://abc.cpolar.cn", true},
      {"cpolar", "https://x.cpolar.io", true},
      {"cpolar", "https://dashboard.cpolar.com", false},
      {"cpolar", "https://www.cpolar.com", false},
      {"cpolar", "https://abc.notcpolar.top", false},
      {"cpolar", "https://a.trycloudflare.com", false},
      {"natapp", "https://x.natappfree.cc", true},
      {"natapp", "https://10.0.0.1", false},
      {"natapp", "https://x.natappfree.cc/path", false},
      {"custom", "https://a.trycloudflare.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.origin);
    EXPECT_EQ(internal::allowedOrigin(c.provider, c.origin), c.allowed);
  }
}

TEST(OriginRules, PublicCallback) {
  struct Case {
    std::string uri;
    bool ok;
  };
  const Case cases[] = {
      {"https://client.example.com/cb?x=1", true},
      {"https://Client.Example.COM/cb", true},
      {"http://client.example.com/cb", false},
      {"https://localhost/cb", false},
      {"https://app.localhost/cb", false},
      {"https://printer.local/cb", false},
      {"https://svc.internal/cb", false},
      {"https://10.0.0.1/cb", false},
      {"https://[::1]/cb", false},
      {"https://client.example.com:8443/cb", false},
      {"https://user@client.example.com/cb", false},
      {"https://client.example.com/cb#frag", false},
      {"https://intranet/cb", false},
      {"https:///cb", false},
      {"not a url", false},
      {"https://client.example.com/" + std::string(2030, 'a'), false},
      {"https://client.example.com/" + std::string(2000, 'a'), true},
  };
  // The URI is cut to 60 characters in the trace, so the long rows stay readable in failure
  // output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri.substr(0, 60));
    EXPECT_EQ(internal::publicCallback(c.uri), c.ok);
  }
}

TEST_F(Test, MetadataDocuments) {
  Answer prm = Send({.target = "/.well-known/oauth-protected-resource"});
  ASSERT_EQ(prm.status, 200);
  // Protected-resource metadata names the resource, kOrigin as the only authorisation server,
  // scope "mcp" and header-only bearer tokens.
  EXPECT_EQ(prm.json(), (base::Json{{"resource", Resource()},
                                    {"authorization_servers", {kOrigin}},
                                    {"scopes_supported", {"mcp"}},
                                    {"bearer_methods_supported", {"header"}}}));
  // Metadata answers carry no-store and no-cache, nosniff, and a JSON content type.
  EXPECT_EQ(prm.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(prm.header.Get("Pragma"), "no-cache");
  EXPECT_EQ(prm.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(prm.header.Get("X-Content-Type-Options"), "nosniff");
  // JSON bodies end with a newline.
  EXPECT_EQ(prm.body.back(), '\n');
  // The same document is served again under the path suffix of the resource.
  EXPECT_EQ(
      Send({.target = "/.well-known/oauth-protected-resource/" + std::string(kSecretPath)}).json(),
      prm.json());

  // Both discovery paths serve the same authorisation-server metadata, with kOrigin as issuer and
  // endpoints under it.
  for (const char* path :
       {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    Answer as = Send({.target = path});
    ASSERT_EQ(as.status, 200);
    base::Json j = as.json();
    EXPECT_EQ(j["issuer"], kOrigin);
    EXPECT_EQ(j["authorization_endpoint"], std::string(kOrigin) + "/oauth/authorize");
    EXPECT_EQ(j["token_endpoint"], std::string(kOrigin) + "/oauth/token");
    EXPECT_EQ(j["registration_endpoint"], std::string(kOrigin) + "/oauth/register");
    EXPECT_EQ(j["revocation_endpoint"], std::string(kOrigin) + "/oauth/revoke");
    EXPECT_EQ(j["code_challenge_methods_supported"], base::Json({"S256"}));
    EXPECT_EQ(j["grant_types_supported"], base::Json({"authorization_code", "refresh_token"}));
    EXPECT_EQ(j["token_endpoint_auth_methods_supported"],
              base::Json({"none", "client_secret_basic", "client_secret_post"}));
  }
}

// Refusals that do not depend on stored state, one row each.
TEST_F(Test, RefusalTable) {
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  // Builds headers from pairs. Send adds Host only when it is missing, so a row can replace it.
  auto with = [](std::initializer_list<std::pair<const char*, std::string>> fields) {
    http::Headers h;
    for (const auto& [k, v] : fields) h.Set(k, v);
    return h;
  };
  const std::string good_md =
      R"({"redirect_uris":["https://client.example.com/cb"],"client_name":"n"})";
  // Metadata with a single redirect URI and nothing else, for the rows that fail only on that URI.
  auto md_with_redirect = [](const std::string& uri) {
    return base::EncodeWire(base::Json{{"redirect_uris", {uri}}});
  };
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string error;
  };
  // Each row fails on one rule. "wrong host" is a GET on the token route yet gets 421, not 405, so
  // the host is checked before the method. Host must match exactly: a case change or an explicit
  // :443 is another host. Origin, when sent, must equal kOrigin exactly, so a trailing slash
  // fails. Content-Type is compared case-sensitively; OverHTTP shows a charset parameter is
  // accepted.
  const Case cases[] = {
      {"wrong host",
       {.target = "/oauth/token", .header = with({{"Host", "other.trycloudflare.com"}})},
       421,
       "resource_host_mismatch"},
      {"host differs in case",
       {.target = "/.well-known/oauth-authorization-server",
        .header = with({{"Host", "Bright-owl-sky.trycloudflare.com"}})},
       421,
       "resource_host_mismatch"},
      {"host with port",
       {.target = "/.well-known/oauth-authorization-server",
        .header = with({{"Host", std::string(kHost) + ":443"}})},
       421,
       "resource_host_mismatch"},
      {"foreign origin",
       {.target = "/.well-known/oauth-authorization-server",
        .header = with({{"Origin", "https://evil.example.com"}})},
       403,
       "invalid_origin"},
      {"origin with slash",
       {.target = "/.well-known/oauth-authorization-server",
        .header = with({{"Origin", std::string(kOrigin) + "/"}})},
       403,
       "invalid_origin"},
      {"metadata POST",
       {.method = "POST", .target = "/.well-known/oauth-authorization-server"},
       405,
       "method_not_allowed"},
      {"resource metadata PUT",
       {.method = "PUT", .target = "/.well-known/oauth-protected-resource"},
       405,
       "method_not_allowed"},
      {"register GET", {.target = "/oauth/register"}, 405, "method_not_allowed"},
      {"authorize POST",
       {.method = "POST", .target = "/oauth/authorize"},
       405,
       "method_not_allowed"},
      {"token GET", {.target = "/oauth/token"}, 405, "method_not_allowed"},
      {"revoke GET", {.target = "/oauth/revoke"}, 405, "method_not_allowed"},
      {"register text/plain",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = "text/plain",
        .body = good_md},
       400,
       "invalid_client_metadata"},
      {"register upper-case type",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = "Application/JSON",
        .body = good_md},
       400,
       "invalid_client_metadata"},
      {"register not JSON",
       {.method = "POST", .target = "/oauth/register", .content_type = json, .body = "{"},
       400,
       "invalid_client_metadata"},
      {"register array",
       {.method = "POST", .target = "/oauth/register", .content_type = json, .body = "[]"},
       400,
       "invalid_client_metadata"},
      {"register oversized",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = R"({"redirect_uris":["https://client.example.com/cb"],"pad":")" +
                std::string(16400, 'x') + "\"}"},
       400,
       "invalid_client_metadata"},
      {"register name not text",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = R"({"redirect_uris":["https://client.example.com/cb"],"client_name":5})"},
       400,
       "invalid_client_metadata"},
      {"register no redirects",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = R"({"client_name":"n"})"},
       400,
       "invalid_client_metadata"},
      {"register eleven redirects",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = base::EncodeWire(base::Json{
            {"redirect_uris", std::vector<std::string>(11, "https://client.example.com/cb")}})},
       400,
       "invalid_client_metadata"},
      {"register 121-byte name",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = base::EncodeWire(base::Json{{"redirect_uris", {"https://client.example.com/cb"}},
                                            {"client_name", std::string(121, 'n')}})},
       400,
       "invalid_client_metadata"},
      {"register localhost",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = md_with_redirect("https://localhost/cb")},
       400,
       "invalid_redirect_uri"},
      {"register .local",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = md_with_redirect("https://mac.local/cb")},
       400,
       "invalid_redirect_uri"},
      {"register IP",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = md_with_redirect("https://10.0.0.1/cb")},
       400,
       "invalid_redirect_uri"},
      {"register port",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = md_with_redirect("https://client.example.com:8443/cb")},
       400,
       "invalid_redirect_uri"},
      {"register http",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body = md_with_redirect("http://client.example.com/cb")},
       400,
       "invalid_redirect_uri"},
      {"register implicit grant",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body =
            R"({"redirect_uris":["https://client.example.com/cb"],"grant_types":["implicit"]})"},
       400,
       "invalid_client_metadata"},
      {"register token response",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body =
            R"({"redirect_uris":["https://client.example.com/cb"],"response_types":["token"]})"},
       400,
       "invalid_client_metadata"},
      {"register private_key_jwt",
       {.method = "POST",
        .target = "/oauth/register",
        .content_type = json,
        .body =
            R"({"redirect_uris":["https://client.example.com/cb"],"token_endpoint_auth_method":"private_key_jwt"})"},
       400,
       "invalid_client_metadata"},
      {"token JSON body",
       {.method = "POST", .target = "/oauth/token", .content_type = json, .body = "{}"},
       400,
       "invalid_request"},
      {"token bad escape",
       {.method = "POST", .target = "/oauth/token", .content_type = form, .body = "grant_type=%zz"},
       400,
       "invalid_request"},
      {"token oversized",
       {.method = "POST",
        .target = "/oauth/token",
        .content_type = form,
        .body = "grant_type=refresh_token&pad=" + std::string(16400, 'x')},
       400,
       "invalid_request"},
      {"token unknown client",
       {.method = "POST",
        .target = "/oauth/token",
        .content_type = form,
        .body = "grant_type=refresh_token&client_id=NOPE"},
       401,
       "invalid_client"},
      {"unknown request id",
       {.target = "/oauth/authorize?request=NOSUCHREQUEST"},
       400,
       "expired_authorization_request"},
      {"authorize unknown client",
       {.target = "/oauth/"
                  "authorize?response_type=code&client_id=NOPE&redirect_uri=https%3A%2F%2Fclient."
                  "example.com%2Fcallback"},
       400,
       "invalid_client_or_redirect_uri"},
  };
  // Every refusal is answered directly, never by redirect, and no row leaves a registered client
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(c.call);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_TRUE(a.header.Get("Location").empty());
  }
  EXPECT_TRUE(State().clients.empty());

  // A path the server does not own, even under its well-known prefix, gets the plain-text 404.
  Answer other = Send({.method = "GET", .target = "/.well-known/oauth-protected-resource/other"});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(other.header.Get("Content-Type"), "text/plain; charset=utf-8");

  // An Origin equal to kOrigin is accepted, which shows the "foreign origin" rows failed on the
  // value alone.
  EXPECT_EQ(Send({.target = "/.well-known/oauth-authorization-server",
                  .header = with({{"Origin", std::string(kOrigin)}})})
                .status,
            200);
}

TEST_F(Test, UnusableResourceMakesTheServerUnavailable) {
  // Each resource breaks one rule: empty, plain http, no path, a bare "/" path, a query, an
  // explicit port, or a host the quick provider does not allow.
  for (std::string r :
       {"", "http://bright-owl-sky.trycloudflare.com/x", "https://bright-owl-sky.trycloudflare.com",
        "https://bright-owl-sky.trycloudflare.com/",
        "https://bright-owl-sky.trycloudflare.com/x?q=1",
        "https://bright-owl-sky.trycloudflare.com:443/x", "https://evil.example.com/x"}) {
    SCOPED_TRACE(r);
    SetResource(r);
    Answer a = Send({.target = "/.well-known/oauth-authorization-server"});
    // While the resource is unusable, every route answers 503, nothing is pending, decisions fail,
    // and the bearer check refuses with 403 rather than 401.
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.error(), "authorization_server_unavailable");
    EXPECT_TRUE(server_->Pending().empty());
    EXPECT_FALSE(server_->Decide("X", true).ok());
    EXPECT_EQ(Bearer("Bearer x").status, 403);
  }
}

TEST_F(Test, RegistrationAnswers) {
  base::Json md = {{"redirect_uris", {kRedirect}}, {"client_name", "Claude"}};
  Answer basic = Register(md);
  ASSERT_EQ(basic.status, 201) << basic.body;
  base::Json j = basic.json();
  // With no token_endpoint_auth_method given, the client gets client_secret_basic and a secret.
  EXPECT_EQ(j["token_endpoint_auth_method"], "client_secret_basic");
  ASSERT_TRUE(j.contains("client_secret"));
  // 26 characters; the id below uses only upper-case letters and 2 to 7, the base32 alphabet.
  EXPECT_EQ(j["client_secret"].get<std::string>().size(), 26u);
  EXPECT_EQ(j["client_id"].get<std::string>().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
            std::string::npos);
  // client_id_issued_at is now_ in whole seconds, and client_secret_expires_at is 0.
  EXPECT_EQ(j["client_id_issued_at"], 1'800'000'000);
  EXPECT_EQ(j["client_secret_expires_at"], 0);
  EXPECT_EQ(j["grant_types"], base::Json({"authorization_code", "refresh_token"}));
  EXPECT_EQ(j["response_types"], base::Json({"code"}));
  // client_name is accepted but not echoed back.
  EXPECT_FALSE(j.contains("client_name"));
  // The stored client holds only the digest of the secret.
  EXPECT_EQ(State().clients.at(j["client_id"]).SecretHash,
            internal::digest(j["client_secret"].get<std::string>()));

  md["token_endpoint_auth_method"] = "none";
  Answer none = Register(md);
  ASSERT_EQ(none.status, 201);
  // A "none" client gets no secret.
  EXPECT_FALSE(none.json().contains("client_secret"));
  EXPECT_EQ(none.json()["token_endpoint_auth_method"], "none");
}

TEST_F(Test, CapsOnClientsAndRequests) {
  // i runs from 2 to 127, so 126 clients. With c and d that makes 128, the cap, and the next
  // registration gets 429.
  for (int i = 2; i < 128; ++i) RegisterClient();
  Client c = RegisterClient();
  Client d = RegisterClient("none");
  EXPECT_EQ(State().clients.size(), 128u);
  Answer over = Register({{"redirect_uris", {kRedirect}}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error(), "registration_limit");

  // 32 pending requests reach the cap on authorisation requests, and the 33rd is refused with 429.
  for (int i = 0; i < 32; ++i) StartAuthorization(c);
  Answer full = Send({.target = AuthorizeTarget(c)});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.error(), "authorization_limit");

  // Registrations expire after 24 hours and make room again.
  now_ += 24h;
  // After 24 h every earlier registration has expired. The new one fits, it is the only client
  // left, and no grant remains.
  EXPECT_EQ(Register({{"redirect_uris", {kRedirect}}}).status, 201);
  EXPECT_EQ(State().clients.size(), 1u);
  EXPECT_TRUE(State().grants.empty());
}

TEST_F(Test, AuthorizationRequestRefusals) {
  Client c = RegisterClient();
  const std::string challenge = Challenge(kVerifier);
  // Keeps the default query in a std::map, so keys come out sorted. A value "<drop>" removes its
  // key and any other value sets it; the trailing '&' is left in place.
  auto target =
      [&](std::initializer_list<std::pair<std::string_view, std::string_view>> drop_or_set) {
        std::map<std::string, std::string> q = {{"response_type", "code"},
                                                {"client_id", c.id},
                                                {"redirect_uri", std::string(kRedirect)},
                                                {"code_challenge", challenge},
                                                {"code_challenge_method", "S256"},
                                                {"resource", Resource()},
                                                {"state", "s"}};
        for (const auto& [k, v] : drop_or_set) {
          if (v == "<drop>")
            q.erase(std::string(k));
          else
            q[std::string(k)] = std::string(v);
        }
        std::string t = "/oauth/authorize?";
        for (const auto& [k, v] : q) t += Escape(k) + "=" + Escape(v) + "&";
        return t;
      };
  struct Case {
    const char* name;
    std::string target;
    std::string error;
  };
  // 2049 bytes, longer than any state the server accepts.
  const std::string big_state(2049, 's');
  // Each row differs from the valid query in one parameter. Only bad client or redirect rows get
  // invalid_client_or_redirect_uri; a redirect differing only in host case still fails the exact
  // match.
  const Case cases[] = {
      {"no resource", target({{"resource", "<drop>"}}), "invalid_request"},
      {"other resource", target({{"resource", std::string(kOrigin) + "/other"}}),
       "invalid_request"},
      {"two scopes", target({{"scope", "mcp offline"}}), "invalid_request"},
      {"plain method", target({{"code_challenge_method", "plain"}}), "invalid_request"},
      {"no method", target({{"code_challenge_method", "<drop>"}}), "invalid_request"},
      {"42-char challenge", target({{"code_challenge", challenge.substr(0, 42)}}),
       "invalid_request"},
      {"challenge with +", target({{"code_challenge", "+" + challenge.substr(1)}}),
       "invalid_request"},
      {"token response", target({{"response_type", "token"}}), "invalid_request"},
      {"state too long", target({{"state", big_state}}), "invalid_request"},
      {"unregistered redirect", target({{"redirect_uri", "https://client.example.com/other"}}),
       "invalid_client_or_redirect_uri"},
      {"redirect differs in case",
       target({{"redirect_uri", "https://Client.example.com/callback"}}),
       "invalid_client_or_redirect_uri"},
      {"unknown client", target({{"client_id", "NOPE"}}), "invalid_client_or_redirect_uri"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Answer a = Send({.target = cs.target});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), cs.error);
    EXPECT_TRUE(a.header.Get("Location").empty());
  }
  // No refused request leaves a grant behind.
  EXPECT_TRUE(State().grants.empty());
  // The default query has no scope, and state is dropped here, so a request with neither is still
  // accepted with 303.
  EXPECT_EQ(Send({.target = target({{"scope", "<drop>"}, {"state", "<drop>"}})}).status, 303);
}

TEST_F(Test, WaitingPage) {
  // Both values carry HTML-special characters, so the page's escaping can be checked.
  const std::string evil_name = "<script>alert('x')</script>&\"";
  const std::string redirect = "https://client.example.com/cb?a=%3Cb%3E&c=%22d%22";
  Answer reg = Register({{"redirect_uris", {redirect}},
                         {"client_name", evil_name},
                         {"token_endpoint_auth_method", "none"}});
  ASSERT_EQ(reg.status, 201) << reg.body;
  Client c{reg.json()["client_id"].get<std::string>(), ""};
  Answer start = Send({.target = AuthorizeTarget(c, "s", redirect)});
  ASSERT_EQ(start.status, 303) << start.body;
  EXPECT_EQ(start.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(start.header.Get("Referrer-Policy"), "no-referrer");
  std::string location(start.header.Get("Location"));
  // The id is everything after the first '=', which belongs to "request=".
  std::string id = location.substr(location.find('=') + 1);
  ASSERT_EQ(id.size(), 26u);

  Answer page = Send({.target = location});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(page.header.Get("Referrer-Policy"), "no-referrer");
  // The waiting page allows only inline style and forbids framing, base changes and form posts.
  EXPECT_EQ(page.header.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri "
            "'none'; form-action 'none'");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // The name is escaped: < and > as &lt; and &gt;, ' as &#39;, & as &amp;, " as &#34;. No raw
  // <script> appears anywhere in the page.
  EXPECT_NE(
      page.body.find("<strong>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&#34;</strong>"),
      std::string::npos);
  // In the redirect, only & becomes &amp;; the percent-escapes are shown as registered.
  EXPECT_NE(page.body.find("<code>https://client.example.com/cb?a=%3Cb%3E&amp;c=%22d%22</code>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<title>Tessellon 连接授权</title>"), std::string::npos);
  EXPECT_NE(page.body.find("请在本机控制台允许此连接"), std::string::npos);
  // The page reloads itself after 1 second at the same request URL, which gives the final redirect
  // once the request is decided.
  EXPECT_NE(page.body.find("http-equiv=\"refresh\" content=\"1;url=/oauth/authorize?request=" + id),
            std::string::npos);
  EXPECT_NE(page.body.find("lang=\"zh-CN\""), std::string::npos);

  auto pending = server_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, id);
  EXPECT_EQ(pending[0].client_name, evil_name);
  EXPECT_EQ(pending[0].redirect_uri, redirect);
  EXPECT_EQ(pending[0].resource, Resource());
  // expires is 10 minutes after now_ (08:00Z), the window that
  // PendingRequestExpiresAfterTenMinutes checks.
  EXPECT_EQ(PendingToJson(pending[0])["expires"], "2027-01-15T08:10:00Z");

  // The client's own query parameters survive, the answer's are added, in key order.
  ASSERT_TRUE(server_->Decide(id, true).ok());
  // A decided request is no longer listed as pending.
  EXPECT_TRUE(server_->Pending().empty());
  Answer done = Send({.target = location});
  ASSERT_EQ(done.status, 302);
  std::string to(done.header.Get("Location"));
  // The code parameter follows the client's existing query directly.
  EXPECT_EQ(to.rfind("https://client.example.com/cb?a=%3Cb%3E&c=%22d%22&code=", 0), 0u) << to;
  EXPECT_NE(to.find("&state=s"), std::string::npos);
}

TEST_F(Test, DenialRedirectsWithAccessDeniedAndEmptyState) {
  Client c = RegisterClient();
  // No state is sent, so the denial redirect carries an empty state.
  Answer start =
      Send({.target = "/oauth/authorize?" + FormOf({{"response_type", "code"},
                                                    {"client_id", c.id},
                                                    {"redirect_uri", kRedirect},
                                                    {"code_challenge", Challenge(kVerifier)},
                                                    {"code_challenge_method", "S256"},
                                                    {"resource", Resource()}})});
  ASSERT_EQ(start.status, 303);
  // 25 is the length of "/oauth/authorize?request=", so substr leaves just the id.
  std::string id(start.header.Get("Location").substr(25));
  ASSERT_TRUE(server_->Decide(id, false).ok());
  // A second decision on the same request is refused with the same message as an unknown id.
  EXPECT_EQ(server_->Decide(id, true).error().message(), "连接请求已过期或已处理");
  Answer done = Send({.target = "/oauth/authorize?request=" + id});
  ASSERT_EQ(done.status, 302);
  EXPECT_EQ(done.header.Get("Location"), std::string(kRedirect) + "?error=access_denied&state=");
  // The answer is delivered once; after that the id counts as expired.
  EXPECT_EQ(Send({.target = "/oauth/authorize?request=" + id}).error(),
            "expired_authorization_request");
  EXPECT_EQ(server_->Decide(id, true).error().message(), "连接请求已过期或已处理");
  EXPECT_EQ(server_->Decide("NOSUCH", true).error().message(), "连接请求已过期或已处理");
}

TEST_F(Test, PendingRequestExpiresAfterTenMinutes) {
  Client c = RegisterClient();
  std::string id = StartAuthorization(c);
  // One second before ten minutes the request is still pending; at exactly ten minutes it is gone.
  now_ += 10min - 1s;
  EXPECT_EQ(server_->Pending().size(), 1u);
  now_ += 1s;
  EXPECT_TRUE(server_->Pending().empty());
  EXPECT_FALSE(server_->Decide(id, true).ok());
}

TEST_F(Test, CodeExchangeWithPKCE) {
  Client c = RegisterClient();
  std::string code = ApprovedCode(c);
  ASSERT_EQ(code.size(), 26u);

  struct Case {
    const char* name;
    std::string form;
  };
  // A well-formed verifier that does not match the challenge, so the refusal comes from the digest
  // comparison.
  const std::string wrong_verifier(43, 'a');
  const Case bad[] = {
      {"42-char verifier", FormOf({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", kRedirect},
                                   {"code_verifier", std::string(kVerifier).substr(0, 42)}})},
      {"verifier with space", FormOf({{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"redirect_uri", kRedirect},
                                      {"code_verifier", std::string(kVerifier) + " "}})},
      {"wrong verifier", FormOf({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", kRedirect},
                                 {"code_verifier", wrong_verifier}})},
      {"verifier equal to challenge", FormOf({{"grant_type", "authorization_code"},
                                              {"code", code},
                                              {"redirect_uri", kRedirect},
                                              {"code_verifier", Challenge(kVerifier)}})},
      {"other redirect", FormOf({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", "https://client.example.com/other"},
                                 {"code_verifier", kVerifier}})},
      {"no redirect",
       FormOf(
           {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier}})},
      {"unknown code", FormOf({{"grant_type", "authorization_code"},
                               {"code", "AAAAAAAAAAAAAAAAAAAAAAAAAA"},
                               {"redirect_uri", kRedirect},
                               {"code_verifier", kVerifier}})},
  };
  // Every bad attempt answers invalid_grant without using up the code: the same code still
  // succeeds in the exchange below.
  for (const Case& b : bad) {
    SCOPED_TRACE(b.name);
    Answer a = Token(b.form, c);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "invalid_grant");
  }
  // Another client cannot use the code either.
  Client other = RegisterClient();
  // Another client cannot use the code.
  EXPECT_EQ(Exchange(other, code).error(), "invalid_grant");
  Answer wrong_target = Token(FormOf({{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"redirect_uri", kRedirect},
                                      {"code_verifier", kVerifier},
                                      {"resource", std::string(kOrigin) + "/x"}}),
                              c);
  // Naming a resource other than the authorised one gives invalid_target rather than
  // invalid_grant.
  EXPECT_EQ(wrong_target.error(), "invalid_target");
  EXPECT_EQ(Token("grant_type=password", c).error(), "unsupported_grant_type");

  Answer ok = Exchange(c, code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  base::Json j = ok.json();
  EXPECT_EQ(j["token_type"], "Bearer");
  // 600 s is the ten-minute access lifetime.
  EXPECT_EQ(j["expires_in"], 600);
  EXPECT_EQ(j["scope"], "mcp");
  EXPECT_EQ(j["access_token"].get<std::string>().size(), 26u);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Bearer("Bearer " + j["access_token"].get<std::string>()).status, 0);
  // The bearer scheme is matched without regard to case, and extra spaces before the token are
  // tolerated.
  EXPECT_EQ(Bearer("bearer   " + j["access_token"].get<std::string>()).status, 0);

  // The code is single-use.
  Answer replay = Exchange(c, code);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.error(), "invalid_grant");
}

TEST_F(Test, CodeExpiresAfterNinetySeconds) {
  Client c = RegisterClient();
  std::string code = ApprovedCode(c);
  // Exactly 90 s later the code is refused, and the refusal also removes it from the codes map.
  now_ += 90s;
  EXPECT_EQ(Exchange(c, code).error(), "invalid_grant");
  EXPECT_TRUE(State().codes.empty());
}

TEST_F(Test, RefreshRotationAndReplay) {
  Client c = RegisterClient();
  base::Json first = Exchange(c, ApprovedCode(c)).json();
  Answer second = Refresh(c, first["refresh_token"]);
  ASSERT_EQ(second.status, 200) << second.body;
  std::string access2 = second.json()["access_token"];
  std::string refresh2 = second.json()["refresh_token"];
  // Each refresh returns a new refresh token, and the new access token works.
  EXPECT_NE(refresh2, first["refresh_token"]);
  EXPECT_EQ(Bearer("Bearer " + access2).status, 0);

  // Replaying the first refresh token ends the family: every token of it stops working.
  Answer replay = Refresh(c, first["refresh_token"]);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.error(), "invalid_grant");
  EXPECT_EQ(Bearer("Bearer " + access2).status, 401);
  EXPECT_EQ(Bearer("Bearer " + first["access_token"].get<std::string>()).status, 401);
  // The rotated successor dies with its family, though it was never replayed itself.
  EXPECT_EQ(Refresh(c, refresh2).error(), "invalid_grant");

  // A new authorisation starts a family of its own.
  base::Json fresh = Exchange(c, ApprovedCode(c)).json();
  // A family started by a new authorisation is unaffected by the revoked one.
  EXPECT_EQ(Bearer("Bearer " + fresh["access_token"].get<std::string>()).status, 0);

  // Access tokens live ten minutes.
  now_ += 10min;
  EXPECT_EQ(Bearer("Bearer " + fresh["access_token"].get<std::string>()).status, 401);
  // The refresh token outlives the access token and still works at the ten-minute mark.
  EXPECT_EQ(Refresh(c, fresh["refresh_token"]).status, 200);
}

TEST_F(Test, RevocationEndsTheFamily) {
  Client c = RegisterClient();
  base::Json t = Exchange(c, ApprovedCode(c)).json();
  Client other = RegisterClient();
  // Another client's revocation of this token is answered but does nothing.
  Answer foreign =
      Token(FormOf({{"token", t["access_token"].get<std::string>()}}), other, "/oauth/revoke");
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(Bearer("Bearer " + t["access_token"].get<std::string>()).status, 0);

  // An unknown token is answered 200 with an empty JSON object.
  Answer never = Token(FormOf({{"token", "NEVERISSUED"}}), c, "/oauth/revoke");
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body, "{}\n");

  Answer revoke =
      Token(FormOf({{"token", t["access_token"].get<std::string>()}}), c, "/oauth/revoke");
  EXPECT_EQ(revoke.status, 200);
  // Revoking the access token also stops its family's refresh token.
  EXPECT_EQ(Bearer("Bearer " + t["access_token"].get<std::string>()).status, 401);
  EXPECT_EQ(Refresh(c, t["refresh_token"]).error(), "invalid_grant");
}

TEST_F(Test, ClientAuthentication) {
  Client basic = RegisterClient("client_secret_basic");
  Client post = RegisterClient("client_secret_post");
  // Standard base64 with '=' padding. Each full 3-byte group gives 4 characters. A 1-byte
  // remainder gives 2 characters and "==", a 2-byte remainder 3 characters and "=". For example, 4
  // raw bytes give 4 + 2 characters and "==".
  auto basic_header = [](const std::string& user, const std::string& pass) {
    std::string raw = user + ":" + pass;
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
      uint32_t n = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kB64[(n >> s) & 63];
    }
    if (i + 1 == raw.size()) {
      uint32_t n = uint8_t(raw[i]) << 16;
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == raw.size()) {
      uint32_t n = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
      out += kB64[(n >> 18) & 63];
      out += kB64[(n >> 12) & 63];
      out += kB64[(n >> 6) & 63];
      out += '=';
    }
    return "Basic " + out;
  };
  // Revocation answers 200 even for an unknown token, so the status returned here reflects only
  // client authentication.
  auto revoke = [&](std::string body, std::string authorization) {
    Call call{.method = "POST",
              .target = "/oauth/revoke",
              .content_type = "application/x-www-form-urlencoded",
              .body = std::move(body)};
    if (!authorization.empty()) call.header.Set("Authorization", authorization);
    return Send(call).status;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string authorization;
    int status;
  };
  // A Basic client passes only through the header, and the scheme name ignores case. A client_id
  // in the form must agree with it, and any client_secret field alongside it is refused, even
  // empty. A post client must send both fields in the form and cannot use Basic.
  const Case cases[] = {
      {"basic", "token=x", basic_header(basic.id, basic.secret), 200},
      {"basic lower-case scheme", "token=x",
       "basic" + basic_header(basic.id, basic.secret).substr(5), 200},
      {"basic with matching client_id", "token=x&client_id=" + basic.id,
       basic_header(basic.id, basic.secret), 200},
      {"basic with other client_id", "token=x&client_id=" + post.id,
       basic_header(basic.id, basic.secret), 401},
      {"basic plus client_secret field",
       "token=x&client_secret=", basic_header(basic.id, basic.secret), 401},
      {"basic wrong secret", "token=x", basic_header(basic.id, basic.secret + "x"), 401},
      {"basic client sends secret in form",
       "token=x&client_id=" + basic.id + "&client_secret=" + basic.secret, "", 401},
      {"basic client sends nothing", "token=x&client_id=" + basic.id, "", 401},
      {"basic not base64", "token=x", "Basic !!!!", 401},
      {"basic without colon", "token=x", "Basic QUJD", 401},
      {"bearer scheme", "token=x", "Bearer " + basic.secret, 401},
      {"post", "token=x&client_id=" + post.id + "&client_secret=" + post.secret, "", 200},
      {"post wrong secret", "token=x&client_id=" + post.id + "&client_secret=WRONG", "", 401},
      {"post client via basic", "token=x", basic_header(post.id, post.secret), 401},
      {"post client without secret", "token=x&client_id=" + post.id, "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(revoke(c.body, c.authorization), c.status);
  }
  // The Basic user name and password are form-decoded.
  std::string escaped_id = "%" + std::string("0123456789ABCDEF").substr(basic.id[0] >> 4, 1) +
                           std::string("0123456789ABCDEF").substr(basic.id[0] & 15, 1) +
                           basic.id.substr(1);
  EXPECT_EQ(revoke("token=x", basic_header(escaped_id, basic.secret)), 200);
  EXPECT_EQ(revoke("token=x", basic_header(basic.id, basic.secret + "%zz")), 401);
}

TEST_F(Test, TokenLimit) {
  Client c = RegisterClient();
  // Seeds 512 live access entries straight into State(), none expiring during the test, so the
  // next exchange meets the cap and gets 429 token_limit.
  for (int i = 0; i < 512; ++i) {
    internal::Credential cred{
        .Client = c.id, .Resource = Resource(), .Family = "F", .Expires = now_ + 1h};
    State().access["k" + std::to_string(i)] = cred;
  }
  std::string code = ApprovedCode(c);
  Answer a = Exchange(c, code);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.error(), "token_limit");
}

TEST_F(Test, BearerCheck) {
  Client c = RegisterClient();
  std::string token = Exchange(c, ApprovedCode(c)).json()["access_token"];
  struct Case {
    const char* name;
    std::string authorization;
    http::Headers header;
    int status;
  };
  http::Headers wrong_host;
  wrong_host.Set("Host", "Bright-owl-sky.trycloudflare.com");
  http::Headers foreign_origin;
  foreign_origin.Set("Origin", "https://evil.example.com");
  // Only a single "Bearer <token>" for a known token passes; a third part or a 257-byte token is
  // refused. A wrong host (421) or foreign origin (403) is refused before the token is judged.
  const Case cases[] = {
      {"token", "Bearer " + token, {}, 0},
      {"no header", "", {}, 401},
      {"other scheme", "Basic " + token, {}, 401},
      {"three parts", "Bearer " + token + " x", {}, 401},
      {"unknown token", "Bearer " + std::string(26, 'A'), {}, 401},
      {"257 bytes", "Bearer " + std::string(257, 'A'), {}, 401},
      {"wrong host", "Bearer " + token, wrong_host, 421},
      {"foreign origin", "Bearer " + token, foreign_origin, 403},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Answer a = Bearer(cs.authorization, cs.header);
    EXPECT_EQ(a.status, cs.status);
    // Every 401 names the metadata URL under kOrigin and scope "mcp" in WWW-Authenticate.
    if (cs.status == 401) {
      EXPECT_EQ(a.error(), "invalid_token");
      EXPECT_EQ(a.header.Get("WWW-Authenticate"),
                "Bearer resource_metadata=\"https://bright-owl-sky.trycloudflare.com/"
                ".well-known/oauth-protected-resource\", scope=\"mcp\"");
    }
  }

  // A legacy token of 256 bytes passes only while set and only as an exact match. Setting ""
  // clears it.
  const std::string legacy(256, 'L');
  EXPECT_EQ(Bearer("Bearer " + legacy).status, 401);
  server_->SetLegacyToken(legacy);
  EXPECT_EQ(Bearer("Bearer " + legacy).status, 0);
  EXPECT_EQ(Bearer("Bearer " + legacy.substr(1)).status, 401);
  server_->SetLegacyToken("");
  EXPECT_EQ(Bearer("Bearer " + legacy).status, 401);
}

TEST_F(Test, NewPublicHostDiscardsEverything) {
  Client c = RegisterClient();
  std::string token = Exchange(c, ApprovedCode(c)).json()["access_token"];
  StartAuthorization(c);
  SetResource("https://other-host.trycloudflare.com/" + std::string(kSecretPath));
  http::Headers host;
  host.Set("Host", "other-host.trycloudflare.com");
  // After the resource moves to a new host, a token issued under the old one is refused with 401
  // and nothing stays pending.
  EXPECT_EQ(Bearer("Bearer " + token, host).status, 401);
  EXPECT_TRUE(server_->Pending().empty());
  Answer md = Send({.target = "/.well-known/oauth-authorization-server", .header = host});
  // The metadata now names the new host as issuer, and the client and token maps are empty.
  EXPECT_EQ(md.json()["issuer"], "https://other-host.trycloudflare.com");
  EXPECT_TRUE(State().clients.empty());
  EXPECT_TRUE(State().access.empty());
  EXPECT_TRUE(State().refresh.empty());
}

// Through real sockets: Handle leaves foreign paths alone, Wrap passes accepted requests on.
TEST_F(Test, OverHTTP) {
  // Stands in for the protected route; the answer "mcp ok" shows that a request reached it.
  http::Handler mcp = [](http::Request&, http::ResponseWriter& w) { (void)w.Write("mcp ok"); };
  http::Handler wrapped = server_->Wrap(mcp);
  http::testing::TestServer srv([&](http::Request& r, http::ResponseWriter& w) {
    // Handle returns false for paths it does not serve. Those go to wrapped, which applies the
    // bearer check before calling mcp.
    if (!server_->Handle(w, r)) wrapped(r, w);
  });
  // Opens one connection per request with Connection: close, adds Content-Length only for a body,
  // and reads until the server closes.
  auto send = [&](std::string head, std::string body = "") {
    http::testing::RawConn conn(srv.port());
    std::string request = head + "Host: " + std::string(kHost) + "\r\nConnection: close\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    conn.Send(request + "\r\n" + body);
    EXPECT_TRUE(conn.ReadUntilClosed());
    return conn.received();
  };
  // "HTTP/1.1 200" is 12 characters, the status line up to its code.
  auto status_of = [](const std::string& answer) { return answer.substr(0, 12); };

  std::string md = send("GET /.well-known/oauth-authorization-server HTTP/1.1\r\n");
  EXPECT_EQ(status_of(md), "HTTP/1.1 200");
  EXPECT_NE(md.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(md.find("\"issuer\":\"https://bright-owl-sky.trycloudflare.com\""), std::string::npos);

  // A JSON Content-Type with a charset parameter is accepted over the wire.
  std::string reg =
      send("POST /oauth/register HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n",
           base::EncodeWire(
               base::Json{{"redirect_uris", {kRedirect}}, {"token_endpoint_auth_method", "none"}}));
  ASSERT_EQ(status_of(reg), "HTTP/1.1 201") << reg;
  auto reg_json = base::ParseJson(reg.substr(reg.find("\r\n\r\n") + 4));
  ASSERT_TRUE(reg_json.ok());
  Client c{(*reg_json)["client_id"].get<std::string>(), ""};
  // The in-process helpers reach the same server_, so a client registered over the socket works
  // with ApprovedCode.
  std::string token = Exchange(c, ApprovedCode(c)).json()["access_token"];

  const std::string mcp_path = "POST /" + std::string(kSecretPath) + " HTTP/1.1\r\n";
  std::string passed = send(mcp_path + "Authorization: Bearer " + token + "\r\n", "{}");
  EXPECT_EQ(status_of(passed), "HTTP/1.1 200");
  EXPECT_NE(passed.find("mcp ok"), std::string::npos);
  // Without Authorization the wrapped route answers 401 with the resource-metadata challenge.
  std::string refused = send(mcp_path, "{}");
  EXPECT_EQ(status_of(refused), "HTTP/1.1 401");
  EXPECT_NE(refused.find("WWW-Authenticate: Bearer resource_metadata="), std::string::npos);
  // Paths the server does not own go to the wrapped handler.
  std::string other = send("GET /oauth/other HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n");
  // A path under /oauth that the server does not own still reaches mcp, once the token passes.
  EXPECT_NE(other.find("mcp ok"), std::string::npos);
  // A 20000-byte registration body exceeds the body limit and is refused with 400.
  std::string big = send("POST /oauth/register HTTP/1.1\r\nContent-Type: application/json\r\n",
                         std::string(20000, ' '));
  EXPECT_EQ(status_of(big), "HTTP/1.1 400");
}

}  // namespace
}  // namespace corvane::quickoauth::testing
