// The desktop and HTTP modes of run.
#pragma once

#include "app/options.h"
#include "base/result.h"

namespace corvane::app {

// Takes the start-up lock, replaces an earlier copy, starts the control panel and the
// connection service, opens the panel window (desktop mode), and serves until a stop signal,
// the panel's quit or a panel failure; then shuts down in order.
base::Status serve(const Options& options);

}  // namespace corvane::app
