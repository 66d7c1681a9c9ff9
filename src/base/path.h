// Path words used everywhere: all lexical unless stated, POSIX separators.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

// Cleaned path: repeated slashes collapse, "." components go, ".." removes the component
// before it (at the root it stays at the root), no trailing slash except for "/" itself, and
// the empty path becomes ".".
std::string CleanPath(std::string_view path);
bool IsAbsPath(std::string_view path);
// Joins with "/" and cleans; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element, cleaned ("." when there is none).
std::string DirName(std::string_view path);
// The last element after trailing slashes are removed ("/" for the root, "." for empty).
std::string BaseName(std::string_view path);

// The path made absolute: joined to the working directory if relative, then cleaned.
Result<std::string> AbsPath(std::string_view path);
// The relative path that leads from base to target, both cleaned first; both must be absolute
// or both relative. "." when they are equal.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// Every symbolic link resolved (realpath semantics: a missing component, a dangling link or a
// loop is an error carrying the system's text).
Result<std::string> ResolvePath(std::string_view path);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port" or "[v6]:port". A missing port or stray brackets are errors; an empty
// host is not. The port text is kept as written.
Result<HostPort> SplitHostPort(std::string_view address);
// "host:port", bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace corvane::base
