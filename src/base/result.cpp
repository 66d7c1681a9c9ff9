/*
 * Turns errno values into Error objects carrying the platform text from strerror_r, a Code from a
 * fixed table, and the errno itself. Wrap adds context while keeping the code and errno.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace corvane::base {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU variant may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(err, buf, sizeof buf);
#else
  // This variant returns nonzero for an unknown number or a buffer that is too small, and the
  // number is then shown instead.
  if (strerror_r(err, buf, sizeof buf) != 0) return "errno " + std::to_string(err);
  return buf;
#endif
}

namespace {
Code CodeForErrno(int err) {
  switch (err) {
    case ENOENT:
    // ENOTDIR counts as not found: a path component that is not a folder means the named object
    // does not exist.
    case ENOTDIR:
      return Code::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return Code::kAlreadyExists;
    case EACCES:
    case EPERM:
    case EXDEV:
      return Code::kPermissionDenied;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
      return Code::kInvalidArgument;
    case ENOSPC:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:
      return Code::kResourceExhausted;
    case ETIMEDOUT:
      return Code::kDeadlineExceeded;
    case ECANCELED:
      return Code::kCancelled;
    default:
      return Code::kInternal;
  }
}
}  // namespace

Error ErrnoError(int err, std::string_view what) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += ErrnoText(err);
  return Error(CodeForErrno(err), std::move(msg), err);
}

Error Wrap(std::string_view context, const Error& err) {
  std::string msg(context);
  msg += ": ";
  msg += err.message();
  return Error(err.code(), std::move(msg), err.sys_errno());
}

}  // namespace corvane::base
