// Whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

// The whole content of path. Errors carry the system's text ("open <path>: <reason>").
Result<std::string> ReadFile(const std::string& path);

// Replaces path atomically: a new temporary file named temp_prefix + a unique suffix in the
// same folder, permissions set to mode, data written and synced, then renamed over path. A
// failure of the permission change or the write is reported in preference to one of the close;
// the temporary file is removed on every way out.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix);

// Creates path and its missing parents with mode (existing folders are left as they are).
Status MakeDirs(const std::string& path, mode_t mode);

}  // namespace corvane::base
