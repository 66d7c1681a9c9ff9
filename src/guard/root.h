// The confined directory handle: an open directory under which names are resolved without ever
// reaching anything outside it.
//
// Contract the file tools rely on:
// - Every name is relative to the handle's directory and is resolved one component at a time
//   from an open directory descriptor (openat with O_NOFOLLOW, readlinkat for links). Nothing is
//   resolved by the kernel from a path string, so a component re-pointed while a call runs is
//   caught at the step that meets it.
// - ".." moves to the directory the walk came from and fails at the handle's directory: it never
//   leaves it. "." and empty components are skipped; the name "." is the directory itself.
// - Symbolic links met on the way (and at the end, for the operations that follow a final link)
//   are read and followed as long as they stay inside. An absolute link, a relative link that
//   climbs out, more than 40 links in one name, an absolute name and a name holding a NUL byte
//   fail. Escapes fail with "<op> <name>: path escapes from parent" (code kPermissionDenied).
// - Every other failure carries the platform's text: "<op> <name>: <strerror>", with the errno
//   in Error::sys_errno(). Names of PATH_MAX bytes or more fail with ENAMETOOLONG.
// - A Fence, when given, names objects that stay out of reach even inside the directory: a
//   fenced directory refuses everything below it, a fenced file refuses being opened, examined
//   or renamed (identified by device and inode, so hard links and any path leading there count),
//   and a predicate refuses physical paths (the path below the handle's directory, beginning
//   with "/", after links are resolved). Refusals read "<op> <name>: Permission denied"
//   (EACCES). Nothing is truncated or created before these checks pass.
// - Only regular files and directories are opened (read, written, listed, walked from). A named
//   pipe, a device or a socket is refused with "<op> <name>: not a regular file or directory"
//   (IsSpecialFileRefusal), without waiting for a peer and, where it can be seen in time,
//   without opening it at all. Examining, renaming and listing them stay possible.
//
// Thread-safety: a Root is safe for concurrent use by several threads; it owns one directory
// descriptor and every operation opens and closes its own descriptors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane::guard {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

inline constexpr std::string_view kSpecialFileRefused = "not a regular file or directory";

// True for the error of an operation refused because its object is a special file.
bool IsSpecialFileRefusal(const base::Error& error);

struct Fence {
  std::vector<FileId> objects;
  // True for a physical path ("/a/b" below the handle's directory) that must not be reached.
  std::function<bool(std::string_view physical)> refuses;
};

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  FileType type;  // of the entry itself: a link is kSymlink, whatever it points to
};

// An open file obtained through a Root. Closes its descriptor when destroyed.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  // size_at_open: the file's length when it was opened, which Read uses to size its buffer.
  File(int fd, off_t size_at_open) : fd_(fd), size_at_open_(size_at_open) {}
  File(File&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_at_open_(other.size_at_open_) {}
  File& operator=(File&& other) noexcept;
  ~File();

  int fd() const { return fd_; }
  // Reads until end of file or until limit bytes were read, whichever comes first.
  base::Result<std::string> Read(size_t limit);
  // Writes all of data.
  base::Status Write(std::string_view data);
  base::Result<struct stat> Stat() const;
  // Up to max_entries entries of the open directory, in the order the file system returns them,
  // without "." and "..". Errors read "readdir: <reason>".
  base::Result<std::vector<DirEntry>> ReadDir(size_t max_entries) const;
  // Closes the descriptor; the error of close(2), if any. Idempotent.
  base::Status Close();

 private:
  int fd_;
  off_t size_at_open_ = -1;  // unknown
};

enum class OpenMode {
  kRead,      // read-only
  kTruncate,  // write-only, created with perm when missing, emptied otherwise
  kAppend,    // write-only appending, created with perm when missing
};

enum class WalkAction { kContinue, kSkipDir, kStop };

class Root;

// An entry as Walk reports it. Valid only during the call that reports it.
class WalkEntry {
 public:
  std::string path;  // the walk's starting name joined with the names below it
  std::string name;
  FileType type = FileType::kOther;  // of the entry itself: a link is kSymlink
  // Where the entry lies below the handle's directory ("/a/b", "/" for the directory itself):
  // links on the way to the start are resolved, and below the start none is followed, so an
  // entry lies where its directory lies, under its own name.
  std::string physical;

  // Opens the entry for reading if it is a regular file, from the directory that the walk holds
  // open: nothing is resolved again and no link is followed. Fenced like Root::OpenFile; anything
  // but a regular file fails with kSpecialFileRefused. Its details go to st when given.
  base::Result<File> OpenRegular(struct stat* st = nullptr) const;

 private:
  friend class Root;
  const Root* root_ = nullptr;
  int dir_fd_ = -1;  // the directory holding the entry; -1 for the start
};

// Called by Walk for each entry. err is null for a normal visit. It is set when the starting
// name cannot be examined, and in a second call for a directory that cannot be opened or read,
// after the first call for it. kSkipDir on a directory skips what is below it; kStop ends the
// walk.
using WalkFunc = std::function<WalkAction(const WalkEntry& entry, const base::Error* err)>;

class Root {
 public:
  // Opens dir (links in dir itself are followed: it is the trusted starting point). The error
  // carries the system's text ("open <dir>: <reason>").
  static base::Result<Root> Open(const std::string& dir, Fence fence = {});

  Root(Root&& other) noexcept;
  Root& operator=(Root&& other) noexcept;
  ~Root();

  // The directory as given to Open.
  const std::string& Name() const { return name_; }
  // Closes the directory descriptor; later operations fail with EBADF. Idempotent.
  void Close();

  // Opens name, following a final link. kTruncate and kAppend create a missing file with perm
  // (before the umask); a directory can only be opened with kRead.
  base::Result<File> OpenFile(std::string_view name, OpenMode mode, mode_t perm = 0644) const;
  // At most limit bytes of name (pass the largest acceptable size + 1 to detect more).
  base::Result<std::string> ReadFile(std::string_view name, size_t limit) const;
  // Creates or empties name (perm when created) and writes data. A write error is reported in
  // preference to one of the close.
  base::Status WriteFile(std::string_view name, std::string_view data, mode_t perm = 0644) const;
  // Details of name, following (Stat) or not following (Lstat) a final link.
  base::Result<struct stat> Stat(std::string_view name) const;
  base::Result<struct stat> Lstat(std::string_view name) const;
  // Creates name and its missing parents with perm; an existing directory is not an error.
  base::Status MkdirAll(std::string_view name, mode_t perm = 0755) const;
  // Renames from to to, both inside the handle; final links are not followed (a link is
  // renamed itself). An existing destination is replaced as rename(2) does.
  base::Status Rename(std::string_view from, std::string_view to) const;
  // Like Rename, but never replaces anything at to, a dangling link included: an existing
  // destination fails with EEXIST, decided by the file system in the same step as the rename.
  base::Status RenameNoReplace(std::string_view from, std::string_view to) const;
  // Up to max_entries entries of the directory name (following a final link), in the order the
  // file system returns them, without "." and "..".
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view name, size_t max_entries) const;
  // Depth first from name (following a final link at name only), the starting entry first, the
  // entries of each directory in ascending byte order of their names. Links below the start are
  // reported, not followed.
  void Walk(std::string_view name, const WalkFunc& fn) const;

 private:
  friend class Resolver;
  friend class WalkEntry;
  Root(int fd, std::string name, Fence fence)
      : fd_(fd), name_(std::move(name)), fence_(std::move(fence)) {}
  base::Status rename(std::string_view from, std::string_view to, bool replace) const;
  WalkAction walkDir(int dir_fd, const WalkEntry& self, const WalkFunc& fn) const;
  // What the fence keeps out: an object by its identity, a place by its physical path.
  bool fenced(const struct stat& st) const;
  bool refused(std::string_view physical) const;

  int fd_;
  std::string name_;
  Fence fence_;
};

}  // namespace corvane::guard
