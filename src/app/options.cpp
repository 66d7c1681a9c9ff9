/*
 * Parses command-line flags against one table that binds each flag name to either a string or a
 * bool member of Options. ParseOptions walks the arguments, fills the fields it meets, and stops
 * at the first non-flag or "--"; UsageText renders the same table.
 */
#include "app/options.h"

#include <variant>

namespace corvane::app {

namespace {

// The variant's alternative decides the syntax: a bool member is a switch, and a string member
// needs a value.
struct OptionSpec {
  const char* name;
  const char* value_name;  // nullptr for booleans
  const char* help;
  std::variant<std::string Options::*, bool Options::*> field;
};

const OptionSpec kOptions[] = {
    {"mode", "string", "desktop, http or stdio", &Options::mode},
    {"addr", "string", "MCP HTTP listen address (default 127.0.0.1:18927)", &Options::addr},
    {"dashboard-addr", "string", "dashboard loopback address (default 127.0.0.1:18926)",
     &Options::dashboard_addr},
    {"no-tunnel", nullptr, "run without cloudflared", &Options::no_tunnel},
    {"no-browser", nullptr, "do not open the dashboard automatically", &Options::no_browser},
    {"version", nullptr, "print version", &Options::version},
};

const OptionSpec* Find(const std::string& name) {
  for (const auto& spec : kOptions) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

bool ParseBool(const std::string& text, bool& out) {
  // Only these spellings are accepted; any other text returns false and leaves out unchanged.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string UsageText() {
  std::string out = "Usage of corvane:\n";
  for (const auto& spec : kOptions) {
    out += "  -";
    out += spec.name;
    if (spec.value_name != nullptr) {
      out += ' ';
      out += spec.value_name;
    }
    out += "\n    \t";
    out += spec.help;
    out += '\n';
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // Returns a copy of outcome marked as an error, so every caller can return it directly.
  auto fail = [&](std::string why) {
    outcome.kind = ParseOutcome::Kind::kError;
    outcome.error = std::move(why);
    return outcome;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing, and the rest are not
    // examined.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-addr=a=b" gives the name "addr" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Help is checked before the table lookup, so "-h=x" still yields kHelp.
    if (name == "h" || name == "help") {
      outcome.kind = ParseOutcome::Kind::kHelp;
      return outcome;
    }
    const OptionSpec* spec = Find(name);
    if (spec == nullptr) return fail("flag provided but not defined: -" + name);
    // A bool flag never consumes the next argument: "-no-tunnel false" sets true, and parsing then
    // stops at "false".
    if (auto* flag = std::get_if<bool Options::*>(&spec->field)) {
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      outcome.options.*(*flag) = b;
      continue;
    }
    if (!has_value) {
      // Without '=', the next argument is taken as the value even when it begins with '-'.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    outcome.options.*std::get<std::string Options::*>(spec->field) = value;
  }
  return outcome;
}

}  // namespace corvane::app
