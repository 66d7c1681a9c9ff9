// The local OAuth 2.1 authorisation server that guards the published MCP endpoint while a
// tunnel with local OAuth (quick, cpolar, NATAPP) is in use.
//
// AI clients discover it through the protected-resource and authorisation-server metadata,
// register dynamically, and send the user's browser to the authorisation endpoint with a PKCE
// (S256) challenge. The browser waits on a page that polls until the user allows or refuses the
// request in the control panel (Pending, Decide); then the client gets a code, exchanges it for
// a short-lived access token and a rotating refresh token, and presents the access token to the
// MCP endpoint, where Wrap checks it.
//
// Everything is bound to one protected resource: the tunnel's current public https URL + "/" +
// the secret path, as the resource function reports it. When it changes, all registrations,
// requests, codes and tokens of the old resource are discarded at the next request.
//
// Only digests of client secrets, codes and tokens are kept. With persistence
// (NewPersistentForProvider) the state lives in "oauth-state-<provider>.json" in the data
// directory, protected at rest, and every change is on disk before its answer leaves.
//
//   auto server = quickoauth::NewPersistentForProvider(resource, "quick", data_dir);
//   http::Handler endpoint = (*server)->Wrap(mcp_handler);
//   handler = [&](http::Request& r, http::ResponseWriter& w) {
//     if (!(*server)->Handle(w, r)) endpoint(r, w);
//   };
//
// Thread-safety: every public operation is safe for concurrent use; OAuth requests are handled
// one at a time. The resource function is called without the server's lock held and must not
// call back into the server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "http/server.h"

namespace corvane::quickoauth {

// The current protected resource, or "" while the tunnel is not connected.
using ResourceFunc = std::function<std::string()>;
// The wall clock; tests pass one they can move.
using Clock = std::function<base::SystemTime()>;

// An authorisation request waiting for the user's decision.
struct Pending {
  std::string id;
  std::string client_name;
  std::string redirect_uri;
  std::string resource;
  base::SystemTime expires;
};

// {"id", "client_name", "redirect_uri", "resource", "expires" (RFC 3339, UTC, whole seconds)}.
base::Json PendingToJson(const Pending& pending);

class Server;
namespace internal {
struct ServerAccess;
}  // namespace internal

// A server for provider ("quick", "cpolar" or "natapp") whose state is loaded from, and saved
// to, "oauth-state-<provider>.json" in data_dir (no file yet: empty state). Errors carry the
// user-facing texts ("不支持的 OAuth 通道", "本机 OAuth 状态内容无效", ...).
base::Result<std::unique_ptr<Server>> NewPersistentForProvider(ResourceFunc resource,
                                                              std::string_view provider,
                                                              std::string_view data_dir,
                                                              Clock clock = {});

class Server {
 public:
  // A server that keeps its state in memory only. clock defaults to the system clock.
  Server(ResourceFunc resource, std::string provider, Clock clock = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A compatibility bearer token that Wrap accepts in place of an access token ("" = none).
  void SetLegacyToken(std::string token);

  // Answers the request and returns true when its path is one of the server's (the well-known
  // metadata paths and /oauth/register, /oauth/authorize, /oauth/token, /oauth/revoke);
  // returns false without touching the response otherwise.
  bool Handle(http::ResponseWriter& response, http::Request& request);

  // The bearer-token check in front of the MCP endpoint. The server must outlive the handler.
  http::Handler Wrap(http::Handler next);

  // The requests waiting for the user's decision, in no particular order; empty while the
  // resource is unavailable.
  std::vector<quickoauth::Pending> Pending();

  // Records the user's decision on one request. Errors: "连接请求已过期或已处理",
  // "保存 OAuth 授权失败，请检查本机数据目录权限", or a tunnel-unavailable error.
  base::Status Decide(std::string_view id, bool allow);

 private:
  friend base::Result<std::unique_ptr<Server>> NewPersistentForProvider(ResourceFunc,
                                                                       std::string_view,
                                                                       std::string_view, Clock);
  friend struct internal::ServerAccess;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::quickoauth
