// The program's entry sequence, shared by all modes.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::app {

// Runs corvane with the given arguments (program name excluded). Returns an error for main to
// print as "[corvane] <text>"; the usage cases end the process themselves (status 0 or 2).
base::Status run(const std::vector<std::string>& args);

// main's body: run, print its error, return the exit status.
int Main(int argc, char** argv);

}  // namespace corvane::app
