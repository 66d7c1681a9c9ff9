/*
 * Runs an OAuth authorization server and bearer-token guard for a resource URL reached through a
 * public tunnel, with each authorization approved or denied on a local console. Server::Handle and
 * Server::Wrap turn each request into an Inbound and pass it to State, which writes into a
 * BufferedResponse; CopyTo then copies that onto the real writer. State::handle first checks the
 * current tunnel resource and the Host and Origin headers, then takes the mutex, prunes stale
 * records and routes to registration, authorization or the token endpoints inside withPersistence.
 * Grants made by authorize wait until the console calls pending() and decide(); the browser's next
 * poll of authorize then redirects with a code or an error. Codes, tokens and client secrets are
 * kept in the tables only as digests, and prune drops every record bound to a different resource
 * URL, so a change of tunnel address drops all clients and tokens.
 */
#include "quickoauth/server.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <map>
#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "quickoauth/internal.h"
#include "tunnel/provider_facts.h"
#include "tunnel/tunnel.h"

namespace corvane::quickoauth {

using internal::BufferedResponse;
using internal::Current;
using internal::Inbound;
using internal::oauthError;

namespace {

// Endpoint paths matched by both isOurPath and route; the protected-resource path also accepts a
// trailing subpath.
constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kAuthorizationServerPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIDConfigurationPath = "/.well-known/openid-configuration";
constexpr std::string_view kRegisterPath = "/oauth/register";
constexpr std::string_view kAuthorizePath = "/oauth/authorize";
constexpr std::string_view kTokenPath = "/oauth/token";
constexpr std::string_view kRevokePath = "/oauth/revoke";

// Token-endpoint authentication methods: advertised in metadata, stored as ClientRecord.Method at
// registration and matched against the method a request actually uses in authenticate.
constexpr std::string_view kMethodNone = "none";
constexpr std::string_view kMethodBasic = "client_secret_basic";
constexpr std::string_view kMethodPost = "client_secret_post";

// Values for GrantRecord.Decision; an empty Decision means the grant is still waiting for the
// console.
constexpr std::string_view kDecisionAllow = "allow";
constexpr std::string_view kDecisionDeny = "deny";

// The code goes into a JSON error from checkBearer; the Chinese texts are user-facing messages
// returned in a Status from decide.
constexpr std::string_view kTunnelUnavailableCode = "tunnel_public_url_unavailable";
constexpr std::string_view kTunnelUnavailableText = "当前隧道公网地址不可用，请等待隧道连接后再试";
constexpr std::string_view kRequestGone = "连接请求已过期或已处理";
constexpr std::string_view kDecisionNotSaved = "保存 OAuth 授权失败，请检查本机数据目录权限";

// Allows only inline styles and forbids framing, base URIs and form posts; the waiting page needs
// no script because it polls with a meta refresh.
constexpr std::string_view kWaitingPageCSP =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

// Compares only the tail of s; a suffix longer than s yields false.
bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// substr clamps to the size of s, so a shorter s simply compares unequal instead of throwing.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Decides whether Server::Handle takes the request at all; for any other path it returns false so
// the caller can route the request elsewhere. Any subpath of the protected-resource path passes
// here, and route later answers 404 unless that subpath equals the current resource path.
bool isOurPath(std::string_view path) {
  if (path == kProtectedResourcePath) return true;
  if (hasPrefix(path, std::string(kProtectedResourcePath) + "/")) return true;
  for (std::string_view p : {kAuthorizationServerPath, kOpenIDConfigurationPath, kRegisterPath,
                             kAuthorizePath, kTokenPath, kRevokePath}) {
    if (path == p) return true;
  }
  return false;
}

// ASCII-only test that ignores the locale, unlike std::isalnum.
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool allChars(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return isAlnum(c) || extra.find(c) != std::string_view::npos; });
}
// Only S256 is accepted, and 43 base64url characters is the unpadded length of a 32-byte SHA-256
// value.
bool validChallenge(std::string_view s) { return s.size() == 43 && allChars(s, "_-"); }
// Verifier: 43 to 128 characters drawn from letters, digits and "._~-".
bool validVerifier(std::string_view s) {
  return s.size() >= 43 && s.size() <= 128 && allChars(s, "._~-");
}

// Escaping of a query component as form encoding does it: unreserved characters stay, space
// becomes '+', everything else a percent escape.
std::string queryEscape(std::string_view s) {
  // Each non-unreserved byte becomes two uppercase hex digits of its unsigned value; for example
  // "a b/" becomes "a+b%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Makes text safe to place in HTML element content and in quoted attribute values; a NUL byte
// becomes the UTF-8 bytes of U+FFFD, and every other byte, including multibyte UTF-8, passes
// through unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page reloads /oauth/authorize?request=<id> every second, so authorize can check the grant
// again and redirect once a decision exists. The id is query-escaped for the URL and then
// HTML-escaped because it sits inside an attribute.
std::string waitingPage(std::string_view id, std::string_view client_name,
                        std::string_view redirect_uri) {
  std::string page =
      "<!doctype html>\n"
      "<html lang=\"zh-CN\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"1;url=/oauth/authorize?request=";
  page += htmlEscape(queryEscape(id));
  page +=
      "\">\n"
      "<title>Tessellon 连接授权</title>\n"
      "<style>\n"
      "body{margin:0;padding:40px 20px;background:#f2f5fa;color:#182b46;"
      "font:17px/1.7 system-ui,-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}\n"
      ".card{max-width:600px;margin:0 auto;padding:32px;background:#fff;"
      "border:1px solid #d1dbea;border-radius:16px}\n"
      "h1{font-size:24px;margin:0 0 16px}\n"
      "code{word-break:break-all}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main class=\"card\">\n"
      "<h1>请在本机控制台允许此连接</h1>\n"
      "<p>客户端：<strong>";
  // Client name and redirect URI come from client registration metadata, so both are escaped
  // before being inserted.
  page += htmlEscape(client_name);
  page += "</strong></p>\n<p>返回地址：<code>";
  page += htmlEscape(redirect_uri);
  page +=
      "</code></p>\n"
      "<p>请切换到正在运行的 Tessellon 本机控制台，在“AI 应用连接授权”中检查并允许这次请求。</p>\n"
      "<p>确认后此页面会自动返回客户端。请求十分钟内有效；不认识的请求请在控制台拒绝。</p>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

// HTTP Basic credentials: "Basic " (any case) + standard base64 of "user:password".
bool basicCredentials(std::string_view header, std::string& user, std::string& password) {
  // The scheme word is matched case-insensitively, and the single space is part of the prefix.
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() ||
      !base::EqualFoldASCII(header.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  std::string_view encoded = header.substr(kPrefix.size());
  // Strict standard base64 only: the length must be a multiple of 4, and URL-alphabet characters
  // are refused so that they cannot slip through the conversion below.
  if (encoded.size() % 4 != 0 || encoded.find_first_of("-_") != std::string_view::npos) {
    return false;
  }
  std::string url_form(encoded);
  while (!url_form.empty() && url_form.back() == '=') url_form.pop_back();
  // More than two '=' of padding cannot be valid base64.
  if (encoded.size() - url_form.size() > 2) return false;
  // Maps the standard alphabet onto the URL alphabet so Base64URLDecode can be reused. For example
  // "YTpi" decodes to "a:b", giving user "a" and password "b"; the split happens at the first
  // colon, so the password may itself contain colons.
  std::replace(url_form.begin(), url_form.end(), '+', '-');
  std::replace(url_form.begin(), url_form.end(), '/', '_');
  auto decoded = base::Base64URLDecode(url_form);
  if (!decoded) return false;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  password = decoded->substr(colon + 1);
  return true;
}

// Reports type errors through ok rather than a return value so the caller can check several
// members and test once. A missing or null member yields a shared empty array and leaves ok as it
// is; a non-array member, or an array holding any non-string element, clears ok. The returned
// reference points into obj or into the static, so obj must outlive it.
const base::Json& stringList(const base::Json& obj, const char* key, bool& ok) {
  static const base::Json kEmpty = base::Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) {
    ok = false;
    return kEmpty;
  }
  for (const auto& v : *it) {
    if (!v.is_string()) ok = false;
  }
  return *it;
}

// Same contract as stringList: missing or null gives "", a non-string member gives "" and clears
// ok.
std::string stringMember(const base::Json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

// Whole seconds since the epoch, truncated toward zero.
int64_t unixSeconds(base::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace internal {

// Groups buffered header values by lowercased name while keeping the first spelling and order
// seen. Del followed by Add makes the buffered values replace any the writer already held under
// that name, whatever the case. A status of 0, meaning WriteHeader was never called, is sent as
// 200.
void CopyTo(const BufferedResponse& from, http::ResponseWriter& to) {
  std::map<std::string, std::vector<std::string_view>, std::less<>> grouped;
  std::vector<std::string> order;
  for (const auto& [name, value] : from.header.fields()) {
    std::string key = base::ToLowerASCII(name);
    if (!grouped.count(key)) order.push_back(name);
    grouped[key].push_back(value);
  }
  for (const std::string& name : order) {
    to.Header().Del(name);
    for (std::string_view value : grouped[base::ToLowerASCII(name)]) to.Header().Add(name, value);
  }
  to.WriteHeader(from.status == 0 ? 200 : from.status);
  if (!from.body.empty()) (void)to.Write(from.body);
}

// Host is stored into the header map so that later checks can read it with Get("Host") like any
// other header. read_body captures the request by reference, so the Inbound must not outlive the
// request; Handle and Wrap use it only within one call.
Inbound FromRequest(http::Request& request) {
  Inbound in;
  in.method = std::string(request.Method());
  in.path = std::string(request.Path());
  in.raw_query = std::string(request.RawQuery());
  in.header = request.Header();
  in.header.Set("Host", request.Host());
  in.read_body = [&request](size_t limit) { return request.ReadBody(limit); };
  return in;
}

// Base64url text of the SHA-256 of the input; it serves as the lookup key for codes and tokens, as
// the stored client secret hash, and as the value compared with a PKCE challenge.
std::string digest(std::string_view text) {
  auto sum = base::Sha256(text);
  return base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// Checks that an origin belongs to the configured tunnel provider. For "quick" the host must end
// in "." plus the quick domain and be longer than that suffix, so the bare domain fails. For
// "cpolar" the dashboard and website hosts are refused before the suffix list is tried. "natapp"
// accepts any origin that passes ValidPublicOrigin, and any other provider name accepts none.
bool allowedOrigin(std::string_view provider, std::string_view origin) {
  if (!tunnel::ValidPublicOrigin(origin)) return false;
  std::string_view host = origin.substr(std::string_view("https://").size());
  if (provider == "quick") {
    std::string suffix = "." + std::string(tunnel::kQuickTunnelDomain);
    return host.size() > suffix.size() && hasSuffix(host, suffix);
  }
  if (provider == "cpolar") {
    if (host == tunnel::kCpolarDashboardHost || host == tunnel::kCpolarWebsiteHost) return false;
    return std::any_of(tunnel::kCpolarTunnelSuffixes.begin(), tunnel::kCpolarTunnelSuffixes.end(),
                       [&](std::string_view suffix) { return hasSuffix(host, suffix); });
  }
  return provider == "natapp";
}

bool publicCallback(std::string_view uri) {
  if (uri.size() > 2048) return false;
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) return false;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  if (url.has_userinfo() || url.has_fragment() || url.has_port()) return false;
  if (url.host_type() != boost::urls::host_type::name) return false;
  std::string host =
      base::ToLowerASCII(std::string_view(url.encoded_host().data(), url.encoded_host().size()));
  if (host.find('.') == std::string::npos) return false;
  for (std::string_view suffix : {".local", ".localhost", ".internal"}) {
    if (hasSuffix(host, suffix)) return false;
  }
  return true;
}

// Every JSON reply is marked no-store and nosniff; the body is the encoded value followed by a
// newline.
void jsonResponse(BufferedResponse& w, int status, const base::Json& value) {
  w.header.Set("Cache-Control", "no-store");
  w.header.Set("Pragma", "no-cache");
  w.header.Set("Content-Type", "application/json");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(base::EncodeWire(value) + "\n");
}

// Error body is {"error": code} with the given status.
void oauthError(BufferedResponse& w, int status, std::string_view code) {
  jsonResponse(w, status, base::Json{{"error", code}});
}

}  // namespace internal

// ---- Server::State ----

Server::State::State(ResourceFunc resource_func, std::string provider_name, Clock clock_func)
    : resource(std::move(resource_func)),
      provider(std::move(provider_name)),
      clock(clock_func ? std::move(clock_func)
                       : Clock([] { return std::chrono::system_clock::now(); })) {}

Current Server::State::current() const {
  Current cur;
  std::string text = resource ? resource() : std::string();
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return cur;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) return cur;
  if (url.has_userinfo() || url.has_query() || url.has_fragment() || url.has_port()) return cur;
  std::string_view path(url.encoded_path().data(), url.encoded_path().size());
  if (path.empty() || path == "/") return cur;
  std::string host(url.encoded_host().data(), url.encoded_host().size());
  std::string origin = "https://" + host;
  if (!internal::allowedOrigin(provider, origin)) return cur;
  cur.resource = std::move(text);
  cur.origin = std::move(origin);
  cur.host = std::move(host);
  cur.resource_path = std::string(path);
  cur.ok = true;
  return cur;
}

// The cheap checks run before the lock: 503 with no usable resource, 421 when Host differs from
// the resource host, and 403 when an Origin header is present and differs. Host is compared as
// exact text.
void Server::State::handle(const Inbound& request, BufferedResponse& w) {
  Current cur = current();
  if (!cur.ok) return oauthError(w, 503, "authorization_server_unavailable");
  if (request.header.Get("Host") != cur.host) return oauthError(w, 421, "resource_host_mismatch");
  if (request.header.Has("Origin") && request.header.Get("Origin") != cur.origin) {
    return oauthError(w, 403, "invalid_origin");
  }
  // One mutex guards every table; pruning first means that route never sees expired records or
  // records bound to an older resource.
  std::lock_guard lock(mu);
  prune(cur.resource);
  withPersistence(w, [&](BufferedResponse& out) { route(request, cur, out); });
}

// Dispatches a request by path and method. Handle has already filtered paths with isOurPath, so
// any path that reaches the last branch is the token or the revoke endpoint, and both are served
// by token().
void Server::State::route(const Inbound& request, const Current& cur, BufferedResponse& w) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (path == kProtectedResourcePath ||
      hasPrefix(path, std::string(kProtectedResourcePath) + "/")) {
    // With resource_path "/mcp", only "/.well-known/oauth-protected-resource/mcp" and the bare
    // path are served; any other subpath gets a plain-text 404.
    if (path != kProtectedResourcePath &&
        path != std::string(kProtectedResourcePath) + cur.resource_path) {
      w.header.Set("Content-Type", "text/plain; charset=utf-8");
      w.header.Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    if (!get) return oauthError(w, 405, "method_not_allowed");
    return internal::jsonResponse(w, 200,
                                  {{"resource", cur.resource},
                                   {"authorization_servers", {cur.origin}},
                                   {"scopes_supported", {"mcp"}},
                                   {"bearer_methods_supported", {"header"}}});
  }
  // Both discovery paths return the same document, and every endpoint is built from cur.origin so
  // it follows the current tunnel host.
  if (path == kAuthorizationServerPath || path == kOpenIDConfigurationPath) {
    if (!get) return oauthError(w, 405, "method_not_allowed");
    return internal::jsonResponse(
        w, 200,
        {{"issuer", cur.origin},
         {"authorization_endpoint", cur.origin + std::string(kAuthorizePath)},
         {"token_endpoint", cur.origin + std::string(kTokenPath)},
         {"registration_endpoint", cur.origin + std::string(kRegisterPath)},
         {"revocation_endpoint", cur.origin + std::string(kRevokePath)},
         {"response_types_supported", {"code"}},
         {"grant_types_supported", {"authorization_code", "refresh_token"}},
         {"code_challenge_methods_supported", {"S256"}},
         {"token_endpoint_auth_methods_supported", {kMethodNone, kMethodBasic, kMethodPost}},
         {"scopes_supported", {"mcp"}}});
  }
  if (path == kRegisterPath) {
    if (!post) return oauthError(w, 405, "method_not_allowed");
    return registerClient(request, cur, w);
  }
  if (path == kAuthorizePath) {
    if (!get) return oauthError(w, 405, "method_not_allowed");
    return authorize(request, cur, w);
  }
  if (!post) return oauthError(w, 405, "method_not_allowed");
  token(request, cur, w);
}

// Dynamic client registration. A Content-Type prefix test is used so that "application/json;
// charset=utf-8" also passes.
void Server::State::registerClient(const Inbound& request, const Current& cur,
                                   BufferedResponse& w) {
  if (!hasPrefix(request.header.Get("Content-Type"), "application/json")) {
    return oauthError(w, 400, "invalid_client_metadata");
  }
  auto body = request.read_body(internal::kMaxBodyBytes);
  if (!body) return oauthError(w, 400, "invalid_client_metadata");
  auto doc = base::ParseJson(*body);
  if (!doc || !doc->is_object()) return oauthError(w, 400, "invalid_client_metadata");
  // Every type error is gathered in ok and checked once after all five members have been read.
  bool ok = true;
  const base::Json& redirect_uris = stringList(*doc, "redirect_uris", ok);
  const base::Json& grant_types = stringList(*doc, "grant_types", ok);
  const base::Json& response_types = stringList(*doc, "response_types", ok);
  std::string client_name = stringMember(*doc, "client_name", ok);
  std::string method = stringMember(*doc, "token_endpoint_auth_method", ok);
  if (!ok) return oauthError(w, 400, "invalid_client_metadata");
  // At least one and at most ten redirect URIs, and a client name of at most 120 bytes.
  if (redirect_uris.empty() || redirect_uris.size() > 10 || client_name.size() > 120) {
    return oauthError(w, 400, "invalid_client_metadata");
  }
  std::vector<std::string> redirects;
  for (const auto& uri : redirect_uris) {
    redirects.push_back(uri.get<std::string>());
    if (!internal::publicCallback(redirects.back())) {
      return oauthError(w, 400, "invalid_redirect_uri");
    }
  }
  // grant_types and response_types are only validated; the reply always lists both grant types and
  // "code".
  for (const auto& g : grant_types) {
    if (g != "authorization_code" && g != "refresh_token") {
      return oauthError(w, 400, "invalid_client_metadata");
    }
  }
  for (const auto& r : response_types) {
    if (r != "code") return oauthError(w, 400, "invalid_client_metadata");
  }
  // An omitted method defaults to client_secret_basic, so a secret is issued unless "none" is
  // requested.
  if (method.empty()) method = kMethodBasic;
  if (method != kMethodNone && method != kMethodBasic && method != kMethodPost) {
    return oauthError(w, 400, "invalid_client_metadata");
  }
  // The capacity limit is checked only after the metadata is valid, so bad requests get 400 rather
  // than 429.
  if (clients.size() >= internal::kMaxClients) return oauthError(w, 429, "registration_limit");

  auto client_id = base::RandomBase32Id();
  if (!client_id) return oauthError(w, 500, "server_error");
  std::string secret;
  // Public clients receive no secret. Their SecretHash is then the digest of "", which
  // authenticate never consults for method "none".
  if (method != kMethodNone) {
    auto made = base::RandomBase32Id();
    if (!made) return oauthError(w, 500, "server_error");
    secret = std::move(*made);
  }
  const base::SystemTime t = now();
  // The client is bound to the current resource, so prune removes it once the tunnel resource
  // changes or kClientLifetime passes.
  clients[*client_id] = internal::ClientRecord{
      .Name = client_name,
      .Method = method,
      .SecretHash = internal::digest(secret),
      .Resource = cur.resource,
      .Redirects = redirects,
      .Expires = t + internal::kClientLifetime,
  };
  base::Json answer = {{"client_id", *client_id},
                       {"client_id_issued_at", unixSeconds(t)},
                       {"client_secret_expires_at", 0},
                       {"redirect_uris", redirects},
                       {"token_endpoint_auth_method", method},
                       {"grant_types", {"authorization_code", "refresh_token"}},
                       {"response_types", {"code"}}};
  // The plaintext secret appears only in this reply; the table keeps only its digest.
  if (!secret.empty()) answer["client_secret"] = secret;
  internal::jsonResponse(w, 201, answer);
}

// Authorization in two phases. Without a request parameter it checks the client and PKCE
// parameters, stores a pending grant and answers 303 to ?request=<id>, so the browser URL no
// longer carries the original parameters. With a request parameter it shows the waiting page while
// the grant is undecided, and once it is decided redirects to the client.
void Server::State::authorize(const Inbound& request, const Current& cur, BufferedResponse& w) {
  auto query = http::ParseForm(request.raw_query);
  if (!query) return oauthError(w, 400, "invalid_request");
  const std::string request_id(query->Get("request"));

  // redirect_uri must equal one of the registered strings exactly; no normalisation is applied.
  if (request_id.empty()) {
    auto client = clients.find(std::string(query->Get("client_id")));
    const std::string redirect(query->Get("redirect_uri"));
    if (client == clients.end() ||
        std::find(client->second.Redirects.begin(), client->second.Redirects.end(), redirect) ==
            client->second.Redirects.end()) {
      return oauthError(w, 400, "invalid_client_or_redirect_uri");
    }
    std::string_view scope = query->Get("scope");
    // scope may be omitted or "mcp", resource must equal the current resource, and state is capped
    // at 2048 bytes.
    if (query->Get("response_type") != "code" || query->Get("code_challenge_method") != "S256" ||
        !validChallenge(query->Get("code_challenge")) || query->Get("resource") != cur.resource ||
        !(scope.empty() || scope == "mcp") || query->Get("state").size() > 2048) {
      return oauthError(w, 400, "invalid_request");
    }
    // The codes table is also checked here because every grant that is allowed later adds a code.
    if (grants.size() >= internal::kMaxGrants || codes.size() >= internal::kMaxCodes) {
      return oauthError(w, 429, "authorization_limit");
    }
    auto id = base::RandomBase32Id();
    if (!id) return oauthError(w, 500, "server_error");
    grants[*id] = internal::GrantRecord{
        .ID = *id,
        .Client = client->first,
        .Redirect = redirect,
        .State = std::string(query->Get("state")),
        .Challenge = std::string(query->Get("code_challenge")),
        .Resource = cur.resource,
        .Decision = "",
        .Expires = now() + internal::kGrantLifetime,
    };
    w.header.Set("Cache-Control", "no-store");
    w.header.Set("Referrer-Policy", "no-referrer");
    w.header.Set("Location", std::string(kAuthorizePath) + "?request=" + queryEscape(*id));
    w.WriteHeader(303);
    return;
  }

  auto found = grants.find(request_id);
  if (found == grants.end()) return oauthError(w, 400, "expired_authorization_request");
  // Undecided: serve the polling page. The client name is blank if the client record has already
  // been pruned.
  if (found->second.Decision.empty()) {
    auto client = clients.find(found->second.Client);
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    w.header.Set("Cache-Control", "no-store");
    w.header.Set("Referrer-Policy", "no-referrer");
    w.header.Set("Content-Security-Policy", kWaitingPageCSP);
    w.WriteHeader(200);
    w.Write(waitingPage(found->first, client == clients.end() ? "" : client->second.Name,
                        found->second.Redirect));
    return;
  }

  // The grant is removed before the redirect is built, so a reload after the decision gets
  // expired_authorization_request.
  internal::GrantRecord grant = std::move(found->second);
  grants.erase(found);
  auto parsed = boost::urls::parse_uri(grant.Redirect);
  if (!parsed) return oauthError(w, 400, "expired_authorization_request");
  std::map<std::string, std::vector<std::string>> params;
  if (auto existing = http::ParseForm(
          std::string_view(parsed->encoded_query().data(), parsed->encoded_query().size()));
      existing) {
    for (const auto& [name, value] : existing->entries()) params[name].push_back(value);
  }
  params["state"] = {grant.State};
  if (grant.Decision == kDecisionAllow) {
    auto code = base::RandomBase32Id();
    if (!code) return oauthError(w, 500, "server_error");
    // The code is stored under its digest together with a copy of the whole grant, which token()
    // uses to check the client, redirect and PKCE challenge.
    codes[internal::digest(*code)] =
        internal::CodeRecord{.Grant = grant, .Expires = now() + internal::kCodeLifetime};
    params["code"] = {*code};
  } else {
    params["error"] = {"access_denied"};
  }
  std::string encoded;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(name) + "=" + queryEscape(value);
    }
  }
  // Only the query is replaced; scheme, host and path stay as registered.
  boost::urls::url target(*parsed);
  target.set_encoded_query(encoded);
  w.header.Set("Cache-Control", "no-store");
  w.header.Set("Referrer-Policy", "no-referrer");
  w.header.Set("Location", std::string_view(target.buffer().data(), target.buffer().size()));
  w.WriteHeader(302);
}

// Works out which authentication method the request uses and checks it against the registered one.
// An Authorization header means client_secret_basic, and client_secret may not also appear in the
// form; a client_secret form field means client_secret_post; otherwise the method is none.
// Requiring the registered method to match stops a confidential client from authenticating as
// public by leaving the secret out.
base::Result<std::string> Server::State::authenticate(const Inbound& request,
                                                      const http::Form& form) {
  const base::Error refused = base::PermissionDenied("invalid_client");
  std::string client_id;
  std::string secret;
  std::string_view method;
  if (request.header.Has("Authorization")) {
    std::string user;
    std::string password;
    if (!basicCredentials(request.header.Get("Authorization"), user, password)) return refused;
    if (form.Has("client_secret")) return refused;
    // Basic user and password are form-decoded after base64 decoding, so "%3A" in the user yields
    // a literal colon.
    auto decoded_user = http::DecodeFormComponent(user);
    auto decoded_password = http::DecodeFormComponent(password);
    if (!decoded_user || !decoded_password) return refused;
    // A client_id in the form, if given, must agree with the Basic user.
    if (!form.Get("client_id").empty() && form.Get("client_id") != *decoded_user) return refused;
    client_id = std::move(*decoded_user);
    secret = std::move(*decoded_password);
    method = kMethodBasic;
  } else {
    client_id = std::string(form.Get("client_id"));
    if (form.Has("client_secret")) {
      secret = std::string(form.Get("client_secret"));
      method = kMethodPost;
    } else {
      method = kMethodNone;
    }
  }
  auto client = clients.find(client_id);
  if (client == clients.end() || client->second.Method != method) return refused;
  if (method == kMethodNone) return client_id;
  // Secrets are compared as digests in constant time.
  if (!base::ConstantTimeEqual(internal::digest(secret), client->second.SecretHash)) {
    return refused;
  }
  return client_id;
}

// Serves the token endpoint (grant types authorization_code and refresh_token) and the revocation
// endpoint. The body must be form-urlencoded, and query parameters are appended after the body
// fields.
void Server::State::token(const Inbound& request, const Current& cur, BufferedResponse& w) {
  auto body = request.read_body(internal::kMaxBodyBytes);
  if (!body ||
      !hasPrefix(request.header.Get("Content-Type"), "application/x-www-form-urlencoded")) {
    return oauthError(w, 400, "invalid_request");
  }
  auto form = http::ParseForm(*body);
  auto query = http::ParseForm(request.raw_query);
  if (!form || !query) return oauthError(w, 400, "invalid_request");
  form->Append(*query);

  // The client is authenticated before anything else, revocation included.
  auto client_id = authenticate(request, *form);
  if (!client_id) return oauthError(w, 401, "invalid_client");
  std::string_view resource_param = form->Get("resource");
  // resource may be omitted, but when it is present it must be the current resource.
  if (!resource_param.empty() && resource_param != cur.resource) {
    return oauthError(w, 400, "invalid_target");
  }

  // Revocation always answers 200 with an empty object, whether or not the token exists. A token
  // found in either table is acted on only if the authenticated client owns it, and then its whole
  // family is marked revoked.
  if (request.path == kRevokePath) {
    const std::string key = internal::digest(form->Get("token"));
    for (auto* table : {&refresh, &access}) {
      auto hit = table->find(key);
      if (hit != table->end() && hit->second.Client == *client_id) revokeFamily(hit->second.Family);
    }
    return internal::jsonResponse(w, 200, base::Json::object());
  }

  // Both grant types add one access and one refresh entry, so the capacity check comes first.
  if (access.size() >= internal::kMaxAccess || refresh.size() >= internal::kMaxRefresh) {
    return oauthError(w, 429, "token_limit");
  }
  std::string_view grant_type = form->Get("grant_type");
  if (grant_type == "authorization_code") {
    auto code = codes.find(internal::digest(form->Get("code")));
    // The code must belong to this client, be presented with the same redirect_uri, and come with
    // a well-formed verifier whose digest equals the stored challenge.
    if (code == codes.end() || code->second.Grant.Client != *client_id ||
        form->Get("redirect_uri") != code->second.Grant.Redirect ||
        !validVerifier(form->Get("code_verifier")) ||
        !base::ConstantTimeEqual(internal::digest(form->Get("code_verifier")),
                                 code->second.Grant.Challenge)) {
      return oauthError(w, 400, "invalid_grant");
    }
    // The code is erased only after every check passes, so it works once; each exchanged code
    // starts a new token family.
    codes.erase(code);
    auto family = base::RandomBase32Id();
    if (!family) return oauthError(w, 500, "server_error");
    return issue(*client_id, cur.resource, *family, w);
  }
  if (grant_type == "refresh_token") {
    auto cred = refresh.find(internal::digest(form->Get("refresh_token")));
    if (cred == refresh.end() || cred->second.Client != *client_id) {
      return oauthError(w, 400, "invalid_grant");
    }
    // Refresh tokens rotate. Presenting a used token or one from a revoked family revokes the
    // whole family, cutting off the access tokens issued from it.
    if (revoked.count(cred->second.Family) || cred->second.Used) {
      revokeFamily(cred->second.Family);
      return oauthError(w, 400, "invalid_grant");
    }
    // Marked used rather than erased, so a replay is still detected until prune drops the entry at
    // its expiry.
    cred->second.Used = true;
    return issue(*client_id, cur.resource, cred->second.Family, w);
  }
  oauthError(w, 400, "unsupported_grant_type");
}

void Server::State::issue(const std::string& client, const std::string& resource,
                          const std::string& family, BufferedResponse& w) {
  // Issues a fresh access and refresh token in the given family. Both are stored only by digest,
  // and the plaintext leaves only in the JSON reply.
  auto access_token = base::RandomBase32Id();
  auto refresh_token = base::RandomBase32Id();
  if (!access_token || !refresh_token) return oauthError(w, 500, "server_error");
  const base::SystemTime t = now();
  access[internal::digest(*access_token)] =
      internal::Credential{.Client = client,
                           .Resource = resource,
                           .Family = family,
                           .Expires = t + internal::kAccessLifetime,
                           .Used = false};
  refresh[internal::digest(*refresh_token)] =
      internal::Credential{.Client = client,
                           .Resource = resource,
                           .Family = family,
                           .Expires = t + internal::kRefreshLifetime,
                           .Used = false};
  internal::jsonResponse(w, 200,
                         {{"access_token", *access_token},
                          {"refresh_token", *refresh_token},
                          {"token_type", "Bearer"},
                          {"expires_in", 600},
                          {"scope", "mcp"}});
}

void Server::State::revokeFamily(const std::string& family) {
  // Stores a tombstone that lasts kRevocationLifetime; revoking the same family again moves the
  // expiry later.
  revoked[family] = now() + internal::kRevocationLifetime;
}

void Server::State::prune(std::string_view resource_now) {
  // Drops records bound to any resource other than resource_now, as well as records whose expiry
  // is at or before now. A change of tunnel address therefore clears all clients, grants, codes
  // and tokens at the next call, while revoked entries expire by time alone.
  const base::SystemTime t = now();
  auto stale = [&](const std::string& res, base::SystemTime expires) {
    return res != resource_now || t >= expires;
  };
  std::erase_if(clients, [&](const auto& e) { return stale(e.second.Resource, e.second.Expires); });
  std::erase_if(grants, [&](const auto& e) { return stale(e.second.Resource, e.second.Expires); });
  std::erase_if(codes,
                [&](const auto& e) { return stale(e.second.Grant.Resource, e.second.Expires); });
  std::erase_if(access, [&](const auto& e) { return stale(e.second.Resource, e.second.Expires); });
  std::erase_if(refresh, [&](const auto& e) { return stale(e.second.Resource, e.second.Expires); });
  std::erase_if(revoked, [&](const auto& e) { return t >= e.second; });
}

bool Server::State::checkBearer(const Inbound& request, BufferedResponse& w) {
  // Guards the wrapped resource with the same tunnel, Host and Origin checks as handle; a missing
  // tunnel gives 403 rather than 503.
  Current cur = current();
  if (!cur.ok) {
    oauthError(w, 403, kTunnelUnavailableCode);
    return false;
  }
  if (request.header.Get("Host") != cur.host) {
    oauthError(w, 421, "resource_host_mismatch");
    return false;
  }
  if (request.header.Has("Origin") && request.header.Get("Origin") != cur.origin) {
    oauthError(w, 403, "invalid_origin");
    return false;
  }
  // "Bearer abc" splits into ["Bearer", "abc"]; exactly two fields are required, the scheme is
  // matched case-insensitively, and the token may be at most 256 bytes.
  auto parts = base::Fields(request.header.Get("Authorization"));
  if (parts.size() == 2 && base::EqualFoldASCII(parts[0], "Bearer") && parts[1].size() <= 256) {
    std::lock_guard lock(mu);
    prune(cur.resource);
    auto cred = access.find(internal::digest(parts[1]));
    // An access token counts only if its family is not revoked and it belongs to the current
    // resource.
    if (cred != access.end() && !revoked.count(cred->second.Family) &&
        cred->second.Resource == cur.resource) {
      return true;
    }
    // A non-empty legacy token is accepted as a second credential; an empty one disables this
    // path.
    if (!legacyToken.empty() && base::ConstantTimeEqual(legacyToken, parts[1])) return true;
  }
  // On any failure the challenge points clients at the protected-resource metadata so that they
  // can discover the authorization server.
  w.header.Set("WWW-Authenticate", "Bearer resource_metadata=\"" + cur.origin +
                                       std::string(kProtectedResourcePath) + "\", scope=\"mcp\"");
  oauthError(w, 401, "invalid_token");
  return false;
}

std::vector<quickoauth::Pending> Server::State::pending() {
  // Lists grants still waiting for the console; it returns nothing when the tunnel resource is
  // unusable.
  Current cur = current();
  if (!cur.ok) return {};
  std::lock_guard lock(mu);
  prune(cur.resource);
  std::vector<quickoauth::Pending> out;
  for (const auto& [id, grant] : grants) {
    // Grants that are already decided stay in the table until the browser's next poll consumes
    // them, so they are skipped here.
    if (!grant.Decision.empty()) continue;
    auto client = clients.find(grant.Client);
    out.push_back({.id = id,
                   .client_name = client == clients.end() ? "" : client->second.Name,
                   .redirect_uri = grant.Redirect,
                   .resource = grant.Resource,
                   .expires = grant.Expires});
  }
  return out;
}

base::Status Server::State::decide(std::string_view id, bool allow) {
  Current cur = current();
  // Error texts here are user-facing messages for the console.
  if (!cur.ok) return base::Error(base::Code::kUnavailable, std::string(kTunnelUnavailableText));
  std::lock_guard lock(mu);
  prune(cur.resource);
  auto grant = grants.find(std::string(id));
  // Each grant can be decided only once; an unknown, expired or already decided id gets
  // FailedPrecondition.
  if (grant == grants.end() || !grant->second.Decision.empty()) {
    return base::FailedPrecondition(std::string(kRequestGone));
  }
  grant->second.Decision = allow ? kDecisionAllow : kDecisionDeny;
  // If the state cannot be saved, the decision is undone so the grant stays pending and can be
  // decided again.
  if (!saveState().ok()) {
    grant->second.Decision.clear();
    return base::Error(base::Code::kUnavailable, std::string(kDecisionNotSaved));
  }
  return base::Ok();
}

void Server::State::setLegacyToken(std::string token) {
  // Taken under the mutex because checkBearer reads legacyToken under the same lock.
  std::lock_guard lock(mu);
  legacyToken = std::move(token);
}

// ---- Server ----

base::Json PendingToJson(const Pending& pending) {
  // expires is written as RFC 3339 in UTC without fractional seconds.
  return {
      {"id", pending.id},
      {"client_name", pending.client_name},
      {"redirect_uri", pending.redirect_uri},
      {"resource", pending.resource},
      {"expires", base::FormatRFC3339(pending.expires, base::Zone::kUTC, base::Fraction::kNone)}};
}

// A missing clock falls back to system_clock in State's constructor.
Server::Server(ResourceFunc resource, std::string provider, Clock clock)
    : state_(std::make_unique<State>(std::move(resource), std::move(provider), std::move(clock))) {}

Server::~Server() = default;

void Server::SetLegacyToken(std::string token) { state_->setLegacyToken(std::move(token)); }

bool Server::Handle(http::ResponseWriter& response, http::Request& request) {
  // Paths outside this server are left untouched so the caller can pass them on.
  if (!isOurPath(request.Path())) return false;
  Inbound in = internal::FromRequest(request);
  // State writes only into the buffer; the real writer receives headers, status and body in one
  // pass through CopyTo.
  BufferedResponse buffered;
  state_->handle(in, buffered);
  internal::CopyTo(buffered, response);
  return true;
}

http::Handler Server::Wrap(http::Handler next) {
  // Captures this, so the Server must outlive the returned handler. An accepted request reaches
  // next with the original request and writer untouched; a refused one gets the buffered error
  // copied out.
  return [this, next = std::move(next)](http::Request& request, http::ResponseWriter& response) {
    Inbound in = internal::FromRequest(request);
    BufferedResponse refusal;
    if (state_->checkBearer(in, refusal)) return next(request, response);
    internal::CopyTo(refusal, response);
  };
}

// Both forward to State, which takes the lock itself.
std::vector<Pending> Server::Pending() { return state_->pending(); }

base::Status Server::Decide(std::string_view id, bool allow) { return state_->decide(id, allow); }

}  // namespace corvane::quickoauth
