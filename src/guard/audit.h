// The audit log: one JSON line per tool call, policy refusal and client connection.
//
// audit.log is append-only. Every record is encoded in the wire form of JSON (compact, "<" ">"
// "&" U+2028 U+2029 escaped, invalid UTF-8 replaced) and appended with a single write on a file
// opened for that record alone, so records from concurrent calls never interleave and the file
// may be moved or removed while the program runs. Client-supplied texts are redacted first.
//
// The writer and the redaction that use the settings are Manager::LogAudit and
// Manager::RedactAuditText (config.h); the functions here are their settings-free parts.
//
// Thread-safety: every function is safe for concurrent use.
#pragma once

#include <cstdint>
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

// text with the configured secrets of cfg (SecretPath, TunnelToken, CpolarToken, NatappToken)
// replaced by kRedactedMarker, then bearer tokens, secret assignments and URL credentials
// hidden, then cut to kAuditTextMaxRunes code points. Invalid UTF-8 is replaced by U+FFFD
// before the patterns run, so a stray byte cannot end a hidden value early.
std::string RedactAuditText(const Config& cfg, std::string_view text);

// The record as an object with the file's key order and omissions (no redaction, no defaults).
base::OrderedJson AuditEntryToJson(const AuditEntry& entry);

// Appends line to the file at path (created with permissions 0600) with one write call.
// Failures are silent: the record is dropped.
void AppendAuditLine(const std::string& path, std::string_view line);

}  // namespace corvane::guard
