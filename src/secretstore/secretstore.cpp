/*
 * Seals and opens secrets with AES-256-GCM through OpenSSL's EVP calls under one process-wide key,
 * the SHA-256 of a fixed label followed by the hardware UUID. Protect draws a fresh random nonce
 * per call and lays out nonce, ciphertext and tag in one buffer before base64url encoding;
 * Unprotect decodes, splits that same layout apart and leaves the tag check to the final GCM step.
 */
#include "secretstore/secretstore.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "platform/platform.h"

namespace corvane::secretstore {

namespace {

// Fixed for all builds: changing it makes every stored value unreadable.
constexpr std::string_view kKeyLabel = "corvane-secretstore-hardware-key-v1:";
static_assert(kKeyLabel.size() == 36);

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using Key = std::array<uint8_t, 32>;

// The static local's initialiser runs once, even when first calls race; its result, error
// included, is what every later call gets, so a failed UUID lookup is not retried.
const base::Result<Key>& getDarwinKey() {
  static const base::Result<Key> key = []() -> base::Result<Key> {
    auto id = platform::HardwareUUID();
    if (!id) return id.error();
    std::string material(kKeyLabel);
    material += *id;
    return base::Sha256(material);
  }();
  return key;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<std::string> Protect(std::string_view plaintext) {
  // No key is derived for the empty secret, so this answer does not depend on the hardware lookup.
  if (plaintext.empty()) return std::string();
  const auto& key = getDarwinKey();
  if (!key) return base::Wrap("macOS hardware protection failed", key.error());
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string sealed = *nonce;
  // The nonce stays at the front and the buffer is grown to its final size, so the cipher writes
  // straight after it: a 5-byte secret gives 12 + 5 + 16 = 33 bytes, 44 base64url characters.
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int len = 0;
  // GCM output is as long as its input and the final step adds no bytes, so the tag is written
  // right at out + plaintext.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(),
                                 Bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + plaintext.size()) != 1) {
    return base::Internal("macOS hardware protection failed: cipher error");
  }
  return base::Base64URLEncode(sealed);
}

base::Result<std::string> Unprotect(std::string_view value) {
  if (value.empty()) return std::string();
  auto raw = base::Base64URLDecode(value);
  if (!raw || raw->empty()) return base::InvalidArgument("invalid encrypted tunnel token");
  const auto& key = getDarwinKey();
  if (!key) return base::Wrap("macOS hardware protection failed", key.error());
  if (raw->size() < kNonceSize) return base::InvalidArgument("invalid encrypted token length");

  std::string_view sealed(*raw);
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view rest = sealed.substr(kNonceSize);
  const auto auth_failed = base::PermissionDenied(
      "macOS unprotect decryption failed: cipher: message authentication failed");
  // A value too short to hold a tag counts as an authentication failure: 27 decoded bytes leave 15
  // after the nonce and fail here, while 28 give an empty ciphertext and a full tag.
  if (rest.size() < kTagSize) return auth_failed;
  std::string_view ciphertext = rest.substr(0, rest.size() - kTagSize);
  std::string_view tag = rest.substr(rest.size() - kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  // The expected tag has to be set before the final step, which is where GCM compares it; plain is
  // returned only when that step succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(),
                                 Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, Bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<char*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    return auth_failed;
  }
  return plain;
}

}  // namespace corvane::secretstore
