// Building blocks of the replacement, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::instance::internal {

struct processInfo {
  int PID = 0;
  std::string Owner;
  std::string Started;
  std::string Executable;
};

// The port of a loopback "host:port"; errors "只检查本机回环端口" and "无效的本机端口".
base::Result<int> addressPort(const std::string& address);

// Process numbers from `lsof -Fp` output.
std::vector<int> parseListenerPIDs(std::string_view lsof_output);
// The owner, start time and command of `ps -o uid=,lstart=,comm=` output; nothing when it
// does not have that shape.
std::optional<processInfo> parsePsLine(int pid, std::string_view ps_output);

base::Result<std::vector<int>> listenerPIDs(int port);
// Nothing when the process is gone.
base::Result<std::optional<processInfo>> inspectProcess(int pid);

// Symbolic links resolved where possible, made absolute, cleaned.
std::string canonical(const std::string& path);
bool sameProcess(const processInfo& a, const processInfo& b);
bool sameApplication(const std::string& own_executable, const std::string& other_executable);

}  // namespace corvane::instance::internal
