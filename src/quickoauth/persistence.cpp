// The state file: serialisation, protected atomic writes, and commit-or-rollback per request.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "quickoauth/internal.h"
#include "secretstore/secretstore.h"

namespace corvane::quickoauth {

using internal::BufferedResponse;

namespace {

// Loads and saves the authorisation server's state file. snapshot turns the guarded maps into a
// versioned JSON text. saveState seals that text with secretstore::Protect and writes it
// atomically inside an outer JSON that holds only a version and the sealed string. withPersistence
// runs one route against a private buffer and passes its answer on only when the state is
// unchanged or was saved; otherwise it rolls the maps back and answers 500.
// NewPersistentForProvider reads, unseals and restores the file at startup, and restore validates
// every record before it replaces any live map.
constexpr std::string_view kUnsupportedProvider = "不支持的 OAuth 通道";
constexpr std::string_view kCannotOpen = "无法读取本机 OAuth 授权状态";
constexpr std::string_view kUnreadableOrTooLarge = "本机 OAuth 状态文件无法读取或过大";
constexpr std::string_view kBadFormat = "本机 OAuth 状态文件格式无效";
constexpr std::string_view kCannotDecrypt =
    "无法解密本机 OAuth 状态，请在原设备上使用原系统用户运行程序";
constexpr std::string_view kBadContent = "本机 OAuth 状态内容无效";

using base::OrderedJson;

// Keys match the GrantRecord fields and readGrant reads the same keys, so renaming one side breaks
// reloading. Also used for the grant embedded in each code.
OrderedJson grantJson(const internal::GrantRecord& g) {
  OrderedJson j = OrderedJson::object();
  j["ID"] = g.ID;
  j["Client"] = g.Client;
  j["Redirect"] = g.Redirect;
  j["State"] = g.State;
  j["Challenge"] = g.Challenge;
  j["Resource"] = g.Resource;
  j["Decision"] = g.Decision;
  j["Expires"] = internal::formatTime(g.Expires);
  return j;
}

// Shared by the access and refresh maps; readCredential is its reader.
OrderedJson credentialJson(const internal::Credential& c) {
  OrderedJson j = OrderedJson::object();
  j["Client"] = c.Client;
  j["Resource"] = c.Resource;
  j["Family"] = c.Family;
  j["Expires"] = internal::formatTime(c.Expires);
  j["Used"] = c.Used;
  return j;
}

// Reading records: a member may be missing (its zero value), but never of the wrong type.
class Reader {
 public:
  // A non-object fails at once, so every later read returns its zero value and ok() stays false.
  explicit Reader(const base::Json& obj) : obj_(obj) {
    if (!obj.is_object()) ok_ = false;
  }
  bool ok() const { return ok_; }

  // A missing or null member gives an empty string and leaves ok() unchanged; any other non-string
  // type fails the reader.
  std::string text(const char* key) {
    const base::Json* v = member(key);
    if (!v) return {};
    if (!v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  bool flag(const char* key) {
    const base::Json* v = member(key);
    if (!v) return false;
    if (!v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  // A missing member gives a default-constructed SystemTime. A non-string or unparsable text fails
  // the reader.
  base::SystemTime time(const char* key) {
    const base::Json* v = member(key);
    if (!v) return {};
    if (!v->is_string()) return fail<base::SystemTime>();
    auto t = internal::parseTime(v->get_ref<const std::string&>());
    if (!t) return fail<base::SystemTime>();
    return *t;
  }
  // A single non-string element fails the whole array.
  std::vector<std::string> texts(const char* key) {
    const base::Json* v = member(key);
    if (!v) return {};
    if (!v->is_array()) return fail<std::vector<std::string>>();
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail<std::vector<std::string>>();
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The pointer refers into the parsed document and is valid only while that document lives.
  const base::Json* object(const char* key) {
    const base::Json* v = member(key);
    if (!v) return nullptr;
    if (!v->is_object()) return fail<const base::Json*>();
    return v;
  }

 private:
  // Once the reader has failed, every lookup returns null, so later reads yield zero values
  // without further checks and callers test ok() once at the end. A null member counts as missing.
  const base::Json* member(const char* key) {
    if (!ok_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Records the failure but returns a zero value, so callers can keep filling a record field by
  // field.
  template <typename T>
  T fail() {
    ok_ = false;
    return T{};
  }

  const base::Json& obj_;
  bool ok_ = true;
};

// Reads every field even after an early failure; the record is usable only when this returns true.
bool readGrant(const base::Json& j, internal::GrantRecord& g) {
  Reader r(j);
  g.ID = r.text("ID");
  g.Client = r.text("Client");
  g.Redirect = r.text("Redirect");
  g.State = r.text("State");
  g.Challenge = r.text("Challenge");
  g.Resource = r.text("Resource");
  g.Decision = r.text("Decision");
  g.Expires = r.time("Expires");
  return r.ok();
}

bool readCredential(const base::Json& j, internal::Credential& c) {
  Reader r(j);
  c.Client = r.text("Client");
  c.Resource = r.text("Resource");
  c.Family = r.text("Family");
  c.Expires = r.time("Expires");
  c.Used = r.flag("Used");
  return r.ok();
}

// The version must be a JSON number equal to 1; a missing member or a string is rejected.
bool isVersionOne(const base::Json& doc) {
  auto v = doc.find("version");
  return v != doc.end() && v->is_number() && *v == 1;
}

// Days since the Unix epoch for a proleptic Gregorian date, counted with years that begin in March
// so the leap day falls last. For the epoch day: y=1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097+135080-719468 = 0.
int daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int>(doe) - 719468;
}

}  // namespace

namespace internal {

// Writes the local offset and up to nine fractional digits; parseTime reads this form back.
std::string formatTime(base::SystemTime t) {
  return base::FormatRFC3339(t, base::Zone::kLocal, base::Fraction::kNano);
}

// Accepts only a four-digit year, two-digit fields, 'T' or 't', an optional fraction of one to
// nine digits, then 'Z', 'z' or ±hh:mm, with nothing after it. Any deviation returns the same
// InvalidArgument error.
base::Result<base::SystemTime> parseTime(std::string_view s) {
  const base::Error bad = base::InvalidArgument("invalid time " + std::string(s));
  size_t pos = 0;
  // Reads exactly n digits, and moves pos forward only when all n are digits.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !(expect('T') || expect('t')) || !digits(2, hour) || !expect(':') || !digits(2, minute) ||
      !expect(':') || !digits(2, second)) {
    return bad;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad;
  }
  int64_t nanos = 0;
  // A shorter fraction is scaled to nanoseconds: ".5" gives 5, then 500000000. A tenth digit or a
  // bare '.' is rejected.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start == 9) return bad;
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad;
    for (size_t i = pos - start; i < 9; ++i) nanos *= 10;
  }
  // The offset is subtracted to reach UTC: "10:00:00+08:00" gives offset 480 minutes and 02:00
  // UTC.
  int offset_minutes = 0;
  if (expect('Z') || expect('z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  // The nanoseconds are added after the whole seconds and then cast to the clock's duration, which
  // drops any precision finer than that duration.
  int64_t secs = static_cast<int64_t>(daysFromCivil(year, month, day)) * 86400 + hour * 3600 +
                 minute * 60 + second - offset_minutes * 60;
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace internal

// Keys go in a fixed insertion order and std::map iterates in sorted order, so equal state always
// yields equal text. withPersistence depends on this to detect change by comparing strings.
std::string Server::State::snapshot() const {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["provider"] = provider;
  OrderedJson& c = doc["clients"] = OrderedJson::object();
  for (const auto& [id, client] : clients) {
    OrderedJson j = OrderedJson::object();
    j["Name"] = client.Name;
    j["Method"] = client.Method;
    j["SecretHash"] = client.SecretHash;
    j["Resource"] = client.Resource;
    j["Redirects"] = client.Redirects;
    j["Expires"] = internal::formatTime(client.Expires);
    c[id] = std::move(j);
  }
  OrderedJson& g = doc["grants"] = OrderedJson::object();
  for (const auto& [id, grant] : grants) g[id] = grantJson(grant);
  OrderedJson& k = doc["codes"] = OrderedJson::object();
  for (const auto& [key, code] : codes) {
    OrderedJson j = OrderedJson::object();
    j["Grant"] = grantJson(code.Grant);
    j["Expires"] = internal::formatTime(code.Expires);
    k[key] = std::move(j);
  }
  OrderedJson& a = doc["access"] = OrderedJson::object();
  for (const auto& [key, cred] : access) a[key] = credentialJson(cred);
  OrderedJson& r = doc["refresh"] = OrderedJson::object();
  for (const auto& [key, cred] : refresh) r[key] = credentialJson(cred);
  OrderedJson& v = doc["revoked"] = OrderedJson::object();
  for (const auto& [family, until] : revoked) v[family] = internal::formatTime(until);
  return base::EncodeWire(doc);
}

// Checks the version, the provider and that all six sections are objects. Any section other than
// revoked that holds more entries than its kMax limit is rejected before a record is read. All
// records are parsed into local maps first. legacyToken and statePath are never touched.
base::Status Server::State::restore(std::string_view bytes) {
  const base::Error invalid = base::InvalidArgument(std::string(kBadContent));
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->is_object() || !isVersionOne(*doc)) return invalid;
  auto prov = doc->find("provider");
  if (prov == doc->end() || !prov->is_string() || *prov != provider) return invalid;
  for (const char* key : {"clients", "grants", "codes", "access", "refresh", "revoked"}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_object()) return invalid;
  }
  const base::Json& d = *doc;
  if (d["clients"].size() > internal::kMaxClients || d["grants"].size() > internal::kMaxGrants ||
      d["codes"].size() > internal::kMaxCodes || d["access"].size() > internal::kMaxAccess ||
      d["refresh"].size() > internal::kMaxRefresh) {
    return invalid;
  }

  decltype(clients) next_clients;
  for (const auto& [id, j] : d["clients"].items()) {
    Reader r(j);
    internal::ClientRecord c{.Name = r.text("Name"),
                             .Method = r.text("Method"),
                             .SecretHash = r.text("SecretHash"),
                             .Resource = r.text("Resource"),
                             .Redirects = r.texts("Redirects"),
                             .Expires = r.time("Expires")};
    if (!r.ok()) return invalid;
    next_clients.emplace(id, std::move(c));
  }
  decltype(grants) next_grants;
  for (const auto& [id, j] : d["grants"].items()) {
    internal::GrantRecord g;
    if (!readGrant(j, g)) return invalid;
    next_grants.emplace(id, std::move(g));
  }
  decltype(codes) next_codes;
  // A code without a Grant member keeps a default GrantRecord.
  for (const auto& [key, j] : d["codes"].items()) {
    Reader r(j);
    internal::CodeRecord code;
    code.Expires = r.time("Expires");
    const base::Json* grant = r.object("Grant");
    if (!r.ok() || (grant && !readGrant(*grant, code.Grant))) return invalid;
    next_codes.emplace(key, std::move(code));
  }
  decltype(access) next_access;
  for (const auto& [key, j] : d["access"].items()) {
    internal::Credential c;
    if (!readCredential(j, c)) return invalid;
    next_access.emplace(key, std::move(c));
  }
  decltype(refresh) next_refresh;
  for (const auto& [key, j] : d["refresh"].items()) {
    internal::Credential c;
    if (!readCredential(j, c)) return invalid;
    next_refresh.emplace(key, std::move(c));
  }
  decltype(revoked) next_revoked;
  // Revocations are stored as bare time strings keyed by family, not as objects.
  for (const auto& [family, j] : d["revoked"].items()) {
    if (!j.is_string()) return invalid;
    auto t = internal::parseTime(j.get_ref<const std::string&>());
    if (!t) return invalid;
    next_revoked.emplace(family, *t);
  }

  // The live maps are replaced only here, after every section has parsed, so a failed restore
  // leaves the state as it was.
  clients = std::move(next_clients);
  grants = std::move(next_grants);
  codes = std::move(next_codes);
  access = std::move(next_access);
  refresh = std::move(next_refresh);
  revoked = std::move(next_revoked);
  return base::Ok();
}

// An empty statePath means no persistence, and this returns success without writing. The directory
// is created with mode 0700 and the file is written with mode 0600 through a temporary file named
// with the ".oauth-state-" prefix.
base::Status Server::State::saveState() const {
  if (statePath.empty()) return base::Ok();
  auto sealed = secretstore::Protect(snapshot());
  if (!sealed) return sealed.error();
  OrderedJson outer = OrderedJson::object();
  outer["version"] = 1;
  outer["dpapi"] = *sealed;
  if (auto made = base::MakeDirs(base::DirName(statePath), 0700); !made) return made;
  return base::WriteFileAtomic(statePath, base::EncodeFile(outer), 0600, ".oauth-state-");
}

// The route writes into its own buffer, so nothing reaches w until any change is on disk. Without
// a state path, the route writes to w directly.
void Server::State::withPersistence(BufferedResponse& w,
                                    const std::function<void(BufferedResponse&)>& route_fn) {
  if (statePath.empty()) return route_fn(w);
  const std::string before = snapshot();
  BufferedResponse buffered;
  route_fn(buffered);
  // An unchanged snapshot skips saving entirely, so a read-only request never touches the file.
  if (snapshot() == before || saveState().ok()) {
    w = std::move(buffered);
    return;
  }
  (void)restore(before);
  // By now the maps have been rolled back to the text taken before the route ran, and the route's
  // buffered answer is discarded in favour of a 500 error.
  internal::oauthError(w, 500, internal::kStorageUnavailable);
}

base::Result<std::unique_ptr<Server>> NewPersistentForProvider(ResourceFunc resource,
                                                               std::string_view provider,
                                                               std::string_view data_dir,
                                                               Clock clock) {
  // Only these three provider names are accepted; each one gets its own file,
  // "oauth-state-<provider>.json".
  if (provider != "quick" && provider != "cpolar" && provider != "natapp") {
    return base::InvalidArgument(std::string(kUnsupportedProvider));
  }
  auto server =
      std::make_unique<Server>(std::move(resource), std::string(provider), std::move(clock));
  Server::State& state = internal::ServerAccess::state(*server);
  state.statePath =
      base::JoinPath(std::string(data_dir), "oauth-state-" + std::string(provider) + ".json");

  // A missing file gives a server with empty state. Any other open error is reported as
  // unavailable, with errno attached.
  int fd = open(state.statePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return server;
    return base::Error(base::Code::kUnavailable, std::string(kCannotOpen), errno);
  }
  std::string text;
  bool read_failed = false;
  char buf[65536];
  // Reads at most kMaxStateFileBytes+1 bytes, so an oversized file is detected without being read
  // in full. The loop stops once text reaches 8388609 bytes. Reads interrupted by EINTR are
  // retried.
  while (text.size() <= internal::kMaxStateFileBytes) {
    size_t want = std::min(sizeof buf, internal::kMaxStateFileBytes + 1 - text.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (read_failed || text.size() > internal::kMaxStateFileBytes) {
    return base::Error(base::Code::kUnavailable, std::string(kUnreadableOrTooLarge));
  }

  auto outer = base::ParseJson(text);
  if (!outer || !outer->is_object() || !isVersionOne(*outer)) {
    return base::InvalidArgument(std::string(kBadFormat));
  }
  // The sealed blob must be a non-empty string under "dpapi"; anything else counts as a bad
  // format.
  auto sealed = outer->find("dpapi");
  if (sealed == outer->end() || !sealed->is_string() ||
      sealed->get_ref<const std::string&>().empty()) {
    return base::InvalidArgument(std::string(kBadFormat));
  }
  auto plain = secretstore::Unprotect(sealed->get_ref<const std::string&>());
  // Failing to unseal gets a message of its own, separate from format errors.
  if (!plain) return base::FailedPrecondition(std::string(kCannotDecrypt));
  // A state that fails to restore discards the new server and returns the error.
  if (auto restored = state.restore(*plain); !restored) return restored.error();
  return server;
}

}  // namespace corvane::quickoauth
