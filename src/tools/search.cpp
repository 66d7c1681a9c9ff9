#include "tools/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"
#include "guard/path_policy.h"

namespace corvane::tools {

namespace {

constexpr size_t kSearchVisits = 20000;
constexpr size_t kSearchResults = 100;
constexpr auto kSearchBudget = std::chrono::seconds(5);
constexpr size_t kSearchFileBytes = 1048576;
constexpr size_t kSearchLineBytes = 65536;
constexpr size_t kMatchTextBytes = 500;

// One start_search call: a depth-first walk that collects matches within the limits.
class Search {
 public:
  Search(const guard::Manager& guard, const guard::Root& root, const base::Context& ctx,
         std::string pattern, bool by_name)
      : paths_(guard),
        root_(root),
        ctx_(ctx),
        pattern_(base::ToLowerUnicode(pattern)),
        by_name_(by_name),
        deadline_(std::chrono::steady_clock::now() + kSearchBudget) {}

  // Walks below rel; the error is the call's cancellation.
  base::Status Run(std::string_view rel) {
    results_ = base::Json::array();
    root_.Walk(rel, [this](const std::string& path, const guard::DirEntry& entry,
                           const base::Error* err) { return visit(path, entry, err); });
    if (cancelled_) return ctx_.Err();
    return base::Ok();
  }

  base::Json Result() {
    bool truncated = results_.size() >= kSearchResults || visited_ > kSearchVisits ||
                     std::chrono::steady_clock::now() >= deadline_;
    return {{"results", std::move(results_)}, {"truncated", truncated}, {"visited", visited_}};
  }

 private:
  guard::WalkAction visit(const std::string& path, const guard::DirEntry& entry,
                          const base::Error* err) {
    if (ctx_.Done()) {
      cancelled_ = true;
      return guard::WalkAction::kStop;
    }
    // A directory that cannot be listed, or a start that does not exist, is passed over.
    if (err != nullptr) return guard::WalkAction::kContinue;
    ++visited_;
    if (visited_ > kSearchVisits || results_.size() >= kSearchResults ||
        std::chrono::steady_clock::now() >= deadline_) {
      return guard::WalkAction::kStop;
    }
    std::string reported = base::JoinPath(root_.Name(), path);
    if (!paths_.Allowed(reported)) {
      return entry.type == guard::FileType::kDirectory ? guard::WalkAction::kSkipDir
                                                       : guard::WalkAction::kContinue;
    }
    if (entry.type == guard::FileType::kSymlink) return guard::WalkAction::kContinue;
    if (by_name_) {
      lowered_.clear();
      base::AppendLowerUnicode(lowered_, entry.name);
      if (lowered_.find(pattern_) != std::string::npos) {
        results_.push_back({{"path", std::move(reported)}});
      }
    } else if (entry.type == guard::FileType::kRegular) {
      scanFile(path, reported);
    }
    return guard::WalkAction::kContinue;
  }

  // Adds the lines of the file at path (relative to the root) that contain the pattern.
  void scanFile(const std::string& path, const std::string& reported) {
    auto file = root_.OpenFile(path, guard::OpenMode::kRead);
    if (!file) return;
    auto st = file->Stat();
    if (!st || !S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kSearchFileBytes)) return;
    // One buffer for the whole search: files are read into it, never copied into strings.
    if (content_.size() < kSearchFileBytes) content_.resize(kSearchFileBytes);
    size_t length = 0;
    while (length < kSearchFileBytes) {
      ssize_t n = ::read(file->fd(), content_.data() + length, kSearchFileBytes - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += static_cast<size_t>(n);
    }
    std::string_view rest(content_.data(), length);
    int64_t line_number = 0;
    while (!rest.empty() && results_.size() < kSearchResults) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.size() > kSearchLineBytes) return;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_number;
      if (!containsPattern(line)) continue;
      results_.push_back({{"line", line_number},
                          {"path", reported},
                          {"text", std::string(line.substr(0, kMatchTextBytes))}});
    }
  }

  bool containsPattern(std::string_view line) {
    lowered_.clear();
    base::AppendLowerUnicode(lowered_, line);
    return lowered_.find(pattern_) != std::string::npos;
  }

  // The settings and protected locations of this call; every entry's links resolved afresh.
  const guard::PathChecker paths_;
  const guard::Root& root_;
  const base::Context& ctx_;
  const std::string pattern_;  // lower-cased
  const bool by_name_;
  const std::chrono::steady_clock::time_point deadline_;
  base::Json results_;
  size_t visited_ = 0;
  bool cancelled_ = false;
  std::string content_;  // reused for every file
  std::string lowered_;  // reused for every line
};

}  // namespace

base::Result<base::Json> searchTree(const guard::Manager& guard, const guard::Root& root,
                                    std::string_view rel, std::string_view pattern, bool by_name,
                                    const base::Context& ctx) {
  Search search(guard, root, ctx, std::string(pattern), by_name);
  if (base::Status ran = search.Run(rel); !ran.ok()) return ran.error();
  return search.Result();
}

}  // namespace corvane::tools
