// Pure rules of the tunnel manager, exposed for its tests: reading client output line by line,
// the children's environment, finding client programs, and what a provider's output line means.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tunnel::internal {

// Longest output line that is interpreted; a longer one ends the interpretation of that stream.
inline constexpr size_t kMaxLineBytes = 65536;

// Splits a byte stream into lines (a trailing carriage return is dropped). After a line longer
// than kMaxLineBytes no further line is reported, but Feed keeps accepting (and discarding)
// bytes, so the writer never blocks. Not thread-safe: one feeding thread, then Finish.
class LineReader {
 public:
  explicit LineReader(std::function<void(std::string_view line)> on_line)
      : onLine_(std::move(on_line)) {
    pending_.reserve(4096);
  }
  void Feed(std::string_view chunk);
  // Reports the last line when it had no line feed.
  void Finish();
  bool Overflowed() const { return overflowed_; }

 private:
  std::function<void(std::string_view)> onLine_;
  std::string pending_;
  bool overflowed_ = false;
};

// env without the proxy and tunnel-token variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
// TUNNEL_TOKEN, TUNNEL_TOKEN_FILE, names compared without regard to case).
std::vector<std::string> cleanEnv(const char* const* env);

// The client program `name`: bin_dir/name, bin_dir/bin/name (existing, not a directory), then
// /opt/homebrew/bin/name, /usr/local/bin/name and the PATH directories (existing, not a
// directory, some execute bit). Empty when none qualifies.
std::string findClient(const std::string& bin_dir, std::string_view name, const char* path_env);

// The region a cpolar client runs in: the given one trimmed, else "cn" with a reserved
// subdomain, else "cn_top".
std::string cpolarRegion(std::string_view subdomain, std::string_view region);

// The quick tunnel URL that a cloudflared output line announces, or empty.
std::string quickTunnelURL(std::string_view line);

// The public origin that a provider's output line announces, or empty.
std::string providerOrigin(std::string_view mode, std::string_view line);

// The user message for a recognised problem in a provider's output line, or empty.
std::string providerFailure(std::string_view line);

// The first loopback address ("127.0.0.1:N" or "localhost:N") in line whose port is not port,
// or empty.
std::string loopbackMismatch(std::string_view line, std::string_view port);

}  // namespace corvane::tunnel::internal
