// Fuzzes the authorisation server's state file as read from disk. The first byte picks the
// provider and how the rest is stored: as the whole file, or as the state document sealed
// inside a well-formed envelope (so that the document's own reader is reached through the real
// loading path). A state that loads must be written back, after the expired records are
// dropped, as a document that loads again to the same state; otherwise the next save would
// leave a file the next start refuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "quickoauth/internal.h"
#include "quickoauth/server.h"
#include "secretstore/secretstore.h"

namespace {

namespace quickoauth = corvane::quickoauth;

const std::string& dataDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/oauth-state-fuzz-XXXXXX";
    auto* made = new std::string(mkdtemp(tmpl));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dataDir(), ec);
    });
    return made;
  }();
  return *dir;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "oauth_state: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kProviders[] = {"quick", "cpolar", "natapp"};
  const std::string provider = kProviders[data[0] % 3];
  const bool sealed = data[0] & 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string file(rest);
  if (sealed) {
    auto protected_value = corvane::secretstore::Protect(rest);
    if (!protected_value) fail("sealing failed");
    file =
        corvane::base::EncodeWire(corvane::base::Json{{"version", 1}, {"dpapi", *protected_value}});
  }
  const std::string path = dataDir() + "/oauth-state-" + provider + ".json";
  if (!corvane::base::WriteFileAtomic(path, file, 0600, ".state-")) fail("write failed");

  const auto now = corvane::base::SystemTime(std::chrono::seconds(1'800'000'000));
  auto resource = [] { return std::string(); };
  auto loaded =
      quickoauth::NewPersistentForProvider(resource, provider, dataDir(), [now] { return now; });
  if (!loaded) return 0;

  auto& state = quickoauth::internal::ServerAccess::state(**loaded);
  std::lock_guard lock(state.mu);
  // Saving happens only after the records of other resources and the expired ones are dropped.
  std::string current;
  if (!state.clients.empty()) current = state.clients.begin()->second.Resource;
  state.prune(current);
  const std::string saved = state.snapshot();
  quickoauth::Server again(resource, provider, [now] { return now; });
  auto& again_state = quickoauth::internal::ServerAccess::state(again);
  std::lock_guard again_lock(again_state.mu);
  if (!again_state.restore(saved)) fail("a state that loaded was saved as one that does not");
  if (again_state.snapshot() != saved) fail("the state changed on its way through the file");
  return 0;
}
