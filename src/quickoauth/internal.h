// Internals of the authorisation server shared by its source files and its tests: the records,
// the guarded state with its routes, the buffered answer and the persistence steps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "http/message.h"
#include "quickoauth/server.h"

namespace corvane::quickoauth {
namespace internal {

inline constexpr std::chrono::hours kClientLifetime{24};
inline constexpr std::chrono::minutes kGrantLifetime{10};
inline constexpr std::chrono::seconds kCodeLifetime{90};
inline constexpr std::chrono::minutes kAccessLifetime{10};
inline constexpr std::chrono::hours kRefreshLifetime{24};
inline constexpr std::chrono::hours kRevocationLifetime{24};

inline constexpr size_t kMaxClients = 128;
inline constexpr size_t kMaxGrants = 32;
inline constexpr size_t kMaxCodes = 64;
inline constexpr size_t kMaxAccess = 512;
inline constexpr size_t kMaxRefresh = 512;

inline constexpr size_t kMaxBodyBytes = 16384;
inline constexpr size_t kMaxStateFileBytes = 8388608;

inline constexpr std::string_view kStorageUnavailable = "oauth_state_storage_unavailable";

struct ClientRecord {
  std::string Name;
  std::string Method;
  std::string SecretHash;
  std::string Resource;
  std::vector<std::string> Redirects;
  base::SystemTime Expires;
};

struct GrantRecord {
  std::string ID;
  std::string Client;
  std::string Redirect;
  std::string State;
  std::string Challenge;
  std::string Resource;
  std::string Decision;
  base::SystemTime Expires;
};

struct CodeRecord {
  GrantRecord Grant;
  base::SystemTime Expires;
};

struct Credential {
  std::string Client;
  std::string Resource;
  std::string Family;
  base::SystemTime Expires;
  bool Used = false;
};

// An in-memory answer: header map, status (0 until set; the first status wins; the first body
// write without one sets 200) and body.
struct BufferedResponse {
  http::Headers header;
  int status = 0;
  std::string body;

  void WriteHeader(int code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view data) {
    if (status == 0) status = 200;
    body.append(data);
  }
};

// Copies a buffered answer to the real response (each header replacing any value set before).
void CopyTo(const BufferedResponse& from, http::ResponseWriter& to);

// What the routes need of a request, so that they run the same behind a socket and in tests.
struct Inbound {
  std::string method;
  std::string path;
  std::string raw_query;
  http::Headers header;
  // Reads the body through a limit (error when longer); called at most once.
  std::function<base::Result<std::string>(size_t)> read_body;
};

Inbound FromRequest(http::Request& request);

// Public origin and resource of the moment, as `current` finds them.
struct Current {
  std::string resource;
  std::string origin;
  std::string host;
  std::string resource_path;
  bool ok = false;
};

// The digest of a text: SHA-256, base64url without padding.
std::string digest(std::string_view text);

// "https://" + a host that may serve as the public origin for provider.
bool allowedOrigin(std::string_view provider, std::string_view origin);
// A redirect URI an internet client may register.
bool publicCallback(std::string_view uri);

void jsonResponse(BufferedResponse& w, int status, const base::Json& value);
void oauthError(BufferedResponse& w, int status, std::string_view code);

// RFC 3339 with the local offset and up to nine fractional digits, and its reader.
std::string formatTime(base::SystemTime t);
base::Result<base::SystemTime> parseTime(std::string_view text);

}  // namespace internal

struct Server::State {
  State(ResourceFunc resource_func, std::string provider_name, Clock clock_func);

  internal::Current current() const;

  // Handle's work once the path is known to be ours.
  void handle(const internal::Inbound& request, internal::BufferedResponse& w);
  // Wrap's check: true when the request may pass; otherwise the refusal is in w.
  bool checkBearer(const internal::Inbound& request, internal::BufferedResponse& w);

  std::vector<quickoauth::Pending> pending();
  base::Status decide(std::string_view id, bool allow);
  void setLegacyToken(std::string token);

  // The rest runs with mu held.
  void prune(std::string_view resource);
  void route(const internal::Inbound& request, const internal::Current& cur,
             internal::BufferedResponse& w);
  void registerClient(const internal::Inbound& request, const internal::Current& cur,
                      internal::BufferedResponse& w);
  void authorize(const internal::Inbound& request, const internal::Current& cur,
                 internal::BufferedResponse& w);
  void token(const internal::Inbound& request, const internal::Current& cur,
             internal::BufferedResponse& w);
  base::Result<std::string> authenticate(const internal::Inbound& request, const http::Form& form);
  void issue(const std::string& client, const std::string& resource, const std::string& family,
             internal::BufferedResponse& w);
  void revokeFamily(const std::string& family);
  base::SystemTime now() const { return clock(); }

  std::string snapshot() const;
  base::Status restore(std::string_view bytes);
  base::Status saveState() const;
  void withPersistence(internal::BufferedResponse& w,
                       const std::function<void(internal::BufferedResponse&)>& route_fn);

  // Constant after construction.
  const ResourceFunc resource;
  const std::string provider;
  const Clock clock;
  std::string statePath;

  std::mutex mu;
  std::map<std::string, internal::ClientRecord> clients;  // guarded by mu
  std::map<std::string, internal::GrantRecord> grants;    // guarded by mu
  std::map<std::string, internal::CodeRecord> codes;      // guarded by mu
  std::map<std::string, internal::Credential> access;     // guarded by mu
  std::map<std::string, internal::Credential> refresh;    // guarded by mu
  std::map<std::string, base::SystemTime> revoked;        // guarded by mu
  std::string legacyToken;                                // guarded by mu
};

namespace internal {
// Reaches a Server's state from tests and from the persistence constructor.
struct ServerAccess {
  static Server::State& state(Server& server) { return *server.state_; }
};
}  // namespace internal

}  // namespace corvane::quickoauth
