// Machine-bound protection of stored secrets.
//
// A protected value is base64url (no padding) of nonce(12) ‖ AES-256-GCM ciphertext ‖ tag(16),
// under a key derived once per process from the machine's hardware identifier, so a value
// copied to another computer cannot be opened there. The empty secret is the empty string.
//
// Thread-safety: safe from any thread; the key is derived once, also under contention, and a
// failure to derive it is kept for the life of the process.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::secretstore {

// Errors: "macOS hardware protection failed: <reason>" when the key cannot be derived, or the
// random source's failure.
base::Result<std::string> Protect(std::string_view plaintext);

// Errors: "invalid encrypted tunnel token" (not base64url or empty after decoding),
// "macOS hardware protection failed: <reason>", "invalid encrypted token length" (shorter than
// the nonce), "macOS unprotect decryption failed: <reason>" (authentication failed).
base::Result<std::string> Unprotect(std::string_view value);

}  // namespace corvane::secretstore
