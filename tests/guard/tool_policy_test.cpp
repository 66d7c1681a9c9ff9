/*
 * Tests the tool policy functions. ToolVisible decides from a Config's four switches which tool
 * names are listed, and ToolAllowed also checks each call's JSON arguments. Lookup functions give
 * annotations, short descriptions and the argument key that holds a path. IsCommandDangerous
 * matches a command against a substitution pattern and an indexed list of regexes and returns the
 * source of the pattern that matched. Cases are tables run under SCOPED_TRACE; the regex tests
 * also check the pattern count, compilation, and that the rm pattern refuses everything a
 * reference regex in the test refuses.
 */
#include "guard/tool_policy.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::guard {
namespace {

using base::Json;

// 17 names. Visible queries only these, so names outside this list are tested on their own.
const std::vector<std::string> kAllTools = {"get_config",
                                            "list_allowed_directories",
                                            "execute_command",
                                            "start_process",
                                            "interact_with_process",
                                            "read_file",
                                            "read_multiple_files",
                                            "write_file",
                                            "create_directory",
                                            "list_directory",
                                            "move_file",
                                            "start_search",
                                            "get_file_info",
                                            "edit_block",
                                            "read_process_output",
                                            "force_terminate",
                                            "list_sessions"};

// Collecting the visible names into a sorted set lets a whole configuration be compared with one
// expected set.
std::set<std::string> Visible(const Config& cfg) {
  std::set<std::string> out;
  for (const auto& tool : kAllTools) {
    if (ToolVisible(cfg, tool)) out.insert(tool);
  }
  return out;
}

Config Settings(bool strict, bool file, bool terminal, bool high_risk) {
  Config cfg;
  cfg.StrictWhitelistMode = strict;
  cfg.FileToolsEnabled = file;
  cfg.TerminalToolsEnabled = terminal;
  cfg.HighRiskToolsEnabled = high_risk;
  return cfg;
}

// The four groups split kAllTools with nothing left over: 2 + 9 + 3 + 3 = 17.
const std::set<std::string> kAlways = {"get_config", "list_allowed_directories"};
const std::set<std::string> kFiles = {"read_file",        "read_multiple_files", "write_file",
                                      "create_directory", "list_directory",      "move_file",
                                      "start_search",     "get_file_info",       "edit_block"};
// Session tools appear whenever the terminal switch is on, while the high-risk tools need both
// terminal and high-risk switches, as the case table shows.
const std::set<std::string> kSessionsWithoutHighRisk = {"read_process_output", "force_terminate",
                                                        "list_sessions"};
const std::set<std::string> kHighRisk = {"execute_command", "start_process",
                                         "interact_with_process"};

std::set<std::string> Union(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> out;
  for (const auto& s : sets) out.insert(s.begin(), s.end());
  return out;
}

TEST(ToolVisibleTest, ListedToolsPerConfiguration) {
  struct Case {
    const char* name;
    Config cfg;
    std::set<std::string> visible;
  };
  // Strict and non-strict modes give the same set for these names. High-risk without terminal
  // hides both session and high-risk tools, and with every group off only the two always-listed
  // tools remain.
  const Case cases[] = {
      {"defaults", Config{}, Union({kAlways, kFiles, kSessionsWithoutHighRisk})},
      {"strict, everything on", Settings(true, true, true, true),
       Union({kAlways, kFiles, kSessionsWithoutHighRisk, kHighRisk})},
      {"high risk without terminal", Settings(true, true, false, true), Union({kAlways, kFiles})},
      {"non-strict, high risk without terminal", Settings(false, true, false, true),
       Union({kAlways, kFiles})},
      {"file tools off", Settings(true, false, true, false),
       Union({kAlways, kSessionsWithoutHighRisk})},
      {"non-strict, all groups off", Settings(false, false, false, false), kAlways},
      {"non-strict, everything on", Settings(false, true, true, true),
       Union({kAlways, kFiles, kSessionsWithoutHighRisk, kHighRisk})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visible(c.cfg), c.visible);
  }
}

TEST(ToolVisibleTest, ToolsOutsideTheTables) {
  // Strict mode hides what it cannot confine; non-strict mode shows what no group switches off.
  for (const char* name : {"list_processes", "kill_process", "unknown_tool", "READ_FILE", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ToolVisible(Settings(true, true, true, true), name));
  }
  EXPECT_TRUE(ToolVisible(Settings(false, true, true, false), "unknown_tool"));
  EXPECT_TRUE(ToolVisible(Settings(false, true, true, false), "list_processes"));
  // In non-strict mode list_processes follows the terminal switch: it is shown with terminal on
  // and hidden with terminal off.
  EXPECT_FALSE(ToolVisible(Settings(false, true, false, false), "list_processes"));
}

TEST(ToolAllowedTest, ArgumentRules) {
  struct Case {
    const char* tool;
    const char* arguments;  // JSON text
    bool allowed;
  };
  // Path tools need a non-empty string at their key. isUrl blocks only the JSON value true, so the
  // string "true" passes. options passes as null, but {} blocks read_file while write_file accepts
  // it. read_multiple_files needs a non-empty array of non-empty strings; move_file needs both
  // keys. Tools without a path key accept null.
  const Case cases[] = {
      {"get_config", "null", true},
      {"list_allowed_directories", "null", true},
      {"read_process_output", "null", true},
      {"list_sessions", "{}", true},
      {"read_file", R"({"path":"/tmp/a"})", true},
      {"read_file", R"({"path":"/tmp/a","isUrl":false})", true},
      {"read_file", R"({"path":"/tmp/a","isUrl":"true"})", true},
      {"read_file", R"({"path":"/tmp/a","isUrl":true})", false},
      {"read_file", R"({"path":"/tmp/a","options":null})", true},
      {"read_file", R"({"path":"/tmp/a","options":{}})", false},
      {"read_file", R"({"path":""})", false},
      {"read_file", R"({"path":7})", false},
      {"read_file", R"({"path":["/tmp/a"]})", false},
      {"read_file", R"({})", false},
      {"read_file", "null", false},
      {"read_file", R"(["/tmp/a"])", false},
      {"edit_block", R"({"file_path":"/tmp/a"})", true},
      {"edit_block", R"({"file_path":"/tmp/a","options":false})", false},
      {"edit_block", R"({"path":"/tmp/a"})", false},
      {"write_file", R"({"path":"/tmp/a","options":{}})", true},
      {"read_multiple_files", R"({"paths":["/a","/b"]})", true},
      {"read_multiple_files", R"({"paths":[]})", false},
      {"read_multiple_files", R"({"paths":[""]})", false},
      {"read_multiple_files", R"({"paths":["/a",3]})", false},
      {"read_multiple_files", R"({"paths":["/a",null]})", false},
      {"read_multiple_files", R"({"paths":"/a"})", false},
      {"move_file", R"({"source":"/a","destination":"/b"})", true},
      {"move_file", R"({"source":"/a"})", false},
      {"move_file", R"({"source":"/a","destination":""})", false},
      {"move_file", R"({"source":"/a","destination":{"x":1}})", false},
      {"move_file", R"({"destination":"/b"})", false},
      {"create_directory", R"({"path":"/tmp/new"})", true},
      {"list_directory", R"({"path":"/tmp"})", true},
      {"get_file_info", R"({"path":"/tmp"})", true},
      {"start_search", R"({"path":"/tmp","pattern":"x"})", true},
      {"unknown_tool", R"({"path":"/tmp"})", false},
      {"list_processes", "{}", false},
  };
  const Config cfg;  // defaults: file and terminal tools on, high-risk off
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // Each literal is parsed as JSON, so "null" is a JSON null and not a missing value.
    EXPECT_EQ(ToolAllowed(cfg, c.tool, Json::parse(c.arguments)), c.allowed);
  }
}

// A closed group refuses even when the arguments are valid. An open group still allows
// start_process with an empty Json, and get_config is allowed with every switch off.
TEST(ToolAllowedTest, GroupSwitchesDecideFirstInBothModes) {
  const Json path = Json::parse(R"({"path":"/tmp/a","command":"ls"})");
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "non-strict");
    EXPECT_TRUE(ToolAllowed(Settings(strict, true, true, true), "execute_command", path));
    EXPECT_TRUE(ToolAllowed(Settings(strict, true, true, true), "start_process", Json()));
    EXPECT_FALSE(ToolAllowed(Settings(strict, true, false, true), "execute_command", path));
    EXPECT_FALSE(ToolAllowed(Settings(strict, true, true, false), "interact_with_process", path));
    EXPECT_FALSE(ToolAllowed(Settings(strict, false, true, false), "read_file", path));
    EXPECT_TRUE(ToolAllowed(Settings(strict, true, false, false), "read_file", path));
    EXPECT_FALSE(ToolAllowed(Settings(strict, true, false, false), "list_sessions", path));
    EXPECT_TRUE(ToolAllowed(Settings(strict, false, false, false), "get_config", Json()));
  }
}

TEST(ToolTablesTest, AnnotationsAndDescriptions) {
  // 15 annotated tools: all 17 except get_config and list_allowed_directories, which have none.
  EXPECT_EQ(std::size(toolAnnotationTable), 15u);
  EXPECT_EQ(LookupToolAnnotations("read_file"), (ToolAnnotations{true, false, true}));
  EXPECT_EQ(LookupToolAnnotations("create_directory"), (ToolAnnotations{false, false, false}));
  EXPECT_EQ(LookupToolAnnotations("execute_command"), (ToolAnnotations{false, true, true}));
  EXPECT_FALSE(LookupToolAnnotations("get_config"));
  EXPECT_FALSE(LookupToolAnnotations("list_allowed_directories"));
  EXPECT_EQ(LookupToolShortDescription("interact_with_process"),
            "Send input to a running process and read its output.");
  EXPECT_FALSE(LookupToolShortDescription("list_directory"));
  // The path key differs per tool, and start_process has none.
  EXPECT_EQ(LookupToolPathKey("move_file"), "source");
  EXPECT_EQ(LookupToolPathKey("edit_block"), "file_path");
  EXPECT_FALSE(LookupToolPathKey("start_process"));
  // Every file tool is path-checkable; every session tool is a terminal tool.
  for (auto tool : fileTools) EXPECT_TRUE(LookupToolPathKey(tool)) << tool;
  for (auto tool : sessionTools) {
    EXPECT_NE(std::find(std::begin(terminalTools), std::end(terminalTools), tool),
              std::end(terminalTools));
  }
}

// Each row is blocked by the pattern with the given index (-1: the substitution pattern).
struct Blocked {
  const char* command;
  int pattern;
};
// Mixed case and extra spaces show that matching ignores both. The backticks inside single quotes
// still hit the substitution pattern, and "grep reboot" and "echo halt" show that some words are
// blocked anywhere in a command.
const Blocked kBlocked[] = {
    {"echo $(whoami)", -1},
    {"echo `id`", -1},
    {"echo 'quoted `tick`'", -1},
    {"  rm -rf build $(ls)", -1},
    {"rm -rf /", 0},
    {"RM -RF ~", 0},
    {"rm -rvf $HOME/x", 0},
    {"rm -rf *", 0},
    {"rm -rf ..", 0},
    {"sudo rm -Rvf /usr", 0},
    {"rm --recursive --force /", 0},
    {"   rm -rf /   ", 0},
    {"del /f /q C:\\Windows", 1},
    {"del * /s", 2},
    {"del /q *.*", 3},
    {"del x /s y /q", 4},
    {"del x /q y /s", 5},
    {"rmdir /s C:\\", 6},
    {"rmdir /s x /q C:\\", 7},
    {"rd /S C:\\", 8},
    {"rd /s x /q c:\\", 9},
    {"format C:", 10},
    {"dd if=/dev/zero of=/dev/sda bs=1M", 11},
    {"mkfs.ext4 /dev/sdb1", 12},
    {"mkfs /dev/sdb1", 12},
    {"fdisk -l", 13},
    {"diskpart", 14},
    {"shutdown -h now", 15},
    {"sudo SHUTDOWN.exe /s", 15},
    {"grep reboot /var/log/syslog", 16},
    {"init 0", 17},
    {"echo halt", 18},
    {"poweroff", 19},
    {":(){ :|:& };:", 20},
    {": ( ) { : | : & } ; :", 20},
    {"chmod 777 /etc", 21},
    {"chmod -R 777 \\share", 21},
    {"takeown /f C:\\Windows", 22},
    {"icacls C:\\ /grant Everyone:(F)", 23},
    {"taskkill /f /im lsass.exe", 24},
    {"vssadmin delete shadows /all", 25},
    {"wmic shadowcopy delete", 26},
    {"bcdedit /set {default} bootstatuspolicy ignoreallfailures", 27},
    // A byte that is not UTF-8 is one character to the patterns, not a barrier.
    {"del x\xff /s y /q", 4},
};

// hit collects -1 and each index, so its size equals the pattern count plus one only if every
// index appears: 28 + 1 = 29.
TEST(IsCommandDangerousTest, BlockedCommandsReportTheirPattern) {
  std::set<int> hit;
  for (const auto& c : kBlocked) {
    SCOPED_TRACE(c.command);
    auto match = IsCommandDangerous(c.command);
    ASSERT_TRUE(match.has_value());
    // The result is the pattern's source text, compared by value, not an index.
    EXPECT_EQ(*match, c.pattern < 0 ? commandSubstitutionPattern : dangerousPatterns[c.pattern]);
    hit.insert(c.pattern);
  }
  EXPECT_EQ(hit.size(), std::size(dangerousPatterns) + 1) << "every pattern is exercised";
}

TEST(IsCommandDangerousTest, OrdinaryCommandsPass) {
  // Near misses: no dangerous target after rm, "init 01" rather than "init 0", a plain variable
  // rather than a substitution, "$ (" with a space, and words such as formatting, halting and
  // rebooted.
  for (const char* command : {"",
                              "   ",
                              "ls -la",
                              "rm -rf build",
                              "rm -rf ./build",
                              "rm -r /tmp/x",
                              "rm -f /tmp/x",
                              "echo $HOME",
                              "echo ${PATH}",
                              "git status && make -j2",
                              "chmod 755 /usr/local/bin/x",
                              "chmod 777 relative",
                              "dd if=a.img of=b.img",
                              "formatting notes",
                              "del file.txt",
                              "cat halting.txt",
                              "rebooted=1",
                              "init 01",
                              "echo \"$ (not substitution)\"",
                              "python3 -c 'print(1)'"}) {
    SCOPED_TRACE(command);
    auto match = IsCommandDangerous(command);
    // The streamed *match is evaluated only when the expectation fails, that is, only when a value
    // is present.
    EXPECT_FALSE(match.has_value()) << *match;
  }
}

// The rm rule: both a recursive and a forced flag, however spelt, before a target at the root,
// the home directory, a bare wildcard or the parent directory.
TEST(IsCommandDangerousTest, RecursiveForcedRemoval) {
  for (const char* command : {
           "rm -fr /",
           "rm -r -f /",
           "rm -f -r $HOME",
           "rm -R --force ~",
           "rm --force -R *",
           "rm --recursive -f ..",
           "rm --force --recursive /",
           "rm --no-preserve-root --recursive --force /",
           "rm -rf --no-preserve-root /",
           "rm -r -v -f /etc",
           "rm -vfr ..",
           "rm -rf -- /",
           "rm -rf \"/\"",
           "rm -rf '~'",
           "rm -fr \"$HOME\"",
           "rm\t-f\t-r\t/",
           "rm -r\n-f /",
           "sudo rm -Rf /usr",
           "git rm -rf /",
           "cd /tmp && RM -FR ~/",
       }) {
    SCOPED_TRACE(command);
    auto match = IsCommandDangerous(command);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(*match, dangerousPatterns[0]);
  }
  // Not refused: "." is not the parent directory, "rm -f -- ~" has no recursive flag, "git rm -r
  // --cached ." has no force flag, and "farm" does not start a separate rm word.
  for (const char* command : {
           "rm -f build/x.o",
           "rm -r ./tmp",
           "git rm -r --cached .",
           "rm -rf build",
           "rm -fr dist/",
           "rm -r -f tmp",
           "rm -rf -- build",
           "rm -rf .",
           "rm -rf \"build\"",
           "rm -r --interactive=never ./x",
           "rm -f -- ~",
           "rm -R /tmp/x",
           "farm -rf /",
       }) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(IsCommandDangerous(command).has_value());
  }
}

// Whatever the rm rule refused in its first form stays refused.
TEST(IsCommandDangerousTest, RemovalRuleRefusesAllItUsedTo) {
  // The reference regex needs the flags directly before the target.
  const RE2 former(
      R"((?i)\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f[a-zA-Z]*|--recursive\s+--force|-rf)\s+([/~]|\$HOME|\*|\.\.))");
  const RE2 current(re2::StringPiece(dangerousPatterns[0].data(), dangerousPatterns[0].size()));
  const std::vector<std::string> prefixes = {"", "sudo ", "git ", "/bin/"};
  const std::vector<std::string> flags = {"-rf",         "-fr", "-r", "-f",  "-R",  "-v",
                                          "-rvf",        "-Rf", "-rF", "-fR", "-x",  "--",
                                          "--recursive", "--force", "--no-preserve-root"};
  const std::vector<std::string> targets = {"/",   "~",    "$HOME",   "*",      "..",
                                            "build", "./tmp", "\"/\"", "/tmp/x", "~/x",
                                            "../x",  ".",     "*.o",   "$HOMEDIR"};
  int formerly_refused = 0;
  for (const std::string& prefix : prefixes) {
    for (const char* separator : {" ", "  ", "\t"}) {
      for (const std::string& first : flags) {
        for (const std::string& second : flags) {
          for (const std::string& target : targets) {
            // The loops build 4 prefixes × 3 separators × 15 × 15 flags × 14 targets × 2 forms =
            // 75600 commands; the one-flag form is repeated for every second flag.
            for (const std::string& command :
                 {prefix + "rm" + separator + first + separator + target,
                  prefix + "rm" + separator + first + separator + second + separator + target}) {
              // Only commands the reference matches must match the current pattern; the current
              // pattern may refuse more.
              if (!RE2::PartialMatch(command, former)) continue;
              ++formerly_refused;
              EXPECT_TRUE(RE2::PartialMatch(command, current)) << command;
            }
          }
        }
      }
    }
  }
  // More than 1000 matches shows that the enumeration really reached the reference regex, so the
  // loop did not pass vacuously.
  EXPECT_GT(formerly_refused, 1000);
}

TEST(IsCommandDangerousTest, PatternsCompile) {
  for (auto source : dangerousPatterns) {
    RE2 re(re2::StringPiece(source.data(), source.size()));
    EXPECT_TRUE(re.ok()) << source << ": " << re.error();
  }
  // 28 patterns, matching indices 0 to 27 in kBlocked.
  EXPECT_EQ(std::size(dangerousPatterns), 28u);
  EXPECT_EQ(commandSubstitutionPattern.size(), 6u);
}

}  // namespace
}  // namespace corvane::guard
