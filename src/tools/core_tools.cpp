// The six core tools: each has its own handler that reads its parameters, runs the gate itself
// (all but the two configuration views) and writes its own "tools/call" record.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "guard/path_policy.h"
#include "guard/root.h"
#include "platform/platform.h"
#include "tools/server.h"

namespace corvane::tools {

namespace {

// get_config prints every switch with this spelling, so each line reads key=true or key=false.
const char* boolText(bool v) { return v ? "true" : "false"; }

// Reserves one separator per item, which is one more than the output uses, and then puts the
// separator only between items. An empty list gives "". For {"a","b"} and "\n" it reserves 4 bytes
// and returns "a\nb".
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  size_t size = 0;
  for (const std::string& item : items) size += item.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Only the name and description are set. The two configuration views take no arguments and keep
// the schema they get here, while the other tools assign input_schema afterwards.
mcp::Tool definition(const char* name, const char* description) {
  mcp::Tool tool;
  tool.name = name;
  tool.description = description;
  return tool;
}

// 1048576 bytes is the "1MB" in the user-facing messages. read_file asks for one byte more than
// this, so a file of exactly this size can be told apart from a larger one.
constexpr size_t kReadLimit = 1048576;
constexpr size_t kWriteLimit = 1048576;
// The bound passed to ReadDir for a single listing.
constexpr size_t kListLimit = 10000;
// This is both the capacity of the command output buffer and the length that longer output is cut
// to.
constexpr size_t kOutputLimit = 8000;
// The bounds are in milliseconds and match the timeout_ms description in the execute_command
// schema.
constexpr int64_t kDefaultTimeoutMs = 30000;
constexpr int64_t kMinTimeoutMs = 1000;
constexpr int64_t kMaxTimeoutMs = 120000;

// These texts reach the client as error results. Only kExecutedLocally goes into the audit record
// instead.
constexpr std::string_view kFileTooLarge = "文件超过 1MB，请使用搜索或分段读取工具。";
constexpr std::string_view kContentTooLarge = "单次写入内容不能超过 1MB";
constexpr std::string_view kBadWriteMode = "mode 必须为 rewrite 或 append";
constexpr std::string_view kCommandRequired =
    "execute_command requires a non-empty \"command\" argument.";
constexpr std::string_view kExecutedLocally = "executed locally by guard";

// A required string argument, read strictly.
base::Result<std::string> requiredString(const base::Json& args, const char* name) {
  // An absent key and a present non-string value (null included) are separate errors. An empty
  // string is accepted. The error is returned as a value, which toolResult turns into the error
  // result the client sees.
  auto it = args.find(name);
  if (it == args.end()) {
    return base::InvalidArgument("required argument " + base::Quote(name) + " not found");
  }
  if (!it->is_string()) {
    return base::InvalidArgument("argument " + base::Quote(name) + " is not a string");
  }
  return it->get<std::string>();
}

// The directory part of a relative path ("." when it has none).
std::string_view parentOf(std::string_view rel) {
  // "a/b/c.txt" gives "a/b" and "c.txt" gives ".". A slash at index 0 also gives ".", so "/x"
  // yields "." rather than an empty string.
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos || slash == 0 ? std::string_view(".")
                                                       : rel.substr(0, slash);
}

// An optional "-", digits, and at most one "." among them: the strings that read as a decimal
// number.
bool isDecimal(std::string_view s) {
  // Only one leading "-" is stripped. "12.5" and "-3" pass, but ".", "", "1.2.3", "+5", "1e3" and
  // " 7" all fail, so strtod never meets whitespace, exponents or hex.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  bool digit = false, point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// timeout_ms as a whole number of milliseconds: a JSON number or a decimal string, clamped to
// [kMinTimeoutMs, kMaxTimeoutMs]; anything else is the default.
int64_t commandTimeoutMs(const base::Json& args) {
  // 500 gives 1000, "45000.9" gives 45000 (the fraction is dropped), 1e300 gives 120000, and
  // "abc", true or null give the default 30000.
  auto it = args.find("timeout_ms");
  if (it == args.end()) return kDefaultTimeoutMs;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (!isDecimal(s)) return kDefaultTimeoutMs;
    value = std::strtod(s.c_str(), nullptr);  // overflow gives ±HUGE_VAL, clamped below
  } else {
    return kDefaultTimeoutMs;
  }
  // std::clamp returns NaN unchanged, and converting NaN to an integer is undefined, so NaN has to
  // leave before the clamp.
  if (std::isnan(value)) return kDefaultTimeoutMs;
  value = std::clamp(value, double(kMinTimeoutMs), double(kMaxTimeoutMs));
  // After the clamp the value lies within [1000, 120000], so the cast is defined; it truncates
  // toward zero.
  return static_cast<int64_t>(value);
}

// Eight bytes of name from offset as a big-endian number, zeros past its end: numbers compare
// as the bytes do, for names hold no NUL.
uint64_t nameKey(std::string_view name, size_t offset) {
  // Each of the eight steps shifts one byte into the low end, so the first byte lands highest.
  // "ab" at offset 0 gives 0x6162000000000000, and any name of eight bytes or fewer gives 0 at
  // offset 8.
  uint64_t key = 0;
  for (size_t i = offset; i < offset + 8; ++i) {
    key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return key;
}

// Sorts names in ascending byte order. Most pairs are told apart by their first sixteen bytes,
// compared as two numbers, and only names that share them are compared further.
void sortNames(std::vector<std::string_view>& names) {
  // Both keys are computed once per name, so the comparator reads no string bytes unless two names
  // share their first sixteen.
  struct Keyed {
    uint64_t head, next;
    std::string_view name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::string_view name : names) keyed.push_back({nameKey(name, 0), nameKey(name, 8), name});
  // std::string_view compares chars as unsigned bytes, which is the same order as the keys. Zero
  // padding puts a prefix first, so "abc" sorts before "abcd".
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    return a.name.substr(std::min<size_t>(16, a.name.size())) <
           b.name.substr(std::min<size_t>(16, b.name.size()));
  });
  // The views still point at the caller's strings, which must stay alive and unchanged while the
  // views are used.
  for (size_t i = 0; i < names.size(); ++i) names[i] = keyed[i].name;
}

// A string parameter of a tool definition.
base::Json stringParam(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

// The error value of a handler as the error result the client sees.
mcp::CallToolResult toolResult(base::Result<mcp::CallToolResult> result) {
  // A failed Result becomes an error result holding its message. A missing argument or a
  // file-system error therefore reaches the client as this tool's error, and the handler never
  // returns a failed Result.
  if (!result) return mcp::ErrorResult(result.error().message());
  return std::move(result).value();
}

}  // namespace

// Annotations and the name are taken from tool before it is moved into the MCP server, because
// tool is empty after the move.
void Server::addCore(mcp::Tool tool, mcp::ToolHandler handler) {
  applyAnnotations(tool.name, tool);
  noteToolName(tool.name);
  mcp_->AddTool(std::move(tool), std::move(handler));
}

// Every handler captures this, so the Server must outlive any call that mcp_ can make into them.
// Only execute_command uses the request context.
void Server::registerCoreTools() {
  mcp::Tool read_file = definition("read_file", "Read the complete contents of a file.");
  read_file.input_schema = {{"type", "object"},
                            {"properties", {{"path", stringParam("Path to the file to read")}}},
                            {"required", {"path"}}};
  addCore(std::move(read_file),
          [this](const base::Context&,
                 const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
            return toolResult(readFile(argsMap(request)));
          });

  mcp::Tool write_file = definition("write_file", "Write content to a file.");
  write_file.input_schema = {{"type", "object"},
                             {"properties",
                              {{"path", stringParam("Path to the file to write")},
                               {"content", stringParam("Content to write")},
                               {"mode", stringParam("rewrite (default) or append")}}},
                             {"required", {"path", "content"}}};
  addCore(std::move(write_file),
          [this](const base::Context&,
                 const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
            return toolResult(writeFile(argsMap(request)));
          });

  mcp::Tool list_directory = definition("list_directory", "List directory contents.");
  list_directory.input_schema = {{"type", "object"},
                                 {"properties", {{"path", stringParam("Directory path to list")}}},
                                 {"required", {"path"}}};
  addCore(std::move(list_directory),
          [this](const base::Context&,
                 const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
            return toolResult(listDirectory(argsMap(request)));
          });

  mcp::Tool execute_command = definition(
      "execute_command",
      "HIGH-RISK: Execute an arbitrary shell command on the user\u2019s machine. Only available "
      "when the owner enables the high-risk switch. Destructive commands are blocked.");
  execute_command.input_schema = {
      {"type", "object"},
      {"properties",
       {{"command",
         stringParam("Shell command to execute. On Windows uses cmd.exe (use del for files; "
                     "invoke powershell.exe explicitly for PowerShell syntax). Quote paths "
                     "containing spaces.")},
        {"timeout_ms",
         {{"type", "number"},
          {"description", "Timeout in milliseconds (default 30000, max 120000)"}}}}},
      {"required", {"command"}}};
  addCore(std::move(execute_command),
          [this](const base::Context& ctx,
                 const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
            // The command's timeout context is derived from ctx, so the request's own deadline or
            // cancellation still applies.
            return toolResult(executeCommand(ctx, argsMap(request)));
          });

  // No gate runs and ALLOWED is always recorded. The output is one whitelisted directory per line,
  // and an empty whitelist gives empty text.
  addCore(definition("list_allowed_directories",
                     "List the directories the AI is allowed to access (workspace whitelist)."),
          [this](const base::Context&,
                 const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
            // Holding the shared pointer keeps this one configuration alive for the whole call,
            // even if the settings change meanwhile.
            const std::shared_ptr<const guard::Config> snapshot = guard_.Snapshot();
            const guard::Config& cfg = *snapshot;
            logCall("list_allowed_directories", "ALLOWED");
            return mcp::TextResult(join(cfg.WorkspaceWhitelist, "\n"));
          });

  // Only the five switches and the whitelist are printed. The whitelist follows its header line
  // with each entry indented two spaces: "workspace_whitelist=\n  /a\n  /b".
  addCore(definition("get_config", "Get the current security configuration (non-sensitive view)."),
          [this](const base::Context&,
                 const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
            const std::shared_ptr<const guard::Config> snapshot = guard_.Snapshot();
            const guard::Config& cfg = *snapshot;
            logCall("get_config", "ALLOWED");
            std::string text;
            text += "strict_whitelist_mode=";
            text += boolText(cfg.StrictWhitelistMode);
            text += "\nfile_tools_enabled=";
            text += boolText(cfg.FileToolsEnabled);
            text += "\nterminal_tools_enabled=";
            text += boolText(cfg.TerminalToolsEnabled);
            text += "\nhigh_risk_tools_enabled=";
            text += boolText(cfg.HighRiskToolsEnabled);
            text += "\ndangerous_command_blocking=";
            text += boolText(cfg.DangerousCommandBlocking);
            text += "\nworkspace_whitelist=\n  ";
            text += join(cfg.WorkspaceWhitelist, "\n  ");
            return mcp::TextResult(std::move(text));
          });
}

// The error is returned unchanged. start is used only for the duration written into the record.
base::Error Server::openFailure(std::string_view tool, const std::string& path, base::Error error,
                                Clock::time_point start) const {
  // A name that cannot be opened leaves no record, but a special file refused in its place is
  // a refusal the user should see.
  if (guard::IsSpecialFileRefusal(error)) {
    logCall(tool, "ERROR", path, error.message(), millisSince(start));
  }
  return error;
}

base::Result<mcp::CallToolResult> Server::readFile(const base::Json& args) {
  Clock::time_point start = Clock::now();
  auto path = requiredString(args, "path");
  // A missing or non-string path returns before the gate, so it leaves no record.
  if (!path) return path.error();
  // One check of the settings and protected locations serves the gate and the handle.
  const guard::PathChecker paths(guard_);
  if (auto refusal = checkGate("read_file", args, paths)) return std::move(*refusal);
  auto rooted = guard::RootFor(paths, *path);
  if (!rooted) return rooted.error();
  auto file = rooted->root.OpenFile(rooted->rel, guard::OpenMode::kRead);
  if (!file) return openFailure("read_file", *path, file.error(), start);
  // A file of 1048576 bytes is read whole. A larger one yields 1048577 bytes and gets the size
  // message without a record.
  auto content = file->Read(kReadLimit + 1);
  // This test comes before the error test because content is only dereferenced when the read
  // succeeded.
  if (content && content->size() > kReadLimit) return mcp::ErrorResult(std::string(kFileTooLarge));
  if (!content) {
    logCall("read_file", "ERROR", *path, content.error().message(), millisSince(start));
    return content.error();
  }
  logCall("read_file", "ALLOWED", *path, {}, millisSince(start));
  return mcp::TextResult(std::move(content).value());
}

base::Result<mcp::CallToolResult> Server::writeFile(const base::Json& args) {
  Clock::time_point start = Clock::now();
  auto path = requiredString(args, "path");
  if (!path) return path.error();
  auto content = requiredString(args, "content");
  if (!content) return content.error();
  // A mode that is absent or not a string leaves "rewrite". Only a string value is checked against
  // the two accepted modes further down.
  std::string mode = "rewrite";
  if (auto it = args.find("mode"); it != args.end() && it->is_string())
    mode = it->get<std::string>();
  const guard::PathChecker paths(guard_);
  if (auto refusal = checkGate("write_file", args, paths)) return std::move(*refusal);
  // The limit is tested after the gate: 1048576 bytes pass and 1048577 are refused.
  if (content->size() > kWriteLimit) return mcp::ErrorResult(std::string(kContentTooLarge));
  auto rooted = guard::RootFor(paths, *path);
  if (!rooted) return rooted.error();
  const guard::Root& root = rooted->root;
  // Parent directories are created before the mode is looked at, so they exist even when an
  // unknown mode is then refused. "a/b/c.txt" creates "a/b", and "c.txt" asks for ".".
  if (base::Status made = root.MkdirAll(parentOf(rooted->rel), 0755); !made.ok()) {
    return made.error();
  }
  base::Status written;
  if (mode == "append") {
    // 0644 applies only when append creates the file.
    auto file = root.OpenFile(rooted->rel, guard::OpenMode::kAppend, 0644);
    if (!file) {
      written = file.error();
    } else {
      written = file->Write(*content);
      base::Status closed = file->Close();
      // A Close failure is reported only when the write itself succeeded, so the first failure is
      // the one returned.
      if (written.ok()) written = std::move(closed);
    }
  } else if (mode == "rewrite") {
    written = root.WriteFile(rooted->rel, *content, 0644);
  } else {
    return mcp::ErrorResult(std::string(kBadWriteMode));
  }
  if (!written.ok()) {
    logCall("write_file", "ERROR", *path, written.error().message(), millisSince(start));
    return written.error();
  }
  logCall("write_file", "ALLOWED", *path, {}, millisSince(start));
  return mcp::TextResult("Successfully wrote to " + *path);
}

base::Result<mcp::CallToolResult> Server::listDirectory(const base::Json& args) {
  Clock::time_point start = Clock::now();
  auto path = requiredString(args, "path");
  if (!path) return path.error();
  const guard::PathChecker paths(guard_);
  if (auto refusal = checkGate("list_directory", args, paths)) return std::move(*refusal);
  auto rooted = guard::RootFor(paths, *path);
  if (!rooted) return rooted.error();
  // A name that cannot be opened leaves no record, a listing that fails does.
  auto dir = rooted->root.OpenFile(rooted->rel, guard::OpenMode::kRead);
  if (!dir) return openFailure("list_directory", *path, dir.error(), start);
  auto entries = dir->ReadDir(kListLimit);
  if (!entries) {
    // Something else than a directory fails as the open of a directory would.
    const int err = entries.error().sys_errno();
    base::Error error =
        base::ErrnoError(err, (err == ENOTDIR ? "open " : "readdir ") + rooted->rel);
    logCall("list_directory", "ERROR", *path, error.message(), millisSince(start));
    return error;
  }
  std::vector<std::string_view> names;
  names.reserve(entries->size());
  size_t size = 0;
  // The '/' is added before the view is taken, and entries is never resized, so every view in
  // names stays valid while text is built.
  for (guard::DirEntry& entry : *entries) {
    if (entry.type == guard::FileType::kDirectory) entry.name += '/';
    names.push_back(entry.name);
    // Each name is counted with one newline, which is one byte more than the joined text needs.
    size += entry.name.size() + 1;
  }
  // In byte order '.' (0x2E) comes before '/' (0x2F), and that comes before the digits, so "a.txt"
  // lists before "a/" and capitals before lower case.
  sortNames(names);
  std::string text;
  text.reserve(size);
  for (std::string_view name : names) {
    // Newlines go only between names, so an empty directory gives empty text.
    if (!text.empty()) text += '\n';
    text += name;
  }
  logCall("list_directory", "ALLOWED", *path, {}, millisSince(start));
  return mcp::TextResult(std::move(text));
}

base::Result<mcp::CallToolResult> Server::executeCommand(const base::Context& ctx,
                                                         const base::Json& args) {
  Clock::time_point start = Clock::now();
  auto command_it = args.find("command");
  // A missing, non-string or empty command is refused before any gate, so it leaves no record.
  if (command_it == args.end() || !command_it->is_string() ||
      command_it->get_ref<const std::string&>().empty()) {
    return mcp::ErrorResult(std::string(kCommandRequired));
  }
  const std::string& command = command_it->get_ref<const std::string&>();
  // No path checker is passed here. The dangerous-command check runs only after the gate has let
  // the call through.
  if (auto refusal = checkGate("execute_command", args)) return std::move(*refusal);
  if (auto refusal = checkDangerous("execute_command", command, start)) return std::move(*refusal);

  // The timeout runs from ctx. cancel goes to runCommand and is also called before returning,
  // which ends the derived context in either case.
  auto [run_ctx, cancel] =
      base::Context::WithTimeout(ctx, std::chrono::milliseconds(commandTimeoutMs(args)));
  std::shared_ptr<process::Process> proc = process::Command(run_ctx, command);
  // When HomeDir fails, the working directory is left as process::Command set it.
  if (auto home = platform::HomeDir()) proc->SetDir(std::move(home).value());
  process::Buffer output(kOutputLimit);
  proc->SetCombinedOutput(output.Sink());
  base::Status run = runCommand(proc, cancel);

  std::string text = output.Text();
  // The cut at 8000 bytes can split a multi-byte character, and ToValidUTF8 repairs that cut.
  if (text.size() > kOutputLimit)
    text = base::ToValidUTF8(std::string_view(text).substr(0, kOutputLimit));
  const bool failed = !run.ok();
  // There are three cases. Empty output with a failure gives "Command failed: <reason>", empty
  // output with success gives "(no output)", and non-empty output with a failure gets "\n[Command
  // failed: <reason>]" appended.
  if (text.empty()) {
    text = failed ? "Command failed: " + run.error().message() : "(no output)";
  } else if (failed) {
    text += "\n[Command failed: " + run.error().message() + "]";
  }
  if (failed) {
    // Both the command and the reason go through auditPrefix before they are recorded.
    logCall("execute_command", "ERROR", auditPrefix(command), auditPrefix(run.error().message()),
            millisSince(start));
  } else {
    logCall("execute_command", "ALLOWED", auditPrefix(command), std::string(kExecutedLocally),
            millisSince(start));
  }
  cancel();
  // A failed run is an error result even when it produced output, and that output is kept in the
  // text.
  return failed ? mcp::ErrorResult(std::move(text)) : mcp::TextResult(std::move(text));
}

}  // namespace corvane::tools
