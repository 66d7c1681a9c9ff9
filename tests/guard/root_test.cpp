/*
 * Tests Root, a handle that confines file operations to one directory. The fixture builds a tree
 * whose links point inside, outside, through chains, in a loop and nowhere. Each test then calls
 * Root's read, stat, open, write, rename, mkdir, readdir and walk methods by relative name and
 * checks the result. It also checks that the sibling "out" folder did not change. An escape is
 * recognised by its code plus fixed message text, and other failures by errno; on Linux, Stat is
 * also compared with the kernel's openat2 beneath-resolution. Further tests cover File's bounded
 * reads, refusal of special files, no-replace renames, walk order, a Fence, and a concurrent
 * link-swapping race.
 */
#include "guard/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace corvane::guard {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

// ExpectOutsideUntouched compares out/secret with this text, so any write that reached it through
// an escaping name would show as a mismatch.
constexpr char kSecret[] = "OUTSIDE-SECRET";

// A root "r" beside a folder "out" whose files must never be reached through the handle.
class RootTest : public ::testing::Test {
 protected:
  // A fatal ASSERT here makes googletest skip the test body, so root() is only reached after Open
  // has succeeded and root_ holds a value.
  void SetUp() override {
    tmp_.Write("r/file.txt", "inside");
    tmp_.Write("r/dir/sub/f", "deep");
    tmp_.Write("out/secret", kSecret);
    Link("r/abs", tmp_ / "out/secret");
    Link("r/abs_inside", tmp_ / "r/file.txt");
    Link("r/rel_out", "../out/secret");
    Link("r/dir/rel_out2", "../../out/secret");
    Link("r/chain1", "chain2");
    // chain1 leaves the root only after two link hops and a "..", so resolution has to keep
    // confining names after following links.
    Link("r/chain2", "dir/../rel_out");
    Link("r/loop1", "loop2");
    Link("r/loop2", "loop1");
    Link("r/dangling", "nowhere");
    Link("r/dangling_out", "../out/missing");
    Link("r/inlink", "dir/sub/f");
    Link("r/dirlink", "dir");
    // dir/.. is the root itself, so dirlink_up/file.txt resolves to r/file.txt and stays inside.
    Link("r/dirlink_up", "dir/..");
    Link("r/outdir", "../out");
    Link("r/self_out", "../r/file.txt");
    auto root = Root::Open(tmp_ / "r");
    ASSERT_TRUE(root.ok()) << root.error().message();
    root_.emplace(std::move(*root));
  }

  // create_symlink stores the target verbatim, so a relative target is resolved against the folder
  // that holds the link, not against tmp_.
  void Link(const std::string& rel, const std::string& target) {
    fs::create_symlink(target, tmp_ / rel);
  }
  const Root& root() { return *root_; }
  // Covers the three visible effects of a leak: the secret rewritten, out/missing created through
  // dangling_out, or out/new created through outdir.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadAll(tmp_ / "out/secret"), kSecret);
    EXPECT_FALSE(fs::exists(tmp_ / "out/missing"));
    EXPECT_FALSE(fs::exists(tmp_ / "out/new"));
  }

  TempDir tmp_;
  std::optional<Root> root_;
};

// Both the code and the message text are checked, so an ordinary permission failure from the file
// system does not count as an escape.
bool IsEscape(const base::Error& e) {
  return e.code() == base::Code::kPermissionDenied &&
         e.message().find("path escapes from parent") != std::string::npos;
}

// kInside and kDeep expect the content "inside" or "deep" and a regular file; kEscape expects
// IsEscape; kErrno compares sys_errno with err.
enum class Expect { kInside, kDeep, kEscape, kErrno };
struct NameCase {
  std::string name;
  Expect expect;
  int err = 0;
};

TEST_F(RootTest, ResolvesNamesWithoutLeaving) {
  const std::string long_component(300, 'a');
  std::string long_path;
  while (long_path.size() < 5000) long_path += "dir/../";
  long_path += "file.txt";
  // The embedded-NUL name is 8 + 1 + 16 = 25 bytes long. Expecting EINVAL shows that a name
  // containing a NUL is refused, rather than cut short at "file.txt".
  const NameCase cases[] = {
      {"file.txt", Expect::kInside},
      {"./file.txt", Expect::kInside},
      {"dir/../file.txt", Expect::kInside},
      {"dir//sub/../../file.txt", Expect::kInside},
      {"dir/sub/f", Expect::kDeep},
      {"inlink", Expect::kDeep},
      {"abs_inside", Expect::kEscape},  // absolute links fail even when they point inside
      {"self_out", Expect::kEscape},    // climbs out before coming back
      {"dirlink/sub/f", Expect::kDeep},
      {"dirlink/../file.txt", Expect::kInside},
      {"dirlink_up/file.txt", Expect::kInside},
      {"..", Expect::kEscape},
      {"../out/secret", Expect::kEscape},
      {"../r/file.txt", Expect::kEscape},
      {"dir/../../out/secret", Expect::kEscape},
      {"dir/sub/../../../out/secret", Expect::kEscape},
      {"/etc/passwd", Expect::kEscape},
      {"abs", Expect::kEscape},
      {"rel_out", Expect::kEscape},
      {"dir/rel_out2", Expect::kEscape},
      {"chain1", Expect::kEscape},
      {"outdir/secret", Expect::kEscape},
      {"outdir/../r/file.txt", Expect::kEscape},
      {"dangling_out", Expect::kEscape},
      {"loop1", Expect::kErrno, ELOOP},
      {"dangling", Expect::kErrno, ENOENT},
      {"missing", Expect::kErrno, ENOENT},
      {"", Expect::kErrno, ENOENT},
      {std::string("file.txt\0../../out/secret", 25), Expect::kErrno, EINVAL},
      {long_component, Expect::kErrno, ENAMETOOLONG},
      {long_path, Expect::kErrno, ENAMETOOLONG},
      {"file.txt/x", Expect::kErrno, ENOTDIR},
  };
  // Every name goes through both ReadFile and Stat, so the read path and the stat path must give
  // the same answer in each case.
  for (const auto& c : cases) {
    // The trace is cut to 80 characters so that the 5013-byte name does not flood the failure
    // output.
    SCOPED_TRACE("name: " + c.name.substr(0, 80));
    auto data = root().ReadFile(c.name, 1 << 20);
    auto st = root().Stat(c.name);
    switch (c.expect) {
      case Expect::kInside:
      case Expect::kDeep:
        ASSERT_TRUE(data.ok()) << data.error().message();
        EXPECT_EQ(*data, c.expect == Expect::kInside ? "inside" : "deep");
        ASSERT_TRUE(st.ok());
        EXPECT_TRUE(S_ISREG(st->st_mode));
        break;
      case Expect::kEscape:
        ASSERT_FALSE(data.ok());
        EXPECT_TRUE(IsEscape(data.error())) << data.error().message();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(IsEscape(st.error())) << st.error().message();
        break;
      case Expect::kErrno:
        ASSERT_FALSE(data.ok());
        EXPECT_EQ(data.error().sys_errno(), c.err) << data.error().message();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().sys_errno(), c.err) << st.error().message();
        break;
    }
    // Writes through the same names fail too (a missing name is simply created).
    if (c.expect == Expect::kEscape || (c.expect == Expect::kErrno && c.err != ENOENT)) {
      EXPECT_FALSE(root().OpenFile(c.name, OpenMode::kAppend).ok());
      EXPECT_FALSE(root().WriteFile(c.name, "x").ok());
    }
  }
  // Checked once after all cases, so that no read, append or write in the loop reached the outside
  // files.
  ExpectOutsideUntouched();
}

#ifdef __linux__
// The portable walk must give the answers of the kernel's own confined resolution.
TEST_F(RootTest, AgreesWithKernelBeneathResolution) {
  // The kernel needs its own descriptor on r, independent of the Root handle, to resolve the same
  // names.
  int dir_fd = ::open((tmp_ / "r").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  // There is no expected outcome per name here: the kernel's answer is the expectation. This
  // covers trailing slashes, ".", "missing/.." and a file followed by "/..".
  const std::string names[] = {
      "file.txt",
      "dir/../file.txt",
      "inlink",
      "abs_inside",
      "self_out",
      "dirlink/sub/f",
      "dirlink/../file.txt",
      "dirlink_up/file.txt",
      "..",
      "../out/secret",
      "dir/sub/../../../x",
      "/etc/passwd",
      "abs",
      "rel_out",
      "chain1",
      "outdir/secret",
      "dangling_out",
      "loop1",
      "dangling",
      "missing/..",
      "",
      ".",
      "dir/",
      "file.txt/",
      "inlink/",
      "dirlink/",
      "file.txt/..",
      std::string(300, 'a'),
      "dir/sub/f/.",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    // RESOLVE_BENEATH makes openat2 fail with EXDEV on absolute names, absolute links or ".." that
    // would leave dir_fd. O_PATH resolves the name without opening the object for reading.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how));
    // ENOSYS means the syscall does not exist, and the whole test is skipped on the first name.
    if (fd < 0 && errno == ENOSYS) GTEST_SKIP() << "kernel without openat2";
    int kernel_errno = fd < 0 ? errno : 0;
    auto st = root().Stat(name);
    // Success must match first. On success the inodes are compared; EXDEV must map to the escape
    // error; any other kernel errno must match sys_errno exactly.
    ASSERT_EQ(st.ok(), fd >= 0) << (st.ok() ? "" : st.error().message());
    if (fd >= 0) {
      struct stat kst;
      ASSERT_EQ(::fstat(fd, &kst), 0);
      ::close(fd);
      // Equal inode numbers show that both resolutions reached the same object, not merely that
      // both succeeded.
      EXPECT_EQ(kst.st_ino, st->st_ino);
    } else if (kernel_errno == EXDEV) {
      EXPECT_TRUE(IsEscape(st.error())) << st.error().message();
    } else {
      EXPECT_EQ(st.error().sys_errno(), kernel_errno) << st.error().message();
    }
  }
  ::close(dir_fd);
}
#endif

// The message has the form "<operation> <name>: <text>". The name appears as given, and the text
// for a system error is the platform's strerror string.
TEST_F(RootTest, ErrorsCarryThePlatformText) {
  auto missing = root().ReadFile("nothing/here", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open nothing/here: No such file or directory");
  auto escape = root().Stat("../x");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(escape.error().message(), "stat ../x: path escapes from parent");
}

// Each call reaches out differently: a relative link, a dangling link whose target would be
// created, an absolute link opened with truncation, a directory link as parent, ".." as a rename
// source, and a listing through a directory link.
TEST_F(RootTest, WritesThroughEscapingNamesFail) {
  EXPECT_TRUE(IsEscape(root().WriteFile("rel_out", "pwned").error()));
  EXPECT_TRUE(IsEscape(root().WriteFile("dangling_out", "pwned").error()));
  EXPECT_TRUE(IsEscape(root().OpenFile("abs", OpenMode::kTruncate).error()));
  EXPECT_TRUE(IsEscape(root().MkdirAll("outdir/new/deeper").error()));
  EXPECT_TRUE(IsEscape(root().Rename("file.txt", "outdir/moved").error()));
  EXPECT_TRUE(IsEscape(root().Rename("../out/secret", "stolen").error()));
  EXPECT_TRUE(IsEscape(root().ReadDir("outdir", 10).error()));
  ExpectOutsideUntouched();
  // The failed rename must also leave its source where it was.
  EXPECT_EQ(ReadAll(tmp_ / "r/file.txt"), "inside");
}

TEST_F(RootTest, DotIsTheDirectoryItself) {
  auto st = root().Stat(".");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  struct stat real;
  ASSERT_EQ(::stat((tmp_ / "r").c_str(), &real), 0);
  EXPECT_EQ(st->st_ino, real.st_ino);
  // MkdirAll accepts an existing directory, but "." cannot be written as a file or renamed away.
  EXPECT_TRUE(root().MkdirAll(".").ok());
  EXPECT_FALSE(root().WriteFile(".", "x").ok());
  EXPECT_FALSE(root().Rename(".", "elsewhere").ok());
  auto entries = root().ReadDir(".", 1000);
  ASSERT_TRUE(entries.ok());
  // The 16 entries are file.txt, dir and the 14 links made directly in r by SetUp (dir/rel_out2
  // lies one level down), so "." and ".." are not listed.
  EXPECT_EQ(entries->size(), 16u);
}

TEST_F(RootTest, FileOperations) {
  ASSERT_TRUE(root().WriteFile("new.txt", "one").ok());
  auto st = root().Stat("new.txt");
  ASSERT_TRUE(st.ok());
  // The umask can only be read by setting it, so it is set to 0 and put back at once. Under a
  // umask of 022 the expected mode is 0644; under 077 it is 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st->st_mode & 0777, 0644u & ~mask);

  ASSERT_TRUE(root().WriteFile("new.txt", "x").ok());
  EXPECT_EQ(*root().ReadFile("new.txt", 100), "x") << "rewrite truncates";

  auto appender = root().OpenFile("new.txt", OpenMode::kAppend);
  ASSERT_TRUE(appender.ok());
  ASSERT_TRUE(appender->Write("yz").ok());
  ASSERT_TRUE(appender->Close().ok());
  EXPECT_EQ(*root().ReadFile("new.txt", 100), "xyz");

  // The third argument is the mode for a newly created file, and it is also reduced by the umask.
  ASSERT_TRUE(root().OpenFile("appended", OpenMode::kAppend, 0600).ok());
  EXPECT_EQ(root().Stat("appended")->st_mode & 0777, 0600u & ~mask);

  EXPECT_EQ(*root().ReadFile("new.txt", 2), "xy") << "reads are bounded";

  // Links inside are followed for writes too, and Lstat sees the link itself.
  ASSERT_TRUE(root().WriteFile("inlink", "via link").ok());
  EXPECT_EQ(ReadAll(tmp_ / "r/dir/sub/f"), "via link");
  EXPECT_TRUE(S_ISLNK(root().Lstat("inlink")->st_mode));
  EXPECT_TRUE(S_ISREG(root().Stat("inlink")->st_mode));
  EXPECT_TRUE(S_ISLNK(root().Lstat("abs")->st_mode)) << "lstat of an escaping link is fine";
  // An lstat size of a link is the length of its target: "nowhere" has 7 bytes.
  EXPECT_EQ(root().Lstat("dangling")->st_size, 7);

  // A dangling link inside is created through, as open(2) would.
  Link("r/to_be", "dir/created");
  ASSERT_TRUE(root().WriteFile("to_be", "made").ok());
  EXPECT_EQ(ReadAll(tmp_ / "r/dir/created"), "made");

  EXPECT_TRUE(root().Rename("new.txt", "dir/sub/moved.txt").ok());
  EXPECT_EQ(ReadAll(tmp_ / "r/dir/sub/moved.txt"), "xyz");
  EXPECT_EQ(root().Rename("nope", "dir/x").error().sys_errno(), ENOENT);
  // Rename moves the link rel_out itself, and the renamed link still leads out, so reading through
  // it is still an escape.
  ASSERT_TRUE(root().Rename("rel_out", "renamed_link").ok()) << "the link moves, not its target";
  EXPECT_TRUE(IsEscape(root().ReadFile("renamed_link", 100).error()));
  ExpectOutsideUntouched();
}

// The cases are: an empty file, a file shorter than the limit, one exactly at the limit, one a
// byte over, a large file under a large limit, a large file cut at 70000 bytes, and a zero limit
// that yields nothing.
TEST(FileTest, ReadStopsAtTheLimitOrTheEnd) {
  TempDir tmp;
  struct Case {
    size_t size, limit;
  };
  const Case cases[] = {{0, 10},           {5, 10},         {10, 10}, {11, 10},
                        {200000, 1 << 20}, {200000, 70000}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, 'x');
    // Every 97th byte gets a letter, so a chunk read twice or out of place changes the compared
    // content, not only its length.
    for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
    tmp.Write("f", content);
    File file(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto data = file.Read(c.limit);
    ASSERT_TRUE(data.ok());
    // substr clamps to the string's size, so the expected value is min(size, limit) bytes; for the
    // case 11 bytes with limit 10, that is 10 bytes.
    EXPECT_EQ(*data, content.substr(0, c.limit));
  }
  // Files whose length says nothing about their content: procfs, pipes.
#ifdef __linux__
  File status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  // Files in /proc report a size of 0, so Read must go on until end of file instead of trusting
  // the stat size.
  auto text = status.Read(1 << 20);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("VmRSS"), std::string::npos);
#endif
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 300000 bytes is more than a pipe buffer holds, so the writer blocks until Read drains it, and
  // Read must loop over many partial reads. The join comes only after Read has returned.
  const std::string piped(300000, 'p');
  std::thread writer([&] {
    (void)!::write(fds[1], piped.data(), piped.size());
    ::close(fds[1]);
  });
  auto from_pipe = File(fds[0]).Read(1 << 20);
  writer.join();
  ASSERT_TRUE(from_pipe.ok());
  EXPECT_EQ(*from_pipe, piped);
}

// A named pipe without a peer, a socket and a device: opening any of them is refused at once,
// so no call can wait for a writer, a reader or a device.
TEST_F(RootTest, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((tmp_ / "r/pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = tmp_ / "r/sock";
  // sun_path has a fixed size, and the temporary path plus its NUL must fit in it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Link("r/pipe_link", "pipe");
  // A second Root over /dev supplies character devices without creating any.
  auto dev = Root::Open("/dev");
  ASSERT_TRUE(dev.ok());

  struct Case {
    const Root& root;
    std::string name;
    OpenMode mode;
  };
  const Case cases[] = {
      {root(), "pipe", OpenMode::kRead},   {root(), "pipe", OpenMode::kTruncate},
      {root(), "pipe", OpenMode::kAppend}, {root(), "pipe_link", OpenMode::kRead},
      {root(), "sock", OpenMode::kRead},   {root(), "sock", OpenMode::kAppend},
      {*dev, "null", OpenMode::kRead},     {*dev, "null", OpenMode::kTruncate},
      {*dev, "tty", OpenMode::kRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " mode " + std::to_string(static_cast<int>(c.mode)));
    auto file = c.root.OpenFile(c.name, c.mode);
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(IsSpecialFileRefusal(file.error())) << file.error().message();
    // Beyond the classification, the exact refusal text is fixed and uses the name as given.
    EXPECT_EQ(file.error().message(), "open " + c.name + ": not a regular file or directory");
  }
  EXPECT_TRUE(IsSpecialFileRefusal(root().ReadFile("pipe", 10).error()));
  EXPECT_TRUE(IsSpecialFileRefusal(root().WriteFile("pipe", "x").error()));
  // A missing file gives an ordinary error, so the refusal check does not mistake ENOENT for a
  // special file.
  EXPECT_FALSE(IsSpecialFileRefusal(root().ReadFile("missing", 10).error()));

  // Examining, listing and walking past them still works; a walk cannot start at one.
  auto st = root().Stat("pipe_link");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISFIFO(st->st_mode));
  std::vector<std::string> seen;
  root().Walk(".", [&](const WalkEntry& e, const base::Error* err) {
    if (err == nullptr) seen.push_back(e.path);
    return WalkAction::kContinue;
  });
  EXPECT_NE(std::find(seen.begin(), seen.end(), "pipe"), seen.end());
  bool start_failed = false;
  // Walking from a FIFO reports the refusal through the callback for the start entry.
  root().Walk("pipe", [&](const WalkEntry&, const base::Error* err) {
    start_failed = err != nullptr && IsSpecialFileRefusal(*err);
    return WalkAction::kContinue;
  });
  EXPECT_TRUE(start_failed);
  ::close(sock);
}

// Each destination already exists in some form, including a dangling link and links leading out.
// EEXIST for each shows that the final name is not followed and nothing is replaced.
TEST_F(RootTest, RenameNoReplaceKeepsEveryExistingDestination) {
  tmp_.Write("r/src.txt", "moving");
  // A file, a directory, a link inside, a dangling link and a link leading out: none is
  // replaced, and nothing outside is touched.
  for (const char* dest : {"file.txt", "dir", "inlink", "dangling", "abs", "dangling_out"}) {
    SCOPED_TRACE(dest);
    base::Status renamed = root().RenameNoReplace("src.txt", dest);
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().sys_errno(), EEXIST) << renamed.error().message();
  }
  EXPECT_EQ(ReadAll(tmp_ / "r/src.txt"), "moving");
  EXPECT_EQ(ReadAll(tmp_ / "r/file.txt"), "inside");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "r/dangling"));

  ASSERT_TRUE(root().RenameNoReplace("src.txt", "dir/sub/new.txt").ok());
  EXPECT_EQ(ReadAll(tmp_ / "r/dir/sub/new.txt"), "moving");
  // The first successful rename moved src.txt away, so a second try finds no source.
  EXPECT_EQ(root().RenameNoReplace("src.txt", "again").error().sys_errno(), ENOENT);
  EXPECT_TRUE(IsEscape(root().RenameNoReplace("file.txt", "outdir/new").error()));
  ExpectOutsideUntouched();
}

TEST_F(RootTest, MkdirAll) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(root().MkdirAll("a/b/c").ok());
  // New directories get mode 0755 reduced by the umask.
  EXPECT_EQ(root().Stat("a/b")->st_mode & 0777, 0755u & ~mask);
  EXPECT_TRUE(root().MkdirAll("a/b/c").ok()) << "existing directories are fine";
  EXPECT_TRUE(root().MkdirAll("dirlink/sub/new").ok()) << "through a link inside";
  EXPECT_TRUE(fs::is_directory(tmp_ / "r/dir/sub/new"));
  EXPECT_TRUE(root().MkdirAll("dirlink").ok());
  EXPECT_EQ(root().MkdirAll("file.txt").error().sys_errno(), EEXIST);
  // A file as the last component gives EEXIST; a file in the middle of the path gives ENOTDIR.
  EXPECT_EQ(root().MkdirAll("file.txt/x").error().sys_errno(), ENOTDIR);
  // Once a exists, a/../../escape climbs out; the test expects the refusal before anything is
  // created beside r.
  EXPECT_TRUE(IsEscape(root().MkdirAll("a/../../escape").error()));
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
}

TEST_F(RootTest, ReadDirIsBoundedAndTyped) {
  for (int i = 0; i < 5; ++i) tmp_.Write("r/many/f" + std::to_string(i), "");
  auto few = root().ReadDir("many", 3);
  ASSERT_TRUE(few.ok());
  // Five entries exist, and the limit of 3 caps the result.
  EXPECT_EQ(few->size(), 3u);
  auto entries = root().ReadDir("dirlink", 100);
  ASSERT_TRUE(entries.ok());
  std::map<std::string, FileType> types;
  // Types come from the entries themselves without following links, so rel_out2 is a symlink
  // although it points at a file outside.
  for (const auto& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, FileType>{{"rel_out2", FileType::kSymlink},
                                                    {"sub", FileType::kDirectory}}));
  EXPECT_EQ(root().ReadDir("file.txt", 10).error().sys_errno(), ENOTDIR);
}

TEST_F(RootTest, WalkIsDepthFirstInNameOrder) {
  // The files are written out of order; the expected list shows Walk visiting names sorted within
  // each directory.
  tmp_.Write("r/w/b/2", "");
  tmp_.Write("r/w/b/1", "");
  tmp_.Write("r/w/a", "");
  tmp_.Write("r/w/c/skipped/x", "");
  tmp_.Write("r/w/d", "");
  Link("r/w/link", "b");
  std::vector<std::string> seen;
  root().Walk("w", [&](const WalkEntry& e, const base::Error* err) {
    EXPECT_EQ(err, nullptr);
    seen.push_back(e.path + (e.type == FileType::kDirectory ? "/" : ""));
    // kSkipDir on w/c still reports w/c itself but not w/c/skipped. w/link is reported as a link
    // and not descended, so b's files appear only once.
    return e.path == "w/c" ? WalkAction::kSkipDir : WalkAction::kContinue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"w/", "w/a", "w/b/", "w/b/1", "w/b/2", "w/c/", "w/d",
                                            "w/link"}));

  seen.clear();
  root().Walk(".", [&](const WalkEntry& e, const base::Error*) {
    seen.push_back(e.path);
    // kStop on the third callback ends the whole walk: "." and then the first two sorted names,
    // abs and abs_inside.
    return seen.size() == 3 ? WalkAction::kStop : WalkAction::kContinue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{".", "abs", "abs_inside"}));
}

// Entries know where they really lie (the start's links resolved), and open from the directory
// the walk holds: an entry turned into a link or a pipe since it was listed is not opened.
TEST_F(RootTest, WalkEntriesKnowTheirPlaceAndOpenWithoutResolving) {
  tmp_.Write("r/dir/h", "aitch");
  tmp_.Write("r/dir/sub/g", "gee");
  std::map<std::string, std::string> physical, opened;
  // e.path keeps the names as given, starting with "dirlink", while e.physical is the resolved
  // place from the root, such as "/dir/sub/f".
  root().Walk("dirlink", [&](const WalkEntry& e, const base::Error* err) {
    EXPECT_EQ(err, nullptr) << e.path;
    physical[e.path] = e.physical;
    // Between listing and opening, f becomes a link to g and g becomes a FIFO. ELOOP for f is the
    // errno open(2) gives with O_NOFOLLOW on a link, and g is refused as special.
    if (e.path == "dirlink/sub/f") {
      fs::remove(tmp_ / "r/dir/sub/f");
      Link("r/dir/sub/f", "g");
    } else if (e.path == "dirlink/sub/g") {
      fs::remove(tmp_ / "r/dir/sub/g");
      EXPECT_EQ(::mkfifo((tmp_ / "r/dir/sub/g").c_str(), 0600), 0);
    }
    if (e.type == FileType::kRegular) {
      auto file = e.OpenRegular();
      if (file.ok()) {
        opened[e.path] = *file->Read(100);
      } else {
        opened[e.path] = IsSpecialFileRefusal(file.error())
                             ? "special"
                             : std::strerror(file.error().sys_errno());
      }
    }
    return WalkAction::kContinue;
  });
  EXPECT_EQ(physical, (std::map<std::string, std::string>{{"dirlink", "/dir"},
                                                          {"dirlink/h", "/dir/h"},
                                                          {"dirlink/rel_out2", "/dir/rel_out2"},
                                                          {"dirlink/sub", "/dir/sub"},
                                                          {"dirlink/sub/f", "/dir/sub/f"},
                                                          {"dirlink/sub/g", "/dir/sub/g"}}));
  EXPECT_EQ(opened, (std::map<std::string, std::string>{{"dirlink/h", "aitch"},
                                                        {"dirlink/sub/f", std::strerror(ELOOP)},
                                                        {"dirlink/sub/g", "special"}}));
  // A start that is a file opens by its name, links followed as for any other operation.
  Link("r/hlink", "dirlink/h");
  int starts = 0;
  // hlink leads to dirlink/h and then dir/h. A file start gives exactly one callback, with the
  // start's resolved physical place.
  root().Walk("hlink", [&](const WalkEntry& e, const base::Error* err) {
    ++starts;
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(e.physical, "/dir/h");
    auto file = e.OpenRegular();
    EXPECT_EQ(file.ok() ? *file->Read(100) : file.error().message(), "aitch");
    return WalkAction::kContinue;
  });
  EXPECT_EQ(starts, 1);
}

TEST_F(RootTest, WalkReportsErrorsPerEntry) {
  int calls = 0;
  // A start that escapes gives a single callback for the start with the escape error, and nothing
  // below it is visited.
  root().Walk("outdir", [&](const WalkEntry& e, const base::Error* err) {
    ++calls;
    EXPECT_EQ(e.path, "outdir");
    EXPECT_TRUE(err != nullptr && IsEscape(*err));
    return WalkAction::kContinue;
  });
  EXPECT_EQ(calls, 1);

  // A process running as root ignores permission bits, so the locked directory would be listable.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  tmp_.Write("r/locked/x", "");
  tmp_.Write("r/open/y", "");
  // Expected: locked is reported once as an entry and once with the error from listing it, and
  // then the walk goes on into open. Permissions are restored before the expectation so that
  // TempDir can remove the tree even if it fails.
  fs::permissions(tmp_ / "r/locked", fs::perms::none);
  std::vector<std::string> seen;
  root().Walk(".", [&](const WalkEntry& e, const base::Error* err) {
    if (e.path == "locked" || e.path == "open" || e.path == "open/y") {
      seen.push_back(e.path + (err ? " error" : ""));
    }
    return WalkAction::kContinue;
  });
  fs::permissions(tmp_ / "r/locked", fs::perms::owner_all);
  EXPECT_EQ(seen, (std::vector<std::string>{"locked", "locked error", "open", "open/y"}));
}

TEST_F(RootTest, FenceKeepsObjectsOutOfReach) {
  tmp_.Write("r/state/config.json", "{}");
  tmp_.Write("r/kept.json", "keep me");
  fs::create_hard_link(tmp_ / "r/kept.json", tmp_ / "r/hardlink.json");
  Link("r/to_state", "state");
  struct stat state_st, kept_st;
  ASSERT_EQ(::stat((tmp_ / "r/state").c_str(), &state_st), 0);
  ASSERT_EQ(::stat((tmp_ / "r/kept.json").c_str(), &kept_st), 0);
  Fence fence;
  // Objects are identified by device and inode, so the hard link sharing kept.json's inode is
  // fenced too, and state is fenced however it is reached.
  fence.objects = {{state_st.st_dev, state_st.st_ino}, {kept_st.st_dev, kept_st.st_ino}};
  // Expecting .ssh/keys and dir/../.ssh/x to be refused means the path handed to this predicate
  // carries a leading slash, like the physical paths seen by Walk.
  fence.refuses = [](std::string_view p) { return p.find("/.ssh") != std::string_view::npos; };
  auto fenced = Root::Open(tmp_ / "r", fence);
  ASSERT_TRUE(fenced.ok());

  for (const char* name : {"state/config.json", "to_state/config.json", "dir/../state/config.json",
                           "kept.json", "hardlink.json", "state"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fenced->ReadFile(name, 100).error().sys_errno(), EACCES);
    EXPECT_EQ(fenced->Stat(name).error().sys_errno(), EACCES);
  }
  EXPECT_EQ(fenced->WriteFile("hardlink.json", "").error().sys_errno(), EACCES);
  // The truncating write is refused before the file is opened, so the content stays.
  EXPECT_EQ(ReadAll(tmp_ / "r/kept.json"), "keep me") << "refused before truncation";
  EXPECT_EQ(fenced->Rename("kept.json", "elsewhere").error().sys_errno(), EACCES);
  EXPECT_EQ(fenced->Rename("file.txt", "kept.json").error().sys_errno(), EACCES);
  EXPECT_EQ(fenced->WriteFile("state/new", "").error().sys_errno(), EACCES);
  EXPECT_EQ(fenced->MkdirAll(".ssh/keys").error().sys_errno(), EACCES);
  EXPECT_FALSE(fs::exists(tmp_ / "r/.ssh"));
  EXPECT_EQ(fenced->ReadDir("to_state", 10).error().sys_errno(), EACCES);

  std::vector<std::string> errors;
  std::map<std::string, int> opened;  // errno of opening each regular file met, 0 for success
  fenced->Walk(".", [&](const WalkEntry& e, const base::Error* err) {
    if (err) errors.push_back(e.path);
    if (!err && e.type == FileType::kRegular) {
      auto file = e.OpenRegular();
      opened[e.path] = file.ok() ? 0 : file.error().sys_errno();
    }
    return WalkAction::kContinue;
  });
  // Only state is reported as an error, because it cannot be entered. Fenced regular files are
  // listed normally and refused only when OpenRegular is called.
  EXPECT_EQ(errors, std::vector<std::string>{"state"});
  EXPECT_EQ(opened["file.txt"], 0);
  EXPECT_EQ(opened["kept.json"], EACCES);
  EXPECT_EQ(opened["hardlink.json"], EACCES);
  EXPECT_TRUE(fenced->ReadFile("file.txt", 100).ok());

  // .ssh is created only now, so the later checks cover names under an existing refused directory.
  tmp_.Mkdir("r/.ssh");
  EXPECT_EQ(fenced->WriteFile(".ssh/authorized_keys", "k").error().sys_errno(), EACCES);
  EXPECT_EQ(fenced->OpenFile("dir/../.ssh/x", OpenMode::kAppend).error().sys_errno(), EACCES);
  EXPECT_EQ(fenced->Rename("file.txt", ".ssh/moved").error().sys_errno(), EACCES);
  EXPECT_TRUE(fs::is_empty(tmp_ / "r/.ssh")) << "nothing created under a refused name";
}

// One thread keeps re-pointing links between an inside and an outside target while another
// reads through them: the outside content must never come back.
TEST_F(RootTest, RacingLinkSwapsNeverLeak) {
  tmp_.Write("r/dir/secret", "inside");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each link cycles through an inside target, a relative outside target and an absolute outside
    // target: one link to a file, one to a directory.
    const std::pair<std::string, std::string> shapes[] = {
        {"flip", "file.txt"}, {"flip", "../out/secret"}, {"flip", tmp_ / "out/secret"},
        {"dflip", "dir"},     {"dflip", "../out"},       {"dflip", tmp_ / "out"},
    };
    for (size_t i = 0; !stop.load(); ++i) {
      const auto& [link, target] = shapes[i % std::size(shapes)];
      // Each link is built under a temporary name and renamed over the old one, so readers always
      // find a link, either the old one or the new one.
      std::string tmp = tmp_ / ("r/." + link + ".tmp");
      ::unlink(tmp.c_str());
      if (::symlink(target.c_str(), tmp.c_str()) == 0) {
        ::rename(tmp.c_str(), (tmp_ / ("r/" + link)).c_str());
      }
    }
  });
  int inside = 0, refused = 0, leaked = 0;
  constexpr int kIterations = 30000;
  for (int i = 0; i < kIterations; ++i) {
    // Odd iterations read through the file link; even iterations read through the directory link.
    auto data = root().ReadFile(i % 2 ? "flip" : "dflip/secret", 100);
    if (!data.ok()) {
      ++refused;
    } else if (*data == "inside") {
      ++inside;
    } else {
      ++leaked;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0);
  // Inside and refused counts above zero show that both kinds of target were seen during reads;
  // otherwise a leak count of zero would prove nothing.
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
  std::printf("race: %d reads, %d inside, %d refused, %d leaked\n", kIterations, inside, refused,
              leaked);
}

}  // namespace
}  // namespace corvane::guard
