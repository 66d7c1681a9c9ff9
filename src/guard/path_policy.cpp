#include "guard/path_policy.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include "base/path.h"
#include "platform/platform.h"

namespace corvane::guard {
namespace {

constexpr std::array<std::string_view, 15> kSensitivePatterns = {
    R"((?i)[\\\/]\.ssh([\\\/]|$))",
    R"((?i)[\\\/]\.aws([\\\/]|$))",
    R"((?i)[\\\/]\.gnupg([\\\/]|$))",
    R"((?i)[\\\/]\.kube([\\\/]|$))",
    R"((?i)[\\\/]\.(bash|zsh)_history)",
    R"((?i)[\\\/](id_rsa|id_ed25519|id_ecdsa|id_dsa)(\.pub)?)",
    R"((?i)[\\\/]\.env(\.[a-zA-Z0-9_-]+)?$)",
    R"((?i)[\\\/]Keychains([\\\/]|$))",
    // Further credential files, after the eight above so that a path they match is still
    // reported with the same pattern.
    R"((?i)[\\\/]\.env(\.[a-zA-Z0-9_-]+){2,}$)",  // .env.production.local
    R"((?i)[\\\/]\.netrc)",
    R"((?i)[\\\/]\.git-credentials)",
    R"((?i)[\\\/]\.docker[\\\/]config\.json$)",
    R"((?i)[\\\/]\.npmrc)",
    R"((?i)[\\\/]\.pypirc)",
    R"((?i)[\\\/]\.config[\\\/]gh[\\\/]hosts\.ya?ml$)",
};

const std::array<std::unique_ptr<const RE2>, kSensitivePatterns.size()>& sensitivePatterns() {
  static const auto* compiled = [] {
    auto* out = new std::array<std::unique_ptr<const RE2>, kSensitivePatterns.size()>;
    for (size_t i = 0; i < kSensitivePatterns.size(); ++i) {
      (*out)[i] = std::make_unique<const RE2>(kSensitivePatterns[i], RE2::Quiet);
    }
    return out;
  }();
  return *compiled;
}

// All patterns as one alternation: a path is checked in a single pass, and only a path that
// matches is tried against each pattern to name the first.
const RE2& anySensitivePattern() {
  static const auto* compiled = [] {
    std::string any;
    for (std::string_view pattern : kSensitivePatterns) {
      constexpr std::string_view kCaseless = "(?i)";
      if (!any.empty()) any += '|';
      any += "(?:";
      any += pattern.substr(kCaseless.size());
      any += ')';
    }
    return new RE2("(?i)" + any, RE2::Quiet);
  }();
  return *compiled;
}

constexpr std::array<const char*, 8> kPathKeys = {
    "path",   "file_path",   "directory",  "target",
    "source", "destination", "outputPath", "sourcePdfPath",
};

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool isSensitive(std::string_view path) { return IsSensitiveFile(path).has_value(); }

// Missing rather than unreadable: the walk towards an existing ancestor may go on.
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

// base is target or one of its ancestors; both cleaned absolute paths, so that no parsing is
// needed (what pathWithin computes for any two paths).
bool cleanWithin(std::string_view base, std::string_view target) {
  if (base == "/") return true;
  return target.size() >= base.size() && target.compare(0, base.size(), base) == 0 &&
         (target.size() == base.size() || target[base.size()] == '/');
}

// abs and the locations are cleaned absolute paths (a location may be empty: unknown).
bool lexicallyProtected(std::string_view abs, const std::string& data_dir,
                        const std::string& config_file, const std::string& audit_file) {
  if (!config_file.empty() && abs == config_file) return true;
  if (!audit_file.empty() && abs == audit_file) return true;
  return !data_dir.empty() && cleanWithin(data_dir, abs);
}

// Absolute, and what CleanPath would leave as it is: no empty, "." or ".." component and no
// trailing slash.
bool isCleanAbs(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// How many verdicts a checker keeps: more than the paths one operation names.
constexpr size_t kRememberedVerdicts = 32;

std::string cleanedOrEmpty(const std::string& path) {
  return path.empty() ? std::string() : base::CleanPath(path);
}

std::string resolvedOrEmpty(const std::string& path) {
  auto resolved = base::ResolvePath(path);
  return resolved ? *resolved : std::string();
}

// resolvePhysical of a path already made absolute.
std::string resolvePhysicalAbs(const std::string& abs) {
  if (auto resolved = base::ResolvePath(abs)) return *resolved;

  struct stat st;
  if (::lstat(abs.c_str(), &st) == 0 || !isMissing(errno)) return {};

  std::vector<std::string> missing;  // innermost first
  std::string existing = abs;
  for (;;) {
    std::string parent = base::DirName(existing);
    if (parent == existing) return {};
    missing.push_back(base::BaseName(existing));
    existing = std::move(parent);
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (!isMissing(errno)) return {};
  }
  auto resolved = base::ResolvePath(existing);
  if (!resolved) return {};
  std::string out = *resolved;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::JoinPath(out, *it);
  return out;
}

}  // namespace

std::vector<std::string> ExtractPaths(const base::Json& arguments) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  for (const char* key : kPathKeys) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out.push_back(it->get<std::string>());
    }
  }
  auto paths = arguments.find("paths");
  if (paths != arguments.end() && paths->is_array()) {
    for (const auto& item : *paths) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

std::optional<std::string_view> IsSensitiveFile(std::string_view path) {
  if (path.empty() || !RE2::PartialMatch(path, anySensitivePattern())) return std::nullopt;
  const auto& patterns = sensitivePatterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (RE2::PartialMatch(path, *patterns[i])) return kSensitivePatterns[i];
  }
  return std::nullopt;
}

bool ProtectedPath(const Manager& manager, std::string_view path) {
  return PathChecker(manager).Protected(path);
}

std::string resolvePhysical(std::string_view path) {
  if (hasNul(path)) return {};
  auto abs = base::AbsPath(path);
  if (!abs) return {};
  return resolvePhysicalAbs(*abs);
}

bool pathWithin(std::string_view base, std::string_view target) {
  auto rel = base::RelPath(base, target);
  if (!rel) return false;
  return *rel != ".." && rel->rfind("../", 0) != 0 && !base::IsAbsPath(*rel);
}

bool IsPathAllowed(const Manager& manager, std::string_view path) {
  return PathChecker(manager).Allowed(path);
}

PathChecker::PathChecker(const Manager& manager) : manager_(manager) {
  configured_ = {cleanedOrEmpty(manager.DataDir()), cleanedOrEmpty(manager.ConfigPath()),
                 cleanedOrEmpty(manager.AuditPath())};
  // The configured locations may themselves pass through links (a data directory under a
  // linked folder); a resolved path must meet their resolved forms as well.
  resolved_ = {resolvedOrEmpty(manager.DataDir()), resolvedOrEmpty(manager.ConfigPath()),
               resolvedOrEmpty(manager.AuditPath())};
  const std::shared_ptr<const Config> cfg = manager.Snapshot();
  whitelist_empty_ = cfg->WorkspaceWhitelist.empty();
  strict_ = cfg->StrictWhitelistMode;
  if (!strict_) return;
  whitelist_.reserve(cfg->WorkspaceWhitelist.size());
  for (const std::string& entry : cfg->WorkspaceWhitelist) {
    WhitelistEntry judged;
    if (auto entry_abs = base::AbsPath(entry)) {
      judged.abs = std::move(*entry_abs);
      judged.physical = resolvePhysicalAbs(judged.abs);
    }
    judged.stored = entry;
    whitelist_.push_back(std::move(judged));
  }
}

bool PathChecker::Protected(std::string_view path) const {
  if (hasNul(path)) return true;
  auto abs = base::AbsPath(path);
  return !abs || protectedAbs(*abs);
}

bool PathChecker::protectedAbs(std::string_view abs) const {
  return platform::IsOwnProcessEntry(abs) ||
         lexicallyProtected(abs, configured_.data_dir, configured_.config_file,
                            configured_.audit_file) ||
         lexicallyProtected(abs, resolved_.data_dir, resolved_.config_file, resolved_.audit_file);
}

bool PathChecker::HoldsProtected(std::string_view path) const {
  if (hasNul(path)) return true;
  auto abs = base::AbsPath(path);
  if (!abs || holdsProtectedAbs(*abs)) return true;
  // A rename moves the final entry itself, not what a link there points to; only the links
  // above it decide where that entry really is.
  std::string parent = resolvePhysicalAbs(base::DirName(*abs));
  return parent.empty() || holdsProtectedAbs(base::JoinPath(parent, base::BaseName(*abs)));
}

bool PathChecker::holdsProtectedAbs(const std::string& abs) const {
  for (const Locations* locations : {&configured_, &resolved_}) {
    for (const std::string* location :
         {&locations->data_dir, &locations->config_file, &locations->audit_file}) {
      if (!location->empty() && cleanWithin(abs, *location)) return true;
    }
  }
  return false;
}

bool PathChecker::Allowed(std::string_view path) const {
  if (whitelist_empty_ || path.empty() || hasNul(path) || isSensitive(path)) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [judged, verdict] : verdicts_) {
      if (judged == path) return verdict;
    }
  }
  const bool verdict = judge(path);
  std::lock_guard<std::mutex> lock(mu_);
  if (verdicts_.size() < kRememberedVerdicts) verdicts_.emplace_back(path, verdict);
  return verdict;
}

bool PathChecker::judge(std::string_view path) const {
  auto abs = base::AbsPath(path);
  if (!abs || protectedAbs(*abs) || (*abs != path && isSensitive(*abs))) return false;
  std::string physical = resolvePhysicalAbs(*abs);
  return !physical.empty() && physicallyAllowed(*abs, physical);
}

bool PathChecker::AllowedResolved(std::string_view abs, std::string_view physical) const {
  if (!isCleanAbs(abs) || !isCleanAbs(physical)) return Allowed(abs);
  if (whitelist_empty_ || hasNul(abs) || isSensitive(abs) || protectedAbs(abs)) return false;
  return physicallyAllowed(abs, physical);
}

// The layers left once abs has passed as written: physical is its resolved form.
bool PathChecker::physicallyAllowed(std::string_view abs, std::string_view physical) const {
  // A path without links is its own physical form, already checked.
  if (physical != abs && (protectedAbs(physical) || isSensitive(physical))) return false;
  if (!strict_) return true;
  for (const WhitelistEntry& entry : whitelist_) {
    if (!entry.physical.empty() && cleanWithin(entry.abs, abs) &&
        cleanWithin(entry.physical, physical)) {
      return true;
    }
  }
  return false;
}

// The objects a handle on the directory at dir_physical must never reach.
Fence PathChecker::fenceFor(const std::string& dir_physical) const {
  Fence fence;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fenced_objects_) {
      fenced_objects_.emplace();
      for (const std::string* path :
           {&manager_.DataDir(), &manager_.ConfigPath(), &manager_.AuditPath()}) {
        struct stat st;
        if (!path->empty() && ::stat(path->c_str(), &st) == 0) {
          fenced_objects_->push_back(FileId{st.st_dev, st.st_ino});
        }
      }
    }
    fence.objects = *fenced_objects_;
  }
  // The program's own process entries are recognised by where they lie on the disk.
  std::string base = dir_physical == "/" ? std::string() : dir_physical;
  fence.refuses = [base = std::move(base)](std::string_view physical) {
    if (isSensitive(physical)) return true;
    std::string whole = base;
    whole += physical;
    return platform::IsOwnProcessEntry(whole);
  };
  return fence;
}

base::Result<RootedPath> PathChecker::rootFor(const std::string& abs) const {
  static const WhitelistEntry kDiskRoot{"/", "/", "/"};
  std::vector<const WhitelistEntry*> candidates;
  if (strict_) {
    for (const WhitelistEntry& entry : whitelist_) candidates.push_back(&entry);
  } else {
    candidates.push_back(&kDiskRoot);
  }
  if (candidates.empty()) return base::FailedPrecondition(kNoWorkspace);

  for (const WhitelistEntry* candidate : candidates) {
    auto rel = base::RelPath(candidate->stored, abs);
    if (!rel || *rel == ".." || rel->rfind("../", 0) == 0) continue;
    // Only a directory whose place is known can be fenced by it.
    if (candidate->physical.empty()) continue;
    auto root = Root::Open(candidate->stored, fenceFor(candidate->physical));
    if (!root) continue;
    // The handle must be on the directory that the check resolved: an entry re-pointed since
    // then is not used.
    auto opened = root->Stat(".");
    struct stat judged;
    if (!opened || ::stat(candidate->physical.c_str(), &judged) != 0 ||
        opened->st_dev != judged.st_dev || opened->st_ino != judged.st_ino) {
      continue;
    }
    return RootedPath{std::move(*root), std::move(*rel), candidate->physical};
  }
  return base::Error(base::Code::kUnavailable, kRootUnavailable);
}

base::Result<RootedPath> RootFor(const Manager& manager, std::string_view path) {
  return RootFor(PathChecker(manager), path);
}

base::Result<RootedPath> RootFor(const PathChecker& paths, std::string_view path) {
  if (!paths.Allowed(path)) return base::PermissionDenied(kPathRefused);
  auto abs = base::AbsPath(path);
  if (!abs) return abs.error();
  return paths.rootFor(*abs);
}

}  // namespace corvane::guard
