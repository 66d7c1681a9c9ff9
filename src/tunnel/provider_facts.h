// Fixed facts about the tunnel and identity providers we work with: host names and paths that
// belong to the providers' services, not to our configuration.
//
// Where each value comes from is noted beside it; change one only when the provider does.
#pragma once

#include <array>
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

// Cloudflare quick tunnels ("cloudflared tunnel --url ..." without an account) are served at a
// random host directly under this domain (Cloudflare's documentation, "Quick Tunnels":
// https://<random-words>.trycloudflare.com). With its leading dot it is an 18-character suffix.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

// The domains under which cpolar serves its public tunnels, each with its leading dot. Random
// free tunnels appear under r<N>.cpolar.top (current, cn_top region) and under cpolar.io (earlier
// clients, e.g. <id>.hk.cpolar.io); the cn / VIP regions and reserved names use cpolar.cn
// (e.g. <id>.r3.vip.cpolar.cn); cpolar.cc and cpolar.vip are the further tunnel domains that
// cpolar users list beside those; cpolar.com is cpolar's own domain, whose service hosts below
// never count as a tunnel.
inline constexpr std::array<std::string_view, 6> kCpolarTunnelSuffixes = {
    ".cpolar.top", ".cpolar.cn", ".cpolar.io", ".cpolar.cc", ".cpolar.vip", ".cpolar.com",
};
// cpolar's own hosts: the account dashboard (where the authtoken and the reserved names are
// managed) and the web site.
inline constexpr std::string_view kCpolarDashboardHost = "dashboard.cpolar.com";
inline constexpr std::string_view kCpolarWebsiteHost = "www.cpolar.com";

// NATAPP's own web site, with and without the "www" label; its tunnels live on other domains
// (natappfree.cc and the paid natapp<N>.cc hosts), which change with the user's plan.
inline constexpr std::array<std::string_view, 2> kNatappWebsiteHosts = {"natapp.cn",
                                                                        "www.natapp.cn"};

}  // namespace corvane::tunnel
