// Which tools a client sees and may call, which commands are refused as destructive, and the
// MCP hints and short descriptions of the tools. All tables are fixed at build time.
//
// The predicates take a settings snapshot; Manager::ToolVisible and Manager::ToolAllowed
// (config.h) take a fresh one with Get for each call. They return plain truth values: the
// wording of a refusal and its audit record belong to the tool server's gate.
//
// Thread-safety: everything here is immutable or pure and safe for concurrent use.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "guard/config.h"

namespace corvane::guard {

// Tool names, compared exactly.
inline constexpr std::string_view alwaysAvailableTools[] = {"get_config",
                                                            "list_allowed_directories"};
inline constexpr std::string_view highRiskTools[] = {"execute_command", "start_process",
                                                     "interact_with_process"};
inline constexpr std::string_view fileTools[] = {
    "read_file", "read_multiple_files", "write_file",    "create_directory", "list_directory",
    "move_file", "start_search",        "get_file_info", "edit_block"};
// list_processes and kill_process name no tool of the tool server.
inline constexpr std::string_view terminalTools[] = {
    "start_process", "read_process_output", "interact_with_process", "force_terminate",
    "list_sessions", "list_processes",      "kill_process"};
// The terminal tools that strict mode exposes.
inline constexpr std::string_view sessionTools[] = {"start_process", "read_process_output",
                                                    "interact_with_process", "force_terminate",
                                                    "list_sessions"};

struct ToolPathKey {
  std::string_view Tool;
  std::string_view Key;
};
// For each file tool, the argument naming the path it works on; an entry also marks a tool as
// path-checkable.
inline constexpr ToolPathKey toolPathKeys[] = {
    {"read_file", "path"},        {"read_multiple_files", "paths"}, {"write_file", "path"},
    {"create_directory", "path"}, {"list_directory", "path"},       {"move_file", "source"},
    {"get_file_info", "path"},    {"edit_block", "file_path"},      {"start_search", "path"}};

// The MCP hints of one tool.
struct ToolAnnotations {
  bool ReadOnlyHint;
  bool DestructiveHint;
  bool OpenWorldHint;

  bool operator==(const ToolAnnotations&) const = default;
};

struct ToolAnnotationEntry {
  std::string_view Tool;
  ToolAnnotations Annotations;
};
// The two always-available tools have no entry and keep the MCP library's defaults.
inline constexpr ToolAnnotationEntry toolAnnotationTable[] = {
    {"read_file", {true, false, true}},
    {"read_multiple_files", {true, false, false}},
    {"write_file", {false, true, false}},
    {"create_directory", {false, false, false}},
    {"list_directory", {true, false, false}},
    {"move_file", {false, true, false}},
    {"start_search", {true, false, false}},
    {"get_file_info", {true, false, false}},
    {"edit_block", {false, true, false}},
    {"start_process", {false, true, true}},
    {"read_process_output", {true, false, false}},
    {"interact_with_process", {false, true, true}},
    {"force_terminate", {false, true, false}},
    {"list_sessions", {true, false, false}},
    {"execute_command", {false, true, true}},
};

struct ToolShortDescription {
  std::string_view Tool;
  std::string_view Description;
};
// Descriptions that replace the registered ones in the tool list.
inline constexpr ToolShortDescription toolShortDescriptions[] = {
    {"read_file", "Read contents from files and URLs."},
    {"write_file", "Write or append to file contents."},
    {"edit_block", "Apply surgical edits to files."},
    {"start_process", "Start a new terminal process with interactive capabilities."},
    {"interact_with_process", "Send input to a running process and read its output."},
};

// The entry of toolAnnotationTable / toolShortDescriptions for tool, if any.
std::optional<ToolAnnotations> LookupToolAnnotations(std::string_view tool);
std::optional<std::string_view> LookupToolShortDescription(std::string_view tool);
// The toolPathKeys entry for tool, if any.
std::optional<std::string_view> LookupToolPathKey(std::string_view tool);

// Whether the tool appears in the tool list under cfg.
bool ToolVisible(const Config& cfg, std::string_view name);

// Whether a call of the tool with these arguments may go on to the path checks under cfg.
// arguments is the call's decoded JSON value; anything but an object counts as absent, and a
// value of an unexpected type counts as missing, never as permission.
bool ToolAllowed(const Config& cfg, std::string_view name, const base::Json& arguments);

// Any occurrence of "$(" or a backtick: shell command substitution. Tried before
// dangerousPatterns, on the command as given.
inline constexpr std::string_view commandSubstitutionPattern = R"(\$\(|`)";

// The destructive-command patterns, tried in order, each searching anywhere in the command.
inline constexpr std::string_view dangerousPatterns[] = {
    // rm with a recursive and a forced flag, in one cluster or apart, short or long, in either
    // order and among other options, aimed (perhaps in quotes) at the root, the home directory,
    // a bare wildcard or the parent directory.
    R"((?i)\brm(?:\s+-\S*)*\s+(?:-[a-z]*(?:r[a-z]*f|f[a-z]*r)[a-z]*|)"
    R"((?:-[a-z]*r[a-z]*|--recursive)(?:\s+-\S*)*\s+(?:-[a-z]*f[a-z]*|--force)|)"
    R"((?:-[a-z]*f[a-z]*|--force)(?:\s+-\S*)*\s+(?:-[a-z]*r[a-z]*|--recursive)))"
    R"((?:\s+-\S*)*\s+["']?(?:[/~]|\$HOME|\*|\.\.))",
    R"((?i)\bdel\s+[/a-zA-Z\s]*[cC]:\\)",
    R"((?i)\bdel\s+[\s/]*(\*|\*\.\*)\s+[\s/]*(\/s|\/q|\/f))",
    R"((?i)\bdel\s+[\s/]*(\/s|\/q|\/f)\s+[\s/]*(\*|\*\.\*))",
    R"((?i)\bdel\s+.*\/s.*\/q)",
    R"((?i)\bdel\s+.*\/q.*\/s)",
    R"((?i)\brmdir\s+[\s/]*\/[sS]\s+[cC]:\\)",
    R"((?i)\brmdir\s+.*\/s.*\/q\s+[cC]:\\)",
    R"((?i)\brd\s+[\s/]*\/[sS]\s+[cC]:\\)",
    R"((?i)\brd\s+.*\/s.*\/q\s+[cC]:\\)",
    R"((?i)\bformat\s+[a-zA-Z]:)",
    R"((?i)\bdd\s+if=.*of=\/dev\/(sd|disk|nvme|zero|rdisk))",
    R"((?i)\bmkfs(\.[a-z0-9]+)?\b)",
    R"((?i)\bfdisk\b)",
    R"((?i)\bdiskpart\b)",
    R"((?i)\bshutdown(\.exe)?(\s+.*)?)",
    R"((?i)\breboot\b)",
    R"((?i)\binit\s+0\b)",
    R"((?i)\bhalt\b)",
    R"((?i)\bpoweroff\b)",
    R"(:(\s*)\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)",
    R"((?i)\bchmod\s+(-[a-zA-Z]*R[a-zA-Z]*\s+)?777\s+[\/\\])",
    R"((?i)\btakeown\s+\/f\s+[cC]:\\)",
    R"((?i)\bicacls\s+.*\/grant.*everyone:\(f\))",
    R"((?i)\btaskkill\s+.*\/im\s+(csrss|lsass|smss|wininit)\.exe)",
    R"((?i)\bvssadmin\s+delete\s+shadows)",
    R"((?i)\bwmic\s+shadowcopy\s+delete)",
    R"((?i)\bbcdedit\s+\/set\s+.*bootstatuspolicy\s+ignoreallfailures)",
};

// The source text of the first pattern the command matches (commandSubstitutionPattern, then
// dangerousPatterns on the trimmed command), or nothing; an empty command is not dangerous.
// Bytes that are not valid UTF-8 are matched as U+FFFD.
std::optional<std::string_view> IsCommandDangerous(std::string_view command);

}  // namespace corvane::guard
