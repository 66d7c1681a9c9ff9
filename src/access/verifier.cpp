/*
 * Checks requests against RS256 JSON Web Tokens in one of two modes. In Access mode the token
 * comes from the access-assertion header and must carry type "app". In OAuth mode it comes from an
 * Authorization Bearer header and must name the installation as subject with scope "mcp"; the Host
 * must match the resource, and the verifier also serves the protected-resource metadata.
 * Authenticate checks the host, then a possible legacy token, then Validate, which splits the
 * token, gets its signing key from the cached key(), verifies the signature and the time and
 * identity claims. Wrap puts Authenticate in front of a handler.
 */
#include "access/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "tunnel/provider_facts.h"

namespace corvane::access {

namespace {

// Well-known paths that Metadata answers or redirects; the protected-resource path is also named
// in the 401 challenge.
constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kAuthorizationServerPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIDConfigurationPath = "/.well-known/openid-configuration";
constexpr std::string_view kOAuthJWKSPath = "/oauth/jwks";
constexpr std::string_view kUnknownKey = "unknown signing key";
constexpr std::string_view kNoValidKeys = "no valid Access keys";
constexpr size_t kMinModulusBits = 2048;
constexpr size_t kMaxExponentBytes = 4;

// Deleters so OpenSSL objects are freed on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Zero bytes at the front carry no value; an all-zero input leaves an empty view.
std::string_view stripLeadingZeros(std::string_view big_endian) {
  size_t i = 0;
  while (i < big_endian.size() && big_endian[i] == '\0') ++i;
  return big_endian.substr(i);
}

// Example: bytes 00 01 FF strip to 01 FF, giving 8 bits for FF plus 1 for the top byte 01, so 9; a
// 256-byte modulus with its top bit set gives 2048.
size_t bitLength(std::string_view big_endian) {
  std::string_view v = stripLeadingZeros(big_endian);
  if (v.empty()) return 0;
  size_t bits = (v.size() - 1) * 8;
  for (unsigned top = static_cast<unsigned char>(v[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

// The RSA public key from its big-endian modulus and exponent, or null.
std::shared_ptr<EVP_PKEY> buildRSAKey(std::string_view n, std::string_view e) {
  // BN_bin2bn reads big-endian bytes; a null result is caught below with the builder checks.
  std::unique_ptr<BIGNUM, BnFree> bn_n(BN_bin2bn(bytes(n), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> bn_e(BN_bin2bn(bytes(e), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // Built through the OpenSSL 3 fromdata path as a public key only.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Shared, so a key handed to a validation stays alive after the cache replaces its set.
  return std::shared_ptr<EVP_PKEY>(pkey, PkeyFree());
}

// Null when the member is missing or not a string, so callers test one pointer.
const std::string* stringMember(const base::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// One JWKS entry as a usable signing key: RSA only, a key id, a modulus of at least 2048 bits
// and an odd exponent of at least 3 held in one to four bytes. Anything else gives null.
std::shared_ptr<EVP_PKEY> acceptKey(const base::Json& jwk) {
  if (!jwk.is_object()) return nullptr;
  const std::string* kty = stringMember(jwk, "kty");
  const std::string* kid = stringMember(jwk, "kid");
  const std::string* n64 = stringMember(jwk, "n");
  const std::string* e64 = stringMember(jwk, "e");
  // Keys without a kid are dropped, since tokens choose their key by kid.
  if (!kty || *kty != "RSA" || !kid || kid->empty() || !n64 || !e64) return nullptr;
  auto n = base::Base64URLDecode(*n64);
  auto e = base::Base64URLDecode(*e64);
  if (!n || !e) return nullptr;
  // At most four bytes keeps the exponent within the uint64_t built below.
  if (e->empty() || e->size() > kMaxExponentBytes) return nullptr;
  if (bitLength(*n) < kMinModulusBits) return nullptr;
  uint64_t exponent = 0;
  // Big-endian accumulation: bytes 01 00 01 give 65537, which is odd and at least 3, so accepted.
  for (unsigned char c : *e) exponent = exponent << 8 | c;
  if (exponent < 3 || exponent % 2 == 0) return nullptr;
  return buildRSAKey(*n, *e);
}

// One-shot SHA-256 verification; any OpenSSL failure counts as a bad signature.
bool verifyRS256(EVP_PKEY* key, std::string_view signing_input, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(signing_input),
                          signing_input.size()) == 1;
}

// The claims read from a token; a claim of the wrong JSON type makes the token invalid.
struct Claims {
  std::string iss, sub, jti, email, type, scope;
  std::vector<std::string> aud;
  std::optional<double> exp, nbf, iat;
};

// A missing or null claim is left empty; only a present claim of the wrong type fails.
bool readClaims(const base::Json& payload, Claims& out) {
  if (!payload.is_object()) return false;
  struct Text {
    const char* name;
    std::string* field;
  };
  for (Text t : {Text{"iss", &out.iss}, Text{"sub", &out.sub}, Text{"jti", &out.jti},
                 Text{"email", &out.email}, Text{"type", &out.type}, Text{"scope", &out.scope}}) {
    auto it = payload.find(t.name);
    if (it == payload.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *t.field = it->get<std::string>();
  }
  struct Date {
    const char* name;
    std::optional<double>* field;
  };
  for (Date d : {Date{"exp", &out.exp}, Date{"nbf", &out.nbf}, Date{"iat", &out.iat}}) {
    auto it = payload.find(d.name);
    if (it == payload.end() || it->is_null()) continue;
    if (!it->is_number()) return false;
    *d.field = it->get<double>();
  }
  // aud may be one string or a list of strings; a list with any non-string entry fails.
  if (auto it = payload.find("aud"); it != payload.end() && !it->is_null()) {
    if (it->is_string()) {
      out.aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return false;
        out.aud.push_back(a.get<std::string>());
      }
    } else {
      return false;
    }
  }
  return true;
}

enum class Verdict { kAccepted, kKeysUnavailable, kExpired, kInvalid };

// A segment must be base64url-encoded JSON; its JSON type is checked by the caller.
base::Result<base::Json> decodeSegment(std::string_view segment) {
  auto raw = base::Base64URLDecode(segment);
  if (!raw) return raw.error();
  return base::ParseJson(*raw);
}

struct Origin {
  std::string scheme;
  std::string host;  // with the port, as written
  bool ok = false;
};

// On parse failure ok stays false and scheme and host are empty.
Origin originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return {std::string(parsed->scheme()), std::string(parsed->encoded_host_and_port()), true};
}

// Takes the response by value, so headers set before, such as Retry-After, are kept.
Response plainText(Response response, int status, std::string_view message) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
  return response;
}

void logToStderr(std::string_view line) {
  std::string text = base::FormatLogTime(std::chrono::system_clock::now());
  text += ' ';
  text += line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool envAllowsLegacyToken() {
  std::string v = getEnv("MCP_ALLOW_LEGACY_TOKEN");
  // Only "1" or "true" in any letter case turn it on; unset or anything else is off.
  return v == "1" || base::EqualFoldASCII(v, "true");
}

// Fills only the hooks left empty, so callers may supply their own clock or log.
Options withDefaults(Options options) {
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  if (!options.log) options.log = logToStderr;
  return options;
}

double unixSeconds(base::SystemTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

bool IsKeysUnavailable(const base::Error& err) { return err.message() == kErrKeysUnavailable; }
bool IsTokenExpired(const base::Error& err) { return err.message() == kErrTokenExpired; }

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // First match in any letter case; absent gives an empty view.
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Every existing header of that name is removed first, so the name appears once, at the end.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// envAllowLegacy_ reads the environment once here and is false outside OAuth mode.
Verifier::Verifier(std::string issuer, std::string audience, std::string email,
                   std::string jwks_url, std::string installation, bool oauth, Options options)
    : issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      email_(std::move(email)),
      jwksURL_(std::move(jwks_url)),
      installation_(std::move(installation)),
      oauth_(oauth),
      envAllowLegacy_(oauth && envAllowsLegacyToken()),
      options_(withDefaults(std::move(options))) {}

Verifier::~Verifier() = default;

void Verifier::SetAllowLegacy(bool allow) {
  std::lock_guard lock(mu_);
  allowLegacy_ = allow;
}

void Verifier::SetLegacyToken(std::string token) {
  std::lock_guard lock(mu_);
  legacyToken_ = std::move(token);
}

// Holds mu_ through the fetch on purpose: concurrent validations wait for one fetch instead of
// each asking the key server.
base::Result<Verifier::PublicKey> Verifier::key(const base::Context& ctx,
                                                const std::string& kid) const {
  std::lock_guard lock(mu_);
  base::SystemTime now = options_.now();
  auto lookup = [&]() -> base::Result<PublicKey> {
    auto it = keys_.find(kid);
    if (it == keys_.end()) return base::NotFound(std::string(kUnknownKey));
    return it->second;
  };
  // Within the cache lifetime the cached set answers, and an unknown kid is refused without a new
  // fetch.
  if (now < expires_) return lookup();

  // Every failure below is kUnavailable carrying kErrKeysUnavailable and leaves keys_ and expires_
  // as they were, so the next call fetches again.
  auto unavailable = [](std::string_view cause) {
    return base::Error(base::Code::kUnavailable,
                       std::string(kErrKeysUnavailable) + ": " + std::string(cause));
  };
  if (!options_.fetch) return unavailable("no HTTP client for the key server");
  auto fetched = options_.fetch(jwksURL_, ctx);
  if (!fetched) return unavailable(fetched.error().message());
  if (fetched->status != 200) return unavailable("HTTP " + std::to_string(fetched->status));
  // Size is checked before parsing, so an oversized body is never parsed.
  if (fetched->body.size() > kMaxKeySetBytes) return unavailable("JWKS response exceeds 1 MiB");
  auto doc = base::ParseJson(fetched->body);
  if (!doc) return unavailable(doc.error().message());
  if (!doc->is_object()) return unavailable("JWKS document is not an object");
  auto list = doc->find("keys");
  // A missing or null "keys" reads as an empty list, which then fails as no valid keys.
  if (list != doc->end() && !list->is_array() && !list->is_null()) {
    return unavailable("JWKS \"keys\" is not a list");
  }

  std::map<std::string, PublicKey> accepted;
  if (list != doc->end() && list->is_array()) {
    for (const auto& jwk : *list) {
      // acceptKey already required a kid, so the dereference finds a string; a repeated kid keeps
      // the later key.
      if (auto pkey = acceptKey(jwk)) accepted[*stringMember(jwk, "kid")] = std::move(pkey);
    }
  }
  // An empty set never replaces the cache.
  if (accepted.empty()) return unavailable(kNoValidKeys);
  keys_ = std::move(accepted);
  // The lifetime counts from the time read at the start of this call, after the lock was taken.
  expires_ = now + kKeyCacheLifetime;
  return lookup();
}

base::Status Verifier::Validate(const base::Context& ctx, std::string_view token) const {
  auto refuse = [](std::string_view text, base::Code code = base::Code::kPermissionDenied) {
    return base::Error(code, std::string(text));
  };
  // Checked before any parsing; an empty token is refused here too.
  if (token.empty() || token.size() > kMaxTokenBytes) return refuse(kErrOversized);

  Claims claims;
  Verdict verdict = [&] {
    // Exactly two dots: "a.b.c" splits into three segments, while "a.b" or "a.b.c.d" is invalid.
    size_t dot1 = token.find('.');
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
      return Verdict::kInvalid;
    }
    auto header = decodeSegment(token.substr(0, dot1));
    if (!header || !header->is_object()) return Verdict::kInvalid;
    const std::string* alg = stringMember(*header, "alg");
    // Only RS256 is allowed, so the header cannot select another algorithm.
    if (!alg || *alg != "RS256") return Verdict::kInvalid;
    const std::string* kid = stringMember(*header, "kid");
    if (!kid || kid->empty()) return Verdict::kInvalid;  // missing signing key

    auto payload = decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
    auto signature = base::Base64URLDecode(token.substr(dot2 + 1));
    if (!payload || !signature || !readClaims(*payload, claims)) return Verdict::kInvalid;

    // Only an unavailable key set maps to kKeysUnavailable; an unknown kid makes the token
    // invalid.
    auto pkey = key(ctx, *kid);
    if (!pkey) {
      return pkey.error().code() == base::Code::kUnavailable ? Verdict::kKeysUnavailable
                                                             : Verdict::kInvalid;
    }
    // The signed input is the header and payload segments as sent, up to the second dot.
    if (!verifyRS256(pkey->get(), token.substr(0, dot2), *signature)) return Verdict::kInvalid;

    const double now = unixSeconds(options_.now());
    const double leeway = static_cast<double>(kClockLeeway.count());
    // A token without exp is never accepted.
    if (!claims.exp) return Verdict::kInvalid;
    // With leeway L (kClockLeeway's count), exp 1000 is expired from now 1000 + L on; iat and nbf
    // may lie up to L ahead of now.
    bool expired = now >= *claims.exp + leeway;
    bool valid = claims.iss == issuer_ &&
                 std::find(claims.aud.begin(), claims.aud.end(), audience_) != claims.aud.end() &&
                 (!claims.iat || now + leeway >= *claims.iat) &&
                 (!claims.nbf || now + leeway >= *claims.nbf);
    // Expiry is reported before the other claims are judged, so an expired token with a wrong
    // issuer gets the expired error.
    if (expired) return Verdict::kExpired;
    return valid ? Verdict::kAccepted : Verdict::kInvalid;
  }();

  switch (verdict) {
    case Verdict::kKeysUnavailable:
      return refuse(kErrKeysUnavailable, base::Code::kUnavailable);
    case Verdict::kExpired:
      return refuse(kErrTokenExpired);
    case Verdict::kInvalid:
      return refuse(kErrInvalid);
    case Verdict::kAccepted:
      break;
  }

  // Checked only after signature and claims passed: sub must be non-empty and email must match
  // after Unicode lower-casing.
  bool identity =
      !claims.sub.empty() && base::ToLowerUnicode(claims.email) == base::ToLowerUnicode(email_);
  if (oauth_) {
    // scope must be exactly "mcp", not a list that contains it.
    identity = identity && claims.sub == installation_ && claims.scope == "mcp";
  } else {
    identity = identity && claims.type == "app";
  }
  if (!identity) return refuse(kErrIdentity);
  return base::Ok();
}

bool Verifier::isLegacyAllowed(std::string_view token) const {
  if (!oauth_) return false;
  bool allow;
  std::string stored;
  {
    std::lock_guard lock(mu_);
    allow = allowLegacy_;
    // Copied under the lock, then compared without it.
    stored = legacyToken_;
  }
  // An empty stored token matches nothing, so an empty bearer never passes here.
  if (!(allow || envAllowLegacy_) || stored.empty()) return false;
  // Lengths are compared first; ConstantTimeEqual then compares strings of equal length.
  return token.size() == stored.size() && base::ConstantTimeEqual(token, stored);
}

bool Verifier::resourceHostMatches(std::string_view host) const {
  if (!oauth_) return true;
  Origin origin = originOf(audience_);
  return !host.empty() && origin.ok && base::EqualFoldASCII(host, origin.host);
}

std::string Verifier::audienceOrigin() const {
  Origin origin = originOf(audience_);
  return origin.scheme + "://" + origin.host;
}

void Verifier::logLine(std::string_view line) const { options_.log(line); }

bool Verifier::Metadata(Response& response, const Request& request) const {
  if (!oauth_ || request.method != "GET") return false;
  std::string origin = audienceOrigin();
  std::string_view resource_path = audience_;
  if (resource_path.starts_with(origin)) resource_path.remove_prefix(origin.size());

  if (request.path == kProtectedResourcePath ||
      request.path == std::string(kProtectedResourcePath) + std::string(resource_path)) {
    base::Json doc = {
        {"resource", audience_},
        {"authorization_servers", {issuer_}},
        {"scopes_supported", {"mcp"}},
        {"bearer_methods_supported", {"header"}},
    };
    response.status = 200;
    response.SetHeader("Content-Type", "application/json");
    response.body = base::EncodeWire(doc) + "\n";
    return true;
  }
  if (request.path == kAuthorizationServerPath || request.path == kOpenIDConfigurationPath) {
    response.status = 307;
    // Discovery goes to the issuer through a temporary redirect that keeps the path.
    response.SetHeader("Location", issuer_ + request.path);
    response.body.clear();
    return true;
  }
  return false;
}

std::optional<Response> Verifier::Authenticate(const Request& request) const {
  if (!resourceHostMatches(request.host)) {
    // Checked before any token is looked at.
    return plainText({}, 421, "OAuth resource does not match current Host");
  }
  std::string_view assertion = request.Header(tunnel::kAccessAssertionHeader);
  std::string_view bearer;
  auto fields = base::Fields(request.Header("Authorization"));
  // Only a header of exactly two whitespace-separated fields with scheme Bearer, in any letter
  // case, yields a token.
  if (fields.size() == 2 && base::EqualFoldASCII(fields[0], "Bearer")) bearer = fields[1];

  // A matching legacy token skips validation entirely.
  if (isLegacyAllowed(bearer)) {
    logLine("[oauth] authentication_bypassed legacy_bearer_accepted");
    return std::nullopt;
  }
  // Access mode ignores Authorization; OAuth mode ignores the assertion header.
  std::string_view token = oauth_ ? bearer : assertion;
  auto status = Validate(request.context, token);
  if (status.ok()) return std::nullopt;

  Response refusal;
  // Set on every refusal so the answer is not stored.
  refusal.SetHeader("Cache-Control", "no-store");
  if (IsKeysUnavailable(status.error())) {
    if (oauth_) logLine("[oauth] authentication_failed status=503 reason=signing_keys_unavailable");
    // Tells the client to retry after 5 seconds, as the key server may recover.
    refusal.SetHeader("Retry-After", "5");
    return plainText(std::move(refusal), 503, "Authentication service temporarily unavailable");
  }
  if (oauth_) {
    std::string_view reason = token.empty()                    ? "missing_token"
                              : IsTokenExpired(status.error()) ? "expired_token"
                                                               : "invalid_token";
    logLine("[oauth] authentication_failed status=401 reason=" + std::string(reason));
    std::string challenge = "Bearer resource_metadata=\"" + audienceOrigin() +
                            std::string(kProtectedResourcePath) + "\", scope=\"mcp\"";
    // error="invalid_token" is added only when a token was sent; a missing token gets the bare
    // challenge.
    if (!token.empty()) challenge += ", error=\"invalid_token\"";
    refusal.SetHeader("WWW-Authenticate", std::move(challenge));
  }
  return plainText(std::move(refusal), 401, "Access authentication required");
}

Handler Verifier::Wrap(Handler next) const {
  // Captures this: the Verifier must outlive the returned handler.
  return [this, next = std::move(next)](Response& response, const Request& request) {
    std::optional<Response> refusal = Authenticate(request);
    if (!refusal) {
      next(response, request);
      return;
    }
    response.status = refusal->status;
    // Refusal headers replace same-named ones already on the response; other headers stay.
    for (auto& [name, value] : refusal->headers) response.SetHeader(name, std::move(value));
    response.body = std::move(refusal->body);
  };
}

base::Result<std::unique_ptr<Verifier>> FromEnv(Options options) {
  std::string team = getEnv("CORVANE_ACCESS_TEAM");
  std::string audience = getEnv("CORVANE_ACCESS_AUD");
  std::string email = getEnv("CORVANE_ACCESS_EMAIL");
  // All three unset means Access is off: a null Verifier, not an error.
  if (team.empty() && audience.empty() && email.empty()) {
    return std::unique_ptr<Verifier>();
  }
  return New(team, audience, email, std::move(options));
}

base::Result<std::unique_ptr<Verifier>> New(std::string_view team, std::string_view audience,
                                            std::string_view email, Options options) {
  // A DNS label: 1 to 63 lowercase letters, digits or hyphens, not starting or ending with a
  // hyphen.
  static const RE2 kTeamPattern("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  if (!RE2::FullMatch(team, kTeamPattern) || audience.empty() || email.empty()) {
    return base::InvalidArgument(std::string(kErrAccessConfig));
  }
  std::string issuer =
      "https://" + std::string(team) + std::string(tunnel::kAccessTeamDomainSuffix);
  std::string jwks_url = issuer + std::string(tunnel::kAccessCertsPath);
  return std::unique_ptr<Verifier>(new Verifier(std::move(issuer), std::string(audience),
                                                std::string(email), std::move(jwks_url), "", false,
                                                std::move(options)));
}

base::Result<std::unique_ptr<Verifier>> OAuthFromEnv(std::string_view installation,
                                                     std::string_view mcp_path, Options options) {
  std::string issuer(base::TrimSpace(getEnv("CORVANE_OAUTH_ISSUER")));
  std::string resource(base::TrimSpace(getEnv("CORVANE_OAUTH_RESOURCE")));
  std::string email(base::TrimSpace(getEnv("CORVANE_OAUTH_EMAIL")));
  if (issuer.empty()) {
    // No issuer with nothing else set means OAuth is off; a partial configuration is an error.
    if (resource.empty() && email.empty()) return std::unique_ptr<Verifier>();
    return base::InvalidArgument(std::string(kErrOAuthIncomplete));
  }
  if (resource.empty() || email.empty() || installation.empty()) {
    return base::InvalidArgument(std::string(kErrOAuthIncomplete));
  }
  auto url = boost::urls::parse_uri(resource);
  // The resource must be an https URL whose path is exactly mcp_path, with no credentials, query
  // or fragment.
  if (!url || url->scheme() != "https" || url->encoded_host().empty() || url->has_userinfo() ||
      url->has_query() || url->has_fragment() || url->path() != mcp_path) {
    return base::InvalidArgument(std::string(kErrOAuthResource));
  }
  return NewOAuth(issuer, resource, email, installation, std::move(options));
}

base::Result<std::unique_ptr<Verifier>> NewOAuth(std::string_view issuer, std::string_view resource,
                                                 std::string_view email,
                                                 std::string_view installation, Options options) {
  auto url = boost::urls::parse_uri(issuer);
  // The issuer must be a bare https origin with an empty path, since the JWKS and discovery paths
  // are appended to it.
  if (!url || url->scheme() != "https" || url->encoded_host().empty() || url->has_userinfo() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment() || resource.empty() ||
      email.empty() || installation.empty()) {
    return base::InvalidArgument(std::string(kErrOAuthInvalid));
  }
  std::string jwks_url = std::string(issuer) + std::string(kOAuthJWKSPath);
  return std::unique_ptr<Verifier>(
      new Verifier(std::string(issuer), std::string(resource), std::string(email),
                   std::move(jwks_url), std::string(installation), true, std::move(options)));
}

}  // namespace corvane::access
