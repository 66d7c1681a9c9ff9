/*
 * Lexical path operations on POSIX strings, most of which end in CleanPath so that their results
 * share one normal form. Two operations consult the system: AbsPath reads the working directory,
 * and ResolvePath tries a single openat2 check before falling back to realpath. SplitHostPort and
 * JoinHostPort parse and build "host:port" addresses with bracketed IPv6 hosts.
 */
#include "base/path.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#ifdef __linux__
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <vector>

namespace corvane::base {

namespace {

// True when path (absolute and cleaned) names an existing object that is reached without any
// symbolic link, which makes it its own resolved form. One system call, where realpath(3) reads
// every component as a link in turn. Any failure (a link on the way, a missing name, a kernel
// without openat2) leaves the answer to realpath.
bool resolvesToItself(const std::string& path) {
#if defined(__linux__) && defined(SYS_openat2)
  // O_PATH opens the object without needing read permission, and RESOLVE_NO_SYMLINKS makes the
  // call fail if any component is a link.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  (void)path;
  return false;
#endif
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels the previous real component. With nothing to cancel, it is kept in a relative
    // path and dropped at the root, so "a/../../b" gives "../b" and "/../x" gives "/x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string JoinPath(std::string_view a, std::string_view b) {
  // Unlike CleanPath, two empty inputs give "" rather than ".". Also, b is appended even when it
  // is absolute, so JoinPath("/a", "/b") is "/a/b".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that a parent at the root cleans to "/" rather than "." ("/x" gives "/").
  // For "a/b/", the trailing slash is the one found, giving "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return ErrnoError(errno, "getwd");
  return JoinPath(buf, path);
}

Result<std::string> RelPath(std::string_view base_in, std::string_view target_in) {
  std::string base = CleanPath(base_in);
  std::string target = CleanPath(target_in);
  if (base == target) return std::string(".");
  // A base of "." is treated as no components at all, so from "." to "a/b" gives "a/b".
  if (base == ".") base.clear();
  if (IsAbsPath(base) != IsAbsPath(target)) {
    return InvalidArgument("Rel: can't make " + target + " relative to " + base);
  }
  auto split = [](const std::string& p) {
    std::vector<std::string_view> parts;
    std::string_view v(p);
    size_t i = 0;
    // The bound includes size so that the last component is taken, and the j > i test skips the
    // empty piece before a leading "/".
    while (i <= v.size()) {
      size_t j = v.find('/', i);
      if (j == std::string_view::npos) j = v.size();
      if (j > i) parts.push_back(v.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(base), t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  for (size_t k = common; k < b.size(); ++k) {
    // A ".." left in base stands for a folder whose name is unknown, so the way back cannot be
    // written; from "../x" to "y" fails here.
    if (b[k] == "..") return InvalidArgument("Rel: can't make " + target + " relative to " + base);
  }
  std::string out;
  // Example: base "/a/b" and target "/a/c/d" share one component; "b" yields one "..", then "c/d"
  // follows, giving "../c/d".
  for (size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out.append(t[k]);
  }
  return out.empty() ? std::string(".") : out;
}

Result<std::string> ResolvePath(std::string_view path) {
  std::string p(path);
  // The fast path needs the input to be already absolute and clean, since a ".." after a link
  // resolves differently from its lexical form. It must also be free of NUL, which c_str would cut
  // short.
  if (IsAbsPath(p) && p.find('\0') == std::string::npos && CleanPath(p) == p &&
      resolvesToItself(p)) {
    return p;
  }
  char* resolved = realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return ErrnoError(errno, "lstat " + p);
  std::string out(resolved);
  free(resolved);
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return InvalidArgument("address " + std::string(address) + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The closing bracket must be followed directly by the port colon: "[::1]:80" gives host
    // "::1", while "[a]:1:2" has further colons after it.
    if (close + 1 != colon)
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    out.host = std::string(address.substr(1, close - 1));
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // Brackets anywhere else, in an unbracketed host or in the port, are rejected, while an empty
  // host as in ":80" passes.
  if (out.host.find_first_of("[]") != std::string::npos ||
      address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return fail(out.host.find('[') != std::string::npos ? "unexpected '[' in address"
                                                        : "unexpected ']' in address");
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out.append(port);
  return out;
}

}  // namespace corvane::base
