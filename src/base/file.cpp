/*
 * Reads whole files, replaces files atomically through a temporary file in the same folder, and
 * creates folder chains. Every system-call failure becomes an ErrnoError that names the operation
 * and the path, and each descriptor opened here is closed before returning.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace corvane::base {

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported; the loop ends only when
      // read returns 0.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      close(fd);
      return ErrnoError(err, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

namespace {
Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write " + name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}
}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix) {
  std::string tmpl = JoinPath(DirName(path), std::string(temp_prefix) + "XXXXXX");
  // mkstemp replaces the six X's in place and creates the file exclusively, so concurrent writers
  // never share a temporary name.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return ErrnoError(errno, "open " + tmpl);
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  Status result = Ok();
  // fchmod is not masked by the umask, so the final file gets exactly mode.
  if (fchmod(fd, mode) != 0) result = ErrnoError(errno, "chmod " + tmpl);
  if (result.ok()) result = WriteAll(fd, data, tmpl);
  // The data is synced before the rename so that the new name never points at data not yet on
  // disk.
  if (result.ok() && fsync(fd) != 0) result = ErrnoError(errno, "sync " + tmpl);
  // The close is attempted even after an earlier failure, so the descriptor never leaks.
  if (close(fd) != 0 && result.ok()) result = ErrnoError(errno, "close " + tmpl);
  if (result.ok() && rename(tmpl.c_str(), path.c_str()) != 0) {
    result = ErrnoError(errno, "rename " + tmpl + " " + path);
  }
  if (!result.ok()) unlink(tmpl.c_str());
  return result;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st;
  if (stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError(ENOTDIR, "mkdir " + clean);
  }
  // Parents are created first by recursion, which stops where DirName gives back its input ("/" or
  // "."). For example, for "a/b/c" where only "a" exists, "a/b" is made and then "a/b/c".
  std::string parent = DirName(clean);
  if (parent != clean) {
    Status s = MakeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  // EEXIST is accepted because someone else may have created the folder between the stat and this
  // mkdir.
  if (mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError(errno, "mkdir " + clean);
  return Ok();
}

}  // namespace corvane::base
