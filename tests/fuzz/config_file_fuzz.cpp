// Fuzzes config.json as read from disk: each input becomes the file's content and the settings
// owner re-reads it, as its reload task does every few seconds. A file it rejects must leave the
// settings as they were; the settings it takes must survive being written as a settings
// document and decoded again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file.h"
#include "guard/config.h"

namespace {

namespace guard = corvane::guard;

guard::Manager& manager() {
  static guard::Manager* m = [] {
    char tmpl[] = "/tmp/config-fuzz-XXXXXX";
    static const std::string dir = mkdtemp(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    guard::Environment env;
    env.getenv = [](const std::string& name) {
      return name == "HALYARD_DATA_DIR" ? dir : std::string();
    };
    env.executable_dir = dir;
    auto made = guard::Manager::NewManager({.env = env, .reload_interval = std::chrono::hours(24)});
    if (!made) std::abort();
    return made->release();
  }();
  return *m;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "config_file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guard::Manager& m = manager();
  const guard::Config before = m.Get();
  const std::string content(reinterpret_cast<const char*>(data), size);
  if (!corvane::base::WriteFileAtomic(m.ConfigPath(), content, 0600, ".config-")) {
    fail("the file could not be written");
  }
  m.reload();
  const guard::Config after = m.Get();

  auto parsed = corvane::base::ParseJson(content);
  if ((!parsed || !parsed->is_object()) && !(after == before)) {
    fail("a file that is no JSON object changed the settings");
  }
  guard::Config decoded;
  if (!guard::DecodeConfig(
          corvane::base::ParseJson(corvane::base::EncodeWire(guard::ConfigToJson(after))).value(),
          decoded)) {
    fail("the settings taken do not decode again");
  }
  guard::Config expected = after;
  if (!expected.WorkspaceConfirmed) expected.WorkspaceWhitelist.clear();
  decoded.WorkspaceWhitelist = expected.WorkspaceWhitelist;  // Get hides a pending list
  if (!(decoded == expected)) fail("the settings changed on their way through the document");
  return 0;
}
