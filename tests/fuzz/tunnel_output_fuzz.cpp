// Fuzzes what the tunnel manager reads from its client programs: the output stream cut into
// lines (in chunks of sizes the input chooses, so that line ends fall anywhere), and each line
// read as every provider reads it. The lines reported must be exactly the lines of the stream
// up to the first one over the length limit; every public origin found must be a valid one
// that the line contains.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/internal/rules.h"
#include "tunnel/tunnel.h"

namespace {

namespace internal = corvane::tunnel::internal;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tunnel_output: %s\n", what);
  std::abort();
}

// The lines a reader must report for stream.
std::vector<std::string> expectedLines(std::string_view stream) {
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl);
    if (line.size() > internal::kMaxLineBytes) break;
    if (nl == std::string_view::npos && line.empty()) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    stream.remove_prefix(nl + 1);
  }
  return lines;
}

void readLine(std::string_view line) {
  for (std::string_view mode : {"cpolar", "natapp"}) {
    std::string origin = internal::providerOrigin(mode, line);
    if (!origin.empty() &&
        (!corvane::tunnel::ValidPublicOrigin(origin) || line.find(origin) == std::string::npos)) {
      fail("a provider origin that is not a valid public origin from the line");
    }
  }
  std::string url = internal::quickTunnelURL(line);
  if (!url.empty() && line.find(url) == std::string::npos) fail("a quick URL not in the line");
  (void)internal::providerFailure(line);
  std::string mismatch = internal::loopbackMismatch(line, "18927");
  if (!mismatch.empty() && line.find(mismatch) == std::string::npos) {
    fail("a loopback address not in the line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = data[0] % 64 + 1;
  // Odd second bytes put a long run before the stream, to reach the line length limit.
  std::string stream;
  if (data[1] & 1) stream.assign(internal::kMaxLineBytes - 8, 'x');
  stream.append(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> lines;
  internal::LineReader reader([&](std::string_view line) {
    lines.emplace_back(line);
    readLine(line);
  });
  for (size_t at = 0; at < stream.size(); at += chunk) {
    reader.Feed(std::string_view(stream).substr(at, chunk));
  }
  reader.Finish();
  if (lines != expectedLines(stream)) fail("the lines reported differ from the stream's lines");
  return 0;
}
