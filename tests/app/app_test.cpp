/*
 * Checks the command-line layer of corvane: ParseOptions and UsageText called directly, the built
 * binary run as a child process with its data folder pointed at a temporary directory, and
 * StopSignals installing and then removing handlers for SIGINT and SIGTERM. The process tests
 * compare exit status, stdout and stderr byte for byte. They also use the absence of config.json
 * to show that the version and mode checks finish before any configuration is read.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "app/options.h"
#include "app/signals.h"
#include "testing/program.h"

namespace corvane::app {
namespace {

using testing::RunProgram;
using testing::TempDir;

TEST(Options, ParsesSingleDashForms) {
  // Single and double dashes are both accepted. A value may follow as the next argument or after
  // '=', and a boolean flag can take an explicit false, so no_tunnel ends up false.
  auto r = ParseOptions({"-mode=http", "-addr", "127.0.0.1:1", "--dashboard-addr=x:2",
                         "-no-browser", "-no-tunnel=false", "rest", "-version"});
  ASSERT_EQ(r.kind, ParseOutcome::Kind::kOk);
  EXPECT_EQ(r.options.mode, "http");
  EXPECT_EQ(r.options.addr, "127.0.0.1:1");
  EXPECT_EQ(r.options.dashboard_addr, "x:2");
  EXPECT_TRUE(r.options.no_browser);
  EXPECT_FALSE(r.options.no_tunnel);
  EXPECT_FALSE(r.options.version) << "arguments after the options are ignored";
  // With no arguments at all, the mode defaults to desktop.
  EXPECT_EQ(ParseOptions({}).options.mode, "desktop");
}

TEST(Options, RejectsAndHelp) {
  // These are the inputs the parser rejects: an unknown flag, a flag with no value, a boolean
  // given a non-boolean value, and three leading dashes. After '--' the unknown flag is a plain
  // argument, so that case is kOk.
  const struct {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
  } cases[] = {
      {{"-nosuch"}, ParseOutcome::Kind::kError},
      {{"-mode"}, ParseOutcome::Kind::kError},
      {{"-version=maybe"}, ParseOutcome::Kind::kError},
      {{"---mode=x"}, ParseOutcome::Kind::kError},
      {{"-h"}, ParseOutcome::Kind::kHelp},
      {{"-help"}, ParseOutcome::Kind::kHelp},
      {{"--", "-nosuch"}, ParseOutcome::Kind::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ParseOptions(c.args).kind, c.kind);
  }
  std::string usage = UsageText();
  for (const char* help : {"desktop, http or stdio", "print version", "run without cloudflared",
                           "do not open the dashboard automatically"}) {
    EXPECT_NE(usage.find(help), std::string::npos) << help;
  }
}

TEST(Program, VersionModeCheckAndExitStatus) {
  TempDir data;
  const std::string bin = testing::BuiltProgram("src/app/corvane");
  // HALYARD_DATA_DIR sends anything the program would store into the temporary folder, which the
  // final check inspects.
  const std::vector<std::string> env = {"HALYARD_DATA_DIR=" + data.path()};
  // -version wins over an invalid mode in either order. An unsupported mode alone exits 1, and
  // since stdio works but STDIO fails, the mode is matched case-sensitively.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-version"}, 0, "corvane 1.0.1\n", ""},
      {{"-version", "-mode=bogus"}, 0, "corvane 1.0.1\n", ""},
      {{"-mode", "bogus", "-version"}, 0, "corvane 1.0.1\n", ""},
      {{"-mode", "STDIO"}, 1, "", "[corvane] unsupported mode: STDIO\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv, env);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // An unknown flag exits 2 with nothing on stdout and the usage text, which lists
  // -dashboard-addr, on stderr.
  auto bad = RunProgram({bin, "-nosuch"}, env);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("-dashboard-addr"), std::string::npos);
  // Help also goes to stderr, but exits 0.
  auto help = RunProgram({bin, "-h"}, env);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("desktop, http or stdio"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / "config.json"))
      << "nothing is loaded before the mode check";
}

TEST(Program, StdioModeWithEmptyInputPrintsNothingAndExitsZero) {
  TempDir data;
  // An empty stdin ends stdio mode at once, with no output and status 0.
  auto r = RunProgram({testing::BuiltProgram("src/app/corvane"), "-mode=stdio"},
                      {"HALYARD_DATA_DIR=" + data.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(StopSignals, FirstSignalEndsTheContextLaterOnesAreAbsorbed) {
  auto signals = StopSignals::Install(base::Context::Background());
  ASSERT_TRUE(signals.ok());
  // The context comes from the installed handler rather than from Background itself, so only a
  // signal can end it.
  const base::Context ctx = (*signals)->context();
  EXPECT_FALSE(ctx.Done());
  // raise delivers SIGINT to this process, and WaitFor gives the handler up to 20 seconds to
  // cancel the context.
  raise(SIGINT);
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(20)));
  raise(SIGTERM);  // absorbed: this process lives on
  raise(SIGINT);
  (*signals)->Stop();
  // Stop must put both signals back to the default action. Passing a null new action to sigaction
  // only reads the current one.
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
  sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace corvane::app
