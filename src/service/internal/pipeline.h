// The pieces of the connection service's request pipeline, apart from the lifecycle so that
// they can be exercised on their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "access/verifier.h"
#include "http/server.h"

namespace corvane::service::internal {

// True for "localhost:PORT" and for an IP-literal host that is a loopback address (127.0.0.0/8,
// ::1); false for everything else, an address that does not split into host and port included.
bool mcpLoopbackOnly(std::string_view address);

// Lets a request through to next only with "Authorization: Bearer <token>" (the word in any
// letter case, any run of white space between the two parts, exactly two parts, the token
// compared in constant time). Otherwise 401 "Bearer token required" with the realm. An empty
// token lets nothing through.
http::Handler fixedBearerOnly(std::string token, http::Handler next);

// The endpoint handler: "Cache-Control: no-store" on every answer; when public_url is given
// (tunnel host check on), 421 "Tunnel Host is not current" unless the request's Host equals the
// host of public_url() (letter case ignored); 404 "404 page not found" for every path but
// mcp_path; otherwise transport.
http::Handler endpointHandler(std::function<std::string()> public_url, std::string mcp_path,
                              http::Handler transport);

// The HTTP frame's request as the access verifier sees it, and the verifier's answer written.
access::Request toAccessRequest(http::Request& request);
void writeAccessResponse(const access::Response& response, http::ResponseWriter& writer);

// The verifier's authentication in front of next. The verifier must outlive the handler.
http::Handler verifierWrap(const access::Verifier& verifier, http::Handler next);

}  // namespace corvane::service::internal
