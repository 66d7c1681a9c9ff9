/*
 * Tests the guard path policy: extraction of path arguments from tool-call JSON, the
 * sensitive-file patterns, lexical containment, and the allow, protect and root decisions. Those
 * decisions come from a Manager's confirmed whitelist, strict mode and data directory. The fixture
 * creates a workspace, an outside directory, data and executable directories, and opens a Manager
 * with an injected environment. Its Confirm step authorizes directories and then sets the mode.
 * The tests use real symbolic links, including threads that re-point links during use, to show
 * that PathChecker answers and the handles RootFor returns stay fenced off from protected files
 * after the check.
 */
#include "guard/path_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "testing/temp_dir.h"

namespace corvane::guard {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

TEST(ExtractPathsTest, ReadsTheKnownKeysInOrder) {
  // Empty strings and non-string values are skipped and "other" is ignored. Single keys come out
  // as path, target, source, destination, outputPath and sourcePdfPath, followed by the paths
  // array elements in order.
  auto args = base::Json::parse(R"({
    "paths": ["a", "", 7, "b", null],
    "sourcePdfPath": "pdf",
    "destination": "dst",
    "source": "src",
    "path": "p",
    "file_path": "",
    "directory": 3,
    "target": "t",
    "outputPath": "out",
    "other": "ignored"
  })");
  EXPECT_EQ(ExtractPaths(args),
            (std::vector<std::string>{"p", "t", "src", "dst", "out", "pdf", "a", "b"}));
  EXPECT_TRUE(ExtractPaths(base::Json()).empty());
  EXPECT_TRUE(ExtractPaths(base::Json::array({"x"})).empty());
  // "paths" given as a plain string rather than an array contributes nothing, as does any
  // non-object argument.
  EXPECT_TRUE(ExtractPaths(base::Json::parse(R"({"paths": "single"})")).empty());
}

TEST(IsSensitiveFileTest, Patterns) {
  // IsSensitiveFile returns the text of the first pattern that matches, so the patterns array must
  // mirror the policy's list in order. Matching ignores case and needs a separator before the
  // name, which is why ".ssh" alone and "my_id_rsa" are not matched.
  const std::pair<std::string, int> cases[] = {
      // path, index of the first matching pattern or -1
      {"/home/u/.ssh/config", 0},
      {"/home/u/.SSH", 0},
      {"C:\\Users\\u\\.Ssh\\known_hosts", 0},
      {"/home/u/.sshd/x", -1},
      {"/home/u/.aws/credentials", 1},
      {"/home/u/.GnuPG/pubring.kbx", 2},
      {"/home/u/.kube", 3},
      {"/home/u/.bash_history", 4},
      {"/home/u/.ZSH_HISTORY.bak", 4},
      {"/home/u/proj/id_rsa", 5},
      {"/home/u/proj/ID_ED25519.pub", 5},
      {"/home/u/proj/id_rsa_old_backup", 5},
      {"/home/u/proj/my_id_rsa", -1},
      {"/proj/.env", 6},
      {"/proj/.ENV.local", 6},
      {"/proj/.env.prod-2_x", 6},
      {"/proj/.envrc", -1},
      {"/proj/.env.local.bak", 8},  // two suffixes, like .env.production.local
      {"/proj/.env/lib/site.py", -1},
      {"/Users/u/Library/Keychains/login.keychain-db", 7},
      {"/Users/u/keychains", 7},
      {"/proj/src/main.cpp", -1},
      {".ssh", -1},  // no separator before it
      {"", -1},
      // Further credential files; the paths above keep their first pattern.
      {"/proj/.env.production.local", 8},
      {"/proj/.ENV.a.b.c", 8},
      {"/home/u/.netrc", 9},
      {"/home/u/.git-credentials", 10},
      {"/home/u/.docker/config.json", 11},
      {"/home/u/.docker/daemon.json", -1},
      {"/home/u/.npmrc", 12},
      {"/proj/.pypirc", 13},
      {"/home/u/.config/gh/hosts.yml", 14},
      {"/home/u/.config/gh/config.yml", -1},
      {"/home/u/.ssh/.netrc", 0},
  };
  // Pattern 6 allows at most one suffix up to the end, so ".env.local.bak" falls through to
  // pattern 8. Pattern 5 has no end anchor, so "id_rsa_old_backup" matches it.
  const std::string patterns[] = {
      R"((?i)[\\\/]\.ssh([\\\/]|$))",
      R"((?i)[\\\/]\.aws([\\\/]|$))",
      R"((?i)[\\\/]\.gnupg([\\\/]|$))",
      R"((?i)[\\\/]\.kube([\\\/]|$))",
      R"((?i)[\\\/]\.(bash|zsh)_history)",
      R"((?i)[\\\/](id_rsa|id_ed25519|id_ecdsa|id_dsa)(\.pub)?)",
      R"((?i)[\\\/]\.env(\.[a-zA-Z0-9_-]+)?$)",
      R"((?i)[\\\/]Keychains([\\\/]|$))",
      R"((?i)[\\\/]\.env(\.[a-zA-Z0-9_-]+){2,}$)",
      R"((?i)[\\\/]\.netrc)",
      R"((?i)[\\\/]\.git-credentials)",
      R"((?i)[\\\/]\.docker[\\\/]config\.json$)",
      R"((?i)[\\\/]\.npmrc)",
      R"((?i)[\\\/]\.pypirc)",
      R"((?i)[\\\/]\.config[\\\/]gh[\\\/]hosts\.ya?ml$)",
  };
  for (const auto& [path, index] : cases) {
    SCOPED_TRACE(path);
    auto match = IsSensitiveFile(path);
    if (index < 0) {
      // gtest evaluates the streamed message only when the expectation fails, that is, when a
      // value is present, so the dereference is only reached with a value.
      EXPECT_FALSE(match.has_value()) << *match;
    } else {
      ASSERT_TRUE(match.has_value());
      EXPECT_EQ(*match, patterns[index]);
    }
  }
}

TEST(PathWordsTest, PathWithin) {
  // Containment goes by whole components: "/ws2" is not inside "/ws", "/ws/../x" leaves it, and
  // "..a" is an ordinary name. A relative target is never within, and "/" contains every absolute
  // path.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/ws", "/ws", true},       {"/ws", "/ws/a/b", true},   {"/ws", "/ws2", false},
      {"/ws", "/", false},        {"/ws", "/ws/../x", false}, {"/", "/anything", true},
      {"/ws", "relative", false}, {"/ws/", "/ws/..a", true},
  };
  for (const auto& [base, target, within] : cases) {
    EXPECT_EQ(pathWithin(base, target), within) << base << " " << target;
  }
}

class PathPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.Write("file.txt", "inside");
    ws_.Write("sub/nested.txt", "nested");
    other_.Write("secret.txt", "outside");
  }

  // Returns a reference to manager_, replacing any earlier Manager. An empty data_dir falls back
  // to data_, and a set exe_dir_ lets a test place the program's folder elsewhere.
  std::unique_ptr<Manager>& Open(std::string data_dir = {}) {
    std::map<std::string, std::string> vars{
        {"HALYARD_DATA_DIR", data_dir.empty() ? data_.path() : data_dir}};
    ManagerOptions options;
    options.env.getenv = [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    options.env.executable_dir = exe_dir_.empty() ? exe_.path() : exe_dir_;
    options.reload_interval = std::chrono::hours(1);
    auto m = Manager::NewManager(std::move(options));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    manager_ = m.ok() ? std::move(*m) : nullptr;
    return manager_;
  }
  // Authorizes first and then saves the mode, so the requested mode ends in force even when
  // confirmation turns strict mode on.
  void Confirm(std::vector<std::string> dirs, bool strict = true) {
    if (!manager_) Open();
    ASSERT_TRUE(manager_->AuthorizeWorkspace(dirs).ok());
    Config cfg = manager_->Get();
    cfg.StrictWhitelistMode = strict;
    ASSERT_TRUE(manager_->Save(cfg).ok());
  }
  bool Allowed(const std::string& path) { return IsPathAllowed(*manager_, path); }
  // Arguments follow ln -s order reversed: the link is created at "at" and points to "target".
  void Link(const std::string& at, const std::string& target) { fs::create_symlink(target, at); }

  TempDir data_;
  TempDir exe_;
  TempDir ws_;
  TempDir other_;
  std::string exe_dir_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(PathPolicyTest, NothingIsAllowedWithoutAConfirmedWhitelist) {
  Open();
  Config cfg = manager_->Get();
  cfg.WorkspaceWhitelist = {ws_.path()};
  // The whitelist saved here stays pending because AuthorizeWorkspace is never called before the
  // loop.
  ASSERT_TRUE(manager_->Save(cfg).ok());  // stored but pending
  for (bool strict : {true, false}) {
    cfg = manager_->Get();
    cfg.StrictWhitelistMode = strict;
    ASSERT_TRUE(manager_->Save(cfg).ok());
    EXPECT_FALSE(Allowed(ws_ / "file.txt"));
    EXPECT_FALSE(Allowed(other_ / "secret.txt"));
    // RootFor refuses with the same kPathRefused message that the checks imply.
    EXPECT_EQ(RootFor(*manager_, ws_ / "file.txt").error().message(), kPathRefused);
  }
  Confirm({}, false);
  EXPECT_FALSE(Allowed(ws_ / "file.txt")) << "a confirmed empty whitelist refuses too";
  EXPECT_FALSE(Allowed(other_ / "secret.txt"));
}

TEST_F(PathPolicyTest, StrictMode) {
  Link(ws_ / "to_outside", other_ / "secret.txt");
  Link(ws_ / "rel_outside", "../" + fs::path(other_.path()).filename().string() + "/secret.txt");
  Link(ws_ / "to_inside", ws_ / "sub/nested.txt");
  Link(ws_ / "dangling", ws_ / "nowhere");
  Link(ws_ / "loop", ws_ / "loop");
  Link(ws_ / "outdir", other_.path());
  ws_.Write(".envrc", "");
  ws_.Write("Project/.Env.Local", "");
  ws_.Write("keys/ID_RSA.old", "");
  ws_.Write(".AWS/credentials", "");
  Link(ws_ / "innocent", ws_ / ".AWS/credentials");
  Confirm({ws_.path()});

  // Missing parents are allowed, judged through their existing ancestor. ".envrc" passes because
  // the env patterns need a dot-suffix or the end after ".env". Links are judged by where they
  // land, so "innocent" is refused by its target. Dangling and looping links, an embedded NUL byte
  // and overlong names are all refused.
  const std::pair<std::string, bool> cases[] = {
      {ws_.path(), true},
      {ws_ / "file.txt", true},
      {ws_ / "sub/../file.txt", true},
      {ws_ / "to_inside", true},
      {ws_ / "new/missing/parents/file.txt", true},
      {ws_ / ".envrc", true},
      {ws_ / "to_outside", false},
      {ws_ / "rel_outside", false},
      {ws_ / "outdir/secret.txt", false},
      {ws_ / "outdir/new.txt", false},
      {ws_ / "../" + fs::path(other_.path()).filename().string() + "/secret.txt", false},
      {ws_ / "sub/../../x", false},
      {ws_ / "dangling", false},
      {ws_ / "dangling/below", false},
      {ws_ / "loop", false},
      {ws_ / "Project/.Env.Local", false},
      {ws_ / "keys/ID_RSA.old", false},
      {ws_ / ".AWS/credentials", false},
      {ws_ / "innocent", false},
      {other_ / "secret.txt", false},
      {"", false},
      {"file.txt", false},  // relative: taken against the working directory
      {ws_ / "file.txt" + std::string("\0/../../x", 9), false},
      {"/", false},
      {ws_ / std::string(300, 'n'), false},  // longer than a name may be
      {ws_ / std::string(5000, 'p'), false},
  };
  // One checker serves every case. Given resolvePhysical's result, AllowedResolved must agree with
  // Allowed, including the cases where resolution yields an empty string.
  const PathChecker checker(*manager_);
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(Allowed(path), allowed) << path;
    // Told the physical form, the checker gives the same answer without resolving.
    auto abs = base::AbsPath(path);
    ASSERT_TRUE(abs.ok());
    EXPECT_EQ(checker.AllowedResolved(*abs, resolvePhysical(*abs)), Allowed(*abs)) << path;
  }
}

// The physical form given is the one judged, beside the path as written; forms that are not
// clean and absolute are resolved as Allowed does.
TEST_F(PathPolicyTest, AllowedResolvedJudgesThePhysicalFormGiven) {
  // Both forms must pass. A written form outside the workspace or matching a sensitive pattern
  // refuses, as does a physical form outside, in the data directory or sensitive.
  Link(ws_ / "to_outside", other_ / "secret.txt");
  Confirm({ws_.path()});
  const PathChecker checker(*manager_);
  const std::string file = ws_ / "file.txt";
  EXPECT_TRUE(checker.AllowedResolved(file, file));
  EXPECT_TRUE(checker.AllowedResolved(file, ws_ / "sub/nested.txt"));
  EXPECT_FALSE(checker.AllowedResolved(file, other_ / "secret.txt"));
  EXPECT_FALSE(checker.AllowedResolved(file, data_ / "config.json"));
  EXPECT_FALSE(checker.AllowedResolved(file, ws_ / ".ssh/known_hosts"));
  EXPECT_FALSE(checker.AllowedResolved(other_ / "secret.txt", file)) << "as written, too";
  EXPECT_FALSE(checker.AllowedResolved(ws_ / ".aws/config", file));
  EXPECT_FALSE(checker.AllowedResolved(ws_ / "sub/../to_outside", file));
  // "../elsewhere" leaves the physical form unclean, so it is resolved from the written form,
  // which lands on file.txt and is allowed.
  EXPECT_TRUE(checker.AllowedResolved(ws_ / "sub/../file.txt", ws_ / "../elsewhere"));
  // A relative physical form is likewise resolved from the written form, and to_outside lands
  // outside.
  EXPECT_FALSE(checker.AllowedResolved(ws_ / "to_outside", "relative/form"));
}

TEST_F(PathPolicyTest, StrictModeNeedsBothFormsInTheSameEntry) {
  TempDir second;
  second.Write("b.txt", "b");
  // In strict mode the written and resolved forms must fall inside one and the same entry, so a
  // link bridging two confirmed entries is refused.
  Link(ws_ / "to_second", second / "b.txt");
  Confirm({ws_.path(), second.path()});
  EXPECT_TRUE(Allowed(second / "b.txt"));
  EXPECT_FALSE(Allowed(ws_ / "to_second")) << "written in one entry, resolved into another";

  // An entry that is itself a link counts with its resolved form.
  Link(other_ / "ws_link", ws_.path());
  Confirm({other_ / "ws_link"});
  EXPECT_TRUE(Allowed(other_ / "ws_link/file.txt"));
  EXPECT_FALSE(Allowed(ws_ / "file.txt")) << "the written form lies outside the entry";
}

TEST_F(PathPolicyTest, DataDirectoryAndStateFilesStayProtected) {
  // The program's folder lies inside the workspace, with config.json kept beside it.
  exe_dir_ = ws_.Mkdir("bin");
  ws_.Write("bin/config.json", "{}");
  ws_.Write("bin/audit.log", "");
  Open();
  ASSERT_EQ(manager_->ConfigPath(), ws_ / "bin/config.json");
  data_.Write("oauth-state-x.json", "{}");
  Link(ws_ / "to_data", data_.path());
  Link(ws_ / "to_state", data_ / "oauth-state-x.json");
  Link(ws_ / "to_config", ws_ / "bin/config.json");
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    Confirm({ws_.path()}, strict);
    // The list covers the data directory and files in it, links into it, and config.json and
    // audit.log beside the program, including spellings with "./" and "..". All are refused in
    // both modes.
    for (const std::string& path :
         {data_.path(), data_ / "x", data_ / "ab", data_ / "oauth-state-x.json", ws_ / "to_data",
          ws_ / "to_data/new.txt", ws_ / "to_state", ws_ / "to_config", ws_ / "bin/config.json",
          ws_ / "bin/./audit.log", ws_ / "bin/../bin/config.json"}) {
      EXPECT_FALSE(Allowed(path)) << path;
    }
    EXPECT_TRUE(Allowed(ws_ / "bin/other.txt"));
    // A name merely sharing the data directory's prefix is not protected: strict mode refuses it
    // only as outside the whitelist, while non-strict mode allows it.
    EXPECT_EQ(Allowed(data_.path() + "-sibling"), !strict);
  }
}

TEST_F(PathPolicyTest, FoldersHoldingTheProgramsDataAreKnown) {
  // The data directory lies inside the workspace, and config.json beside the program.
  exe_dir_ = ws_.Mkdir("bin");
  ws_.Write("bin/config.json", "{}");
  Open(ws_ / "app/data");
  ws_.Mkdir("app-data");
  ws_.Mkdir("other/app");
  Link(ws_ / "to_app", ws_ / "app");
  Link(ws_ / "to_ws", ws_.path());
  Link(other_ / "to_ws", ws_.path());
  const PathChecker checker(*manager_);
  // HoldsProtected is true for a directory whose subtree contains the data directory or
  // config.json, reached directly, through ".", ".." or a link in the middle, and even with a
  // trailing NUL byte. It is false for prefix look-alikes, for siblings of the data directory, and
  // for a link itself, since moving the link leaves its target in place.
  const std::pair<std::string, bool> cases[] = {
      {ws_ / "app", true},
      {ws_ / "app/data", true},
      {ws_ / "app/./", true},
      {ws_ / "other/../app", true},
      {ws_.path(), true},
      {"/", true},
      {ws_ / "bin", true},
      {ws_ / "bin/config.json", true},
      {ws_ / "to_ws/app", true},
      {other_ / "to_ws/bin", true},
      {ws_ / "app" + std::string("\0", 1), true},
      {ws_ / "app-data", false},
      {ws_ / "other/app", false},
      {ws_ / "app/new", false},
      {ws_ / "file.txt", false},
      {ws_ / "to_app", false},  // moving a link leaves what it points to where it is
      {ws_ / "to_ws", false},
      {other_.path(), false},
  };
  for (const auto& [path, holds] : cases) {
    EXPECT_EQ(checker.HoldsProtected(path), holds) << path;
  }
}

TEST_F(PathPolicyTest, ProtectedPathIsLexical) {
  Open();
  // The check is purely lexical: the path is cleaned, so "../x" leaves the data directory, while
  // "x" appended to the name is a sibling.
  const std::pair<std::string, bool> cases[] = {
      {data_.path(), true},          {data_.path() + "/", true},
      {data_ / "a", true},           {data_ / "ab", true},
      {data_ / "abc/d", true},       {data_ / "../x", false},
      {data_.path() + "x", false},   {"/", false},
      {data_ / "config.json", true},
  };
  for (const auto& [path, protected_] : cases) {
    EXPECT_EQ(ProtectedPath(*manager_, path), protected_) << path;
  }
}

TEST_F(PathPolicyTest, DataDirectoryReachedThroughItsOwnLink) {
  // The configured data directory is itself a link; the real folder must be protected too.
  std::string real_data = data_.Mkdir("real");
  Link(data_ / "linked", real_data);
  Open(data_ / "linked");
  ASSERT_EQ(manager_->DataDir(), data_ / "linked");
  Link(ws_ / "to_real", real_data + "/config.json");
  Confirm({ws_.path()}, false);
  // Only the link was configured, yet the real folder it resolves to is refused directly and
  // through a workspace link.
  EXPECT_FALSE(Allowed(real_data + "/config.json"));
  EXPECT_FALSE(Allowed(ws_ / "to_real"));
}

TEST_F(PathPolicyTest, CheckerKeepsItsSettingsButResolvesEveryPathAfresh) {
  Confirm({ws_.path()});
  Link(ws_ / "flip", ws_ / "file.txt");
  const PathChecker checker(*manager_);
  EXPECT_TRUE(checker.Allowed(ws_ / "flip"));
  EXPECT_FALSE(checker.Allowed(other_ / "secret.txt"));
  EXPECT_FALSE(checker.Allowed(data_ / "config.json"));

  // A link re-pointed after the checker was made is seen by its first answer about any path
  // through it; a path it judged already keeps its answer for the rest of the operation, and
  // the next operation's checker sees the change.
  fs::remove(ws_ / "flip");
  Link(ws_ / "flip", other_ / "secret.txt");
  // The checker resolved flip on its first answer and keeps that answer, so it still says yes
  // after the re-pointing.
  EXPECT_TRUE(checker.Allowed(ws_ / "flip"));
  EXPECT_FALSE(PathChecker(*manager_).Allowed(ws_ / "flip"));
  fs::remove(ws_ / "flip");
  Link(ws_ / "flip", data_.path());
  // This path had not been judged through flip before, so it is resolved now and lands in the data
  // directory.
  EXPECT_FALSE(checker.Allowed(ws_ / "flip/config.json"));

  // Settings saved later belong to the next checker.
  Confirm({other_.path()});
  // The checker kept the whitelist it was built with. A checker built after the new confirmation
  // sees only the new entry.
  EXPECT_TRUE(checker.Allowed(ws_ / "file.txt"));
  EXPECT_FALSE(PathChecker(*manager_).Allowed(ws_ / "file.txt"));
  EXPECT_TRUE(PathChecker(*manager_).Allowed(other_ / "secret.txt"));
}

TEST(ResolvePhysicalTest, ResolvesExistingAncestors) {
  TempDir t;
  t.Write("real/f", "");
  fs::create_symlink(t / "real", t / "link");
  fs::create_symlink(t / "gone", t / "dangling");
  // Links in existing ancestors are resolved and the missing remainder is appended. The path is
  // cleaned before resolution, and a dangling link yields an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {t / "link/f", t / "real/f"},
      {t / "link/new/deeper/x", t / "real/new/deeper/x"},
      {t / "link/../real/f", t / "real/f"},  // cleaned before resolution
      {t / "dangling", ""},
      {t / "dangling/x", ""},
      {t / "real/f/x", t / "real/f/x"},  // not a directory: fails later, at the operation
  };
  for (const auto& [path, physical] : cases) {
    EXPECT_EQ(resolvePhysical(path), physical) << path;
  }
}

TEST_F(PathPolicyTest, NonStrictModeOpensTheFileSystemRootYetKeepsTheFence) {
  // Non-strict mode allows any absolute path, existing or not, yet still refuses sensitive
  // patterns.
  Confirm({ws_.path()}, false);
  EXPECT_TRUE(Allowed(other_ / "secret.txt"));
  EXPECT_TRUE(Allowed(other_ / "new/dir/file"));
  EXPECT_FALSE(Allowed(other_ / ".ssh/id_ed25519"));

  // The handle is opened on "/", and rel is the path with its leading slash removed.
  auto rooted = RootFor(*manager_, other_ / "secret.txt");
  ASSERT_TRUE(rooted.ok()) << rooted.error().message();
  EXPECT_EQ(rooted->root.Name(), "/");
  EXPECT_EQ(rooted->rel, (other_ / "secret.txt").substr(1));
  EXPECT_EQ(*rooted->root.ReadFile(rooted->rel, 100), "outside");

  // A link accepted by the check and re-pointed afterwards still cannot reach protected objects.
  ws_.Write(".ssh/id_ed25519", "KEY");
  Link(ws_ / "flip", "file.txt");
  auto flipped = RootFor(*manager_, ws_ / "flip");
  ASSERT_TRUE(flipped.ok());
  std::string data_rel = fs::relative(data_ / "config.json", ws_.path())
                             .string();  // relative link: absolute ones fail
  // After the check accepted flip, it is re-pointed at config.json and then at a key file. Reading
  // and writing through the already opened handle both fail with EACCES.
  for (const std::string& target : {data_rel, std::string(".ssh/id_ed25519")}) {
    SCOPED_TRACE(target);
    fs::remove(ws_ / "flip");
    Link(ws_ / "flip", target);
    auto read = flipped->root.ReadFile(flipped->rel, 100);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().sys_errno(), EACCES);
    EXPECT_EQ(flipped->root.WriteFile(flipped->rel, "").error().sys_errno(), EACCES);
  }
  // The refused write left both protected files intact.
  EXPECT_NE(ReadAll(data_ / "config.json"), "");
  EXPECT_EQ(ReadAll(ws_ / ".ssh/id_ed25519"), "KEY");
}

// The program's own process entries hold its environment (tunnel credential included) and its
// open files: out of reach in both modes, written directly, through another spelling, through a
// link, and through the handle on "/".
TEST_F(PathPolicyTest, OwnProcessEntriesStayOutOfReach) {
#ifdef __linux__
  const std::string pid = std::to_string(::getpid());
  std::string thread_id;
  // Another thread of this program: its /proc entry shows the same environment.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Another thread of this process supplies a task id whose /proc entries show the same
  // environment. The thread holds until done is set, so its id stays valid.
  std::thread other([&] {
    std::unique_lock lock(mu);
    thread_id = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !thread_id.empty(); });
  }
  Link(ws_ / "env_link", "/proc/self/environ");
  for (bool strict : {true, false}) {
    // In strict mode "/proc" itself is confirmed, so the refusals below do not come from the
    // whitelist.
    Confirm({strict ? std::string("/proc") : ws_.path(), ws_.path()}, strict);
    SCOPED_TRACE(strict ? "strict" : "non-strict");
    for (const std::string& path : std::vector<std::string>{
             "/proc/self/environ", "/proc/self", "/proc/thread-self/environ",
             "/proc/" + pid + "/environ", "/proc/" + pid + "/task/" + thread_id + "/environ",
             "/proc/" + thread_id + "/environ", "/proc//self/./environ", "/proc/1/../self/environ",
             ws_ / "env_link"}) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(Allowed(path));
      // ProtectedPath is lexical, so only the workspace link escapes it. That link is still
      // refused through its resolved form.
      EXPECT_TRUE(ProtectedPath(*manager_, path) || path == ws_ / "env_link");
      EXPECT_EQ(RootFor(*manager_, path).error().message(), kPathRefused);
    }
    EXPECT_TRUE(Allowed("/proc/cpuinfo")) << "other entries stay readable";
  }
  // A handle accepted for a workspace name that is then re-pointed at the entry.
  Confirm({ws_.path()}, false);
  Link(ws_ / "flip", "file.txt");
  auto flipped = RootFor(*manager_, ws_ / "flip");
  ASSERT_TRUE(flipped.ok());
  fs::remove(ws_ / "flip");
  // The handle accepted for flip is re-pointed by a relative link at this process's environ, and
  // reading through it must fail with EACCES.
  Link(ws_ / "flip", fs::relative("/proc/self/environ", ws_.path()).string());
  auto read = flipped->root.ReadFile(flipped->rel, 100);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().sys_errno(), EACCES);
  auto proc = RootFor(*manager_, "/proc");
  ASSERT_TRUE(proc.ok());
  // Even with a handle rooted at /proc, reaching environ through the pid or through "self" is
  // refused.
  EXPECT_EQ(proc->root.ReadFile("proc/" + pid + "/environ", 100).error().sys_errno(), EACCES);
  EXPECT_EQ(proc->root.ReadFile("proc/self/environ", 100).error().sys_errno(), EACCES);
  {
    // Setting done under the lock and then notifying releases the helper thread so that join can
    // return.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
#else
  GTEST_SKIP() << "no process file system here";
#endif
}

// The check and the use are apart in time: a link flipped between a workspace file and the
// program's own config.json must never hand out the latter, even through the handle on "/".
TEST_F(PathPolicyTest, RacingLinkNeverReachesTheDataDirectory) {
  Confirm({ws_.path()}, false);
  const std::string config = ReadAll(manager_->ConfigPath());
  ASSERT_FALSE(config.empty());
  const std::string to_config = fs::relative(manager_->ConfigPath(), ws_.path()).string();
  Link(ws_ / "flip", "file.txt");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each new link is made under a temporary name and renamed over flip, so flip always exists
    // and alternates between file.txt and config.json.
    const std::string tmp = ws_ / ".flip.tmp";
    for (size_t i = 0; !stop.load(); ++i) {
      ::unlink(tmp.c_str());
      if (::symlink(i % 2 ? to_config.c_str() : "file.txt", tmp.c_str()) == 0) {
        ::rename(tmp.c_str(), (ws_ / "flip").c_str());
      }
    }
  });
  int read = 0, leaked = 0;
  // Any successful read whose content is not "inside" counts as a leak. read being above zero
  // shows that the race did produce reads.
  for (int i = 0; i < 3000; ++i) {
    auto rooted = RootFor(*manager_, ws_ / "flip");
    if (!rooted.ok()) continue;
    auto data = rooted->root.ReadFile(rooted->rel, 1 << 20);
    if (!data.ok()) continue;
    ++read;
    if (*data != "inside") ++leaked;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(read, 0);
}

TEST_F(PathPolicyTest, RootForPicksTheFirstEntryThatContainsThePath) {
  // The entry listed first is chosen. physical is that entry's resolved directory, and rel is
  // taken relative to it.
  Confirm({ws_.path(), ws_ / "sub"});
  auto outer = RootFor(*manager_, ws_ / "sub/nested.txt");
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->root.Name(), ws_.path());
  EXPECT_EQ(outer->rel, "sub/nested.txt");
  EXPECT_EQ(outer->physical, ws_.path());

  Confirm({ws_ / "sub", ws_.path()});
  auto inner = RootFor(*manager_, ws_ / "sub/nested.txt");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->root.Name(), ws_ / "sub");
  EXPECT_EQ(inner->rel, "nested.txt");
  EXPECT_EQ(*inner->root.ReadFile(inner->rel, 100), "nested");

  auto self = RootFor(*manager_, ws_.path());
  ASSERT_TRUE(self.ok());
  // The entry itself maps to rel ".".
  EXPECT_EQ(self->rel, ".");

  // A new file below missing parents gets a handle on its existing ancestor's entry.
  auto fresh = RootFor(*manager_, ws_ / "a/b/c.txt");
  ASSERT_TRUE(fresh.ok());
  // The handle is rooted at the existing workspace, so the missing parents are created through it
  // before the file is written.
  ASSERT_TRUE(fresh->root.MkdirAll("a/b").ok());
  ASSERT_TRUE(fresh->root.WriteFile(fresh->rel, "made").ok());
  EXPECT_EQ(ReadAll(ws_ / "a/b/c.txt"), "made");
}

// An entry reached through a link is opened where the check found it, and only there: re-pointed
// after the check, within the same operation, it is not used.
TEST_F(PathPolicyTest, RootForOpensTheEntryThatWasChecked) {
  TempDir links;
  const std::string entry = links / "ws";
  Link(entry, ws_.path());
  Confirm({entry});
  const PathChecker checker(*manager_);
  // RootFor given a checker opens the entry the checker resolved, and records that resolved
  // directory as physical.
  auto rooted = RootFor(checker, entry + "/file.txt");
  ASSERT_TRUE(rooted.ok()) << rooted.error().message();
  EXPECT_EQ(rooted->root.Name(), entry);
  EXPECT_EQ(rooted->physical, ws_.path());

  ASSERT_TRUE(checker.Allowed(entry + "/sub/nested.txt"));
  fs::remove(entry);
  Link(entry, other_.path());
  // The entry was re-pointed after the checker resolved it, so the same checker reports
  // kRootUnavailable rather than opening the new target.
  auto moved = RootFor(checker, entry + "/sub/nested.txt");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), kRootUnavailable);
  auto next = RootFor(*manager_, entry + "/sub/nested.txt");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->physical, other_.path()) << "the next operation takes the link as it is now";
}

TEST_F(PathPolicyTest, RootForErrors) {
  Link(ws_ / "to_outside", other_ / "secret.txt");
  Confirm({ws_.path()});
  EXPECT_EQ(RootFor(*manager_, other_ / "secret.txt").error().message(), kPathRefused);
  EXPECT_EQ(RootFor(*manager_, ws_ / "to_outside").error().message(), kPathRefused);
  EXPECT_EQ(RootFor(*manager_, "").error().message(), kPathRefused);

  // Root ignores permission bits, so the locked-directory half below would not fail when run as
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::string locked = ws_.Mkdir("locked");
  Confirm({locked});
  fs::permissions(locked, fs::perms::none);
  auto r = RootFor(*manager_, locked);
  // Permissions are restored before the assertion so that an early return still leaves the
  // directory removable.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kRootUnavailable);
}

}  // namespace
}  // namespace corvane::guard
