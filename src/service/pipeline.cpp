/*
 * Builds the request-pipeline pieces: a loopback test for the listen address, a fixed bearer-token
 * gate, the endpoint handler that pins the tunnel host and the secret path, and adapters that let
 * an access::Verifier judge and answer HTTP requests. Each handler factory returns a lambda that
 * either answers itself or passes the request on unchanged.
 */
#include "service/internal/pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"

namespace corvane::service::internal {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

}  // namespace

bool mcpLoopbackOnly(std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split) return false;
  const std::string& host = split->host;
  // Only the exact lower-case name counts; "LOCALHOST" fails both address parses and is refused.
  if (host == "localhost") return true;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // An IPv4-mapped address is the IPv4 address it carries.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

http::Handler fixedBearerOnly(std::string token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](http::Request& r,
                                                            http::ResponseWriter& w) {
    auto parts = base::Fields(r.Header().Get("Authorization"));
    // With an empty token nothing passes; "bearer  abc" splits into two fields and passes for
    // token abc, while "Bearer abc x" has three and fails.
    if (!token.empty() && parts.size() == 2 && base::EqualFoldASCII(parts[0], "Bearer") &&
        base::ConstantTimeEqual(parts[1], token)) {
      next(r, w);
      return;
    }
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"Tessellon\"");
    w.Header().Set("Cache-Control", "no-store");
    http::WriteError(w, 401, "Bearer token required");
  };
}

http::Handler endpointHandler(std::function<std::string()> public_url, std::string mcp_path,
                              http::Handler transport) {
  return [public_url = std::move(public_url), mcp_path = std::move(mcp_path),
          transport = std::move(transport)](http::Request& r, http::ResponseWriter& w) {
    w.Header().Set("Cache-Control", "no-store");
    // The URL is read on every request, so the pinned host follows the tunnel; a URL that does not
    // parse or has no host refuses everything with 421.
    if (public_url) {
      std::string url = public_url();
      auto parsed = boost::urls::parse_uri_reference(url);
      if (!parsed || parsed->encoded_host().empty() ||
          !base::EqualFoldASCII(parsed->encoded_host_and_port(), r.Host())) {
        http::WriteError(w, 421, "Tunnel Host is not current");
        return;
      }
    }
    // The path must match exactly; /abc/ does not reach the transport served at /abc.
    if (r.Path() != mcp_path) {
      http::WriteError(w, 404, kNotFound);
      return;
    }
    transport(r, w);
  };
}

access::Request toAccessRequest(http::Request& request) {
  access::Request out;
  out.method = std::string(request.Method());
  out.host = std::string(request.Host());
  out.path = std::string(request.Path());
  out.headers = request.Header().fields();
  out.context = request.Context();
  return out;
}

void writeAccessResponse(const access::Response& response, http::ResponseWriter& writer) {
  // Add keeps repeated header names; the headers are set before WriteHeader sends the status.
  for (const auto& [name, value] : response.headers) writer.Header().Add(name, value);
  writer.WriteHeader(response.status);
  if (!response.body.empty()) (void)writer.Write(response.body);
}

http::Handler verifierWrap(const access::Verifier& verifier, http::Handler next) {
  return [&verifier, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    // A refusal is written as the verifier built it and next is not called.
    if (auto refusal = verifier.Authenticate(toAccessRequest(r))) {
      writeAccessResponse(*refusal, w);
      return;
    }
    next(r, w);
  };
}

}  // namespace corvane::service::internal
