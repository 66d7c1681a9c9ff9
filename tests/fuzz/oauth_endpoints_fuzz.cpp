// Drives the local authorisation server through whole flows written as text: requests separated
// by a line "%%", each a request line ("GET /oauth/authorize?client_id=..."), header lines, an
// empty line and the body. Two more commands act as the user and the clock: "DECIDE allow" (or
// "DECIDE deny") answers the newest pending request, "ADVANCE <minutes>" moves the clock.
// Values the server handed out earlier in the same input are written as {client}, {secret},
// {request}, {code}, {access} and {refresh} ({basic} is the client's Basic credential), so the
// fuzzer reaches the token exchange, refresh rotation and revocation as well as the parsers of
// query strings, forms and registration JSON.
//
// Requests for other paths go through the bearer check in front of the MCP endpoint, which must
// never let through a token that this input was not issued.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/message.h"
#include "quickoauth/internal.h"
#include "quickoauth/server.h"

namespace {

namespace quickoauth = corvane::quickoauth;
namespace internal = corvane::quickoauth::internal;
using corvane::base::SystemTime;

constexpr std::string_view kHost = "fuzz-oauth.trycloudflare.com";
constexpr std::string_view kResource =
    "https://fuzz-oauth.trycloudflare.com/fuzzsecretpath0123456789";

struct Flow {
  SystemTime now = SystemTime(std::chrono::seconds(1'800'000'000));
  std::string client, secret, request, code, access, refresh;
  std::set<std::string> issued;
};

std::string substitute(std::string_view text, const Flow& flow) {
  std::string basic = corvane::base::Base64URLEncode(flow.client + ":" + flow.secret);
  for (char& c : basic) c = c == '-' ? '+' : c == '_' ? '/' : c;
  basic.append((4 - basic.size() % 4) % 4, '=');
  const std::pair<std::string_view, const std::string*> names[] = {
      {"{client}", &flow.client}, {"{secret}", &flow.secret}, {"{request}", &flow.request},
      {"{code}", &flow.code},     {"{access}", &flow.access}, {"{refresh}", &flow.refresh},
      {"{basic}", &basic},
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : names) {
        if (text.substr(i, name.size()) == name) {
          out += *value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "oauth_endpoints: %s\n", what);
  std::abort();
}

void learn(const internal::BufferedResponse& w, Flow& flow) {
  if (auto location = w.header.Get("Location"); !location.empty()) {
    if (size_t q = location.find('?'); q != std::string_view::npos) {
      if (auto form = corvane::http::ParseForm(location.substr(q + 1)); form) {
        if (form->Has("code")) flow.code = form->Get("code");
        if (form->Has("request")) flow.request = form->Get("request");
      }
    }
  }
  auto doc = corvane::base::ParseJson(w.body);
  if (!doc || !doc->is_object()) return;
  auto take = [&](const char* key, std::string& into) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) into = it->get<std::string>();
  };
  take("client_id", flow.client);
  take("client_secret", flow.secret);
  take("refresh_token", flow.refresh);
  if (doc->contains("access_token")) {
    take("access_token", flow.access);
    flow.issued.insert(flow.access);
  }
}

void step(quickoauth::Server& server, std::string_view text, Flow& flow) {
  auto& state = internal::ServerAccess::state(server);
  std::string expanded = substitute(text, flow);
  std::string_view rest = expanded;
  std::string_view line = nextLine(rest);

  if (line.starts_with("DECIDE ")) {
    auto pending = server.Pending();
    if (!pending.empty()) (void)server.Decide(pending.back().id, line.substr(7) == "allow");
    return;
  }
  if (line.starts_with("ADVANCE ")) {
    int minutes = 0;
    for (char c : line.substr(8)) {
      if (c < '0' || c > '9' || minutes > 100000) break;
      minutes = minutes * 10 + (c - '0');
    }
    flow.now += std::chrono::minutes(minutes);
    return;
  }

  internal::Inbound in;
  size_t space = line.find(' ');
  in.method = std::string(line.substr(0, space));
  std::string_view target = space == std::string_view::npos ? "" : line.substr(space + 1);
  size_t question = target.find('?');
  in.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) in.raw_query = std::string(target.substr(question + 1));
  in.header.Set("Host", kHost);
  for (std::string_view field = nextLine(rest); !field.empty(); field = nextLine(rest)) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::string_view name = field.substr(0, colon);
    if (name == "Host") {
      in.header.Set(name, value);
    } else {
      in.header.Add(name, value);
    }
  }
  std::string body(rest);
  bool body_read = false;
  in.read_body = [&](size_t limit) -> corvane::base::Result<std::string> {
    if (body_read) fail("body read twice");
    body_read = true;
    if (body.size() > limit) return corvane::base::InvalidArgument("body too large");
    return body;
  };

  internal::BufferedResponse w;
  if (in.path.starts_with("/.well-known/") || in.path.starts_with("/oauth/")) {
    state.handle(in, w);
    if (w.status < 200 || w.status > 599) fail("answer without a valid status");
    learn(w, flow);
    return;
  }
  if (state.checkBearer(in, w)) {
    auto parts = corvane::base::Fields(in.header.Get("Authorization"));
    if (parts.size() != 2 || !flow.issued.count(std::string(parts[1]))) {
      fail("a token that was never issued passed the bearer check");
    }
  } else if (w.status != 401 && w.status != 403 && w.status != 421) {
    fail("bearer refusal with an unexpected status");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  Flow flow;
  quickoauth::Server server([] { return std::string(kResource); }, "quick",
                            [&flow] { return flow.now; });
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t end = rest.find("\n%%\n");
    step(server, rest.substr(0, end), flow);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 4);
  }
  return 0;
}
