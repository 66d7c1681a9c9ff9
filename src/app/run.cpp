#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/options.h"
#include "guard/config.h"

namespace corvane::app {

namespace {

base::Status runMode(const Options& options, guard::Manager& manager) {
  (void)manager.Get();
  return base::FailedPrecondition("mode " + options.mode + " is not available yet");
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

  auto manager = guard::Manager::NewManager();
  if (!manager) return manager.error();
  return runMode(options, **manager);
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
