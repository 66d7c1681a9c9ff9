// The six file tools registered through add: create_directory, get_file_info,
// read_multiple_files, move_file, edit_block and start_search. Every file operation runs through
// the confined handle that guard::RootFor returns, which is closed before the handler returns.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/time.h"
#include "guard/path_policy.h"
#include "guard/root.h"
#include "tools/search.h"
#include "tools/server.h"

namespace corvane::tools {

namespace {

// The limits are 20 paths per call and 1048576 bytes in total across them.
constexpr size_t kMultiReadFiles = 20;
constexpr size_t kMultiReadBytes = 1048576;
// This bound covers the file before the edit and the file after it.
constexpr size_t kEditBytes = 1048576;

constexpr std::string_view kDirectoryCreated = "目录已创建";
constexpr std::string_view kTooManyFiles = "一次最多读取 20 个文件";
constexpr std::string_view kPathsNotStrings = "paths 应为字符串数组";
constexpr std::string_view kTotalTooLarge = "合计内容超过 1MB";
constexpr std::string_view kCrossRootMove = "暂不支持跨白名单根目录移动";
constexpr std::string_view kDestinationTaken = "目标已存在或不可访问，不覆盖";
constexpr std::string_view kFileMoved = "文件已移动";
constexpr std::string_view kEmptyOldString = "old_string 不能为空";
constexpr std::string_view kEditTooLarge = "编辑文件不能超过 1MB";
constexpr std::string_view kEditResultTooLarge = "替换后的文件超过 1MB";
constexpr std::string_view kEmptyPattern = "搜索内容不能为空";

// A bare string type with no description.
base::Json stringSchema() { return {{"type", "string"}}; }

// The tool name is left empty here; each call to add passes the name beside its definition.
// "required" is assigned through operator[] after the object is built.
mcp::Tool definition(const char* description, base::Json properties,
                     std::vector<std::string> required) {
  mcp::Tool tool;
  tool.description = description;
  tool.input_schema = {{"type", "object"}, {"properties", std::move(properties)}};
  tool.input_schema["required"] = std::move(required);
  return tool;
}

// The file mode in its conventional text form: the letters of the type and special bits that
// are set, in the order of "dalTLDpSugct?" ("-" when none is), then rwxrwxrwx with "-" for
// each permission bit not set.
std::string permissionText(mode_t mode) {
  // A regular 0644 file gives "-rw-r--r--" and a 0755 directory gives "drwxr-xr-x". A character
  // device gives "Dcrw-rw-rw-", and a setuid 04755 file gives "urwxr-xr-x".
  std::string out;
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR &&
      type != S_IFIFO && type != S_IFSOCK) {
    out += '?';
  }
  if (out.empty()) out += '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  // bit 0 tests 0400 (owner read) and bit 8 tests 0001 (others execute), in step with kLetters.
  for (int bit = 0; bit < 9; ++bit) out += (mode & (0400 >> bit)) ? kLetters[bit] : '-';
  return out;
}

// On Apple platforms the field is named st_mtimespec and elsewhere st_mtim. Seconds and
// nanoseconds since the epoch are added together, and the cast truncates if SystemTime is coarser.
base::SystemTime modificationTime(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Non-overlapping occurrences of needle in haystack, scanning from the start.
size_t countOccurrences(std::string_view haystack, std::string_view needle) {
  // needle must not be empty: find would keep returning the same offset and the loop would never
  // end. edit_block refuses an empty old_string first. "aaaa" with "aa" counts 2, at offsets 0 and
  // 2.
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to,
                       size_t count) {
  std::string out;
  // count must come from countOccurrences on the same text and from, and here it only sizes the
  // reservation. Non-overlapping matches keep the subtraction from wrapping: "a-b-c" with "-"→"+"
  // and count 2 reserves 5.
  out.reserve(text.size() - count * from.size() + count * to.size());
  size_t start = 0;
  // The scan skips past each match, just as countOccurrences does, so it replaces exactly count
  // occurrences.
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

// The integer part of expected_replacements when it is a JSON number, else 1.
int64_t expectedReplacements(const base::Json& args) {
  // 2.9 gives 2, -1.5 gives -1 and 1e30 gives INT64_MAX. A string "3", a boolean or an absent key
  // give 1.
  auto it = args.find("expected_replacements");
  if (it == args.end() || !it->is_number()) return 1;
  if (it->is_number_integer()) return it->get<int64_t>();
  double value = std::trunc(it->get<double>());
  if (!std::isfinite(value)) return value > 0 ? INT64_MAX : INT64_MIN;
  // 9.2e18 is just below 2^63 (about 9.223e18), so every value that reaches the cast fits in
  // int64_t.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace

void Server::registerFileTools() {
  add(
      "create_directory",
      [this](const base::Context&, const base::Json& args,
             const CallPaths& paths) -> base::Result<mcp::CallToolResult> {
        auto rooted = guard::RootFor(paths.get(), stringArg(args, "path"));
        if (!rooted) return rooted.error();
        // Created directories get 0755.
        if (base::Status made = rooted->root.MkdirAll(rooted->rel, 0755); !made.ok()) {
          return made.error();
        }
        return mcp::TextResult(std::string(kDirectoryCreated));
      },
      requiredPath("create_directory", "Create a directory inside the workspace.", "path"));

  add(
      "get_file_info",
      [this](const base::Context&, const base::Json& args,
             const CallPaths& paths) -> base::Result<mcp::CallToolResult> {
        auto rooted = guard::RootFor(paths.get(), stringArg(args, "path"));
        if (!rooted) return rooted.error();
        auto st = rooted->root.Stat(rooted->rel);
        if (!st) return st.error();
        // "modified" is local time with nanoseconds, and "name" is the last part of the path
        // relative to its root.
        return textJSON({{"directory", S_ISDIR(st->st_mode)},
                         {"modified", base::FormatRFC3339(modificationTime(*st), base::Zone::kLocal,
                                                          base::Fraction::kNano)},
                         {"name", base::BaseName(rooted->rel)},
                         {"permissions", permissionText(st->st_mode)},
                         {"size", static_cast<int64_t>(st->st_size)}});
      },
      requiredPath("get_file_info", "Get file metadata.", "path"));

  add(
      "read_multiple_files",
      [this](const base::Context&, const base::Json& args,
             const CallPaths& paths) -> base::Result<mcp::CallToolResult> {
        base::Json contents = base::Json::object();
        auto it = args.find("paths");
        // A missing or non-array paths returns an empty object, which is not an error.
        if (it == args.end() || !it->is_array()) return textJSON(contents);
        // More than 20 paths are refused before any file is opened.
        if (it->size() > kMultiReadFiles) return failure(kTooManyFiles);
        size_t total = 0;
        // Any failure ends the whole call and drops what was already read. A repeated path is read
        // again and its key is overwritten.
        for (const base::Json& entry : *it) {
          if (!entry.is_string()) return failure(kPathsNotStrings);
          const std::string& path = entry.get_ref<const std::string&>();
          auto rooted = guard::RootFor(paths.get(), path);
          if (!rooted) return rooted.error();
          auto file = rooted->root.OpenFile(rooted->rel, guard::OpenMode::kRead);
          if (!file) return file.error();
          // Each read asks for the remaining budget plus one byte. After 1048000 bytes the next
          // read asks for 577, and getting all of them makes the total 1048577, which is refused.
          // total never exceeds the limit here, so the subtraction cannot wrap.
          auto data = file->Read(kMultiReadBytes + 1 - total);
          if (!data) return data.error();
          total += data->size();
          if (total > kMultiReadBytes) return failure(kTotalTooLarge);
          contents[path] = std::move(data).value();
        }
        return textJSON(contents);
      },
      definition("Read multiple workspace files.",
                 {{"paths", {{"type", "array"}, {"items", stringSchema()}}}}, {"paths"}));

  add(
      "move_file",
      [this](const base::Context&, const base::Json& args,
             const CallPaths& paths) -> base::Result<mcp::CallToolResult> {
        auto source = guard::RootFor(paths.get(), stringArg(args, "source"));
        if (!source) return source.error();
        auto destination = guard::RootFor(paths.get(), stringArg(args, "destination"));
        if (!destination) return destination.error();
        // The roots are compared by cleaned name, so two spellings of one root count as the same
        // root.
        if (base::CleanPath(source->root.Name()) != base::CleanPath(destination->root.Name())) {
          return failure(kCrossRootMove);
        }
        const guard::Root& root = source->root;
        auto existing = root.Lstat(destination->rel);
        // Any existing entry, including a dangling link seen through Lstat, is refused. So is
        // every Lstat error other than ENOENT.
        if (existing || existing.error().sys_errno() != ENOENT) return failure(kDestinationTaken);
        std::string parent = base::DirName(destination->rel);
        if (base::Status made = root.MkdirAll(parent, 0755); !made.ok()) return made.error();
        // The file system refuses to replace a destination that appeared since the check.
        base::Status moved = root.RenameNoReplace(source->rel, destination->rel);
        if (!moved.ok()) {
          if (moved.error().sys_errno() == EEXIST) return failure(kDestinationTaken);
          return moved.error();
        }
        return mcp::TextResult(std::string(kFileMoved));
      },
      definition("Move a file within a workspace root.",
                 {{"source", stringSchema()}, {"destination", stringSchema()}},
                 {"source", "destination"}));

  add(
      "edit_block",
      [this](const base::Context&, const base::Json& args,
             const CallPaths& paths) -> base::Result<mcp::CallToolResult> {
        const std::string old_string = stringArg(args, "old_string");
        // An empty old_string is refused before the path is resolved; countOccurrences cannot take
        // one.
        if (old_string.empty()) return failure(kEmptyOldString);
        auto rooted = guard::RootFor(paths.get(), stringArg(args, "file_path"));
        if (!rooted) return rooted.error();
        const guard::Root& root = rooted->root;
        auto st = root.Stat(rooted->rel);
        if (!st) return st.error();
        // The Stat check refuses an oversized file before any of it is read.
        if (st->st_size > static_cast<off_t>(kEditBytes)) return failure(kEditTooLarge);
        auto content = root.ReadFile(rooted->rel, kEditBytes + 1);
        if (!content) return content.error();
        // The file grew after it was examined.
        if (content->size() > kEditBytes) return failure(kEditTooLarge);
        const int64_t expected = expectedReplacements(args);
        const size_t found = countOccurrences(*content, old_string);
        // expected is tested as positive first, so the unsigned cast only sees positive values.
        // Expecting 2 and finding 3 gives "找到 3 个匹配，预期 2 个；未修改" and writes nothing.
        if (expected <= 0 || static_cast<uint64_t>(expected) != found) {
          return failure("找到 " + std::to_string(found) + " 个匹配，预期 " +
                         std::to_string(expected) + " 个；未修改");
        }
        std::string updated =
            replaceAll(*content, old_string, stringArg(args, "new_string"), found);
        // A small file can still grow past the limit, for example when a one-byte match is
        // replaced by a long new_string.
        if (updated.size() > kEditBytes) return failure(kEditResultTooLarge);
        // Truncating the existing file keeps its permission bits.
        if (base::Status written = root.WriteFile(rooted->rel, updated); !written.ok()) {
          return written.error();
        }
        return mcp::TextResult("已替换 " + std::to_string(found) + " 处");
      },
      definition("Replace an exact text block in a workspace file.",
                 {{"file_path", stringSchema()},
                  {"old_string", stringSchema()},
                  {"new_string", stringSchema()},
                  {"expected_replacements", {{"type", "number"}}}},
                 {"file_path", "old_string", "new_string"}));

  add(
      "start_search",
      [this](const base::Context& ctx, const base::Json& args,
             const CallPaths& paths) -> base::Result<mcp::CallToolResult> {
        const std::string pattern = stringArg(args, "pattern");
        // An empty pattern is refused before the path is resolved.
        if (pattern.empty()) return failure(kEmptyPattern);
        // One checker for the start and every entry below it.
        auto rooted = guard::RootFor(paths.get(), stringArg(args, "path"));
        if (!rooted) return rooted.error();
        const std::string type = stringArg(args, "searchType");
        // The flag is true only for "files" or "file". Any other searchType, including an absent
        // one, passes false. ctx goes on to searchTree.
        auto found = searchTree(paths.get(), *rooted, pattern, type == "files" || type == "file", ctx);
        if (!found) return found.error();
        return textJSON(*found);
      },
      definition(
          "Search file names or text inside a workspace; returns bounded results.",
          {{"path", stringSchema()}, {"pattern", stringSchema()}, {"searchType", stringSchema()}},
          {"path", "pattern"}));
}

}  // namespace corvane::tools
