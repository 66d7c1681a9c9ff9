/*
 * Builds the loopback-only control panel and handles each of its requests. NewDashboard checks
 * that the host is loopback, binds the listener, draws a random token, and splits the embedded
 * files into the page template and an asset map. It then wraps one const PanelHandler in an
 * http::Server. Serve sets the security headers first and then checks Host and Origin. After that
 * it serves the page or an asset without a token, or checks the token and hands off to
 * dispatchAPI. Nothing in the handler changes after construction, so concurrent requests share it
 * without locks of its own.
 */
#include "panel/dashboard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "base/crypto.h"
#include "base/path.h"
#include "panel/internal.h"

namespace corvane::panel {

namespace internal {

namespace {

constexpr std::string_view kTokenHeader = "X-Corvane-Token";
constexpr std::string_view kAssetsPrefix = "/assets/";

#ifdef __APPLE__
constexpr std::string_view kPlatform = "darwin";
constexpr std::string_view kDirectoryExample = "/Users/你的用户名/Documents";
#else
constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kDirectoryExample = "/home/你的用户名/Documents";
#endif

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The extension counts only when no slash follows the last dot: "assets/app.min.js" maps to ".js",
// and "a.b/readme" falls back to octet-stream. Matching is exact, so ".JS" falls back too.
std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".icns", "image/icns"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// The token doubles as the script nonce, so only scripts carrying the rendered Nonce value run on
// the page.
http::Headers SecurityHeaders(std::string_view token) {
  http::Headers h;
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'nonce-" + std::string(token) +
            "'; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'");
  return h;
}

}  // namespace

// The content type is set before WriteHeader because headers are fixed once it runs. Write errors
// are ignored.
void WriteJSON(http::ResponseWriter& w, int status, const base::OrderedJson& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(base::EncodeWire(value) + "\n");
}

// The accepted Host values are built once from the port string as stored, e.g. "localhost:18926".
PanelHandler::PanelHandler(Setup setup)
    : s_(std::move(setup)),
      security_headers_(SecurityHeaders(s_.token)),
      accepted_hosts_{"127.0.0.1:" + s_.port, "localhost:" + s_.port, "[::1]:" + s_.port} {}

// The comparison is byte-exact, so "LOCALHOST:18926" or a port written differently is refused.
bool PanelHandler::hostAllowed(std::string_view host) const {
  for (const auto& accepted : accepted_hosts_) {
    if (host == accepted) return true;
  }
  return false;
}

void PanelHandler::Serve(http::Request& r, http::ResponseWriter& w) const {
  // Set before any check, so the 403 refusals below carry them too.
  for (const auto& [name, value] : security_headers_.fields()) w.Header().Set(name, value);

  // A page on another site that resolves its own name to 127.0.0.1 (DNS rebinding) sends its
  // own name as Host; a page that merely posts here sends its own Origin.
  std::string_view host = r.Host();
  if (!hostAllowed(host)) return http::WriteError(w, 403, "Invalid host");
  std::string_view origin = r.Header().Get("Origin");
  // An absent Origin passes, as from clients that send none. An https origin, or one with another
  // host or port, is refused.
  if (!origin.empty() && origin != "http://" + std::string(host)) {
    return http::WriteError(w, 403, "Invalid origin");
  }

  const bool get = r.Method() == "GET";
  // The page and its assets need no token because the page is how the token reaches the browser.
  if (get && r.Path().starts_with(kAssetsPrefix)) return serveAsset(r, w);
  if (get && r.Path() == "/") return servePage(w);

  // A missing header reads as an empty value and is compared like any other.
  if (!base::ConstantTimeEqual(r.Header().Get(kTokenHeader), s_.token)) {
    return http::WriteError(w, 403, "Forbidden");
  }
  dispatchAPI(r, w);
}

void PanelHandler::serveAsset(http::Request& r, http::ResponseWriter& w) const {
  // The prefix must be there as sent too: "/assets%2F..." decodes to it but names no asset.
  if (!r.RawPath().starts_with(kAssetsPrefix))
    return http::WriteError(w, 404, "404 page not found");
  // A "/" is prefixed before cleaning so ".." cannot climb above the root: "/assets/../x" leaves
  // "../x", which cleans to "/x", and substr(1) strips the slash for the map lookup.
  std::string name = base::CleanPath("/" + std::string(r.Path().substr(kAssetsPrefix.size())));
  auto it = s_.assets.find(std::string_view(name).substr(1));
  if (it == s_.assets.end()) return http::WriteError(w, 404, "404 page not found");
  w.Header().Set("Content-Type", ContentType(name));
  w.WriteHeader(200);
  (void)w.Write(it->second);
}

void PanelHandler::servePage(http::ResponseWriter& w) const {
  auto page = s_.page.Render({
      {"Platform", std::string(kPlatform)},
      {"Version", std::string(kDisplayVersion)},
      {"Nonce", s_.token},
      {"DirectoryExample", std::string(kDirectoryExample)},
  });
  if (!page) return http::WriteError(w, 500, "Unable to render page");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Served only with the page, carrying this process's id.
  w.Header().Set("X-Tessellon-PID", std::to_string(getpid()));
  w.WriteHeader(200);
  (void)w.Write(*page);
}

base::Result<DashboardServer> NewDashboard(guard::Manager& manager, ConnectionService& service,
                                           std::string_view address, LogBuffer* logs,
                                           std::vector<std::function<void()>> stop_callbacks,
                                           DashboardOptions options) {
  auto split = base::SplitHostPort(address);
  if (!split) return split.error();
  if (split->host != "localhost" && !IsLoopbackLiteral(split->host)) {
    return base::InvalidArgument("控制面板只能监听本机回环地址");
  }
  auto listener = http::Listen(address);
  if (!listener) return listener.error();
  auto token = base::RandomHex(24);
  if (!token) return token.error();

  const EmbeddedFile* page_file = nullptr;
  std::map<std::string, std::string_view, std::less<>> assets;
  // Stripping 7 characters removes "assets/", so "assets/dashboard.css" becomes the key
  // "dashboard.css".
  for (const EmbeddedFile& file : options.files) {
    if (file.path == "dashboard.html") page_file = &file;
    if (file.path.starts_with("assets/")) {
      assets.emplace(std::string(file.path.substr(7)), file.data);
    }
  }
  if (page_file == nullptr) return base::NotFound("open dashboard.html: file does not exist");
  auto page = PageTemplate::Parse(page_file->data);
  if (!page) return page.error();
  // A missing page and an empty asset set are both build-time faults and fail construction.
  if (assets.empty()) return base::NotFound("open assets: file does not exist");

  auto handler = std::make_shared<const PanelHandler>(PanelHandler::Setup{
      .manager = manager,
      .service = service,
      .logs = logs,
      .stop = stop_callbacks.empty() ? std::function<void()>() : std::move(stop_callbacks[0]),
      .token = std::move(*token),
      // Port 0 asks the system for a free port; the Host then names the port it picked.
      .port = split->port == "0" ? std::to_string(listener->port()) : split->port,
      .page = std::move(*page),
      .assets = std::move(assets),
      .chooser_limit = options.chooser_limit,
  });
  http::ServerSettings settings{
      .read_header_timeout = std::chrono::seconds(10),
      .read_timeout = std::chrono::seconds(30),
      .write_timeout = std::chrono::seconds(90),
      .idle_timeout = std::chrono::seconds(60),
      .max_header_bytes = 16384,
      .frame_answer_headers = handler->securityHeaders(),
  };
  DashboardServer result;
  // The callback holds the shared handler, keeping it alive as long as the server keeps the
  // callback.
  result.server = std::make_unique<http::Server>(
      [handler](http::Request& r, http::ResponseWriter& w) { handler->Serve(r, w); }, settings);
  result.listener = std::move(*listener);
  return result;
}

}  // namespace internal

// Uses the default options: the compiled-in web files and a 60-second chooser limit.
base::Result<DashboardServer> Dashboard(guard::Manager& manager, ConnectionService& service,
                                        std::string_view address, LogBuffer* logs,
                                        std::vector<std::function<void()>> stop_callbacks) {
  return internal::NewDashboard(manager, service, address, logs, std::move(stop_callbacks), {});
}

}  // namespace corvane::panel
