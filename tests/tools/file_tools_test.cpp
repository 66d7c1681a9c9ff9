// The file tools through the tool server: results, refusals and the limits that matter.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "guard/path_policy.h"
#include "tools/fixture.h"
#include "tools/search.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

class FileToolsTest : public ToolServerTest {
 protected:
  FileToolsTest() { Confirm({work_.path()}); }

  Json Search(const std::string& path, const std::string& pattern, Json type = nullptr) {
    Json args = {{"path", path}, {"pattern", pattern}};
    if (!type.is_null()) args["searchType"] = type;
    return CallJSON("start_search", args);
  }
  // The paths of a search's results, relative to the workspace.
  std::vector<std::string> Paths(const Json& search) {
    std::vector<std::string> out;
    for (const Json& result : search["results"]) {
      std::string path = result["path"];
      out.push_back(path == work_.path() ? "." : path.substr(work_.path().size() + 1));
    }
    return out;
  }
};

TEST_F(FileToolsTest, CreateDirectory) {
  EXPECT_EQ(CallText("create_directory", {{"path", work_ / "a/b/c"}}), "目录已创建");
  EXPECT_TRUE(fs::is_directory(work_ / "a/b/c"));
  EXPECT_EQ(CallText("create_directory", {{"path", work_ / "a/b"}}), "目录已创建");
  work_.Write("file", "");
  EXPECT_NE(CallError("create_directory", {{"path", work_ / "file/sub"}}).find("Not a directory"),
            std::string::npos);
  // A link leading out is not created through.
  fs::create_symlink(data_.Mkdir("outside"), work_ / "out");
  CallError("create_directory", {{"path", work_ / "out/made"}});
  EXPECT_FALSE(fs::exists(data_ / "outside/made"));

  std::vector<Json> calls = CallRecords();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["verdict"], "ALLOWED");
  EXPECT_EQ(calls[2]["verdict"], "ERROR");
  EXPECT_EQ(calls[2]["tool"], "create_directory");
}

TEST_F(FileToolsTest, GetFileInfo) {
  std::string file = work_.Write("notes.txt", "12345");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  Json info = CallJSON("get_file_info", {{"path", file}});
  EXPECT_EQ(info["directory"], false);
  EXPECT_EQ(info["name"], "notes.txt");
  EXPECT_EQ(info["permissions"], "-rw-r-----");
  EXPECT_EQ(info["size"], 5);
  std::string modified = info["modified"];
  ASSERT_GE(modified.size(), 20u);
  EXPECT_EQ(modified[10], 'T') << modified;
  EXPECT_NE(modified.find_first_of("Z+-", 19), std::string::npos) << modified;
  EXPECT_EQ(CallText("get_file_info", {{"path", file}}), info.dump()) << "keys in order";

  std::string dir = work_.Mkdir("sticky");
  ASSERT_EQ(::chmod(dir.c_str(), 01755), 0);
  info = CallJSON("get_file_info", {{"path", dir}});
  EXPECT_EQ(info["directory"], true);
  EXPECT_EQ(info["permissions"], "dtrwxr-xr-x");

  // A final link inside is followed and keeps its own name.
  fs::create_symlink("notes.txt", work_ / "alias");
  info = CallJSON("get_file_info", {{"path", work_ / "alias"}});
  EXPECT_EQ(info["name"], "alias");
  EXPECT_EQ(info["size"], 5);
  EXPECT_NE(
      CallError("get_file_info", {{"path", work_ / "missing"}}).find("No such file or directory"),
      std::string::npos);
}

TEST_F(FileToolsTest, ReadMultipleFiles) {
  std::string a = work_.Write("a.txt", "alpha"), b = work_.Write("b.txt", "b\xff");
  EXPECT_EQ(CallText("read_multiple_files", {{"paths", {b, a, a}}}),
            "{\"" + a + "\":\"alpha\",\"" + b + "\":\"b\xEF\xBF\xBD\"}");
  // Anything but a list of non-empty strings is refused by the gate before the tool runs.
  for (const Json& paths : {Json(a), Json::array({a, 7}), Json::array()}) {
    EXPECT_EQ(CallError("read_multiple_files", {{"paths", paths}}), kStrictModeRefusal);
  }

  std::vector<std::string> many(21, a);
  EXPECT_EQ(CallError("read_multiple_files", {{"paths", many}}), "一次最多读取 20 个文件");
  many.resize(20);
  EXPECT_EQ(CallJSON("read_multiple_files", {{"paths", many}}).size(), 1u);

  EXPECT_NE(CallError("read_multiple_files", {{"paths", {a, work_ / "missing"}}})
                .find("No such file or directory"),
            std::string::npos);

  std::string big1 = work_.Write("big1", std::string(600 * 1024, 'x'));
  std::string big2 = work_.Write("big2", std::string(600 * 1024, 'y'));
  EXPECT_EQ(CallError("read_multiple_files", {{"paths", {big1, big2}}}), "合计内容超过 1MB");
  // Exactly 1 MiB in total still passes; the same file twice counts twice.
  std::string rest = work_.Write("rest", std::string(1048576 - 600 * 1024, 'z'));
  EXPECT_EQ(CallJSON("read_multiple_files", {{"paths", {big1, rest}}}).size(), 2u);
  EXPECT_EQ(CallError("read_multiple_files", {{"paths", {big1, big1}}}), "合计内容超过 1MB");
}

TEST_F(FileToolsTest, MoveFile) {
  std::string from = work_.Write("from.txt", "moving");
  EXPECT_EQ(CallText("move_file", {{"source", from}, {"destination", work_ / "new/dir/to.txt"}}),
            "文件已移动");
  EXPECT_EQ(testing::ReadAll(work_ / "new/dir/to.txt"), "moving");
  EXPECT_FALSE(fs::exists(from));

  // Nothing at the destination is ever replaced: a file, a directory, a link.
  std::string kept = work_.Write("kept.txt", "kept");
  std::string source = work_.Write("source.txt", "source");
  work_.Mkdir("a-dir");
  fs::create_symlink("kept.txt", work_ / "link");
  for (const std::string& taken : {kept, work_ / "a-dir", work_ / "link"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(CallError("move_file", {{"source", source}, {"destination", taken}}),
              "目标已存在或不可访问，不覆盖");
  }
  // A dangling link is refused by the path policy already (the handle refuses it as well).
  fs::create_symlink("nowhere", work_ / "dangling");
  CallError("move_file", {{"source", source}, {"destination", work_ / "dangling"}});
  EXPECT_EQ(testing::ReadAll(kept), "kept");
  EXPECT_EQ(testing::ReadAll(source), "source");
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling"));

  // A missing source fails after the parents were made.
  std::string text =
      CallError("move_file", {{"source", work_ / "missing"}, {"destination", work_ / "made/x"}});
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(work_ / "made"));

  testing::TempDir other;
  Confirm({work_.path(), other.path()});
  EXPECT_EQ(CallError("move_file", {{"source", source}, {"destination", other / "x"}}),
            "暂不支持跨白名单根目录移动");
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(FileToolsTest, MovesNeverCarryTheProgramsDataAway) {
  // The data directory lies inside the workspace, and config.json beside the program.
  const std::string data_dir = work_ / "app/data";
  work_.Write("bin/config.json", "{}");
  Reopen(data_dir, work_ / "bin");
  ASSERT_EQ(manager_->ConfigPath(), work_ / "bin/config.json");
  ASSERT_EQ(manager_->AuditPath(), data_dir + "/audit.log");
  work_.Write("notes/a.txt", "a");
  work_.Mkdir("inner");
  fs::create_symlink(work_.path(), work_ / "via");
  fs::create_symlink(work_ / "app", work_ / "to-app");

  struct Case {
    std::string source;
    bool strict;
  };
  const Case refused[] = {
      {data_dir, true},  // the data directory itself, refused as ever
      {work_ / "app", true},
      {work_ / "bin", true},
      {work_.path(), true},
      {work_ / "via/app", true},
      {work_ / "app", false},
      {work_ / "via/bin", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.source + (c.strict ? " strict" : " not strict"));
    const std::string whitelist = c.strict ? work_.path() : work_ / "inner";
    Confirm({whitelist});
    Configure([&](guard::Config& cfg) { cfg.StrictWhitelistMode = c.strict; });
    const size_t before = CallRecords().size();
    EXPECT_EQ(CallError("move_file", {{"source", c.source}, {"destination", work_ / "moved"}}),
              "[目录白名单拦截]\n操作路径 ‘" + c.source +
                  "’ 不在当前允许的工作空间白名单内！\n已允许的访问目录：" + whitelist);
    std::vector<Json> calls = CallRecords();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back()["tool"], "move_file");
    EXPECT_EQ(calls.back()["verdict"], "BLOCKED_WHITELIST");
    EXPECT_EQ(calls.back()["target"], c.source);
    EXPECT_EQ(calls.back()["reason"], "Target path outside configured workspace whitelist");
  }
  EXPECT_FALSE(fs::exists(work_ / "moved"));
  EXPECT_TRUE(fs::exists(work_ / "bin/config.json"));
  EXPECT_TRUE(fs::exists(data_dir + "/audit.log"));

  // Folders beside the data, and a link to the folder holding it, still move.
  Confirm({work_.path()});
  Configure([](guard::Config& cfg) { cfg.StrictWhitelistMode = true; });
  EXPECT_EQ(CallText("move_file", {{"source", work_ / "notes"}, {"destination", work_ / "n"}}),
            "文件已移动");
  EXPECT_EQ(CallText("move_file", {{"source", work_ / "to-app"}, {"destination", work_ / "l"}}),
            "文件已移动");
  EXPECT_TRUE(fs::is_symlink(work_ / "l"));
  EXPECT_TRUE(fs::is_directory(data_dir));
}

TEST_F(FileToolsTest, EditBlockCounts) {
  struct Case {
    std::string content;
    Json args;  // file_path added
    std::string text;
    std::string after;
  };
  const Case cases[] = {
      {"aaa",
       {{"old_string", "a"}, {"new_string", "b"}},
       "找到 3 个匹配，预期 1 个；未修改",
       "aaa"},
      {"aaa",
       {{"old_string", "a"}, {"new_string", "b"}, {"expected_replacements", 3}},
       "已替换 3 处",
       "bbb"},
      {"aaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"expected_replacements", 1}},
       "已替换 1 处",
       "ba"},
      {"aaa",
       {{"old_string", "a"}, {"new_string", "b"}, {"expected_replacements", 0}},
       "找到 3 个匹配，预期 0 个；未修改",
       "aaa"},
      {"xyz",
       {{"old_string", "q"}, {"new_string", "b"}, {"expected_replacements", 0}},
       "找到 0 个匹配，预期 0 个；未修改",
       "xyz"},
      {"a a",
       {{"old_string", "a"}, {"new_string", "b"}, {"expected_replacements", 2.7}},
       "已替换 2 处",
       "b b"},
      {"a a",
       {{"old_string", "a"}, {"new_string", "b"}, {"expected_replacements", "2"}},
       "找到 2 个匹配，预期 1 个；未修改",
       "a a"},
      {"a\r\nb",
       {{"old_string", "a\nb"}, {"new_string", "c"}},
       "找到 0 个匹配，预期 1 个；未修改",
       "a\r\nb"},
      {"Hello",
       {{"old_string", "hello"}, {"new_string", "c"}},
       "找到 0 个匹配，预期 1 个；未修改",
       "Hello"},
      {"remove me", {{"old_string", " me"}}, "已替换 1 处", "remove"},
      {"x", {{"old_string", ""}, {"new_string", "y"}}, "old_string 不能为空", "x"},
  };
  std::string file = work_ / "edit.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    work_.Write("edit.txt", c.content);
    Json args = c.args;
    args["file_path"] = file;
    EXPECT_EQ(CallText("edit_block", args), c.text);
    EXPECT_EQ(testing::ReadAll(file), c.after);
  }
}

TEST_F(FileToolsTest, EditBlockKeepsModeAndBounds) {
  std::string file = work_.Write("script.sh", "echo old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  EXPECT_EQ(
      CallText("edit_block", {{"file_path", file}, {"old_string", "old"}, {"new_string", "new"}}),
      "已替换 1 处");
  EXPECT_EQ(testing::ReadAll(file), "echo new\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  std::string big = work_.Write("big", std::string(1048577, 'a'));
  EXPECT_EQ(CallError("edit_block", {{"file_path", big}, {"old_string", "b"}}),
            "编辑文件不能超过 1MB");
  std::string full = work_.Write("full", std::string(1048575, 'a') + "b");
  EXPECT_EQ(
      CallError("edit_block", {{"file_path", full}, {"old_string", "b"}, {"new_string", "cc"}}),
      "替换后的文件超过 1MB");
  EXPECT_EQ(fs::file_size(full), 1048576u);
  EXPECT_EQ(CallText("edit_block", {{"file_path", full}, {"old_string", "b"}, {"new_string", "c"}}),
            "已替换 1 处");
}

TEST_F(FileToolsTest, SearchFileNames) {
  work_.Write("src/Main.cpp", "");
  work_.Write("src/util/MAIN_helper.h", "");
  work_.Write("docs/readme.md", "");
  work_.Mkdir("main-dir");
  work_.Write("Straße.txt", "");
  Json found = Search(work_.path(), "main", "files");
  EXPECT_EQ(Paths(found),
            (std::vector<std::string>{"main-dir", "src/Main.cpp", "src/util/MAIN_helper.h"}));
  EXPECT_EQ(found["truncated"], false);
  EXPECT_EQ(found["visited"], 9) << "the start and the eight entries below it";
  EXPECT_EQ(CallText("start_search",
                     {{"path", work_.path()}, {"pattern", "readme"}, {"searchType", "file"}}),
            "{\"results\":[{\"path\":\"" + work_ / "docs/readme.md" +
                "\"}],\"truncated\":false,\"visited\":9}");
  // Unicode lower-casing on both sides.
  EXPECT_EQ(Paths(Search(work_.path(), "STRASSE", "files")).size(), 0u);
  EXPECT_EQ(Paths(Search(work_.path(), "STRAßE.TXT", "files")),
            (std::vector<std::string>{"Straße.txt"}));
  // "Files" is not a file-name search: it searches contents, and these files are empty.
  EXPECT_TRUE(Search(work_.path(), "main", "Files")["results"].empty());
}

TEST_F(FileToolsTest, SearchContents) {
  work_.Write("a.txt", "first line\r\nsecond NEEDLE here\nneedle again");
  work_.Write("sub/b.txt", "nothing\nÜBER needle\n");
  work_.Write("sub/long.txt", "needle 1\n" + std::string(65537, 'x') + "\nneedle 3\n");
  work_.Write("sub/limit.txt", std::string(65536, 'n') + "\nneedle 2\n");
  work_.Write("huge.txt", std::string(1048577, ' ') + "needle");
  work_.Write("wide.txt", "needle" + std::string(1000, '.'));
  Json found = Search(work_.path(), "NeEdLe");
  std::vector<std::pair<std::string, int>> hits;
  for (const Json& r : found["results"]) {
    hits.emplace_back(std::string(r["path"]).substr(work_.path().size() + 1), r["line"]);
  }
  EXPECT_EQ(hits, (std::vector<std::pair<std::string, int>>{{"a.txt", 2},
                                                            {"a.txt", 3},
                                                            {"sub/b.txt", 2},
                                                            {"sub/limit.txt", 2},
                                                            {"sub/long.txt", 1},
                                                            {"wide.txt", 1}}));
  EXPECT_EQ(found["results"][0]["text"], "second NEEDLE here");
  EXPECT_EQ(found["results"][1]["text"], "needle again") << "the last line needs no line feed";
  EXPECT_EQ(found["results"][5]["text"], "needle" + std::string(494, '.'));
  EXPECT_EQ(found["truncated"], false);
  EXPECT_EQ(Search(work_.path(), "über")["results"][0]["text"], "ÜBER needle");
  // A pattern with a carriage return cannot match the end of a line: it was dropped.
  EXPECT_TRUE(Search(work_.path(), "line\r")["results"].empty());

  // A search below a single file scans just that file.
  Json single = Search(work_ / "a.txt", "needle");
  EXPECT_EQ(single["results"].size(), 2u);
  EXPECT_EQ(single["visited"], 1);
}

TEST_F(FileToolsTest, SearchLimits) {
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "match " + std::to_string(i) + "\n";
  work_.Write("many.txt", lines);
  work_.Write("z-later.txt", "match\n");
  Json found = Search(work_.path(), "match");
  ASSERT_EQ(found["results"].size(), 100u);
  EXPECT_EQ(found["results"][99]["line"], 100);
  EXPECT_EQ(found["truncated"], true);
  EXPECT_EQ(found["visited"], 3) << "the walk stops at the entry after the 100th result";

  Json missing = Search(work_ / "no/such/dir", "x");
  EXPECT_EQ(missing, Json::parse(R"({"results":[],"truncated":false,"visited":0})"));
  EXPECT_EQ(CallText("start_search", {{"path", work_ / "no/such/dir"}, {"pattern", "x"}}),
            "{\"results\":[],\"truncated\":false,\"visited\":0}");
  EXPECT_EQ(CallError("start_search", {{"path", work_.path()}}), "搜索内容不能为空");
}

TEST_F(FileToolsTest, SearchSkipsRefusedPathsAndLinks) {
  work_.Write(".ssh/id_secret", "needle");
  work_.Write("project/.env", "needle");
  work_.Write("project/.envrc", "needle");
  work_.Write("project/ok.txt", "needle");
  work_.Write("needle-target.txt", "needle");
  data_.Write("state.json", "needle");
  fs::create_symlink(data_.path(), work_ / "data-link");
  fs::create_symlink("needle-target.txt", work_ / "needle-link");
  fs::create_symlink("project", work_ / "project-link");
  Json names = Search(work_.path(), "e", "files");
  EXPECT_EQ(Paths(names),
            (std::vector<std::string>{"needle-target.txt", "project", "project/.envrc"}));
  EXPECT_EQ(names["visited"], 10) << ".ssh is counted but not entered";
  Json contents = Search(work_.path(), "needle");
  EXPECT_EQ(Paths(contents),
            (std::vector<std::string>{"needle-target.txt", "project/.envrc", "project/ok.txt"}));
}

// Whole answers, byte for byte, over a tree of the cases that a faster scan or walk could get
// wrong: links, refused names, line ends, over-long lines, case mapping that changes the length
// of the text, invalid UTF-8, cut characters and special files.
TEST_F(FileToolsTest, SearchAnswersExactly) {
  const std::string kelvin = "\u212A", dotted_i = "\u0130";  // lower-case to "k" and "i"
  work_.Write("crlf.txt", "Alpha\r\nneedle one\r\nNEEDLE two\r\n\r\nlast needle\r");
  work_.Write("case.txt", kelvin + kelvin + kelvin + " wide\n" + dotted_i + dotted_i +
                              " NeEdLe\nplain ki and needle\n" + kelvin + "I\n");
  work_.Write("invalid.txt", "\xff\xfe needle\n\xe4\xb8\r\nneedle \xe4\r\n\xe4\nK\xb8I\n");
  work_.Write("long.txt", "needle a\n" + std::string(65536, 'x') + "\r\nneedle b\n");
  work_.Write("limit.txt", std::string(65535, 'y') + "\r\nneedle c");
  work_.Write("wide.txt", std::string(499, 'a') + "\u00e9 needle\n");
  work_.Write("multi.txt", "needle needle NEEDLE\nno\nneedle\n");
  work_.Write("cr-inside.txt", "ab\rneedle\rcd\nx needle\r\n");
  work_.Write("huge.txt", "needle\n" + std::string(1048576, ' '));
  work_.Write("empty.txt", "");
  work_.Write(".aws/credentials", "needle");
  work_.Write("id_rsa.old", "needle");
  work_.Write("conf/.env.local", "needle");
  work_.Write("conf/.envrc", "needle");
  work_.Write("sub/deeper/needle-name.txt", "a needle below");
  work_.Mkdir("needles");
  ASSERT_EQ(::mkfifo((work_ / "needle-fifo").c_str(), 0600), 0);
  testing::TempDir elsewhere;
  elsewhere.Write("needle.txt", "needle outside");
  fs::create_symlink("multi.txt", work_ / "needle-file-link");
  fs::create_symlink("sub", work_ / "link-dir");
  fs::create_symlink("nowhere", work_ / "needle-dangling");
  fs::create_symlink(elsewhere.path(), work_ / "out");
  fs::create_symlink(data_.path(), work_ / "data");

  const std::string contents =
      R"({"results":[{"line":2,"path":"@/case.txt","text":"İİ NeEdLe"},)"
      R"({"line":3,"path":"@/case.txt","text":"plain ki and needle"},)"
      R"({"line":1,"path":"@/conf/.envrc","text":"needle"},)"
      R"({"line":1,"path":"@/cr-inside.txt","text":"ab\rneedle\rcd"},)"
      R"({"line":2,"path":"@/cr-inside.txt","text":"x needle"},)"
      R"({"line":2,"path":"@/crlf.txt","text":"needle one"},)"
      R"({"line":3,"path":"@/crlf.txt","text":"NEEDLE two"},)"
      R"({"line":5,"path":"@/crlf.txt","text":"last needle"},)"
      R"({"line":1,"path":"@/invalid.txt","text":"�� needle"},)"
      R"({"line":3,"path":"@/invalid.txt","text":"needle �"},)"
      R"({"line":2,"path":"@/limit.txt","text":"needle c"},)"
      R"({"line":1,"path":"@/long.txt","text":"needle a"},)"
      R"({"line":1,"path":"@/multi.txt","text":"needle needle NEEDLE"},)"
      R"({"line":3,"path":"@/multi.txt","text":"needle"},)"
      R"({"line":1,"path":"@/sub/deeper/needle-name.txt","text":"a needle below"},)"
      R"({"line":1,"path":"@/wide.txt","text":")" +
      std::string(499, 'a') + R"(�"}],"truncated":false,"visited":26})";
  const std::string names =
      R"({"results":[{"path":"@/needle-fifo"},{"path":"@/needles"},)"
      R"({"path":"@/sub/deeper/needle-name.txt"}],"truncated":false,"visited":26})";
  const std::string folded =
      R"({"results":[{"line":3,"path":"@/case.txt","text":"plain ki and needle"},)"
      R"({"line":4,"path":"@/case.txt","text":")" +
      kelvin + R"(I"}],"truncated":false,"visited":26})";
  const std::string returns =
      R"({"results":[{"line":1,"path":"@/cr-inside.txt","text":"ab\rneedle\rcd"}],)"
      R"("truncated":false,"visited":26})";
  auto search = [&](const std::string& root, const std::string& pattern, const char* type) {
    Json args = {{"path", root}, {"pattern", pattern}};
    if (type != nullptr) args["searchType"] = type;
    std::string text = CallText("start_search", args);
    for (size_t at = 0; (at = text.find(root, at)) != std::string::npos;) {
      text.replace(at, root.size(), "@");
    }
    return text;
  };
  EXPECT_EQ(search(work_.path(), "NEEDLE", nullptr), contents);
  EXPECT_EQ(search(work_.path(), "needle", "files"), names);
  EXPECT_EQ(search(work_.path(), "k" + dotted_i, nullptr), folded);
  EXPECT_EQ(search(work_.path(), "needle\r", nullptr), returns);

  // The same tree reached through a linked workspace, and a start reached through a link.
  std::string linked = elsewhere / "linked";
  fs::create_symlink(work_.path(), linked);
  Confirm({linked});
  EXPECT_EQ(search(linked, "NEEDLE", nullptr), contents);
  EXPECT_EQ(search(linked, "needle", "files"), names);
  EXPECT_EQ(search(linked + "/link-dir", "needle", nullptr),
            R"({"results":[{"line":1,"path":"@/deeper/needle-name.txt","text":"a needle below"}],)"
            R"("truncated":false,"visited":3})");
}

TEST_F(FileToolsTest, SearchStopsWhenTheCallIsCancelled) {
  work_.Write("a.txt", "needle");
  const guard::PathChecker paths(*manager_);
  auto rooted = guard::RootFor(paths, work_.path());
  ASSERT_TRUE(rooted.ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE(searchTree(paths, *rooted, "needle", false, ctx).ok());
  cancel();
  auto found = searchTree(paths, *rooted, "needle", false, ctx);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "context canceled");
}

TEST_F(FileToolsTest, FileToolsStayInsideTheWorkspace) {
  std::string outside = data_.Mkdir("outside");
  testing::TempDir elsewhere;
  std::string secret = elsewhere.Write("secret.txt", "secret");
  fs::create_symlink(elsewhere.path(), work_ / "escape");
  fs::create_symlink(secret, work_ / "secret-link");
  work_.Write("mine.txt", "mine");
  struct Case {
    std::string tool;
    Json args;
  };
  const Case cases[] = {
      {"get_file_info", {{"path", work_ / "secret-link"}}},
      {"read_multiple_files", {{"paths", {work_ / "escape/secret.txt"}}}},
      {"edit_block",
       {{"file_path", work_ / "escape/secret.txt"}, {"old_string", "secret"}, {"new_string", "x"}}},
      {"move_file", {{"source", work_ / "secret-link"}, {"destination", work_ / "moved"}}},
      {"move_file", {{"source", work_ / "mine.txt"}, {"destination", work_ / "escape/mine.txt"}}},
      {"create_directory", {{"path", work_ / "escape/new"}}},
      {"start_search", {{"path", work_ / "escape"}, {"pattern", "secret"}}},
      {"get_file_info",
       {{"path", work_ / "../" + fs::path(work_.path()).filename().string() + "/../x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    bool is_error = false;
    std::string text = CallText(c.tool, c.args, &is_error);
    EXPECT_TRUE(is_error) << text;
    EXPECT_EQ(text.find("secret\""), std::string::npos);
  }
  EXPECT_EQ(testing::ReadAll(secret), "secret");
  EXPECT_TRUE(fs::exists(work_ / "mine.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
}

// A named pipe without a peer never holds a call: every tool that would open it refuses at once
// and says why, and the core tools record the refusal.
TEST_F(FileToolsTest, NamedPipesAreRefusedAtOnce) {
  const std::string pipe = work_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string tool;
    Json args;
    bool recorded;  // a "tools/call" record of the core tool with the path as target
  };
  const Case cases[] = {
      {"read_file", {{"path", pipe}}, true},
      {"write_file", {{"path", pipe}, {"content", "x"}}, true},
      {"write_file", {{"path", pipe}, {"content", "x"}, {"mode", "append"}}, true},
      {"list_directory", {{"path", pipe}}, true},
      {"edit_block", {{"file_path", pipe}, {"old_string", "a"}, {"new_string", "b"}}, false},
      {"read_multiple_files", {{"paths", Json::array({pipe})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_NE(CallError(c.tool, c.args).find("not a regular file or directory"), std::string::npos);
    Json last = CallRecords().back();
    EXPECT_EQ(last["verdict"], "ERROR");
    if (c.recorded) {
      EXPECT_EQ(last["target"], pipe);
      EXPECT_NE(last["reason"].get<std::string>().find("not a regular file"), std::string::npos);
    }
  }
  EXPECT_EQ(CallJSON("get_file_info", {{"path", pipe}})["permissions"], "prw-------");
  EXPECT_EQ(Search(work_.path(), "pipe", "files")["results"].size(), 1u);
  EXPECT_EQ(Search(work_.path(), "anything")["results"].size(), 0u);
}

}  // namespace
}  // namespace corvane::tools
