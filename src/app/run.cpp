#include "app/run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/options.h"
#include "app/serve.h"
#include "app/signals.h"
#include "guard/config.h"
#include "mcp/stdio.h"
#include "tools/server.h"

namespace corvane::app {

namespace {

// Serves the tool server over standard input and output until the input ends or a stop
// signal arrives. How the transport ended is not an error of the program.
base::Status serveStdio(guard::Manager& manager, const base::Context& signal_ctx) {
  auto server = tools::Server::NewServer(manager);
  auto [ctx, cancel] = base::Context::WithCancel(signal_ctx);
  (void)mcp::ServeStdio(ctx, server->mcp());
  cancel();
  server->Close();
  return base::Ok();
}

}  // namespace

base::Status run(const std::vector<std::string>& args) {
  ParseOutcome parsed = ParseOptions(args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::kHelp:
      std::cerr << UsageText();
      std::exit(0);
    case ParseOutcome::Kind::kError:
      std::cerr << parsed.error << '\n' << UsageText();
      std::exit(2);
    case ParseOutcome::Kind::kOk:
      break;
  }
  const Options& options = parsed.options;
  if (options.version) {
    std::cout << kVersionLine << '\n' << std::flush;
    return base::Ok();
  }
  if (options.mode != "desktop" && options.mode != "http" && options.mode != "stdio") {
    return base::InvalidArgument("unsupported mode: " + options.mode);
  }

  if (options.mode != "stdio") return serve(options);

  auto manager = guard::Manager::NewManager();
  if (!manager) return manager.error();
  (void)(*manager)->Get();

  auto signals = StopSignals::Install(base::Context::Background());
  if (!signals) return signals.error();
  // A client that goes away must end writes with an error, not the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  return serveStdio(**manager, (*signals)->context());
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Status status = run(args);
  if (!status.ok()) {
    std::cerr << "[corvane] " << status.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace corvane::app
