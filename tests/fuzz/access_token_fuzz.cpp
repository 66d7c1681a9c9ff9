// Fuzzes the access verifier: the key set document it fetches, the JSON Web Tokens it checks
// and the requests it authenticates, in Access and in external OAuth mode. The input is text in
// parts separated by lines "%%":
//   1. the mode: "access" or "oauth", optionally followed by "legacy" and "badsig";
//   2. the key set document; {n}, {e} and {kid} stand for a real RSA key of this program;
//   3. the token's header JSON, or "raw:" and a token used exactly as written;
//   4. the token's payload JSON; {now} stands for the current Unix time;
//   5. the request: "METHOD /path", then header lines; {token} stands for the token.
// A token built from parts 3 and 4 is signed with the real key ("badsig" breaks the signature).
// No token that this program did not sign correctly may ever be accepted.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/verifier.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "tunnel/provider_facts.h"

namespace {

namespace access = corvane::access;
using corvane::base::Base64URLEncode;

constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kInstallation = "0123456789abcdef0123456789abcdef";

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string n, e;  // base64url
};

std::string bigNum(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) std::abort();
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return Base64URLEncode(out);
}

const Key& key() {
  static const Key* k = [] {
    auto* made = new Key;
    made->pkey = EVP_RSA_gen(2048);
    if (made->pkey == nullptr) std::abort();
    made->n = bigNum(made->pkey, "n");
    made->e = bigNum(made->pkey, "e");
    return made;
  }();
  return *k;
}

std::string sign(std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key().pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    std::abort();
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    std::abort();
  }
  signature.resize(length);
  return signature;
}

std::string replaceAll(std::string text, std::string_view name, std::string_view value) {
  for (size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t end = text.find("\n%%\n");
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 4);
  }
  return parts;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "access_token: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  auto parts = split(std::string_view(reinterpret_cast<const char*>(data), size));
  parts.resize(5);
  const std::string_view mode = parts[0];
  const bool oauth = mode.starts_with("oauth");
  const bool legacy = mode.find("legacy") != std::string_view::npos;
  const bool bad_signature = mode.find("badsig") != std::string_view::npos;

  std::string jwks =
      replaceAll(replaceAll(replaceAll(std::string(parts[1]), "{n}", key().n), "{e}", key().e),
                 "{kid}", "fuzz-key");
  access::Options options{
      .fetch = [&](const std::string&,
                   const corvane::base::Context&) -> corvane::base::Result<access::FetchResult> {
        return access::FetchResult{200, jwks};
      },
      .now = [] { return corvane::base::SystemTime(std::chrono::seconds(kNow)); },
      .log = [](std::string_view) {},
  };
  auto made =
      oauth ? access::NewOAuth("https://issuer.example.com",
                               "https://mcp.example.com/fuzzsecretpath0123456789",
                               "user@example.com", kInstallation, std::move(options))
            : access::New("fuzzteam", "fuzz-audience", "user@example.com", std::move(options));
  if (!made) fail("the verifier could not be made");
  access::Verifier& verifier = **made;
  if (legacy) {
    verifier.SetAllowLegacy(true);
    verifier.SetLegacyToken("fuzz-legacy-token-0123456789");
  }

  std::string token;
  bool signed_correctly = false;
  if (parts[2].starts_with("raw:")) {
    token = std::string(parts[2].substr(4));
  } else {
    std::string payload = replaceAll(std::string(parts[3]), "{now}", std::to_string(kNow));
    std::string input = Base64URLEncode(parts[2]) + "." + Base64URLEncode(payload);
    std::string signature = sign(input);
    if (bad_signature) signature[signature.size() / 2] ^= 1;
    token = input + "." + Base64URLEncode(signature);
    signed_correctly = !bad_signature;
  }

  auto ctx = corvane::base::Context::Background();
  auto validated = verifier.Validate(ctx, token);
  if (validated.ok() && !signed_correctly) fail("a token without a valid signature was accepted");

  access::Request request;
  std::string_view rest = parts[4];
  auto line = [&rest] {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return l;
  };
  std::string_view first = line();
  size_t space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  request.path = space == std::string_view::npos ? "" : std::string(first.substr(space + 1));
  request.host = oauth ? "mcp.example.com" : "fuzzteam.cloudflareaccess.com";
  while (!rest.empty()) {
    std::string_view field = line();
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value = replaceAll(std::string(field.substr(colon + 1)), "{token}", token);
    if (field.substr(0, colon) == "Host") {
      request.host = value;
    } else {
      request.headers.emplace_back(std::string(field.substr(0, colon)), value);
    }
  }
  access::Response metadata;
  if (verifier.Metadata(metadata, request)) {
    if (!oauth || (metadata.status != 200 && metadata.status != 307)) fail("unexpected metadata");
  }
  if (auto refusal = verifier.Authenticate(request)) {
    if (refusal->status != 401 && refusal->status != 421 && refusal->status != 503) {
      fail("refusal with an unexpected status");
    }
  } else {
    std::string_view presented = request.Header(corvane::tunnel::kAccessAssertionHeader);
    if (oauth) {
      auto fields = corvane::base::Fields(request.Header("Authorization"));
      presented = fields.size() == 2 ? fields[1] : std::string_view();
    }
    bool legacy_token = oauth && legacy && presented == "fuzz-legacy-token-0123456789";
    if (!legacy_token && !(presented == token && signed_correctly)) {
      fail("a request without a valid credential was let through");
    }
  }
  return 0;
}
