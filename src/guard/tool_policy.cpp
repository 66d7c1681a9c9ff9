/*
 * Answers three questions about tools from fixed tables: which tools a client sees, which calls
 * may go on to the path checks, and whether a shell command matches a destructive pattern. The
 * visibility and permission predicates scan the name lists in a fixed order, so a name in several
 * lists is decided by the first test that catches it. The command check compiles every pattern
 * once, on first use, and keeps them for the life of the process. The Manager methods only forward
 * to the free functions with a fresh settings snapshot.
 */
#include "guard/tool_policy.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::guard {

namespace {

// Linear scan with exact, case-sensitive comparison over a fixed-size name table.
template <size_t N>
bool contains(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

// A non-string or an empty string both count as a missing argument, so the caller gets a refusal
// rather than a permission.
bool isNonEmptyString(const base::Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The member key of an object, or nothing when absent.
const base::Json* member(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Compile failures are not logged by RE2.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// dangerous[i] is compiled from dangerousPatterns[i], so a match at index i can be reported by its
// source text.
struct CompiledPatterns {
  std::unique_ptr<RE2> substitution;
  std::array<std::unique_ptr<RE2>, std::size(dangerousPatterns)> dangerous;
};

// The function-local static is initialised exactly once, even when several threads make the first
// call together.
const CompiledPatterns& compiledPatterns() {
  // Compiled once; leaked on purpose so that late callers during exit never see them destroyed.
  static const CompiledPatterns* patterns = [] {
    auto* p = new CompiledPatterns;
    auto compile = [](std::string_view source) {
      return std::make_unique<RE2>(re2::StringPiece(source.data(), source.size()),
                                   patternOptions());
    };
    p->substitution = compile(commandSubstitutionPattern);
    for (size_t i = 0; i < std::size(dangerousPatterns); ++i) {
      p->dangerous[i] = compile(dangerousPatterns[i]);
    }
    return p;
  }();
  return *patterns;
}

}  // namespace

// First matching entry wins; a tool without an entry, such as get_config, yields nothing.
std::optional<ToolAnnotations> LookupToolAnnotations(std::string_view tool) {
  for (const auto& entry : toolAnnotationTable) {
    if (entry.Tool == tool) return entry.Annotations;
  }
  return std::nullopt;
}

std::optional<std::string_view> LookupToolShortDescription(std::string_view tool) {
  for (const auto& entry : toolShortDescriptions) {
    if (entry.Tool == tool) return entry.Description;
  }
  return std::nullopt;
}

std::optional<std::string_view> LookupToolPathKey(std::string_view tool) {
  for (const auto& entry : toolPathKeys) {
    if (entry.Tool == tool) return entry.Key;
  }
  return std::nullopt;
}

bool ToolVisible(const Config& cfg, std::string_view name) {
  if (contains(alwaysAvailableTools, name)) return true;
  if (contains(highRiskTools, name)) return cfg.HighRiskToolsEnabled && cfg.TerminalToolsEnabled;
  const bool in_file = contains(fileTools, name);
  const bool in_terminal = contains(terminalTools, name);
  if (cfg.StrictWhitelistMode) {
    const bool file_ok = cfg.FileToolsEnabled && in_file && LookupToolPathKey(name).has_value();
    const bool session_ok = cfg.TerminalToolsEnabled && in_terminal && contains(sessionTools, name);
    return file_ok || session_ok;
  }
  if (in_file && !cfg.FileToolsEnabled) return false;
  if (in_terminal && !cfg.TerminalToolsEnabled) return false;
  return true;
}

// Checks run from cheapest to argument-specific. Session tools pass without looking at their
// arguments; any other tool needs a path key and an object of arguments, or it is refused.
bool ToolAllowed(const Config& cfg, std::string_view name, const base::Json& arguments) {
  if (contains(alwaysAvailableTools, name)) return true;
  if (contains(highRiskTools, name)) return cfg.HighRiskToolsEnabled && cfg.TerminalToolsEnabled;
  if (contains(fileTools, name) && !cfg.FileToolsEnabled) return false;
  if (contains(terminalTools, name) && !cfg.TerminalToolsEnabled) return false;
  if (contains(sessionTools, name)) return true;

  auto path_key = LookupToolPathKey(name);
  if (!path_key || !arguments.is_object()) return false;

  if (name == "read_file") {
    const base::Json* is_url = member(arguments, "isUrl");
    // Only a JSON true refuses; a string "true" or a missing isUrl lets the call go on.
    if (is_url && is_url->is_boolean() && is_url->get<bool>()) return false;
  }
  if (name == "read_file" || name == "edit_block") {
    const base::Json* options = member(arguments, "options");
    // Any options value other than JSON null refuses the call.
    if (options && !options->is_null()) return false;
  }

  const base::Json* value = member(arguments, *path_key);
  // Every element must be a non-empty string, and an empty array is refused, so
  // read_multiple_files always names at least one path.
  if (*path_key == "paths") {
    if (!value || !value->is_array() || value->empty()) return false;
    return std::all_of(value->begin(), value->end(), isNonEmptyString);
  }
  if (!value || !isNonEmptyString(*value)) return false;
  // move_file needs both ends; only source is the path key, so destination is checked here.
  if (name == "move_file") {
    const base::Json* destination = member(arguments, "destination");
    if (!destination || !isNonEmptyString(*destination)) return false;
  }
  return true;
}

// The returned view points into the static pattern tables, so it stays valid for the whole run.
std::optional<std::string_view> IsCommandDangerous(std::string_view command) {
  if (command.empty()) return std::nullopt;
  const auto& patterns = compiledPatterns();
  // Bytes that are not UTF-8 become U+FFFD, so that "." and "\s" see one character each and
  // a stray byte cannot hide the rest of a command from the patterns.
  const std::string text = base::RepairUTF8(command);
  // Substitution is searched on the whole text, before trimming, and always wins over the other
  // patterns.
  if (RE2::PartialMatch(text, *patterns.substitution)) return commandSubstitutionPattern;
  const std::string_view trimmed = base::TrimSpace(text);
  re2::StringPiece input(trimmed.data(), trimmed.size());
  for (size_t i = 0; i < patterns.dangerous.size(); ++i) {
    if (RE2::PartialMatch(input, *patterns.dangerous[i])) return dangerousPatterns[i];
  }
  return std::nullopt;
}

// Get is called on each call, so a settings change applies to the next check.
bool Manager::ToolVisible(std::string_view name) const { return guard::ToolVisible(Get(), name); }

bool Manager::ToolAllowed(std::string_view name, const base::Json& arguments) const {
  return guard::ToolAllowed(Get(), name, arguments);
}

}  // namespace corvane::guard
