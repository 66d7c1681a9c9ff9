#include "guard/audit.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/time.h"
#include "base/utf8.h"

namespace corvane::guard {

namespace {

const RE2& compiled(std::string_view pattern) {
  // Leaked on purpose: patterns live for the whole process and may be used during exit.
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()));
  return *re;
}

void replaceAll(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from);
    out.append(with);
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

bool containsLowerASCII(std::string_view text, std::string_view lower) {
  auto folded = [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  };
  return std::search(text.begin(), text.end(), lower.begin(), lower.end(), folded) != text.end();
}

// What each pattern cannot match without: most texts (paths, tool names) hold none of it, and
// skipping a pattern that cannot match is much cheaper than running it.
bool mayHoldBearer(std::string_view text) { return containsLowerASCII(text, "bearer"); }
bool mayHoldAssignment(std::string_view text) {
  return text.find_first_of(":=") != std::string_view::npos;
}
bool mayHoldOption(std::string_view text) { return text.find("--") != std::string_view::npos; }
bool mayHoldUserOption(std::string_view text) {
  return text.find("-u") != std::string_view::npos;
}
bool mayHoldURL(std::string_view text) { return text.find("://") != std::string_view::npos; }

}  // namespace

std::string RedactAuditText(const Config& cfg, std::string_view text) {
  static const RE2& bearer = compiled(bearerPattern);
  static const RE2& scheme = compiled(authorizationSchemePattern);
  static const RE2& assignment = compiled(secretAssignmentPattern);
  static const RE2& key_assignment = compiled(keyAssignmentPattern);
  static const RE2& secret_option = compiled(secretOptionPattern);
  static const RE2& user_option = compiled(userOptionPattern);
  static const RE2& userinfo = compiled(urlUserinfoPattern);
  static const RE2& any_userinfo = compiled(anyUrlUserinfoPattern);
  static const std::string bearer_rewrite = "Bearer " + std::string(kRedactedMarker);
  static const std::string kept_rewrite = "\\1" + std::string(kRedactedMarker);
  static const std::string userinfo_rewrite = "\\1" + std::string(kRedactedMarker) + "@";

  if (text.empty()) return {};
  std::string out(text);
  for (const std::string* secret :
       {&cfg.SecretPath, &cfg.TunnelToken, &cfg.CpolarToken, &cfg.NatappToken}) {
    replaceAll(out, *secret, kRedactedMarker);
  }
  out = base::RepairUTF8(out);
  if (mayHoldBearer(out)) RE2::GlobalReplace(&out, bearer, bearer_rewrite);
  if (mayHoldAssignment(out)) {
    RE2::GlobalReplace(&out, scheme, kept_rewrite);
    RE2::GlobalReplace(&out, assignment, kept_rewrite);
    RE2::GlobalReplace(&out, key_assignment, kept_rewrite);
  }
  if (mayHoldOption(out)) RE2::GlobalReplace(&out, secret_option, kept_rewrite);
  if (mayHoldUserOption(out)) RE2::GlobalReplace(&out, user_option, kept_rewrite);
  if (mayHoldURL(out)) {
    RE2::GlobalReplace(&out, userinfo, userinfo_rewrite);
    RE2::GlobalReplace(&out, any_userinfo, userinfo_rewrite);
  }
  if (base::RuneCount(out) > kAuditTextMaxRunes) {
    out = std::string(base::TruncateRunes(out, kAuditTextMaxRunes)) + "…";
  }
  return out;
}

base::OrderedJson AuditEntryToJson(const AuditEntry& entry) {
  base::OrderedJson json = base::OrderedJson::object();
  auto optional = [&json](const char* key, const std::string& value) {
    if (!value.empty()) json[key] = value;
  };
  optional("operation_id", entry.OperationID);
  optional("client_name", entry.ClientName);
  optional("client_version", entry.ClientVersion);
  optional("phase", entry.Phase);
  optional("started_at", entry.StartedAt);
  json["timestamp"] = entry.Timestamp;
  json["action"] = entry.Action;
  optional("tool", entry.Tool);
  optional("target", entry.Target);
  json["verdict"] = entry.Verdict;
  optional("reason", entry.Reason);
  json["duration_ms"] = entry.DurationMs;
  return json;
}

AuditFile::~AuditFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AuditFile::Append(std::string_view line) {
  std::lock_guard lock(mu_);
  struct stat st;
  if (fd_ >= 0 &&
      (::stat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_)) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    if (::fstat(fd_, &st) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  (void)!::write(fd_, line.data(), line.size());
}

std::string Manager::RedactAuditText(std::string_view text) const {
  return guard::RedactAuditText(*Snapshot(), text);
}

void Manager::LogAudit(AuditEntry entry) const {
  const std::shared_ptr<const Config> snapshot = Snapshot();
  const Config& cfg = *snapshot;
  entry.Target = guard::RedactAuditText(cfg, entry.Target);
  entry.Reason = guard::RedactAuditText(cfg, entry.Reason);
  entry.ClientName = guard::RedactAuditText(cfg, entry.ClientName);
  entry.ClientVersion = guard::RedactAuditText(cfg, entry.ClientVersion);
  if (entry.Timestamp.empty()) {
    entry.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now(), base::Zone::kUTC,
                                          base::Fraction::kNone);
  }
  std::string line;
  try {
    line = base::EncodeWire(AuditEntryToJson(entry));
  } catch (const std::exception&) {
    return;
  }
  line += '\n';
  audit_->Append(line);
}

}  // namespace corvane::guard
