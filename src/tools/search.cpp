#include "tools/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"

namespace corvane::tools {

namespace {

constexpr size_t kSearchVisits = 20000;
constexpr size_t kSearchResults = 100;
constexpr auto kSearchBudget = std::chrono::seconds(5);
constexpr size_t kSearchFileBytes = 1048576;
constexpr size_t kSearchLineBytes = 65536;
constexpr size_t kMatchTextBytes = 500;

// How much of text is scanned: the lines before the first one longer than kSearchLineBytes
// (counted without its line feed, with a carriage return before it).
size_t scannedLength(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kSearchLineBytes) return start;
    start = end + 1;
  }
  return text.size();
}

// One start_search call: a depth-first walk that collects matches within the limits.
//
// The walk opens every directory and file from the directory it holds, never following a link,
// so each entry's physical path is its directory's joined with its name, and the checker judges
// it without resolving anything again.
class Search {
 public:
  Search(const guard::PathChecker& paths, const guard::RootedPath& rooted, const base::Context& ctx,
         std::string_view pattern, bool by_name)
      : paths_(paths),
        rooted_(rooted),
        root_name_(base::CleanPath(rooted.root.Name())),
        ctx_(ctx),
        pattern_(base::ToLowerUnicode(pattern)),
        by_name_(by_name),
        deadline_(std::chrono::steady_clock::now() + kSearchBudget) {}

  // Walks below the relative path; the error is the call's cancellation.
  base::Status Run() {
    results_ = base::Json::array();
    rooted_.root.Walk(rooted_.rel, [this](const guard::WalkEntry& entry, const base::Error* err) {
      return visit(entry, err);
    });
    if (cancelled_) return ctx_.Err();
    return base::Ok();
  }

  base::Json Result() {
    bool truncated = results_.size() >= kSearchResults || visited_ > kSearchVisits ||
                     std::chrono::steady_clock::now() >= deadline_;
    return {{"results", std::move(results_)}, {"truncated", truncated}, {"visited", visited_}};
  }

 private:
  guard::WalkAction visit(const guard::WalkEntry& entry, const base::Error* err) {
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
    // A link is skipped whether or not the policy allows it: it needs no judgement.
    if (entry.type == guard::FileType::kSymlink) return guard::WalkAction::kContinue;
    setPaths(entry);
    if (!paths_.AllowedResolved(reported_, physical_)) {
      return entry.type == guard::FileType::kDirectory ? guard::WalkAction::kSkipDir
                                                       : guard::WalkAction::kContinue;
    }
    if (by_name_) {
      lowered_.clear();
      base::AppendLowerUnicode(lowered_, entry.name);
      if (lowered_.find(pattern_) != std::string::npos) results_.push_back({{"path", reported_}});
    } else if (entry.type == guard::FileType::kRegular) {
      scanFile(entry);
    }
    return guard::WalkAction::kContinue;
  }

  // The entry's reported path (the root's name joined with the walk's path, which is clean and
  // relative, so that joining is appending) and its physical path on the disk.
  void setPaths(const guard::WalkEntry& entry) {
    reported_ = root_name_;
    if (entry.path != ".") {
      if (reported_ != "/") reported_ += '/';
      reported_ += entry.path;
    }
    if (rooted_.physical == "/") {
      physical_ = entry.physical;
    } else {
      physical_ = rooted_.physical;
      if (entry.physical != "/") physical_ += entry.physical;
    }
  }

  // Adds the lines of the regular file that contain the pattern.
  void scanFile(const guard::WalkEntry& entry) {
    struct stat st;
    auto file = entry.OpenRegular(&st);
    if (!file || st.st_size > static_cast<off_t>(kSearchFileBytes)) return;
    // One buffer for the whole search: files are read into it, never copied into strings.
    if (content_.size() < kSearchFileBytes) content_.resize(kSearchFileBytes);
    // The file is scanned as large as it was when examined: once that much is read, no further
    // read is needed to see its end.
    const size_t examined = static_cast<size_t>(st.st_size);
    size_t length = 0;
    while (length < kSearchFileBytes) {
      ssize_t n = ::read(file->fd(), content_.data() + length, kSearchFileBytes - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += static_cast<size_t>(n);
      if (length == examined) break;
    }
    std::string_view text(content_.data(), length);
    collectLines(text.substr(0, scannedLength(text)));
  }

  // Lines are matched as wholes, without their line feed and the carriage return before it. The
  // text is lowered and searched at once instead: lower-casing maps line feeds and carriage
  // returns to themselves and no other character to them, so a match found lies in one line
  // exactly when it ends before that line's end, and lines are counted alike in both forms.
  void collectLines(std::string_view text) {
    lowered_.clear();
    base::AppendLowerUnicode(lowered_, text);
    const std::string_view lowered = lowered_;
    int64_t number = 1;
    size_t line_start = 0;  // of the current line, in lowered
    size_t text_start = 0;  // of the same line, in text
    size_t from = 0;
    while (results_.size() < kSearchResults) {
      size_t hit = lowered.find(pattern_, from);
      if (hit == std::string_view::npos) return;
      for (size_t feed; (feed = lowered.find('\n', line_start)) < hit;) {
        line_start = feed + 1;
        text_start = text.find('\n', text_start) + 1;
        ++number;
      }
      size_t line_end = lowered.find('\n', hit);
      if (line_end == std::string_view::npos) line_end = lowered.size();
      size_t content_end = line_end;
      if (content_end > line_start && lowered[content_end - 1] == '\r') --content_end;
      if (hit + pattern_.size() > content_end) {
        from = hit + 1;
        continue;
      }
      std::string_view line = text.substr(text_start);
      line = line.substr(0, line.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      results_.push_back({{"line", number},
                          {"path", reported_},
                          {"text", std::string(line.substr(0, kMatchTextBytes))}});
      from = line_end + 1;
    }
  }

  const guard::PathChecker& paths_;
  const guard::RootedPath& rooted_;
  const std::string root_name_;  // cleaned
  const base::Context& ctx_;
  const std::string pattern_;  // lower-cased
  const bool by_name_;
  const std::chrono::steady_clock::time_point deadline_;
  base::Json results_;
  size_t visited_ = 0;
  bool cancelled_ = false;
  std::string reported_;  // of the entry being visited
  std::string physical_;  // of the entry being visited
  std::string content_;   // reused for every file
  std::string lowered_;   // reused for every name and file
};

}  // namespace

base::Result<base::Json> searchTree(const guard::PathChecker& paths,
                                    const guard::RootedPath& rooted, std::string_view pattern,
                                    bool by_name, const base::Context& ctx) {
  Search search(paths, rooted, ctx, pattern, by_name);
  if (base::Status ran = search.Run(); !ran.ok()) return ran.error();
  return search.Result();
}

}  // namespace corvane::tools
