#include "guard/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/path.h"

namespace corvane::guard {
namespace {

constexpr int kMaxLinks = 40;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string describe(std::string_view op, std::string_view name) {
  std::string out(op);
  out += ' ';
  out += name;
  return out;
}

base::Error escapeError(std::string_view op, std::string_view name) {
  return base::Error(base::Code::kPermissionDenied,
                     describe(op, name) + ": path escapes from parent");
}

FileType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

// What OpenFinal opens: a pipe, a device or a socket could block the open or the reads and
// writes after it for good.
bool openable(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

int openDirAt(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Walks a name below a Root one component at a time. Holds the directories it passed through,
// so that ".." returns to the directory the walk came from instead of asking the file system.
class Resolver {
 public:
  Resolver(const Root& root, std::string_view op, std::string_view name)
      : root_(root), op_(op), name_(name) {}

  // Checks the name and opens every directory component, following links, until only the
  // final component is left in last() (empty when the name denotes dir() itself). With
  // create_dirs, missing directories on the way are created with create_perm.
  base::Status Descend() {
    if (!started_) {
      started_ = true;
      if (name_.find('\0') != std::string_view::npos) return fail(EINVAL);
      if (name_.empty()) return fail(ENOENT);
      if (name_.size() >= PATH_MAX) return fail(ENAMETOOLONG);
      if (name_.front() == '/') return escapeError(op_, name_);
      push(name_);
    }
    last_.clear();
    while (!pending_.empty()) {
      std::string part = std::move(pending_.back());
      pending_.pop_back();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (dirs_.empty()) return escapeError(op_, name_);
        dirs_.pop_back();
        names_.pop_back();
        continue;
      }
      if (pending_.empty()) {
        last_ = std::move(part);
        return base::Ok();
      }
      if (auto entered = enter(part); !entered) return entered;
    }
    return base::Ok();
  }

  // Reads last() as a symbolic link and queues its target. Returns false (and changes nothing)
  // when last() is not a link. After true, call Descend again.
  base::Result<bool> ExpandLast() { return expand(last_); }

  // Opens the final component with flags (O_NOFOLLOW added), following links to it. Only a
  // regular file or a directory is opened; anything else fails with kSpecialFileRefused. The
  // object's details go to opened when given.
  base::Result<Fd> OpenFinal(int flags, mode_t perm, struct stat* opened = nullptr) {
    for (;;) {
      if (auto d = Descend(); !d) return d.error();
      // The physical path is known before anything is opened: nothing gets created under a
      // refused name.
      if (auto ok = CheckFinal(nullptr); !ok) return ok.error();
      int fd;
      if (last_.empty()) {
        if ((flags & O_ACCMODE) != O_RDONLY) return fail(EISDIR);
        fd = ::openat(dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else {
        // Opening a device can act on it by itself (a new terminal, a rewound tape): special
        // files are refused before the open when they can be seen. O_NONBLOCK keeps an open
        // from waiting for the other end of a pipe that took the name's place meanwhile.
        struct stat seen;
        if (::fstatat(dir(), last_.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
            !openable(seen.st_mode) && !S_ISLNK(seen.st_mode)) {
          return specialFile();
        }
        do {
          fd = ::openat(dir(), last_.c_str(),
                        flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, perm);
        } while (fd < 0 && errno == EINTR);
      }
      if (fd >= 0) {
        Fd out(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) return fail(errno);
        if (!openable(st.st_mode)) return specialFile();
        if (root_.fenced(st)) return fail(EACCES);
        // What is left is a regular file or a directory, whose reads and writes do not heed
        // O_NONBLOCK: the flag can stay.
        if (opened != nullptr) *opened = st;
        return out;
      }
      int err = errno;
      if (!last_.empty() && (err == ELOOP || err == ENOTDIR || err == EMLINK)) {
        auto expanded = ExpandLast();
        if (!expanded) return expanded.error();
        if (*expanded) continue;
      }
      return fail(err);
    }
  }

  // Details of the final component, following links to it when follow is set.
  base::Result<struct stat> StatFinal(bool follow) {
    for (;;) {
      if (auto d = Descend(); !d) return d.error();
      struct stat st;
      int rc = last_.empty() ? ::fstat(dir(), &st)
                             : ::fstatat(dir(), last_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      if (rc != 0) return fail(errno);
      if (follow && S_ISLNK(st.st_mode)) {
        auto expanded = ExpandLast();
        if (!expanded) return expanded.error();
        if (*expanded) continue;
        return fail(ELOOP);  // replaced by a non-link meanwhile
      }
      if (auto ok = CheckFinal(&st); !ok) return ok.error();
      return st;
    }
  }

  // Applies the fence to the final object: its physical path, and its identity when st is given.
  base::Status CheckFinal(const struct stat* st) const {
    if (st != nullptr && root_.fenced(*st)) return fail(EACCES);
    if (root_.refused(physical())) return fail(EACCES);
    return base::Ok();
  }

  void CreateMissingDirs(mode_t perm) {
    create_dirs_ = true;
    create_perm_ = perm;
  }

  int dir() const { return dirs_.empty() ? root_.fd_ : dirs_.back().get(); }
  const std::string& last() const { return last_; }
  // The path of dir() and last() below the root, "/"-separated with a leading "/".
  std::string physical() const {
    std::string out;
    for (const auto& n : names_) out += "/" + n;
    if (!last_.empty()) out += "/" + last_;
    return out.empty() ? "/" : out;
  }
  std::string childPhysical(std::string_view child) const {
    std::string out;
    for (const auto& n : names_) out += "/" + n;
    out += '/';
    out += child;
    return out;
  }

  base::Error fail(int err) const { return base::ErrnoError(err, describe(op_, name_)); }
  base::Error specialFile() const {
    return base::Error(base::Code::kFailedPrecondition,
                       describe(op_, name_) + ": " + std::string(kSpecialFileRefused));
  }

 private:
  // Queues the components of path so that the first is processed next. A trailing slash
  // becomes a final "." so that what precedes it must be a directory, as in POSIX.
  void push(std::string_view path) {
    std::vector<std::string> parts;
    if (!path.empty() && path.back() == '/') pending_.emplace_back(".");
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      if (slash > start) parts.emplace_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending_.push_back(std::move(*it));
  }

  base::Status enter(const std::string& part) {
    for (;;) {
      int fd = openDirAt(dir(), part.c_str());
      if (fd >= 0) {
        Fd owned(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) return fail(errno);
        if (root_.fenced(st)) return fail(EACCES);
        dirs_.push_back(std::move(owned));
        names_.push_back(part);
        return base::Ok();
      }
      int err = errno;
      if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
        auto expanded = expand(part);
        if (!expanded) return expanded.error();
        if (*expanded) return base::Ok();
      } else if (err == ENOENT && create_dirs_) {
        if (root_.refused(childPhysical(part))) {
          return fail(EACCES);
        }
        if (::mkdirat(dir(), part.c_str(), create_perm_) == 0 || errno == EEXIST) continue;
        err = errno;
      }
      return fail(err);
    }
  }

  // Reads part (in dir()) as a link; on success queues its target in place of part.
  base::Result<bool> expand(const std::string& part) {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(dir(), part.c_str(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINVAL) return false;
      return fail(errno);
    }
    if (++links_ > kMaxLinks) return fail(ELOOP);
    std::string_view target(buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) >= sizeof buf) return fail(ENAMETOOLONG);
    if (target.empty()) return fail(ENOENT);
    if (target.front() == '/') return escapeError(op_, name_);
    push(target);
    return true;
  }

  const Root& root_;
  std::string_view op_;
  std::string_view name_;
  bool started_ = false;
  bool create_dirs_ = false;
  mode_t create_perm_ = 0;
  int links_ = 0;
  std::vector<std::string> pending_;  // next component at the back
  std::vector<Fd> dirs_;              // directories entered below the root
  std::vector<std::string> names_;    // their names, parallel to dirs_
  std::string last_;
};

namespace {

// Reads the entries of the open directory dir_fd (which stays open and owned by the caller).
base::Result<std::vector<DirEntry>> readEntries(int dir_fd, size_t max_entries) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return base::ErrnoError(errno, "readdir");
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return base::ErrnoError(err, "readdir");
  }
  ::rewinddir(dir);
  std::vector<DirEntry> out;
  while (out.size() < max_entries) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return base::ErrnoError(err, "readdir");
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    FileType type = FileType::kOther;
    switch (ent->d_type) {
      case DT_REG:
        type = FileType::kRegular;
        break;
      case DT_DIR:
        type = FileType::kDirectory;
        break;
      case DT_LNK:
        type = FileType::kSymlink;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = typeOfMode(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    out.push_back(DirEntry{std::string(name), type});
  }
  ::closedir(dir);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// File

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    size_at_open_ = other.size_at_open_;
  }
  return *this;
}

File::~File() { (void)Close(); }

base::Result<std::string> File::Read(size_t limit) {
  // Read straight into the result, sized from the file's length when it has one (plus the byte
  // that lets the last read see the end), so that a whole file is neither copied nor regrown.
  size_t room = 64 * 1024;
  off_t length = size_at_open_;
  if (struct stat st; length < 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    length = st.st_size;
  }
  if (length > 0) room = static_cast<size_t>(length) + 1;
  std::string out(std::min(room, limit), '\0');
  size_t size = 0;
  while (size < limit) {
    if (size == out.size()) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd_, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(errno, "read");
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  out.resize(size);
  return out;
}

base::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<struct stat> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::ErrnoError(errno, "stat");
  return st;
}

base::Result<std::vector<DirEntry>> File::ReadDir(size_t max_entries) const {
  return readEntries(fd_, max_entries);
}

base::Status File::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return base::ErrnoError(errno, "close");
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------
// Root

base::Result<Root> Root::Open(const std::string& dir, Fence fence) {
  if (dir.find('\0') != std::string::npos) return base::ErrnoError(EINVAL, "open " + dir);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::ErrnoError(errno, "open " + dir);
  return Root(fd, dir, std::move(fence));
}

Root::Root(Root&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      fence_(std::move(other.fence_)) {}

Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    fence_ = std::move(other.fence_);
  }
  return *this;
}

Root::~Root() { Close(); }

void Root::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Root::fenced(const struct stat& st) const {
  FileId id{st.st_dev, st.st_ino};
  return std::find(fence_.objects.begin(), fence_.objects.end(), id) != fence_.objects.end();
}

bool Root::refused(std::string_view physical) const {
  return fence_.refuses && fence_.refuses(physical);
}

base::Result<File> Root::OpenFile(std::string_view name, OpenMode mode, mode_t perm) const {
  int flags = 0;
  switch (mode) {
    case OpenMode::kRead:
      flags = O_RDONLY;
      break;
    case OpenMode::kTruncate:
      flags = O_WRONLY | O_CREAT;
      break;
    case OpenMode::kAppend:
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  Resolver r(*this, "open", name);
  struct stat opened;
  auto fd = r.OpenFinal(flags, perm, &opened);
  if (!fd) return fd.error();
  // Emptied only now, after the fence accepted the object that was opened.
  if (mode == OpenMode::kTruncate && S_ISREG(opened.st_mode) && opened.st_size != 0 &&
      ::ftruncate(fd->get(), 0) != 0) {
    return r.fail(errno);
  }
  const off_t size = S_ISREG(opened.st_mode) && mode == OpenMode::kRead ? opened.st_size : -1;
  return File(fd->release(), size);
}

bool IsSpecialFileRefusal(const base::Error& error) {
  return error.code() == base::Code::kFailedPrecondition &&
         std::string_view(error.message()).ends_with(kSpecialFileRefused);
}

base::Result<std::string> Root::ReadFile(std::string_view name, size_t limit) const {
  auto file = OpenFile(name, OpenMode::kRead);
  if (!file) return file.error();
  auto data = file->Read(limit);
  if (!data) return base::ErrnoError(data.error().sys_errno(), describe("read", name));
  return data;
}

base::Status Root::WriteFile(std::string_view name, std::string_view data, mode_t perm) const {
  auto file = OpenFile(name, OpenMode::kTruncate, perm);
  if (!file) return file.error();
  auto written = file->Write(data);
  auto closed = file->Close();
  if (!written) return base::ErrnoError(written.error().sys_errno(), describe("write", name));
  if (!closed) return base::ErrnoError(closed.error().sys_errno(), describe("close", name));
  return base::Ok();
}

base::Result<struct stat> Root::Stat(std::string_view name) const {
  Resolver r(*this, "stat", name);
  return r.StatFinal(true);
}

base::Result<struct stat> Root::Lstat(std::string_view name) const {
  Resolver r(*this, "lstat", name);
  return r.StatFinal(false);
}

base::Status Root::MkdirAll(std::string_view name, mode_t perm) const {
  Resolver r(*this, "mkdir", name);
  r.CreateMissingDirs(perm);
  for (;;) {
    if (auto d = r.Descend(); !d) return d;
    if (r.last().empty()) return base::Ok();
    if (auto ok = r.CheckFinal(nullptr); !ok) return ok;
    if (::mkdirat(r.dir(), r.last().c_str(), perm) == 0) return base::Ok();
    int err = errno;
    if (err != EEXIST) return r.fail(err);
    // Something is there already: fine if it is a directory, or a link to one inside.
    struct stat st;
    if (::fstatat(r.dir(), r.last().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return r.fail(errno);
    if (S_ISDIR(st.st_mode)) return base::Ok();
    if (S_ISLNK(st.st_mode)) {
      auto expanded = r.ExpandLast();
      if (!expanded) return expanded.error();
      if (*expanded) continue;
    }
    return r.fail(EEXIST);
  }
}

base::Status Root::Rename(std::string_view from, std::string_view to) const {
  return rename(from, to, true);
}

base::Status Root::RenameNoReplace(std::string_view from, std::string_view to) const {
  return rename(from, to, false);
}

namespace {

// renameat that fails with EEXIST instead of replacing an existing destination.
int renameExclusive(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
#else
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
#endif
}

}  // namespace

base::Status Root::rename(std::string_view from, std::string_view to, bool replace) const {
  std::string op = "rename";
  std::string target = std::string(from) + " " + std::string(to);
  Resolver src(*this, op, from);
  Resolver dst(*this, op, to);
  if (auto d = src.Descend(); !d) return d;
  if (auto d = dst.Descend(); !d) return d;
  if (src.last().empty() || dst.last().empty()) return base::ErrnoError(EBUSY, op + " " + target);
  struct stat st;
  if (::fstatat(src.dir(), src.last().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::ErrnoError(errno, op + " " + target);
  }
  if (auto ok = src.CheckFinal(&st); !ok) return ok;
  bool dst_exists = ::fstatat(dst.dir(), dst.last().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (auto ok = dst.CheckFinal(dst_exists ? &st : nullptr); !ok) return ok;
  if (!replace && dst_exists) return base::ErrnoError(EEXIST, op + " " + target);
  int rc = replace ? ::renameat(src.dir(), src.last().c_str(), dst.dir(), dst.last().c_str())
                   : renameExclusive(src.dir(), src.last().c_str(), dst.dir(), dst.last().c_str());
  if (rc != 0) {
    return base::ErrnoError(errno, op + " " + target);
  }
  return base::Ok();
}

base::Result<std::vector<DirEntry>> Root::ReadDir(std::string_view name, size_t max_entries) const {
  Resolver r(*this, "open", name);
  auto fd = r.OpenFinal(O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fd.error();
  auto entries = readEntries(fd->get(), max_entries);
  if (!entries) return base::ErrnoError(entries.error().sys_errno(), describe("readdir", name));
  return entries;
}

void Root::Walk(std::string_view name, const WalkFunc& fn) const {
  WalkEntry start;
  start.root_ = this;
  start.path = base::CleanPath(name);
  start.name = base::BaseName(start.path);
  Resolver r(*this, "open", name);
  auto fd = r.OpenFinal(O_RDONLY, 0);
  if (!fd) {
    fn(start, &fd.error());
    return;
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    base::Error err = base::ErrnoError(errno, describe("stat", name));
    fn(start, &err);
    return;
  }
  start.type = typeOfMode(st.st_mode);
  start.physical = r.physical();
  WalkAction action = fn(start, nullptr);
  if (action != WalkAction::kContinue || start.type != FileType::kDirectory) return;
  (void)walkDir(fd->get(), start, fn);
}

WalkAction Root::walkDir(int dir_fd, const WalkEntry& self, const WalkFunc& fn) const {
  auto entries = readEntries(dir_fd, SIZE_MAX);
  if (!entries) {
    base::Error err = base::ErrnoError(entries.error().sys_errno(), describe("readdir", self.path));
    return fn(self, &err) == WalkAction::kStop ? WalkAction::kStop : WalkAction::kContinue;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // One entry for the whole directory: its strings keep their room from name to name.
  WalkEntry child;
  child.root_ = this;
  child.dir_fd_ = dir_fd;
  const size_t path_prefix = self.path == "." ? 0 : self.path.size() + 1;
  const size_t physical_prefix = self.physical == "/" ? 1 : self.physical.size() + 1;
  child.path = self.path == "." ? "" : self.path + "/";
  child.physical = self.physical == "/" ? "/" : self.physical + "/";
  for (DirEntry& entry : *entries) {
    // Names from the directory hold no "/" and are never "." or "..": appending them keeps
    // both paths clean.
    child.path.resize(path_prefix);
    child.path += entry.name;
    child.physical.resize(physical_prefix);
    child.physical += entry.name;
    child.name = std::move(entry.name);
    child.type = entry.type;
    WalkAction action = fn(child, nullptr);
    if (action == WalkAction::kStop) return action;
    if (action == WalkAction::kSkipDir || child.type != FileType::kDirectory) continue;
    Fd sub(openDirAt(dir_fd, child.name.c_str()));
    int err = errno;
    struct stat st;
    if (sub.get() >= 0) {
      err = 0;
      if (::fstat(sub.get(), &st) != 0) {
        err = errno;
      } else if (fenced(st) || refused(child.physical)) {
        err = EACCES;
      }
    }
    if (err != 0) {
      base::Error error = base::ErrnoError(err, describe("open", child.path));
      if (fn(child, &error) == WalkAction::kStop) return WalkAction::kStop;
      continue;
    }
    if (walkDir(sub.get(), child, fn) == WalkAction::kStop) return WalkAction::kStop;
  }
  return WalkAction::kContinue;
}

base::Result<File> WalkEntry::OpenRegular(struct stat* st) const {
  if (root_ == nullptr) return base::ErrnoError(EBADF, describe("open", path));
  File file;
  if (dir_fd_ < 0) {
    // The start, reached by name like any other operation on the handle.
    auto opened = root_->OpenFile(path, OpenMode::kRead);
    if (!opened) return opened.error();
    file = std::move(*opened);
  } else {
    // A pipe put in the entry's place since the directory was read must not hold the open:
    // O_NONBLOCK, which reads of a regular file do not heed.
    int fd;
    do {
      fd = ::openat(dir_fd_, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::ErrnoError(errno, describe("open", path));
    file = File(fd);
  }
  struct stat seen;
  if (::fstat(file.fd(), &seen) != 0) return base::ErrnoError(errno, describe("open", path));
  if (!S_ISREG(seen.st_mode)) {
    return base::Error(base::Code::kFailedPrecondition,
                       describe("open", path) + ": " + std::string(kSpecialFileRefused));
  }
  if (root_->fenced(seen) || root_->refused(physical)) {
    return base::ErrnoError(EACCES, describe("open", path));
  }
  if (st != nullptr) *st = seen;
  return file;
}

}  // namespace corvane::guard
