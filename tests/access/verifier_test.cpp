/*
 * Unit tests for access::Verifier in its two modes: Access assertions checked against a team's
 * published keys, and OAuth bearer tokens checked against an issuer and a resource. Tokens are
 * built here with OpenSSL from three RSA keys generated once per process. The fixture injects the
 * key fetch, the clock and the log sink through Options, so each test decides what the key server
 * answers, what time it is and which diagnostic lines are captured. The groups cover claim rules,
 * forged and malformed tokens, key server failures and caching, the HTTP responses of Wrap, the
 * metadata endpoints, configuration from the environment, and the installation identifier file.
 */
#include "access/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace corvane::access {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// Keys and tokens

struct Key {
  EVP_PKEY* pkey = nullptr;
  // Modulus and public exponent as minimal big-endian bytes, the form a JWK carries before
  // base64url.
  std::string n, e;  // big-endian bytes
};

// EVP_PKEY_get_bn_param allocates a new BIGNUM when bn is null, so it is freed here after being
// copied out as exactly BN_num_bytes bytes, with no leading zero bytes.
std::string bigNumParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

Key generateKey(unsigned bits) {
  Key k;
  k.pkey = EVP_RSA_gen(bits);
  EXPECT_NE(k.pkey, nullptr);
  k.n = bigNumParam(k.pkey, OSSL_PKEY_PARAM_RSA_N);
  k.e = bigNumParam(k.pkey, OSSL_PKEY_PARAM_RSA_E);
  return k;
}

// Generated once: RSA key generation is slow under the sanitizers.
const Key& keyA() {
  // keyA signs the good tokens and is the key the default key set publishes under kid "a".
  static const Key k = generateKey(2048);
  return k;
}
// keyB is a different signer: its tokens must fail against keyA's key set, and it is the rotated
// key in the cache test.
const Key& keyB() {
  static const Key k = generateKey(2048);
  return k;
}
// Too small to be accepted: a key set that holds only this key counts as unusable.
const Key& weak1024() {
  static const Key k = generateKey(1024);
  return k;
}

// Two-pass EVP_DigestSign: the call with a null buffer reports the maximum length, the second
// writes the signature and may lower len, hence the resize.
std::string sign(const Key& key, const EVP_MD* md, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.pkey), 1);
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()),
            1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// HMAC-SHA256 of input with secret as the key; out receives the 32-byte tag and len its size.
std::string hmacSHA256(std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// kNone leaves the signature empty, so the token ends in a bare '.'.
enum class Alg { kRS256, kRS512, kHS256, kNone };

// The header is encoded exactly as given, independent of how the token is really signed, so tests
// can mismatch them: an RS256 header with Alg::kRS512 carries a signature the header does not
// describe.
std::string makeToken(const base::Json& header, const base::Json& payload, const Key& key,
                      Alg alg = Alg::kRS256) {
  std::string input =
      base::Base64URLEncode(header.dump()) + "." + base::Base64URLEncode(payload.dump());
  std::string sig;
  switch (alg) {
    case Alg::kRS256:
      sig = sign(key, EVP_sha256(), input);
      break;
    case Alg::kRS512:
      sig = sign(key, EVP_sha512(), input);
      break;
    // The classic confusion: the public modulus used as an HMAC secret.
    case Alg::kHS256:
      sig = hmacSHA256(key.n, input);
      break;
    case Alg::kNone:
      break;
  }
  return input + "." + base::Base64URLEncode(sig);
}

// A public key entry as a key server publishes it; tests edit single fields to make it unusable.
base::Json jwk(const Key& key, const std::string& kid) {
  return {{"kty", "RSA"},
          {"kid", kid},
          {"alg", "RS256"},
          {"use", "sig"},
          {"n", base::Base64URLEncode(key.n)},
          {"e", base::Base64URLEncode(key.e)}};
}

// Builds {"keys":[...]} with the entries in the given order.
std::string jwks(std::initializer_list<base::Json> keys) {
  base::Json doc = base::Json::object();
  doc["keys"] = base::Json::array();
  for (const auto& k : keys) doc["keys"].push_back(k);
  return doc.dump();
}

// ---------------------------------------------------------------------------------------------
// Fixture: a scripted key server, a settable clock and captured diagnostic lines.

constexpr char kTeam[] = "acme";
// An opaque audience value; it only has to appear both in the aud claim and in New's arguments.
constexpr char kAud[] = "4714c1358e65fe4b408ad6d432a5f878f08194bdb4752441fd56faefa9b2b6f2";
constexpr char kEmail[] = "owner@example.com";
// The OAuth issuer and the resource whose path is "/s3cret-path"; plain() and withBearer() aim at
// that host and path.
constexpr char kIssuer[] = "https://auth.example.com";
constexpr char kResource[] = "https://mcp.example.com/s3cret-path";
// 32 lower-case hex characters, the shape InstallationID produces; OAuth tokens carry it as sub.
constexpr char kInstallation[] = "0123456789abcdef0123456789abcdef";
// The compatibility bearer value; it is also the resource's path segment, which no diagnostic line
// may contain.
constexpr char kLegacy[] = "s3cret-path";

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so a value left by another test or by the shell cannot switch on the compatibility
    // token.
    unsetenv("MCP_ALLOW_LEGACY_TOKEN");
    body_ = jwks({jwk(keyA(), "a")});
  }

  Options options() {
    Options o;
    // Counts every fetch and records its URL; unreachable_ gives a network error, otherwise the
    // current status_ and body_ are returned, so a test can change the key server between calls.
    o.fetch = [this](const std::string& url, const base::Context&) -> base::Result<FetchResult> {
      ++fetches_;
      last_url_ = url;
      if (unreachable_) return base::Error(base::Code::kUnavailable, "dial tcp: refused");
      return FetchResult{status_, body_};
    };
    // The verifier's clock is now_, so a test moves time by adding to it.
    o.now = [this] { return now_; };
    o.log = [this](std::string_view line) { lines_.emplace_back(line); };
    return o;
  }

  std::unique_ptr<Verifier> access() {
    auto v = New(kTeam, kAud, kEmail, options());
    EXPECT_TRUE(v.ok());
    return std::move(v).value();
  }
  std::unique_ptr<Verifier> oauth() {
    auto v = NewOAuth(kIssuer, kResource, kEmail, kInstallation, options());
    EXPECT_TRUE(v.ok());
    return std::move(v).value();
  }

  // now_ in whole seconds since the epoch, the unit of iat, nbf and exp.
  int64_t nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  }

  // Claims that pass in Access mode: issuer derived from the team, kAud inside an aud list, type
  // "app", valid for 600 seconds from now_.
  base::Json accessClaims() const {
    return {{"iss", std::string("https://") + kTeam + ".cloudflareaccess.com"},
            {"aud", {kAud}},
            {"sub", "7335d417-61da-459d-899c-0a01c76a2f94"},
            {"email", kEmail},
            {"type", "app"},
            {"iat", nowUnix()},
            {"nbf", nowUnix()},
            {"exp", nowUnix() + 600}};
  }
  // Claims that pass in OAuth mode: sub is the installation id and scope is exactly "mcp".
  base::Json oauthClaims() const {
    return {{"iss", kIssuer}, {"aud", kResource}, {"sub", kInstallation},   {"email", kEmail},
            {"scope", "mcp"}, {"iat", nowUnix()}, {"exp", nowUnix() + 600}, {"jti", "t-1"}};
  }
  static base::Json header(const std::string& kid = "a", const std::string& alg = "RS256") {
    return {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
  }

  static std::string errorText(const base::Status& s) { return s.ok() ? "" : s.error().message(); }

  // Runs a request through Wrap around a handler that answers 200 "mcp"; reached reports whether
  // authentication let the request through.
  Response serve(const Verifier& v, Request request, bool* reached = nullptr) {
    bool called = false;
    Handler h = v.Wrap([&](Response& r, const Request&) {
      called = true;
      r.status = 200;
      r.body = "mcp";
    });
    Response response;
    h(response, request);
    if (reached) *reached = called;
    return response;
  }

  // A request for the MCP endpoint on the resource's host.
  static Request plain() {
    Request r;
    r.method = "POST";
    r.host = "mcp.example.com";
    r.path = "/s3cret-path";
    return r;
  }
  static Request withBearer(const std::string& token) {
    Request r = plain();
    r.headers = {{"Authorization", "Bearer " + token}};
    return r;
  }

  // A fixed instant, so every claim derived from the clock has the same value on each run.
  base::SystemTime now_ = std::chrono::system_clock::from_time_t(1'800'000'000);
  int status_ = 200;
  std::string body_;
  bool unreachable_ = false;
  std::atomic<int> fetches_{0};
  std::string last_url_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// Token validation

TEST_F(VerifierTest, AccessModeAcceptsValidAssertionAndCachesKeys) {
  // The second validation must be served from the key cache: one fetch in total, from the team's
  // certs URL.
  auto v = access();
  auto token = makeToken(header(), accessClaims(), keyA());
  EXPECT_TRUE(v->Validate(base::Context::Background(), token).ok());
  EXPECT_TRUE(v->Validate(base::Context::Background(), token).ok());
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(last_url_, "https://acme.cloudflareaccess.com/cdn-cgi/access/certs");
}

TEST_F(VerifierTest, ClaimRules) {
  struct Case {
    const char* name;
    bool oauth;
    std::function<void(base::Json&)> edit;
    std::string_view want;  // empty: accepted
  };
  // Fixed once, so every edit is relative to the same now_.
  const int64_t t = nowUnix();
  // Timing cases show a leeway of more than 5 and less than 15 seconds for exp, iat and nbf;
  // "expired and wrong issuer" shows expiry is reported ahead of the issuer check. Access mode
  // needs type exactly "app"; OAuth mode ignores type. E-mail compares without case, while the
  // OAuth subject and scope must match exactly.
  const Case cases[] = {
      {"expired 5s ago, inside leeway", false, [&](auto& c) { c["exp"] = t - 5; }, ""},
      {"expired 15s ago", false, [&](auto& c) { c["exp"] = t - 15; }, kErrTokenExpired},
      {"expired and wrong issuer", false,
       [&](auto& c) {
         c["exp"] = t - 60;
         c["iss"] = "https://x";
       },
       kErrTokenExpired},
      {"fractional exp", false, [&](auto& c) { c["exp"] = t + 0.5; }, ""},
      {"no exp", false, [](auto& c) { c.erase("exp"); }, kErrInvalid},
      {"exp as text", false, [&](auto& c) { c["exp"] = std::to_string(t + 60); }, kErrInvalid},
      {"iat 5s ahead", false, [&](auto& c) { c["iat"] = t + 5; }, ""},
      {"iat 15s ahead", false, [&](auto& c) { c["iat"] = t + 15; }, kErrInvalid},
      {"nbf 5s ahead", false, [&](auto& c) { c["nbf"] = t + 5; }, ""},
      {"nbf 15s ahead", false, [&](auto& c) { c["nbf"] = t + 15; }, kErrInvalid},
      {"no nbf, no iat", false,
       [](auto& c) {
         c.erase("nbf");
         c.erase("iat");
       },
       ""},
      {"wrong issuer", false, [](auto& c) { c["iss"] = "https://evil.cloudflareaccess.com"; },
       kErrInvalid},
      {"no issuer", false, [](auto& c) { c.erase("iss"); }, kErrInvalid},
      {"audience among others", false,
       [](auto& c) {
         c["aud"] = {"other", kAud};
       },
       ""},
      {"audience as string", false, [](auto& c) { c["aud"] = kAud; }, ""},
      {"audience missing from list", false, [](auto& c) { c["aud"] = {"other"}; }, kErrInvalid},
      {"audience not text", false, [](auto& c) { c["aud"] = {1}; }, kErrInvalid},
      {"e-mail in other case", false, [](auto& c) { c["email"] = "Owner@EXAMPLE.com"; }, ""},
      {"other e-mail", false, [](auto& c) { c["email"] = "intruder@example.com"; }, kErrIdentity},
      {"no e-mail", false, [](auto& c) { c.erase("email"); }, kErrIdentity},
      {"empty subject", false, [](auto& c) { c["sub"] = ""; }, kErrIdentity},
      {"service token type", false, [](auto& c) { c["type"] = "org"; }, kErrIdentity},
      {"no type", false, [](auto& c) { c.erase("type"); }, kErrIdentity},
      {"type App", false, [](auto& c) { c["type"] = "App"; }, kErrIdentity},
      {"claims not an object", false, [](auto& c) { c = base::Json::array({1}); }, kErrInvalid},
      {"oauth: valid", true, [](auto&) {}, ""},
      {"oauth: type not needed", true, [](auto& c) { c["type"] = "user"; }, ""},
      {"oauth: other subject", true, [](auto& c) { c["sub"] = "someone-else"; }, kErrIdentity},
      {"oauth: subject in other case", true,
       [](auto& c) { c["sub"] = "0123456789ABCDEF0123456789ABCDEF"; }, kErrIdentity},
      {"oauth: scope list", true, [](auto& c) { c["scope"] = "mcp offline_access"; }, kErrIdentity},
      {"oauth: no scope", true, [](auto& c) { c.erase("scope"); }, kErrIdentity},
      {"oauth: scope MCP", true, [](auto& c) { c["scope"] = "MCP"; }, kErrIdentity},
      {"oauth: e-mail in other case", true, [](auto& c) { c["email"] = "OWNER@example.com"; }, ""},
      {"oauth: audience of another resource", true,
       [](auto& c) { c["aud"] = "https://mcp.example.com/other"; }, kErrInvalid},
  };
  // One verifier per mode serves all cases, so each key set is fetched at most once.
  auto access_verifier = access();
  auto oauth_verifier = oauth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json claims = c.oauth ? oauthClaims() : accessClaims();
    c.edit(claims);
    const Verifier& v = c.oauth ? *oauth_verifier : *access_verifier;
    EXPECT_EQ(
        errorText(v.Validate(base::Context::Background(), makeToken(header(), claims, keyA()))),
        c.want);
  }
}

// Every forged or malformed token must get the same kErrInvalid text. may_fetch marks tokens with
// an acceptable header, whose checks may reach the key server; all others must be refused before
// any fetch.
TEST_F(VerifierTest, RefusesForgedAndMalformedTokensWithoutTrustingThem) {
  auto v = access();
  const base::Json claims = accessClaims();
  const std::string good = makeToken(header(), claims, keyA());
  // The good token without its signature segment, the base of the wrong-segment-count cases.
  const std::string dot_parts = good.substr(0, good.rfind('.'));
  struct Case {
    const char* name;
    std::string token;
    bool may_fetch;
  };
  base::Json no_kid = header();
  no_kid.erase("kid");
  base::Json numeric_kid = header();
  numeric_kid["kid"] = 7;
  // "RS512 signature under an RS256 header" needs the key before the signature can fail; "payload
  // swapped after signing" re-encodes the claims with a trailing space, so the good signature no
  // longer covers them.
  const Case cases[] = {
      {"alg none", makeToken(header("a", "none"), claims, keyA(), Alg::kNone), false},
      {"signature stripped", dot_parts + ".", true},
      {"HS256 keyed with the public modulus",
       makeToken(header("a", "HS256"), claims, keyA(), Alg::kHS256), false},
      {"RS512", makeToken(header("a", "RS512"), claims, keyA(), Alg::kRS512), false},
      {"RS512 signature under an RS256 header", makeToken(header(), claims, keyA(), Alg::kRS512),
       true},
      {"missing kid", makeToken(no_kid, claims, keyA()), false},
      {"numeric kid", makeToken(numeric_kid, claims, keyA()), false},
      {"empty kid", makeToken(header(""), claims, keyA()), false},
      {"signed by another key", makeToken(header(), claims, keyB()), true},
      {"unknown kid", makeToken(header("b"), claims, keyB()), true},
      {"payload swapped after signing",
       base::Base64URLEncode(header().dump()) + "." +
           base::Base64URLEncode(base::Json(accessClaims()).dump() + " ") +
           good.substr(good.rfind('.')),
       true},
      {"two segments", dot_parts, false},
      {"four segments", good + ".x", false},
      {"padded base64", good + "=", false},
      {"header not JSON", "bm90IGpzb24." + good.substr(good.find('.') + 1), false},
      {"deeply nested header",
       base::Base64URLEncode(std::string(4000, '[') + std::string(4000, ']')) + "." +
           good.substr(good.find('.') + 1),
       false},
      {"deeply nested claims",
       base::Base64URLEncode(header().dump()) + "." +
           base::Base64URLEncode(R"({"exp":)" + std::string(5000, '[') + std::string(5000, ']') +
                                 "}") +
           good.substr(good.rfind('.')),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = fetches_;
    EXPECT_EQ(errorText(v->Validate(base::Context::Background(), c.token)), kErrInvalid);
    if (!c.may_fetch) {
      EXPECT_EQ(fetches_, before) << "the key server was asked";
    }
  }
  // The good token still passes afterwards, so no refusal spoiled the key cache.
  EXPECT_TRUE(v->Validate(base::Context::Background(), good).ok());
}

TEST_F(VerifierTest, TokenSizeIsCheckedBeforeParsing) {
  auto v = access();
  // Empty counts as oversized; 16384 bytes is the largest size that reaches parsing, and 16385 is
  // refused on size alone. No case causes a fetch.
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(), "")), kErrOversized);
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(), std::string(16385, 'a'))),
            kErrOversized);
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(), std::string(16384, 'a'))),
            kErrInvalid);
  EXPECT_EQ(fetches_, 0);
}

// ---------------------------------------------------------------------------------------------
// Key server

TEST_F(VerifierTest, UnusableKeyServerMakesKeysUnavailableAndEveryRequestRetries) {
  // A valid key set padded with kMaxKeySetBytes spaces before its closing brace: still JSON, but
  // over the size limit.
  std::string big = jwks({jwk(keyA(), "a")});
  big.insert(big.size() - 1, std::string(kMaxKeySetBytes, ' '));
  struct Case {
    const char* name;
    bool unreachable;
    int status;
    std::string body;
  };
  const Key& a = keyA();
  // The default key set with one field of keyA's entry edited.
  auto with = [&](std::function<void(base::Json&)> edit) {
    base::Json k = jwk(a, "a");
    edit(k);
    return jwks({k});
  };
  // The bytes 01 00 00, i.e. the even value 65536.
  const std::string e65536 = base::Base64URLEncode(std::string("\x01\x00\x00", 3));
  // Each case leaves no usable key: transport errors, bad status, documents that fail to parse or
  // have the wrong shape, and keys refused one by one (small modulus, exponent even or 1, five
  // exponent bytes, empty exponent, wrong kty or its case, empty kid, padded base64, numeric
  // exponent).
  const Case cases[] = {
      {"unreachable", true, 200, ""},
      {"HTTP 500", false, 500, jwks({jwk(a, "a")})},
      {"HTTP 302", false, 302, ""},
      {"not JSON", false, 200, "<html>oops</html>"},
      {"over 1 MiB", false, 200, big},
      {"not an object", false, 200, "[]"},
      {"deeply nested", false, 200, std::string(500000, '[') + std::string(500000, ']')},
      {"keys not a list", false, 200, R"({"keys":{}})"},
      {"no keys", false, 200, R"({"keys":[]})"},
      {"1024-bit modulus", false, 200, jwks({jwk(weak1024(), "a")})},
      {"even exponent", false, 200, with([&](auto& k) { k["e"] = e65536; })},
      {"exponent 1", false, 200, with([](auto& k) { k["e"] = "AQ"; })},
      {"5-byte exponent", false, 200, with([](auto& k) { k["e"] = "AQAAAAE"; })},
      {"empty exponent", false, 200, with([](auto& k) { k["e"] = ""; })},
      {"kty EC", false, 200, with([](auto& k) { k["kty"] = "EC"; })},
      {"kty rsa", false, 200, with([](auto& k) { k["kty"] = "rsa"; })},
      {"empty kid", false, 200, with([](auto& k) { k["kid"] = ""; })},
      {"padded modulus", false, 200,
       with([](base::Json& k) { k["n"] = k["n"].get<std::string>() + "="; })},
      {"numeric exponent", false, 200, with([](auto& k) { k["e"] = 65537; })},
  };
  const std::string token = makeToken(header(), accessClaims(), keyA());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh verifier per case, so no key set from an earlier case is cached.
    auto v = access();
    unreachable_ = c.unreachable;
    status_ = c.status;
    body_ = c.body;
    fetches_ = 0;
    auto status = v->Validate(base::Context::Background(), token);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(IsKeysUnavailable(status.error()));
    EXPECT_EQ(status.error().message(), kErrKeysUnavailable);
    EXPECT_FALSE(v->Validate(base::Context::Background(), token).ok());
    // The second validation fetched again: a failed fetch leaves nothing cached.
    EXPECT_EQ(fetches_, 2) << "a failed fetch must not be cached";
  }
}

// Unusable keys are dropped one by one: key "a" still works, tokens naming "weak" or "even" get
// the plain invalid error instead of keys unavailable, and they cause no refetch.
TEST_F(VerifierTest, WeakKeysAreSkippedBesideGoodOnes) {
  base::Json even = jwk(keyB(), "even");
  even["e"] = "AQAA";  // 65536
  body_ = jwks({jwk(weak1024(), "weak"), even, jwk(keyA(), "a")});
  auto v = access();
  EXPECT_TRUE(
      v->Validate(base::Context::Background(), makeToken(header(), accessClaims(), keyA())).ok());
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(),
                                  makeToken(header("weak"), accessClaims(), weak1024()))),
            kErrInvalid);
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(),
                                  makeToken(header("even"), accessClaims(), keyB()))),
            kErrInvalid);
  EXPECT_EQ(fetches_, 1);
}

// A four-byte exponent with a leading zero byte is accepted, while the five-byte exponent in the
// key server cases is refused.
TEST_F(VerifierTest, FourByteExponentWithLeadingZerosIsAccepted) {
  base::Json k = jwk(keyA(), "a");
  k["e"] = "AAEAAQ";  // 00 01 00 01 = 65537
  body_ = jwks({k});
  auto v = access();
  EXPECT_TRUE(
      v->Validate(base::Context::Background(), makeToken(header(), accessClaims(), keyA())).ok());
}

// The cache lives five minutes: at 4:59 an unknown kid still causes no fetch, and at 5:00 the next
// validation fetches the rotated set.
TEST_F(VerifierTest, NewKeyIsRefusedUntilTheCacheExpires) {
  auto v = access();
  auto with_a = makeToken(header("a"), accessClaims(), keyA());
  ASSERT_TRUE(v->Validate(base::Context::Background(), with_a).ok());

  body_ = jwks({jwk(keyB(), "b")});  // the key server rotates
  auto with_b = [&] { return makeToken(header("b"), accessClaims(), keyB()); };
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(), with_b())), kErrInvalid);
  now_ += std::chrono::minutes(5) - std::chrono::seconds(1);
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(), with_b())), kErrInvalid);
  EXPECT_EQ(fetches_, 1) << "no fetch while the cache is valid, even for an unknown key";

  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(v->Validate(base::Context::Background(), with_b()).ok());
  EXPECT_EQ(fetches_, 2);
  // The whole cache was replaced: the retired key is gone.
  EXPECT_EQ(errorText(v->Validate(base::Context::Background(),
                                  makeToken(header("a"), accessClaims(), keyA()))),
            kErrInvalid);
}

// Eight threads validate at once on a fresh verifier; the fetch is held open until all have
// started, or at most 10 seconds, so the other threads find it in progress and must use its
// result.
TEST_F(VerifierTest, ConcurrentValidationsShareOneFetch) {
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  Options o = options();
  o.fetch = [&](const std::string&, const base::Context&) -> base::Result<FetchResult> {
    ++fetches_;
    // Keep the fetch open until every thread is about to validate, so that the others find it
    // in progress.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < kThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return FetchResult{200, body_};
  };
  // Built directly so the blocking fetch replaces the fixture's.
  auto v = std::move(New(kTeam, kAud, kEmail, o)).value();
  const std::string token = makeToken(header(), accessClaims(), keyA());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++started;
      if (v->Validate(base::Context::Background(), token).ok()) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, kThreads);
  EXPECT_EQ(fetches_, 1);
}

// With fetch null, key lookup reports keys unavailable.
TEST_F(VerifierTest, WithoutAFetcherKeysAreUnavailable) {
  Options o = options();
  o.fetch = nullptr;
  auto v = std::move(New(kTeam, kAud, kEmail, o)).value();
  auto status =
      v->Validate(base::Context::Background(), makeToken(header(), accessClaims(), keyA()));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsKeysUnavailable(status.error()));
}

// ---------------------------------------------------------------------------------------------
// Wrap

TEST_F(VerifierTest, WrongHostIsRefusedBeforeAnyTokenIsRead) {
  auto v = oauth();
  // Another name, a port, a loopback address or no host at all: each is answered 421 before the
  // token is read, with no fetch and no log line.
  for (const char* host : {"evil.example.com", "mcp.example.com:8443", "127.0.0.1:18927", ""}) {
    SCOPED_TRACE(host);
    Request r = withBearer(makeToken(header(), oauthClaims(), keyA()));
    r.host = host;
    bool reached = true;
    Response resp = serve(*v, r, &reached);
    EXPECT_FALSE(reached);
    EXPECT_EQ(resp.status, 421);
    EXPECT_EQ(resp.body, "OAuth resource does not match current Host\n");
    EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(fetches_, 0);
  EXPECT_THAT(lines_, IsEmpty());

  Request r = withBearer(makeToken(header(), oauthClaims(), keyA()));
  // The host comparison ignores case.
  r.host = "MCP.Example.COM";
  bool reached = false;
  EXPECT_EQ(serve(*v, r, &reached).status, 200);
  EXPECT_TRUE(reached);
}

TEST_F(VerifierTest, OAuthModeRefusals) {
  auto v = oauth();
  // resource_metadata points at the resource host's well-known path; the error parameter is added
  // only when a token was presented.
  const std::string challenge =
      R"(Bearer resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource", scope="mcp")";
  base::Json expired = oauthClaims();
  expired["exp"] = nowUnix() - 15;
  const std::string valid = makeToken(header(), oauthClaims(), keyA());
  struct Case {
    const char* name;
    std::string authorization;
    std::string reason;
    bool presented;
  };
  // "three fields" shows the header must be exactly scheme and token. Garbage and oversized tokens
  // count as presented with reason invalid_token; an expired token logs expired_token but its
  // challenge still says error="invalid_token".
  const Case cases[] = {
      {"no header", "", "missing_token", false},
      {"not bearer", "Basic dXNlcjpwYXNz", "missing_token", false},
      {"three fields", "Bearer " + valid + " extra", "missing_token", false},
      {"bearer alone", "Bearer", "missing_token", false},
      {"garbage", "Bearer abc.def.ghi", "invalid_token", true},
      {"expired", "Bearer " + makeToken(header(), expired, keyA()), "expired_token", true},
      {"oversized", "Bearer " + std::string(16385, 'x'), "invalid_token", true},
      {"forged alg none",
       "Bearer " + makeToken(header("a", "none"), oauthClaims(), keyA(), Alg::kNone),
       "invalid_token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Request r = plain();
    // An empty authorization means the request carries no header at all.
    if (!c.authorization.empty()) r.headers = {{"Authorization", c.authorization}};
    bool reached = true;
    Response resp = serve(*v, r, &reached);
    EXPECT_FALSE(reached);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, "Access authentication required\n");
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
    EXPECT_EQ(resp.Header("WWW-Authenticate"),
              challenge + (c.presented ? R"(, error="invalid_token")" : ""));
    EXPECT_THAT(lines_, ::testing::ElementsAre("[oauth] authentication_failed status=401 reason=" +
                                               c.reason));
  }
}

TEST_F(VerifierTest, BearerWordAndSpacingAreLenient) {
  auto v = oauth();
  const std::string token = makeToken(header(), oauthClaims(), keyA());
  // The scheme word in any case, tabs and extra spaces after it, and leading or trailing spaces
  // are accepted; a success writes no log line.
  for (std::string authorization :
       {"Bearer " + token, "bearer " + token, "BEARER \t " + token, "  Bearer " + token + "  "}) {
    Request r = plain();
    r.headers = {{"authorization", authorization}};
    bool reached = false;
    serve(*v, r, &reached);
    EXPECT_TRUE(reached) << authorization.substr(0, 12);
  }
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(VerifierTest, KeyServerDownAnswers503WithRetryAfter) {
  unreachable_ = true;
  for (bool oauth_mode : {true, false}) {
    SCOPED_TRACE(oauth_mode ? "oauth" : "access");
    lines_.clear();
    auto v = oauth_mode ? oauth() : access();
    // The request carries a bearer token and an assertion header, so each mode finds its own
    // credential.
    Request r = withBearer(makeToken(header(), oauthClaims(), keyA()));
    r.headers.emplace_back("Cf-Access-Jwt-Assertion", makeToken(header(), accessClaims(), keyA()));
    Response resp = serve(*v, r);
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, "Authentication service temporarily unavailable\n");
    // Retry-After 5 and no challenge; only OAuth mode logs the reason.
    EXPECT_EQ(resp.Header("Retry-After"), "5");
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
    EXPECT_EQ(resp.Header("WWW-Authenticate"), "");
    if (oauth_mode) {
      EXPECT_THAT(lines_,
                  ::testing::ElementsAre(
                      "[oauth] authentication_failed status=503 reason=signing_keys_unavailable"));
    } else {
      EXPECT_THAT(lines_, IsEmpty());
    }
  }
}

// In Access mode the compatibility token is refused whether switched on by a call or by the
// environment, a bearer token is ignored even when it holds a valid assertion, and the assertion
// header is found in any case, with any Host.
TEST_F(VerifierTest, AccessModeChecksTheAssertionHeaderOnly) {
  auto v = access();
  v->SetAllowLegacy(true);
  v->SetLegacyToken(kLegacy);
  // The environment switch is set only while v_env is constructed.
  setenv("MCP_ALLOW_LEGACY_TOKEN", "1", 1);
  auto v_env = access();
  v_env->SetLegacyToken(kLegacy);
  unsetenv("MCP_ALLOW_LEGACY_TOKEN");
  const std::string assertion = makeToken(header(), accessClaims(), keyA());

  for (const Verifier* verifier : {v.get(), v_env.get()}) {
    bool reached = true;
    Response resp = serve(*verifier, withBearer(kLegacy), &reached);
    EXPECT_FALSE(reached) << "the compatibility token is never accepted in Access mode";
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.Header("WWW-Authenticate"), "");
    EXPECT_EQ(resp.Header("Cache-Control"), "no-store");

    serve(*verifier, withBearer(assertion), &reached);
    EXPECT_FALSE(reached) << "a bearer token is not an assertion";
  }

  Request r = plain();
  r.host = "anything.example:1234";  // no Host rule in Access mode
  r.headers = {{"cf-access-jwt-assertion", assertion}};
  bool reached = false;
  serve(*v, r, &reached);
  EXPECT_TRUE(reached);
  EXPECT_THAT(lines_, IsEmpty()) << "Access mode writes no diagnostic lines";
}

// The exact token passes only when the switch is on and a token is set, and it needs no key fetch;
// near misses (last character changed, one extra character, a prefix) are refused as invalid
// tokens, and switching off refuses it again.
TEST_F(VerifierTest, CompatibilityTokenInOAuthMode) {
  unreachable_ = true;  // accepting the exact token must not need the key server
  auto v = oauth();
  bool reached = true;
  serve(*v, withBearer(kLegacy), &reached);
  EXPECT_FALSE(reached) << "not switched on";

  v->SetAllowLegacy(true);
  serve(*v, withBearer(kLegacy), &reached);
  EXPECT_FALSE(reached) << "switched on but no token set";

  v->SetLegacyToken(kLegacy);
  lines_.clear();
  serve(*v, withBearer(kLegacy), &reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(fetches_, 0);
  EXPECT_THAT(lines_,
              ::testing::ElementsAre("[oauth] authentication_bypassed legacy_bearer_accepted"));

  // The key server is reachable again, so near misses fail as ordinary tokens, not for lack of
  // keys.
  unreachable_ = false;
  std::string near = kLegacy;
  near.back() = 'X';
  for (const std::string& wrong : {near, std::string(kLegacy) + "x", std::string("s3cret")}) {
    lines_.clear();
    Response resp = serve(*v, withBearer(wrong), &reached);
    EXPECT_FALSE(reached);
    EXPECT_EQ(resp.status, 401);
    EXPECT_THAT(lines_, ::testing::ElementsAre(
                            "[oauth] authentication_failed status=401 reason=invalid_token"));
  }

  v->SetAllowLegacy(false);
  serve(*v, withBearer(kLegacy), &reached);
  EXPECT_FALSE(reached);
}

TEST_F(VerifierTest, EnvironmentSwitchesOnTheCompatibilityToken) {
  // Only "1" and "true" in any case switch it on; "0", "yes", " 1" with a leading space and
  // "false" do not.
  for (const char* value : {"1", "true", "TRUE", "True"}) {
    setenv("MCP_ALLOW_LEGACY_TOKEN", value, 1);
    auto v = oauth();
    v->SetLegacyToken(kLegacy);
    bool reached = false;
    serve(*v, withBearer(kLegacy), &reached);
    EXPECT_TRUE(reached) << value;
  }
  for (const char* value : {"0", "yes", " 1", "false"}) {
    setenv("MCP_ALLOW_LEGACY_TOKEN", value, 1);
    auto v = oauth();
    v->SetLegacyToken(kLegacy);
    bool reached = true;
    serve(*v, withBearer(kLegacy), &reached);
    EXPECT_FALSE(reached) << value;
  }
  unsetenv("MCP_ALLOW_LEGACY_TOKEN");
}

// Produces each kind of log line (compatibility token accepted and refused, expired, wrong key,
// accepted, keys unavailable) and requires every line to be lower-case words and key=value pairs
// holding no secret and neither the first nor the last 20 characters of any token.
TEST_F(VerifierTest, DiagnosticLinesCarryNoTokenOrSecret) {
  auto v = oauth();
  v->SetAllowLegacy(true);
  v->SetLegacyToken(kLegacy);
  base::Json expired = oauthClaims();
  expired["exp"] = nowUnix() - 3600;
  std::vector<std::string> tokens = {
      kLegacy, std::string(kLegacy) + "!", makeToken(header(), expired, keyA()),
      makeToken(header(), oauthClaims(), keyB()), makeToken(header(), oauthClaims(), keyA())};
  for (const auto& t : tokens) serve(*v, withBearer(t));
  unreachable_ = true;
  // An hour later the cache has expired and the key server is down, which adds a 503 line.
  now_ += std::chrono::hours(1);
  serve(*v, withBearer(tokens[3]));
  ASSERT_GE(lines_.size(), 5u);
  for (const auto& line : lines_) {
    EXPECT_THAT(line, MatchesRegex(R"(\[oauth\] [a-z_]+( [a-z_]+=?[a-z_0-9]*)*)"));
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    for (const auto& t : tokens) {
      // Tokens shorter than 20 characters are checked whole.
      size_t n = std::min<size_t>(t.size(), 20);
      EXPECT_THAT(line, Not(HasSubstr(t.substr(0, n))));
      EXPECT_THAT(line, Not(HasSubstr(t.substr(t.size() - n))));
    }
  }
}

// With log null the default sink writes to stderr, each line prefixed by date and time and ending
// in a newline.
TEST_F(VerifierTest, DefaultDiagnosticSinkIsStandardErrorBehindTheTime) {
  Options o = options();
  o.log = nullptr;
  auto v = std::move(NewOAuth(kIssuer, kResource, kEmail, kInstallation, o)).value();
  ::testing::internal::CaptureStderr();
  serve(*v, plain());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  err.pop_back();
  EXPECT_THAT(err,
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "\\[oauth\\] authentication_failed status=401 reason=missing_token"));
}

// On its 401, Wrap replaces Cache-Control with no-store but leaves unrelated headers such as
// X-Request-Id; the inner handler fails the test if reached.
TEST_F(VerifierTest, WrapKeepsHeadersAlreadySetAndOnlyReplacesItsOwn) {
  auto v = oauth();
  Handler h = v->Wrap([](Response&, const Request&) { FAIL() << "not authenticated"; });
  Response resp;
  resp.SetHeader("Cache-Control", "max-age=60");
  resp.SetHeader("X-Request-Id", "r1");
  h(resp, plain());
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.Header("Cache-Control"), "no-store");
  EXPECT_EQ(resp.Header("X-Request-Id"), "r1");
}

// ---------------------------------------------------------------------------------------------
// Metadata

TEST_F(VerifierTest, MetadataDocumentsAndRedirects) {
  auto v = oauth();
  // Keys in sorted order, one scope, and a final newline.
  const std::string document =
      R"({"authorization_servers":["https://auth.example.com"],"bearer_methods_supported":["header"],)"
      R"("resource":"https://mcp.example.com/s3cret-path","scopes_supported":["mcp"]})"
      "\n";
  // The root path and the path followed by the resource path serve the same document.
  for (const char* path : {"/.well-known/oauth-protected-resource",
                           "/.well-known/oauth-protected-resource/s3cret-path"}) {
    SCOPED_TRACE(path);
    Response resp;
    Request r;
    r.method = "GET";
    r.path = path;
    ASSERT_TRUE(v->Metadata(resp, r));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.body, document);
  }
  // Authorization server discovery paths answer 307 to the same path on the issuer.
  for (const char* path :
       {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    SCOPED_TRACE(path);
    Response resp;
    Request r;
    r.method = "GET";
    r.path = path;
    ASSERT_TRUE(v->Metadata(resp, r));
    EXPECT_EQ(resp.status, 307);
    EXPECT_EQ(resp.Header("Location"), std::string(kIssuer) + path);
  }
  struct Miss {
    const char* method;
    const char* path;
  };
  // Misses: wrong method or method case, another or trailing-slash suffix, and unrelated paths.
  // Metadata returns false and leaves resp untouched: default status, no headers.
  for (Miss m : {Miss{"POST", "/.well-known/oauth-protected-resource/s3cret-path"},
                 Miss{"HEAD", "/.well-known/oauth-protected-resource"},
                 Miss{"get", "/.well-known/oauth-protected-resource"},
                 Miss{"GET", "/.well-known/oauth-protected-resource/other"},
                 Miss{"GET", "/.well-known/oauth-protected-resource/s3cret-path/"},
                 Miss{"GET", "/s3cret-path"}, Miss{"GET", "/.well-known/jwks.json"}}) {
    SCOPED_TRACE(std::string(m.method) + " " + m.path);
    Response resp;
    Request r;
    r.method = m.method;
    r.path = m.path;
    EXPECT_FALSE(v->Metadata(resp, r));
    EXPECT_EQ(resp.status, 200);
    EXPECT_THAT(resp.headers, IsEmpty());
  }

  // An Access-mode verifier serves no metadata at all.
  auto a = access();
  Response resp;
  Request r;
  r.method = "GET";
  r.path = "/.well-known/oauth-protected-resource";
  EXPECT_FALSE(a->Metadata(resp, r));
}

// ---------------------------------------------------------------------------------------------
// Configuration

class EnvGuard {
  // Every variable the configuration tests read; all are cleared on entry and on exit, so no case
  // leaks into another or into other tests.
  static constexpr const char* kNames[] = {"CORVANE_ACCESS_TEAM",    "CORVANE_ACCESS_AUD",
                                           "CORVANE_ACCESS_EMAIL",   "CORVANE_OAUTH_ISSUER",
                                           "CORVANE_OAUTH_RESOURCE", "CORVANE_OAUTH_EMAIL",
                                           "MCP_ALLOW_LEGACY_TOKEN"};

 public:
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    clear();
    for (auto [name, value] : vars) setenv(name, value, 1);
  }
  ~EnvGuard() { clear(); }

 private:
  static void clear() {
    for (const char* name : kNames) unsetenv(name);
  }
};

// Empty on success, so EXPECT_EQ can compare it with the expected error text.
std::string configError(const base::Result<std::unique_ptr<Verifier>>& r) {
  return r.ok() ? "" : r.error().message();
}

TEST(AccessConfigTest, TeamAudienceAndEmailRules) {
  struct Case {
    std::string team, aud, email;
    bool ok;
  };
  // The team must be one DNS label of 1 to 63 lower-case characters without edge hyphens,
  // underscores, dots, slashes or line breaks; audience and e-mail must not be empty.
  const Case cases[] = {
      {"acme", "tag", "a@b.c", true},
      {"a", "tag", "a@b.c", true},
      {"my-team-2", "tag", "a@b.c", true},
      {std::string(63, 'a'), "tag", "a@b.c", true},
      {std::string(64, 'a'), "tag", "a@b.c", false},
      {"Acme", "tag", "a@b.c", false},
      {"-acme", "tag", "a@b.c", false},
      {"acme-", "tag", "a@b.c", false},
      {"ac_me", "tag", "a@b.c", false},
      {"acme.evil.com/x", "tag", "a@b.c", false},
      {"acme\n", "tag", "a@b.c", false},
      {"", "tag", "a@b.c", false},
      {"acme", "", "a@b.c", false},
      {"acme", "tag", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team + "|" + c.aud + "|" + c.email);
    auto v = New(c.team, c.aud, c.email);
    EXPECT_EQ(configError(v), c.ok ? "" : kErrAccessConfig);
    if (c.ok) {
      // The issuer is derived from the team name.
      EXPECT_EQ((*v)->Issuer(), "https://" + c.team + ".cloudflareaccess.com");
      EXPECT_FALSE((*v)->IsOAuth());
    }
  }
}

TEST(AccessConfigTest, FromEnv) {
  {
    // Nothing set is not an error: FromEnv succeeds with no verifier.
    EnvGuard env({});
    auto v = FromEnv();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, nullptr);
  }
  {
    EnvGuard env({{"CORVANE_ACCESS_TEAM", "acme"}});
    EXPECT_EQ(configError(FromEnv()), kErrAccessConfig);
  }
  {
    EnvGuard env({{"CORVANE_ACCESS_TEAM", " acme"},
                  {"CORVANE_ACCESS_AUD", "tag"},
                  {"CORVANE_ACCESS_EMAIL", "a@b.c"}});
    EXPECT_EQ(configError(FromEnv()), kErrAccessConfig) << "values are used as they are";
  }
  {
    EnvGuard env({{"CORVANE_ACCESS_TEAM", "acme"},
                  {"CORVANE_ACCESS_AUD", "tag"},
                  {"CORVANE_ACCESS_EMAIL", "a@b.c"}});
    auto v = FromEnv();
    ASSERT_TRUE(v.ok());
    ASSERT_NE(*v, nullptr);
    EXPECT_EQ((*v)->JWKSURL(), "https://acme.cloudflareaccess.com/cdn-cgi/access/certs");
  }
}

TEST(AccessConfigTest, OAuthFromEnv) {
  struct Case {
    const char* name;
    const char* issuer;
    const char* resource;
    const char* email;
    const char* installation;
    std::string_view want;  // empty: configured; "-": no verifier
  };
  const char* kRes = "https://mcp.example.com/s3cret-path";
  // OAuth values are trimmed and blank means unset; all unset gives no verifier, and any partial
  // set is incomplete. The resource must be https with no user info, query (even an empty one),
  // fragment or trailing slash, and must carry the given path; the issuer must be a bare https
  // origin, where a port is allowed.
  const Case cases[] = {
      {"nothing set", "", "", "", "id", "-"},
      {"blank values", "  ", " ", "\t", "id", "-"},
      {"valid", "https://auth.example.com", kRes, "a@b.c", "id", ""},
      {"valid, padded", "  https://auth.example.com \n", " https://mcp.example.com/s3cret-path ",
       " a@b.c ", "id", ""},
      {"valid, port", "https://auth.example.com:8443", "https://mcp.example.com:443/s3cret-path",
       "a@b.c", "id", ""},
      {"only resource", "", kRes, "", "id", kErrOAuthIncomplete},
      {"only e-mail", "", "", "a@b.c", "id", kErrOAuthIncomplete},
      {"no resource", "https://auth.example.com", "", "a@b.c", "id", kErrOAuthIncomplete},
      {"no e-mail", "https://auth.example.com", kRes, "", "id", kErrOAuthIncomplete},
      {"no installation", "https://auth.example.com", kRes, "a@b.c", "", kErrOAuthIncomplete},
      {"resource trailing slash", "https://auth.example.com",
       "https://mcp.example.com/s3cret-path/", "a@b.c", "id", kErrOAuthResource},
      {"resource query", "https://auth.example.com", "https://mcp.example.com/s3cret-path?x=1",
       "a@b.c", "id", kErrOAuthResource},
      {"resource empty query", "https://auth.example.com", "https://mcp.example.com/s3cret-path?",
       "a@b.c", "id", kErrOAuthResource},
      {"resource fragment", "https://auth.example.com", "https://mcp.example.com/s3cret-path#f",
       "a@b.c", "id", kErrOAuthResource},
      {"resource http", "https://auth.example.com", "http://mcp.example.com/s3cret-path", "a@b.c",
       "id", kErrOAuthResource},
      {"resource user info", "https://auth.example.com", "https://u:p@mcp.example.com/s3cret-path",
       "a@b.c", "id", kErrOAuthResource},
      {"resource no host", "https://auth.example.com", "https:///s3cret-path", "a@b.c", "id",
       kErrOAuthResource},
      {"resource other path", "https://auth.example.com", "https://mcp.example.com/other", "a@b.c",
       "id", kErrOAuthResource},
      {"resource relative", "https://auth.example.com", "/s3cret-path", "a@b.c", "id",
       kErrOAuthResource},
      {"issuer with path", "https://auth.example.com/tenant", kRes, "a@b.c", "id",
       kErrOAuthInvalid},
      {"issuer with slash", "https://auth.example.com/", kRes, "a@b.c", "id", kErrOAuthInvalid},
      {"issuer http", "http://auth.example.com", kRes, "a@b.c", "id", kErrOAuthInvalid},
      {"issuer query", "https://auth.example.com?a", kRes, "a@b.c", "id", kErrOAuthInvalid},
      {"issuer fragment", "https://auth.example.com#a", kRes, "a@b.c", "id", kErrOAuthInvalid},
      {"issuer user info", "https://u@auth.example.com", kRes, "a@b.c", "id", kErrOAuthInvalid},
      {"issuer no host", "https://", kRes, "a@b.c", "id", kErrOAuthInvalid},
      {"issuer not a URL", "auth example", kRes, "a@b.c", "id", kErrOAuthInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env({{"CORVANE_OAUTH_ISSUER", c.issuer},
                  {"CORVANE_OAUTH_RESOURCE", c.resource},
                  {"CORVANE_OAUTH_EMAIL", c.email}});
    // The second argument is the expected resource path.
    auto v = OAuthFromEnv(c.installation, "/s3cret-path");
    if (c.want == "-") {
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(*v, nullptr);
    } else if (c.want.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      ASSERT_NE(*v, nullptr);
      EXPECT_TRUE((*v)->IsOAuth());
      // The key URL is the trimmed issuer followed by /oauth/jwks.
      EXPECT_EQ((*v)->JWKSURL(), std::string(base::TrimSpace(c.issuer)) + "/oauth/jwks");
    } else {
      EXPECT_EQ(configError(v), c.want);
    }
  }
}

// The incomplete-configuration message must name the three variables and the installation-id file.
TEST(AccessConfigTest, IncompleteMessageNamesTheFourInputs) {
  for (std::string_view piece : {"CORVANE_OAUTH_ISSUER", "CORVANE_OAUTH_RESOURCE",
                                 "CORVANE_OAUTH_EMAIL", "installation-id"}) {
    EXPECT_THAT(std::string(kErrOAuthIncomplete), HasSubstr(std::string(piece)));
  }
}

// ---------------------------------------------------------------------------------------------
// Installation identifier

TEST(InstallationIDTest, CreatedOnceAndKeptPrivate) {
  testing::TempDir dir;
  // The directory does not exist yet; InstallationID creates it with mode 0700 and the file with
  // mode 0600.
  const std::string data = dir / "data";  // missing: created
  auto first = InstallationID(data);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_THAT(*first, MatchesRegex("[0-9a-f]{32}"));
  struct stat st {};
  ASSERT_EQ(stat((data + "/installation-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second call reads the same value back, and the file holds exactly the identifier.
  auto second = InstallationID(data);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(testing::ReadAll(data + "/installation-id"), *first);

  // No staging files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1);
}

// Six threads create the identifier at once in an empty directory and must all end up with the
// same value; an error is stored as its message, so it would show up as a mismatch.
TEST(InstallationIDTest, ConcurrentFirstRunsAgree) {
  testing::TempDir dir;
  std::vector<std::string> ids(6);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&] {
      auto r = InstallationID(dir.path());
      id = r.ok() ? *r : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_THAT(ids[0], MatchesRegex("[0-9a-f]{32}"));
}

TEST(InstallationIDTest, DamagedFileIsAnErrorAndStaysUntouched) {
  testing::TempDir dir;
  // Empty, non-hex, upper-case and 31-character contents are refused with a message naming the
  // file, and the file is left as it was.
  for (const char* content :
       {"", "not-an-id", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde"}) {
    SCOPED_TRACE(content);
    std::string path = dir.Write("installation-id", content);
    auto id = InstallationID(dir.path());
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().message(), HasSubstr("installation-id"));
    EXPECT_EQ(testing::ReadAll(path), content);
  }
  // A trailing newline is tolerated and is not part of the identifier.
  dir.Write("installation-id", "0123456789abcdef0123456789abcdef\n");
  auto id = InstallationID(dir.path());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace corvane::access
