/*
 * Asks an earlier copy to quit through its control panel: quitThroughPanel loads the panel page,
 * checks it for the panel marker, pulls the 48-hex-digit token from it and posts the quit route
 * with that token. RequestQuit runs the whole exchange under a 3-second deadline derived from the
 * caller's context.
 */
#include <re2/re2.h>

#include <chrono>

#include "http/client.h"
#include "instance/instance.h"

namespace corvane::instance {

namespace {

constexpr auto kQuitExchangeLimit = std::chrono::seconds(3);
constexpr size_t kPageLimit = 256 * 1024;
constexpr size_t kQuitAnswerLimit = 4096;
constexpr std::string_view kPanelMarker = R"(<meta name="application-name" content="Tessellon">)";

bool quitThroughPanel(const base::Context& ctx, const std::string& origin) {
  http::Client client;  // a client of its own: no proxy, no redirects, nothing kept afterwards

  http::ClientRequest page_request;
  page_request.url = origin + "/";
  auto page = client.Do(ctx, page_request, kPageLimit);
  // A failed fetch, a non-200 status or a page without the marker ends here, before any token is
  // sent.
  if (!page || page->status != 200 || page->body.find(kPanelMarker) == std::string::npos) {
    return false;
  }
  static const RE2 kTokenPattern(R"re(const corvaneToken = "([a-f0-9]{48})")re");
  std::string token;
  if (!RE2::PartialMatch(page->body, kTokenPattern, &token)) return false;

  http::ClientRequest quit;
  quit.method = "POST";
  quit.url = origin + "/api/app/quit";
  quit.body = "{}";
  quit.header.Set("X-Corvane-Token", token);
  quit.header.Set("Content-Type", "application/json");
  auto answer = client.Do(ctx, quit, kQuitAnswerLimit);
  // Only a 2xx answer counts as accepted.
  return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace

bool RequestQuit(const base::Context& ctx, const std::string& address) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kQuitExchangeLimit);
  bool accepted = quitThroughPanel(limited, "http://" + address);
  // Releases the derived deadline once the exchange is over.
  cancel();
  return accepted;
}

}  // namespace corvane::instance
