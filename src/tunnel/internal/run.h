// One tunnel child as seen by its watchers: what they need to tell whether it is still the
// manager's current child and how to read its output.
#pragma once

#include <cstdint>
#include <string>

#include "tunnel/tunnel.h"

namespace corvane::tunnel {

struct Manager::Run {
  // Fixed before the child starts.
  std::string mode;
  uint64_t generation = 0;
  process::Process* proc = nullptr;  // the waiter owns the child; watchers only compare or kill
  std::string localHostPort;         // providers: "127.0.0.1:<port>"
  std::string localPort;             // providers
  std::string configDir;             // providers: removed by the waiter

  // cpolar: the account was authenticated (shared by the run's two line watchers).
  bool authenticated = false;  // guarded by Manager::mu_
};

}  // namespace corvane::tunnel
