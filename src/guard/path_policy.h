// Workspace path policy: which paths a tool call may touch, and the confined directory handle
// under which it touches them.
//
// A path is allowed only when every layer passes:
// - it is not protected: not config.json, not audit.log, nothing in the data directory nor the
//   data directory itself (compared with the paths as configured and with their resolved forms),
//   nothing among the program's own process entries (/proc/self and the like, which hold its
//   environment and open files);
// - it does not look like a credential store (IsSensitiveFile), as written, made absolute, and
//   after its symbolic links are resolved;
// - the confirmed whitelist is not empty (an unconfirmed whitelist counts as empty);
// - in strict mode, one whitelist entry contains both the cleaned path and its resolved form.
// Outside strict mode any other path on the disk is allowed.
//
// Every operation reads the settings afresh through Manager::Get and resolves links afresh:
// nothing outlives it, so a link re-pointed on disk is seen by the next call. Any I/O error while
// resolving counts as a refusal.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "guard/config.h"
#include "guard/root.h"

namespace corvane::guard {

inline constexpr char kPathRefused[] = "路径不在白名单内或受到保护";
inline constexpr char kNoWorkspace[] = "请先设置工作目录";
inline constexpr char kRootUnavailable[] = "无法打开白名单目录";

// Every path a tool call names: the non-empty strings under "path", "file_path", "directory",
// "target", "source", "destination", "outputPath", "sourcePdfPath" in that order, then the
// non-empty strings of the array "paths" (other elements skipped). Anything but an object
// (absent arguments included) gives nothing.
std::vector<std::string> ExtractPaths(const base::Json& arguments);

// The source text of the first credential-store pattern that path matches; nothing for the
// empty path or no match.
std::optional<std::string_view> IsSensitiveFile(std::string_view path);

// True when path (made absolute against the working directory) is config.json, audit.log, the
// data directory or lies in it, or is one of the program's own process entries
// (platform::IsOwnProcessEntry). The comparison is lexical, against both the configured paths and
// their resolved forms; links in path itself are the caller's to resolve. A path that cannot be
// made absolute, or that holds a NUL byte, is protected.
bool ProtectedPath(const Manager& manager, std::string_view path);

// True only if every layer above passes.
bool IsPathAllowed(const Manager& manager, std::string_view path);

struct RootedPath {
  Root root;             // Root::Name() is the whitelist directory ("/" outside strict mode)
  std::string rel;       // path relative to it; "." for the directory itself
  std::string physical;  // where the directory opened lies, its links resolved
};

// IsPathAllowed for many paths under one settings snapshot, for operations that check every
// entry they visit. Construction takes the settings and resolves the data directory, the state
// files and the whitelist entries once; Allowed still makes each path absolute and resolves its
// links afresh, once per path and checker: a path judged again by the same checker (the gate's
// check, then RootFor's) gets the same answer without a second resolution. Make one per
// operation and drop it at its end, so that the next operation sees the settings and links as
// they are then.
// Thread-safety: safe for concurrent use; meant for the threads of one operation.
class PathChecker {
 public:
  explicit PathChecker(const Manager& manager);
  PathChecker(const PathChecker&) = delete;
  PathChecker& operator=(const PathChecker&) = delete;

  // Same answer as IsPathAllowed(manager, path) with the settings and locations of construction.
  bool Allowed(std::string_view path) const;
  // Allowed(abs) for a cleaned absolute path whose physical form (cleaned, every link resolved)
  // the caller already knows, as a walk does that follows no link: every layer is applied, abs
  // as written and physical as resolved, without resolving anything again. When either is not
  // a cleaned absolute path, abs is judged by Allowed.
  bool AllowedResolved(std::string_view abs, std::string_view physical) const;
  // Same answer as ProtectedPath(manager, path) with the locations of construction.
  bool Protected(std::string_view path) const;
  // True when config.json, audit.log or the data directory is path or lies below it, as written
  // (made absolute) or with the links above its final name resolved: moving path would carry
  // them along. A path that cannot be made absolute or resolved counts as holding them.
  bool HoldsProtected(std::string_view path) const;

 private:
  friend base::Result<RootedPath> RootFor(const PathChecker& paths, std::string_view path);
  struct Locations {  // cleaned absolute paths; empty when unknown
    std::string data_dir, config_file, audit_file;
  };
  struct WhitelistEntry {
    std::string stored;         // as configured
    std::string abs, physical;  // empty when it could not be made absolute or resolved
  };
  bool judge(std::string_view path) const;
  bool physicallyAllowed(std::string_view abs, std::string_view physical) const;
  bool protectedAbs(std::string_view abs) const;
  bool holdsProtectedAbs(const std::string& abs) const;
  base::Result<RootedPath> rootFor(const std::string& abs) const;
  Fence fenceFor(const std::string& dir_physical) const;

  const Manager& manager_;
  Locations configured_;
  Locations resolved_;
  bool whitelist_empty_;
  bool strict_;
  std::vector<WhitelistEntry> whitelist_;  // in stored order; filled in strict mode only

  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, bool>> verdicts_;  // guarded by mu_
  mutable std::optional<std::vector<FileId>> fenced_objects_;   // guarded by mu_
};

// For a path that IsPathAllowed accepts: a handle on the directory under which every operation
// for it must run (the first whitelist entry in stored order that contains the path and can be
// opened; "/" outside strict mode) and the path relative to it. The handle is fenced: the data
// directory, the state files, the program's own process entries and credential-store names
// stay out of reach through it even when a link is re-pointed after the check.
// A candidate is used only when the directory opened is the one that the check resolved.
// Errors: kPathRefused when the path is refused; the error of making it absolute; kNoWorkspace
// when there is no candidate; kRootUnavailable when no candidate could be opened.
base::Result<RootedPath> RootFor(const Manager& manager, std::string_view path);
// The same with the settings, locations and verdicts of paths, the current operation's checker.
base::Result<RootedPath> RootFor(const PathChecker& paths, std::string_view path);

// Where path really points: all links resolved; for a path that does not exist yet, its
// nearest existing ancestor resolved with the missing components appended. Empty (unknown) when
// the path exists but cannot be resolved (dangling link, loop, no permission), when resolution
// fails for any reason other than a missing component, or when no ancestor exists.
std::string resolvePhysical(std::string_view path);

// Lexically: target is base or lies below it.
bool pathWithin(std::string_view base, std::string_view target);

}  // namespace corvane::guard
