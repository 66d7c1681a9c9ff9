/*
 * Pure helpers behind the tunnel manager: the public-origin rule, a size-capped line splitter for
 * child output, the environment filter and client search used before a child starts, and the
 * parsers that read provider output lines. providerOrigin passes every candidate through
 * ValidPublicOrigin, so only an https origin without port or path can come out of it. The parsers
 * return an empty string when a line holds nothing of interest. The only state kept here is
 * LineReader's pending buffer, which carries a line across chunks.
 */
#include "tunnel/internal/rules.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "tunnel/provider_facts.h"
#include "tunnel/tunnel.h"

namespace corvane::tunnel {

namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Applied to each host label in ValidPublicOrigin.
const RE2& dnsLabelPattern() {
  static const RE2 pattern("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  return pattern;
}

// The host of an origin as written, without the scheme.
std::string_view originHost(std::string_view origin) {
  size_t at = origin.find("://");
  return at == std::string_view::npos ? std::string_view() : origin.substr(at + 3);
}

}  // namespace

bool ValidPublicOrigin(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::https) return false;
  if (url.has_userinfo() || url.has_port() || url.has_query() || url.has_fragment()) {
    return false;
  }
  if (!url.encoded_path().empty()) return false;
  if (url.host_type() != boost::urls::host_type::name) return false;
  std::string_view host(url.encoded_host().data(), url.encoded_host().size());
  if (host.empty() || host.size() > 253) return false;
  if (base::ToLowerASCII(host) != host) return false;
  size_t labels = 0;
  size_t start = 0;
  // Checks every dot-separated label: "a.b.example" gives three labels, while an empty label from
  // "a..b" or from a trailing dot fails the pattern.
  while (true) {
    size_t dot = host.find('.', start);
    // When no dot is left, npos as the count takes the rest of the host.
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!RE2::FullMatch(re2::StringPiece(label.data(), label.size()), dnsLabelPattern())) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2) return false;
  for (std::string_view special : {".local", ".localhost", ".internal", ".invalid", ".test"}) {
    if (hasSuffix(host, special)) return false;
  }
  return true;
}

namespace internal {

// Emits each line without its '\n' and a trailing '\r'. When nothing is pending, the line is a
// view into chunk; otherwise it is assembled in pending_. Once a line grows past kMaxLineBytes,
// that line and all later input are dropped for good, including what Finish would deliver.
void LineReader::Feed(std::string_view chunk) {
  if (overflowed_) return;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + chunk.size() > kMaxLineBytes) {
        overflowed_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
        return;
      }
      pending_.append(chunk);
      return;
    }
    // A line of exactly kMaxLineBytes bytes still passes; one byte more sets overflowed_.
    if (pending_.size() + nl > kMaxLineBytes) {
      overflowed_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    std::string_view line;
    if (pending_.empty()) {
      line = chunk.substr(0, nl);
    } else {
      pending_.append(chunk.substr(0, nl));
      line = pending_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine_(line);
    // Cleared only after onLine_ returns, because line may be a view of pending_.
    pending_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

// Delivers the final line of a stream that ended without a newline; does nothing after an overflow
// or when nothing is pending.
void LineReader::Finish() {
  if (overflowed_ || pending_.empty()) return;
  std::string_view line = pending_;
  if (line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
  pending_.clear();
}

// Drops variables by name prefix compared in ASCII upper case, so "https_proxy=..." goes too,
// while kept entries keep their spelling. The '=' in each prefix keeps "HTTP_PROXY_X=1" and
// NO_PROXY. A null env gives an empty list.
std::vector<std::string> cleanEnv(const char* const* env) {
  static constexpr std::string_view kDropped[] = {
      "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "TUNNEL_TOKEN=", "TUNNEL_TOKEN_FILE="};
  std::vector<std::string> kept;
  for (; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    std::string upper(entry);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    bool drop = std::any_of(std::begin(kDropped), std::end(kDropped),
                            [&](std::string_view p) { return upper.starts_with(p); });
    if (!drop) kept.emplace_back(entry);
  }
  return kept;
}

// Search order: bin_dir/name, bin_dir/bin/name, /opt/homebrew/bin, /usr/local/bin, then each
// absolute PATH entry in turn; the first usable file wins and an empty string means none. Files
// under bin_dir need only exist and not be directories; the others also need an execute bit.
std::string findClient(const std::string& bin_dir, std::string_view name, const char* path_env) {
  auto usable = [](const std::string& path, bool need_exec) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    return !need_exec || (info.st_mode & 0111) != 0;
  };
  if (!bin_dir.empty()) {
    for (const std::string& candidate :
         {base::JoinPath(bin_dir, name), base::JoinPath(base::JoinPath(bin_dir, "bin"), name)}) {
      if (usable(candidate, false)) return candidate;
    }
  }
  for (std::string_view dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    std::string candidate = base::JoinPath(dir, name);
    if (usable(candidate, true)) return candidate;
  }
  // A null PATH searches nothing, since an empty entry is not absolute.
  std::string_view path = path_env ? path_env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative entries (an empty one means ".") would run whatever lies in the working
    // directory; only absolute directories are searched.
    if (base::IsAbsPath(dir)) {
      std::string candidate = base::JoinPath(dir, name);
      if (usable(candidate, true)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {};
}

// A region that is not blank is used after trimming; otherwise "cn" when a reserved name is given
// and "cn_top" when not.
std::string cpolarRegion(std::string_view subdomain, std::string_view region) {
  std::string_view trimmed = base::TrimSpace(region);
  if (!trimmed.empty()) return std::string(trimmed);
  return subdomain.empty() ? "cn_top" : "cn";
}

std::string quickTunnelURL(std::string_view line) {
  static const RE2 pattern("(https://[A-Za-z0-9-]+\\." +
                           RE2::QuoteMeta(std::string(kQuickTunnelDomain)) + ")");
  std::string url;
  RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern, &url);
  return url;
}

// The pattern also takes http and ports, and ValidPublicOrigin refuses those; the first remaining
// URL that belongs to the provider is returned.
std::string providerOrigin(std::string_view mode, std::string_view line) {
  static const RE2 pattern("(https?://[a-zA-Z0-9.-]+(?::[0-9]+)?)");
  bool cpolar = mode == "cpolar";
  // A NATAPP line counts only if it mentions a tunnel in English (any case) or in Chinese; every
  // cpolar line is scanned.
  if (!cpolar && !contains(base::ToLowerASCII(line), "tunnel") && !contains(line, "隧道")) {
    return {};
  }
  re2::StringPiece input(line.data(), line.size());
  std::string match;
  while (RE2::FindAndConsume(&input, pattern, &match)) {
    if (!ValidPublicOrigin(match)) continue;
    std::string_view host = originHost(match);
    if (cpolar) {
      bool under_cpolar = std::any_of(kCpolarTunnelSuffixes.begin(), kCpolarTunnelSuffixes.end(),
                                      [&](std::string_view s) { return hasSuffix(host, s); });
      if (under_cpolar && host != kCpolarDashboardHost && host != kCpolarWebsiteHost) {
        return match;
      }
    } else if (std::find(kNatappWebsiteHosts.begin(), kNatappWebsiteHosts.end(), host) ==
               kNatappWebsiteHosts.end()) {
      return match;
    }
  }
  return {};
}

// The first rule that matches wins: a line with both "invalid authtoken" and "dial tcp" gets the
// authentication message. The reserved-name message needs an error mark and a subdomain word
// together, as in "lvl=eror msg=subdomain taken".
std::string providerFailure(std::string_view line) {
  std::string lower = base::ToLowerASCII(line);
  if (contains(lower, "invalid authtoken") || contains(lower, "authentication failed")) {
    return "隧道身份验证失败，请检查所选服务商的 Token";
  }
  if (contains(lower, "dial tcp") || contains(lower, "dial: error")) {
    return "无法连接服务商隧道节点，请检查网络或地区参数；账号认证通过不代表隧道已就绪";
  }
  bool error_mark = contains(lower, "error") || contains(lower, "fail") ||
                    contains(lower, "err=") || contains(lower, "lvl=eror") ||
                    contains(line, "失败");
  if (error_mark && (contains(lower, "subdomain") || contains(line, "子域名"))) {
    return "固定子域名申请失败，请核对预留名称、所属账号、地区及是否被其他隧道占用";
  }
  return {};
}

std::string loopbackMismatch(std::string_view line, std::string_view port) {
  static const RE2 pattern("((?:127\\.0\\.0\\.1|localhost):([0-9]+))");
  re2::StringPiece input(line.data(), line.size());
  std::string address, found_port;
  while (RE2::FindAndConsume(&input, pattern, &address, &found_port)) {
    if (found_port != port) return address;
  }
  return {};
}

}  // namespace internal

}  // namespace corvane::tunnel
