// Placeholder until the authorisation server lands: refuses everything.
#include "quickoauth/server.h"

#include "http/server.h"

namespace corvane::quickoauth {

struct Server::State {};

base::Json PendingToJson(const Pending& pending) {
  return {{"id", pending.id},
          {"client_name", pending.client_name},
          {"redirect_uri", pending.redirect_uri},
          {"resource", pending.resource},
          {"expires", base::FormatRFC3339(pending.expires, base::Zone::kUTC,
                                          base::Fraction::kNone)}};
}

base::Result<std::unique_ptr<Server>> NewPersistentForProvider(ResourceFunc resource,
                                                              std::string_view provider,
                                                              std::string_view, Clock clock) {
  return std::make_unique<Server>(std::move(resource), std::string(provider), std::move(clock));
}

Server::Server(ResourceFunc, std::string, Clock) : state_(std::make_unique<State>()) {}
Server::~Server() = default;
void Server::SetLegacyToken(std::string) {}
bool Server::Handle(http::ResponseWriter&, http::Request&) { return false; }
http::Handler Server::Wrap(http::Handler) {
  return [](http::Request&, http::ResponseWriter& w) {
    http::WriteError(w, 503, "authorization server not available");
  };
}
std::vector<Pending> Server::Pending() { return {}; }
base::Status Server::Decide(std::string_view, bool) {
  return base::Error(base::Code::kUnavailable, "Quick OAuth 服务未运行");
}

}  // namespace corvane::quickoauth
