// The audit log: one JSON line per tool call, policy refusal and client connection.
//
// audit.log is append-only. Every record is encoded in the wire form of JSON (compact, "<" ">"
// "&" U+2028 U+2029 escaped, invalid UTF-8 replaced) and appended with a single write, so records
// from concurrent calls never interleave. The file stays open between records, but it may be
// moved, removed or replaced while the program runs: before every record the file at the path is
// compared with the one held open, and a different or missing one is opened afresh. Client-
// supplied texts are redacted first.
//
// The writer and the redaction that use the settings are Manager::LogAudit and
// Manager::RedactAuditText (config.h); the functions here are their settings-free parts.
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "guard/config.h"

namespace corvane::guard {

// One line of audit.log. Fields in key order; the string fields other than Timestamp, Action
// and Verdict are omitted from the line when empty.
struct AuditEntry {
  std::string OperationID;    // "operation_id"
  std::string ClientName;     // "client_name" (redacted)
  std::string ClientVersion;  // "client_version" (redacted)
  std::string Phase;          // "phase"
  std::string StartedAt;      // "started_at", RFC 3339 UTC with fraction
  std::string Timestamp;      // "timestamp", RFC 3339 UTC whole seconds; filled when empty
  std::string Action;         // "action"
  std::string Tool;           // "tool"
  std::string Target;         // "target" (redacted)
  std::string Verdict;        // "verdict"
  std::string Reason;         // "reason" (redacted)
  int64_t DurationMs = 0;     // "duration_ms"
};

inline constexpr std::string_view kRedactedMarker = "[已隐藏]";
// Longest redacted text in code points; longer texts are cut and end with "…".
inline constexpr size_t kAuditTextMaxRunes = 800;

// The redaction patterns, in the order they are applied.
inline constexpr std::string_view bearerPattern = R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)";
inline constexpr std::string_view secretAssignmentPattern =
    R"RE((?i)(["']?(?:[a-z0-9_]*(?:token|password|secret|api[_-]?key)|authorization|state|code)["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,]+))RE";
inline constexpr std::string_view urlUserinfoPattern = R"((https?://)[^\s/@]+:[^\s/@]+@)";
// Further credential spellings, each applied after the pattern it extends, so that every text
// the patterns above hide stays hidden exactly as they hide it:
// - after bearerPattern, the token of the "token" and "Basic" authorization schemes in an
//   authorization header ("Authorization: token ghp_…"); group 1 is kept;
inline constexpr std::string_view authorizationSchemePattern =
    R"RE((?i)(\bauthorization["']?\s*[:=]\s*["']?(?:token|basic)\s+)[A-Za-z0-9._~+/=-]+)RE";
// - after secretAssignmentPattern, names ending in "_key" ("AWS_SECRET_ACCESS_KEY=…");
inline constexpr std::string_view keyAssignmentPattern =
    R"RE((?i)(["']?[a-z0-9_]*_key["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,]+))RE";
//   command-line options that take a secret as the next word ("--password hunter2",
//   "--token X", "--client-secret X");
inline constexpr std::string_view secretOptionPattern =
    R"RE((?i)(--[a-z0-9-]*(?:password|passwd|token|secret)\s+)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,]+))RE";
//   and a user with a password after -u or --user ("curl -u admin:hunter2");
inline constexpr std::string_view userOptionPattern =
    R"RE(((?:^|\s)(?:-u|--user)(?:\s+|=)?)(?:"[^"\r\n:]*:[^"\r\n]*"|'[^'\r\n:]*:[^'\r\n]*'|[^\s"':]+:[^\s&;,]*))RE";
// - after urlUserinfoPattern, credentials in a URL of any scheme, in any letter case, also with
//   an empty user name ("postgres://user:pass@host", "redis://:pass@host").
inline constexpr std::string_view anyUrlUserinfoPattern =
    R"(([A-Za-z][A-Za-z0-9+.-]*://)[^\s/@]*:[^\s/@]+@)";

// text with the configured secrets of cfg (SecretPath, TunnelToken, CpolarToken, NatappToken)
// replaced by kRedactedMarker, then bearer and authorization-scheme tokens, secret assignments
// and options and URL credentials hidden, then cut to kAuditTextMaxRunes code points. Invalid UTF-8
// is replaced by U+FFFD before the patterns run, so a stray byte cannot end a hidden value early.
std::string RedactAuditText(const Config& cfg, std::string_view text);

// The record as an object with the file's key order and omissions (no redaction, no defaults).
base::OrderedJson AuditEntryToJson(const AuditEntry& entry);

// The audit file at one path, held open between records.
class AuditFile {
 public:
  explicit AuditFile(std::string path) : path_(std::move(path)) {}
  ~AuditFile();
  AuditFile(const AuditFile&) = delete;
  AuditFile& operator=(const AuditFile&) = delete;

  // Appends line with one write call to the file now at the path (created with permissions
  // 0600 when missing). Failures are silent: the record is dropped.
  void Append(std::string_view line);

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_ = -1;        // guarded by mu_
  dev_t device_ = 0;  // guarded by mu_; identity of the file fd_ holds
  ino_t inode_ = 0;   // guarded by mu_
};

}  // namespace corvane::guard
