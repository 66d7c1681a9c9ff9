// Verifier of externally issued RS256 JSON Web Tokens that guards the MCP endpoint.
//
// Two modes, both configured only through the environment:
// - Access mode: the tunnel is protected by Cloudflare Access, which forwards a signed
//   assertion in the "Cf-Access-Jwt-Assertion" header of every request.
// - External OAuth mode: an external authorisation server issues bearer tokens for the MCP
//   resource; the verifier publishes the protected-resource metadata (RFC 9728) and points
//   clients at that server.
// Signing keys come from a JWKS document, fetched on demand and cached for five minutes. A fixed
// compatibility bearer token may be accepted in external OAuth mode.
//
// HTTP seam: this module does not speak HTTP itself. The key set is fetched through
// Options::fetch, and requests are seen through the small Request/Response records below. The
// server adapts its own request to a Request, then either writes the Response from Metadata /
// Authenticate or calls its MCP handler:
//
//   access::Request req{method, host, path, headers, request_context};
//   access::Response out;
//   if (verifier.Metadata(out, req)) return write(out);
//   if (auto refusal = verifier.Authenticate(req)) return write(*refusal);
//   mcp_handler(original_request, original_response);
//
// Wrap offers the same over Handler for code that works on these records throughout.
//
// Thread-safety: a Verifier is safe for concurrent use once created. SetAllowLegacy and
// SetLegacyToken may be called at any time. Key fetching is serialised: concurrent validations
// wait for one fetch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::access {

// Errors that callers tell apart by identity. Validate returns an error whose message is
// exactly one of these texts (with no cause attached) for the two conditions.
inline constexpr std::string_view kErrKeysUnavailable = "signing keys temporarily unavailable";
inline constexpr std::string_view kErrTokenExpired = "access token expired";
bool IsKeysUnavailable(const base::Error& err);
bool IsTokenExpired(const base::Error& err);

// The other texts Validate and the constructors produce.
inline constexpr std::string_view kErrOversized = "missing or oversized Access assertion";
inline constexpr std::string_view kErrInvalid = "invalid Access assertion";
inline constexpr std::string_view kErrIdentity =
    "Access identity is not authorized for this device";
inline constexpr std::string_view kErrAccessConfig =
    "Access requires valid CORVANE_ACCESS_TEAM, CORVANE_ACCESS_AUD and CORVANE_ACCESS_EMAIL";
inline constexpr std::string_view kErrOAuthIncomplete =
    "OAuth 配置不完整：需要同时提供 CORVANE_OAUTH_ISSUER（签发方）、CORVANE_OAUTH_RESOURCE"
    "（资源）、CORVANE_OAUTH_EMAIL（邮箱）和安装标识（数据目录中的 installation-id）";
inline constexpr std::string_view kErrOAuthResource =
    "OAuth resource 必须是 HTTPS 公开连接域名及当前 MCP 路径";
inline constexpr std::string_view kErrOAuthInvalid = "OAuth 配置无效";

// Largest JWKS body accepted (1 MiB). A fetcher may stop reading after kMaxKeySetBytes + 1.
inline constexpr size_t kMaxKeySetBytes = 1 << 20;
// Largest token examined; longer ones are refused before parsing.
inline constexpr size_t kMaxTokenBytes = 16384;
inline constexpr std::chrono::minutes kKeyCacheLifetime{5};
inline constexpr std::chrono::seconds kClockLeeway{10};

struct FetchResult {
  int status = 0;
  std::string body;
};

// GETs url within ctx. The production fetcher is the HTTP client with a 5-second total time
// limit that does not follow redirects. An error means the transport failed.
using FetchFunc =
    std::function<base::Result<FetchResult>(const std::string& url, const base::Context& ctx)>;

struct Options {
  FetchFunc fetch;  // without one, every key fetch fails as a transport failure
  std::function<base::SystemTime()> now;  // default: the system clock
  // Receives each diagnostic line ("[oauth] ..."); default: standard error behind the local date
  // and time. Lines never carry a token or a secret.
  std::function<void(std::string_view line)> log;
};

// An incoming request as the verifier sees it.
struct Request {
  std::string method;
  std::string host;  // the Host header as sent, port included
  std::string path;  // the URL path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  base::Context context = base::Context::Background();

  // The first value of the header called name (letter case ignored), empty when absent.
  std::string_view Header(std::string_view name) const;
};

// The answer the verifier wants written (status, headers in order, body).
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header called name (letter case ignored) by one with value.
  void SetHeader(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<void(Response& response, const Request& request)>;

class Verifier;

// Access mode from CORVANE_ACCESS_TEAM, CORVANE_ACCESS_AUD and CORVANE_ACCESS_EMAIL: null when
// all three are empty, else New with their values as they are.
base::Result<std::unique_ptr<Verifier>> FromEnv(Options options = {});

// Access mode for a team (first label of its Access domain). Fails with kErrAccessConfig.
base::Result<std::unique_ptr<Verifier>> New(std::string_view team, std::string_view audience,
                                            std::string_view email, Options options = {});

// External OAuth mode from CORVANE_OAUTH_ISSUER, CORVANE_OAUTH_RESOURCE and CORVANE_OAUTH_EMAIL
// (each trimmed): null when issuer, resource and e-mail are all empty. mcp_path is "/" + the
// secret path; the resource must be https on a public host with exactly that path. Fails with
// kErrOAuthIncomplete, kErrOAuthResource or NewOAuth's error.
base::Result<std::unique_ptr<Verifier>> OAuthFromEnv(std::string_view installation,
                                                     std::string_view mcp_path,
                                                     Options options = {});

// External OAuth mode. The issuer must be an https origin without a path. Fails with
// kErrOAuthInvalid.
base::Result<std::unique_ptr<Verifier>> NewOAuth(std::string_view issuer, std::string_view resource,
                                                 std::string_view email,
                                                 std::string_view installation,
                                                 Options options = {});

class Verifier {
 public:
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  // Compatibility bearer token state; only external OAuth mode ever accepts the token. It is
  // switched on by SetAllowLegacy(true) or by MCP_ALLOW_LEGACY_TOKEN ("1" or "true" in any letter
  // case) as set when the verifier was created, and needs a non-empty token.
  void SetAllowLegacy(bool allow);
  void SetLegacyToken(std::string token);

  // Accepts token or says why not: kErrKeysUnavailable, kErrTokenExpired, kErrOversized,
  // kErrInvalid or kErrIdentity. May fetch the key set (within ctx) and block on a fetch in
  // progress.
  base::Status Validate(const base::Context& ctx, std::string_view token) const;

  // Answers the well-known requests of external OAuth mode (protected-resource metadata, 307
  // redirects to the issuer's metadata) into response and returns true; false, with response
  // untouched, for every other request and always in Access mode.
  bool Metadata(Response& response, const Request& request) const;

  // The authentication step of Wrap: nullopt when the request may go on to the protected
  // handler, otherwise the refusal to write (421, 401 or 503, plain text). Writes the "[oauth]"
  // diagnostic lines.
  std::optional<Response> Authenticate(const Request& request) const;

  // The authenticating wrapper: Authenticate, then next or the refusal. The verifier must
  // outlive the returned handler.
  Handler Wrap(Handler next) const;

  bool IsOAuth() const { return oauth_; }
  const std::string& Issuer() const { return issuer_; }
  const std::string& JWKSURL() const { return jwksURL_; }

 private:
  using PublicKey = std::shared_ptr<EVP_PKEY>;

  Verifier(std::string issuer, std::string audience, std::string email, std::string jwks_url,
           std::string installation, bool oauth, Options options);

  friend base::Result<std::unique_ptr<Verifier>> New(std::string_view, std::string_view,
                                                     std::string_view, Options);
  friend base::Result<std::unique_ptr<Verifier>> NewOAuth(std::string_view, std::string_view,
                                                          std::string_view, std::string_view,
                                                          Options);

  base::Result<PublicKey> key(const base::Context& ctx, const std::string& kid) const;
  bool isLegacyAllowed(std::string_view token) const;
  bool resourceHostMatches(std::string_view host) const;
  std::string audienceOrigin() const;
  void logLine(std::string_view line) const;

  // Constant after construction.
  const std::string issuer_;
  const std::string audience_;
  const std::string email_;
  const std::string jwksURL_;
  const std::string installation_;
  const bool oauth_;
  const bool envAllowLegacy_;  // MCP_ALLOW_LEGACY_TOKEN at creation (external OAuth mode)
  const Options options_;

  mutable std::mutex mu_;
  bool allowLegacy_ = false;                       // guarded by mu_
  std::string legacyToken_;                        // guarded by mu_
  mutable std::map<std::string, PublicKey> keys_;  // guarded by mu_
  mutable base::SystemTime expires_{};             // guarded by mu_
};

// The identifier of this installation that an external authorisation server puts into the
// "sub" claim of the tokens it issues for it: 32 lower-case hexadecimal characters kept in the
// file "installation-id" in data_dir. Created (random, 0600, written atomically) when the file
// is missing; a file with other content is an error, never silently replaced, since replacing
// it would lock out every client the external server has already been set up for.
base::Result<std::string> InstallationID(const std::string& data_dir);

}  // namespace corvane::access
