// One serving copy per user: the start-up lock and the replacement of an earlier copy.
//
// Acquire serialises start-ups through an flock on "desktop.lock" in the user's cache folder.
// ReplaceIncludingLegacy frees the ports this copy needs: it proves that every holder is an
// earlier copy of this program run by the same user, asks it to quit through its control panel,
// then stops it with SIGTERM and finally SIGKILL. Nothing is ever signalled unless it was
// verified, and verified again as the very same process right before each signal.
//
// Runs on the start-up thread only; no internal locking.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace corvane::instance {

// Unlocks and closes the lock file; calling it again does nothing.
using ReleaseFunc = std::function<void()>;

// Waits (polling every 50 ms) until the start-up lock is held or ctx ends (its error then).
base::Result<ReleaseFunc> Acquire(const base::Context& ctx);
// Acquire with the lock file "desktop.lock" in dir (created 0700 with parents).
base::Result<ReleaseFunc> acquireAt(const base::Context& ctx, const std::string& dir);

using LogFunc = std::function<void(const std::string&)>;
// Asks the copy whose control panel listens at address ("host:port") to quit; true when it
// accepted. Bounded by the context.
using QuitRequestFunc = std::function<bool(const base::Context&, const std::string& address)>;

// Asks the copy whose control panel listens at address to quit: loads the panel page, takes the
// panel token from it and posts the quit route with it. True when the quit was accepted. The
// whole exchange is bounded by 3 seconds within ctx.
bool RequestQuit(const base::Context& ctx, const std::string& address);

// Frees the ports of current (panel first, then MCP) and of legacy addresses held by earlier
// copies. Legacy-only ports held by strangers are left alone; a stranger on a current port
// ends it with "端口 %d 被其他程序或无法核验的进程占用（PID %d），请先释放该端口". Logs one line
// when a replacement happened.
base::Status ReplaceIncludingLegacy(const base::Context& ctx,
                                    const std::vector<std::string>& current,
                                    const std::vector<std::string>& legacy, const LogFunc& log,
                                    const std::vector<std::string>& quit_targets,
                                    const QuitRequestFunc& request_quit);

// The build identification record embedded in every build of the backend.
std::string_view BuildRecord();

}  // namespace corvane::instance
