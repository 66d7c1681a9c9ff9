// corvane's command line: single-dash options ("-mode=x", "-mode x", "--mode x", bare booleans
// such as "-no-browser"); parsing stops at the first argument that is not an option or at "--".
#pragma once

#include <string>
#include <vector>

namespace corvane::app {

inline constexpr const char* kVersionLine = "corvane " CORVANE_VERSION;

struct Options {
  std::string mode = "desktop";
  std::string addr;
  std::string dashboard_addr;
  bool no_tunnel = false;
  bool no_browser = false;
  bool version = false;
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Options options;
  std::string error;  // for kError: what was wrong, printed before the usage text
};

// args excludes the program name.
ParseOutcome ParseOptions(const std::vector<std::string>& args);

// The usage text: every option with its help text.
std::string UsageText();

}  // namespace corvane::app
