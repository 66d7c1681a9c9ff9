// The standard-input/output transport: one client, one session, newline-delimited messages.
//
// ServeStdio reads messages from in_fd, one per line (a trailing carriage return is dropped,
// blank lines are skipped), and writes every reply as one whole line to out_fd; replies never
// interleave and nothing else is written there. Tool calls go to `workers` threads through a
// queue of `queue_size` calls; a call that finds the queue full runs at once on the reading
// thread. Everything else is answered on the reading thread in arrival order.
//
// A line longer than max_message_bytes is skipped up to its line feed (never buffered whole)
// and answered with an Invalid Request error whose data names the limit; the next line is read
// normally.
//
// Returns:
//   - Ok at the end of input, after every call already received has been answered;
//   - ctx's error when ctx ends: running calls are cancelled (their contexts end) and the
//     function returns once they have returned;
//   - the read or write error when in_fd or out_fd fails.
// Errors of the transport itself are also written to the error log.
//
// Thread-safety: one ServeStdio per pair of descriptors at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mcp/server.h"

namespace corvane::mcp {

inline constexpr size_t kMaxStdioMessageBytes = 16 * 1024 * 1024;

struct StdioOptions {
  int in_fd = 0;
  int out_fd = 1;
  int workers = 5;
  size_t queue_size = 100;
  size_t max_message_bytes = kMaxStdioMessageBytes;
  // Receives one line of text without its line feed; called from any thread. The default
  // writes the local date and time, a space and the line to standard error.
  std::function<void(std::string_view)> error_log;
};

base::Status ServeStdio(const base::Context& ctx, Server& server, StdioOptions options = {});

}  // namespace corvane::mcp
