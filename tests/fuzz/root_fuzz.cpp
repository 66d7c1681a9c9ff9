// Fuzzes the confined directory handle: every input builds a small tree of directories, files
// and links (some leading outside) and resolves random names through a Root. Each read-only
// resolution is checked against the kernel's own beneath-the-directory resolution (openat2 with
// RESOLVE_BENEATH): both must succeed on the same object or fail alike, an escape matching
// EXDEV. Every object reached must lie inside the root, and after random writes, renames and
// directory creations the tree outside the root must be unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "guard/root.h"

namespace {

namespace fs = std::filesystem;
using corvane::guard::OpenMode;
using corvane::guard::Root;

struct World {
  std::string base;
  std::string root;
  std::string outside;
  std::map<std::string, std::string> outside_snapshot;
  long probes = 0, agreed_success = 0, escapes = 0;
};

std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string value;
    if (it->is_symlink()) {
      value = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      FILE* f = std::fopen(path.c_str(), "rb");
      char buf[256];
      size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
      if (f) std::fclose(f);
      value = "file:" + std::string(buf, n);
    } else {
      value = "dir";
    }
    out[path] = value;
  }
  return out;
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/root-fuzz-XXXXXX";
    w->base = fs::canonical(mkdtemp(tmpl)).string();
    w->root = w->base + "/root";
    w->outside = w->base + "/outside";
    fs::create_directories(w->outside + "/dir");
    for (const char* name : {"/secret", "/a", "/dir/f"}) {
      FILE* f = std::fopen((w->outside + name).c_str(), "wb");
      std::fputs("OUTSIDE", f);
      std::fclose(f);
    }
    fs::create_symlink("../root", w->outside + "/back");
    w->outside_snapshot = snapshot(w->base, w->root);
    std::atexit([] {
      World& w = world();
      std::fprintf(stderr,
                   "root_fuzz: %ld probes, %ld successes agreed with the kernel, %ld escapes\n",
                   w.probes, w.agreed_success, w.escapes);
      std::error_code ec;
      fs::remove_all(w.base, ec);
    });
    return w;
  }();
  return *w;
}

const char* const kNames[] = {"a", "b", "c", "d", "f", "l1", "l2", "outside", "root", "..", "."};

std::string randomName(FuzzedDataProvider& in) {
  std::string name;
  if (in.ConsumeIntegralInRange(0, 15) == 0) name = "/";
  int parts = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < parts; ++i) {
    if (i > 0) name += "/";
    int pick = in.ConsumeIntegralInRange(0, 13);
    if (pick < 11) {
      name += kNames[pick];
    } else if (pick == 11) {
      name += in.ConsumeRandomLengthString(8);
    } else if (pick == 12) {
      name += world().outside.substr(1);
    }  // 13: empty component
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) name += "/";
  return name;
}

std::string linkTarget(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0:
      return "../outside/secret";
    case 1:
      return world().outside + "/secret";
    case 2:
      return world().root + "/f";
    case 3:
      return "..";
    case 4:
      return "../root/a";
    default:
      return randomName(in);
  }
}

void buildTree(FuzzedDataProvider& in, const std::string& root) {
  std::vector<std::string> dirs = {root};
  int ops = in.ConsumeIntegralInRange(0, 20);
  for (int i = 0; i < ops; ++i) {
    const std::string& parent = dirs[in.ConsumeIntegralInRange<size_t>(0, dirs.size() - 1)];
    std::string path = parent + "/" + kNames[in.ConsumeIntegralInRange(0, 8)];
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        if (::mkdir(path.c_str(), 0755) == 0) dirs.push_back(path);
        break;
      case 1: {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
          std::fputs("INSIDE", f);
          std::fclose(f);
        }
        break;
      }
      default:
        (void)::symlink(linkTarget(in).c_str(), path.c_str());
        break;
    }
  }
}

[[noreturn]] void fail(const char* what, const std::string& name, const std::string& detail) {
  std::fprintf(stderr, "root_fuzz: %s for name \"%s\": %s\n", what, name.c_str(), detail.c_str());
  std::abort();
}

bool isEscape(const corvane::base::Error& e) {
  return e.message().find("path escapes from parent") != std::string::npos;
}

void checkInside(int fd, const std::string& name) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return;
  std::string real(target, static_cast<size_t>(n));
  const std::string& root = world().root;
  if (real != root && real.rfind(root + "/", 0) != 0) fail("reached outside", name, real);
}

// Resolves name both ways with flags and compares the outcomes.
void probe(const Root& root, int root_fd, const std::string& name, int kind) {
  World& w = world();
  ++w.probes;
  int flags = kind == 0 ? O_RDONLY | O_NONBLOCK : kind == 1 ? O_PATH : O_PATH | O_NOFOLLOW;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int kfd = -1, kerr = 0;
  if (name.find('\0') == std::string::npos) {
    kfd = static_cast<int>(::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how));
    kerr = kfd < 0 ? errno : 0;
  } else {
    kerr = EINVAL;
  }

  struct stat ours_st;
  bool ours_ok;
  const corvane::base::Error* ours_err = nullptr;
  std::optional<corvane::base::Error> err_holder;
  if (kind == 0) {
    auto file = root.OpenFile(name, OpenMode::kRead);
    ours_ok = file.ok();
    if (ours_ok) {
      checkInside(file->fd(), name);
      ::fstat(file->fd(), &ours_st);
    } else {
      err_holder = file.error();
    }
  } else {
    auto st = kind == 1 ? root.Stat(name) : root.Lstat(name);
    ours_ok = st.ok();
    if (ours_ok) {
      ours_st = *st;
    } else {
      err_holder = st.error();
    }
  }
  if (err_holder) ours_err = &*err_holder;

  if (ours_ok != (kfd >= 0)) {
    if (kfd >= 0) ::close(kfd);
    fail("outcome differs from the kernel", name,
         ours_ok ? "handle succeeded, kernel errno " + std::to_string(kerr)
                 : "handle failed with \"" + ours_err->message() + "\", kernel succeeded");
  }
  if (ours_ok) {
    struct stat kst;
    ::fstat(kfd, &kst);
    if (kind != 2) checkInside(kfd, name);
    ::close(kfd);
    if (kst.st_dev != ours_st.st_dev || kst.st_ino != ours_st.st_ino) {
      fail("different object than the kernel", name, std::to_string(kind));
    }
    ++w.agreed_success;
    return;
  }
  bool escape = isEscape(*ours_err);
  if (escape) ++w.escapes;
  if (escape != (kerr == EXDEV) || (!escape && ours_err->sys_errno() != kerr)) {
    fail("error differs from the kernel", name,
         "handle \"" + ours_err->message() + "\", kernel errno " + std::to_string(kerr));
  }
}

void mutate(const Root& root, FuzzedDataProvider& in) {
  std::string name = randomName(in);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      (void)root.WriteFile(name, "WRITTEN");
      break;
    case 1:
      (void)root.MkdirAll(name);
      break;
    case 2:
      (void)root.Rename(name, randomName(in));
      break;
    case 3: {
      auto file = root.OpenFile(name, OpenMode::kAppend);
      if (file.ok()) {
        checkInside(file->fd(), name);
        (void)file->Write("APPENDED");
      }
      break;
    }
    default: {
      int visited = 0;
      root.Walk(name, [&](const corvane::guard::WalkEntry&, const corvane::base::Error*) {
        return ++visited > 200 ? corvane::guard::WalkAction::kStop
                               : corvane::guard::WalkAction::kContinue;
      });
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  FuzzedDataProvider in(data, size);
  std::error_code ec;
  fs::remove_all(w.root, ec);
  fs::create_directory(w.root);
  buildTree(in, w.root);

  auto root = Root::Open(w.root);
  if (!root.ok()) std::abort();
  int root_fd = ::open(w.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      mutate(*root, in);
    } else {
      probe(*root, root_fd, randomName(in), in.ConsumeIntegralInRange(0, 2));
    }
  }
  ::close(root_fd);
  if (snapshot(w.base, w.root) != w.outside_snapshot) fail("outside tree changed", "", "");
  return 0;
}
