// The walk behind start_search.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "guard/path_policy.h"

namespace corvane::tools {

// Searches below rooted.rel in rooted.root, depth first in ascending name order, the start first.
// With by_name, entries whose lower-cased name contains the lower-cased pattern are results
// {"path"}; otherwise the lines of regular files of at most 1 MiB that contain it are results
// {"line", "path", "text"} (text: the line's first 500 bytes; a line over 64 KiB ends the
// file's scan). Paths are root.Name() joined with the entry's path. Entries that paths, the
// call's checker, refuses are skipped with everything below them, links are neither matched nor
// followed, entries that cannot be read are passed over. Stops before the entry after 100
// results, after 20,000 entries or 5 seconds. Returns {"results", "truncated", "visited"}; the
// error is ctx's when the call was cancelled.
base::Result<base::Json> searchTree(const guard::PathChecker& paths,
                                    const guard::RootedPath& rooted, std::string_view pattern,
                                    bool by_name, const base::Context& ctx);

}  // namespace corvane::tools
