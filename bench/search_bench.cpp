// start_search over a generated workspace of 20,000 files, through the tool server (gate,
// per-entry path policy, confined handle), beside a plain read of the same files.
//
// The tree: 100 folders of 200 files, each file 64 lines of 64 bytes (4 KiB). The search stops
// at its 20,000-entry limit, which it reaches after 19,899 files (the read baseline reads
// exactly those), or at its 5-second budget on a slow machine; rates count the files covered.
// Rates are per CPU second of the benchmark thread, which runs the whole search.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "guard/config.h"
#include "tools/server.h"

namespace corvane {
namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr int kLinesPerFile = 64;
constexpr size_t kLineBytes = 64;
constexpr size_t kFileBytes = kLinesPerFile * kLineBytes;
// What a search covers before its 20,000-entry limit: the start, then folder by folder.
constexpr int kFilesSearched = 19899;

std::string tempDir(const char* name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return std::filesystem::canonical(tmpl).string();
}

class Workspace {
 public:
  Workspace() : data_(tempDir("corvane-bench-data")), work_(tempDir("corvane-bench-work")) {
    std::string line_body = "lorem ipsum dolor sit amet, consectetur adipiscing elit. Sed do";
    line_body.resize(kLineBytes - 1, 'x');
    std::string content;
    for (int line = 0; line < kLinesPerFile; ++line) content += line_body + "\n";
    char name[64];
    for (int folder = 0; folder < kFolders; ++folder) {
      std::snprintf(name, sizeof name, "/d%03d", folder);
      std::string dir = work_ + name;
      std::filesystem::create_directory(dir);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        std::snprintf(name, sizeof name, "/f%03d.txt", file);
        std::ofstream(dir + name, std::ios::binary) << content;
        if (paths_.size() < kFilesSearched) paths_.push_back(dir + name);
      }
    }

    guard::ManagerOptions options;
    options.env.getenv = [dir = data_](const std::string& key) {
      return key == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    options.env.executable_dir = data_;
    options.reload_interval = std::chrono::hours(1);
    auto manager = guard::Manager::NewManager(std::move(options));
    if (!manager.ok() || !(*manager)->AuthorizeWorkspace({work_}).ok()) std::abort();
    manager_ = std::move(*manager);
    server_ = tools::Server::NewServer(*manager_);
  }
  ~Workspace() {
    server_.reset();
    manager_.reset();
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
    std::filesystem::remove_all(data_, ec);
  }

  // One start_search call; the parsed result.
  base::Json Search(const std::string& pattern, const char* type) {
    base::Json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "start_search"},
          {"arguments", {{"path", work_}, {"pattern", pattern}, {"searchType", type}}}}}};
    auto reply = server_->mcp().Handle(base::Context::Background(), session_, request.dump());
    if (!reply) std::abort();
    base::Json result = base::Json::parse(*reply)["result"];
    if (result["isError"] == true) std::abort();
    return base::Json::parse(result["content"][0]["text"].get<std::string>());
  }

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::string data_;
  std::string work_;
  std::vector<std::string> paths_;  // the files a search covers, in its order
  std::unique_ptr<guard::Manager> manager_;
  std::unique_ptr<tools::Server> server_;
  std::shared_ptr<mcp::Session> session_ = std::make_shared<mcp::Session>();
};

Workspace& workspace() {
  static Workspace ws;
  return ws;
}

// Files a search covered, from the entries it handled (visited counts one more when it stopped
// at its limit): the start, then per folder the folder and its files.
int64_t filesCovered(const base::Json& found) {
  int64_t handled = std::min<int64_t>(found["visited"].get<int64_t>(), 20000) - 1;
  if (handled <= 0) return 0;
  const int64_t per_folder = kFilesPerFolder + 1;
  return handled - (handled + per_folder - 1) / per_folder;
}

void report(benchmark::State& state, int64_t files) {
  state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(files * int64_t(kFileBytes));
}

// Content search that matches nothing: every covered file is read and scanned to its end.
void BM_SearchContents(benchmark::State& state) {
  Workspace& ws = workspace();
  int64_t files = 0, truncated = 0;
  for (auto _ : state) {
    base::Json found = ws.Search("no such words", "content");
    files += filesCovered(found);
    truncated += found["visited"] != 20001;  // stopped by the 5-second budget instead
  }
  state.counters["stopped_by_budget"] = double(truncated);
  report(state, files);
}
BENCHMARK(BM_SearchContents)->Unit(benchmark::kMillisecond);

// The same search with a pattern that is not ASCII.
void BM_SearchContentsUnicodePattern(benchmark::State& state) {
  Workspace& ws = workspace();
  int64_t files = 0;
  for (auto _ : state) files += filesCovered(ws.Search("Straße", "content"));
  report(state, files);
}
BENCHMARK(BM_SearchContentsUnicodePattern)->Unit(benchmark::kMillisecond);

// File-name search: the walk and the per-entry path policy without reading contents.
void BM_SearchNames(benchmark::State& state) {
  Workspace& ws = workspace();
  int64_t entries = 0;
  for (auto _ : state) {
    entries +=
        std::min<int64_t>(ws.Search("no such name", "files")["visited"].get<int64_t>(), 20000);
  }
  state.counters["entries/s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SearchNames)->Unit(benchmark::kMillisecond);

// Baseline: open and read the same files with plain system calls, nothing else.
void BM_ReadFilesOnly(benchmark::State& state) {
  Workspace& ws = workspace();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& path : ws.paths()) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += size_t(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  report(state, int64_t(kFilesSearched) * state.iterations());
}
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
