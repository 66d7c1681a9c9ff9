// Fixed facts about the tunnel and identity providers we work with: host names and paths that
// belong to the providers' services, not to our configuration.
//
// Where each value comes from is noted beside it; change one only when the provider does.
#pragma once

#include <string_view>

namespace corvane::tunnel {

// Cloudflare Access (Zero Trust). A team's Access domain is the team name followed by this
// suffix, and the signing keys of its application tokens are published as a JWKS document at
// that domain plus kAccessCertsPath (Cloudflare's documentation, "Validate JWTs" under Access
// application tokens: https://<team-name>.cloudflareaccess.com/cdn-cgi/access/certs).
inline constexpr std::string_view kAccessTeamDomainSuffix = ".cloudflareaccess.com";
inline constexpr std::string_view kAccessCertsPath = "/cdn-cgi/access/certs";

// The request header in which Access forwards its signed application token (same page).
inline constexpr std::string_view kAccessAssertionHeader = "Cf-Access-Jwt-Assertion";

}  // namespace corvane::tunnel
