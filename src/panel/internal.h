// Inside the panel: the request handler shared by the frame (dashboard.cpp) and the API routes
// (api.cpp), and a constructor that tests give their own file tree and chooser limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "guard/config.h"
#include "http/server.h"
#include "panel/dashboard.h"
#include "panel/embedded.h"
#include "panel/log_buffer.h"
#include "panel/page_template.h"

namespace corvane::panel::internal {

// The product version shown on the page and in the status document.
inline constexpr std::string_view kDisplayVersion = "1.01";

struct DashboardOptions {
  std::span<const EmbeddedFile> files = WebFiles();
  std::chrono::milliseconds chooser_limit = std::chrono::seconds(60);
};

base::Result<DashboardServer> NewDashboard(guard::Manager& manager, ConnectionService& service,
                                           std::string_view address, LogBuffer* logs,
                                           std::vector<std::function<void()>> stop_callbacks,
                                           DashboardOptions options);

// Writes value's wire encoding and a line feed as "application/json; charset=utf-8".
void WriteJSON(http::ResponseWriter& w, int status, const base::OrderedJson& value);

class PanelHandler {
 public:
  struct Setup {
    guard::Manager& manager;
    ConnectionService& service;
    LogBuffer* logs;
    std::function<void()> stop;  // empty when the panel cannot end the program
    std::string token;
    std::string port;
    PageTemplate page;
    std::map<std::string, std::string_view, std::less<>> assets;  // path below "assets/"
    std::chrono::milliseconds chooser_limit;
  };
  explicit PanelHandler(Setup setup);

  void Serve(http::Request& r, http::ResponseWriter& w) const;
  // Sent with every answer, the HTTP frame's own refusals included.
  const http::Headers& securityHeaders() const { return security_headers_; }

 private:
  bool hostAllowed(std::string_view host) const;
  void serveAsset(http::Request& r, http::ResponseWriter& w) const;
  void servePage(http::ResponseWriter& w) const;

  // api.cpp
  void dispatchAPI(http::Request& r, http::ResponseWriter& w) const;
  void status(http::ResponseWriter& w) const;
  void logs(http::ResponseWriter& w) const;
  void audit(http::ResponseWriter& w) const;
  void saveConfig(const base::Json& body, http::ResponseWriter& w) const;
  void authorizeWorkspace(const base::Json& body, http::ResponseWriter& w) const;
  void chooseFolder(http::Request& r, http::ResponseWriter& w) const;
  void decideOAuth(const base::Json& body, http::ResponseWriter& w) const;
  void startService(http::ResponseWriter& w) const;
  void stopService(http::ResponseWriter& w) const;
  void quit(http::ResponseWriter& w) const;

  // Constant after construction.
  const Setup s_;
  const http::Headers security_headers_;
  const std::string accepted_hosts_[3];
};

}  // namespace corvane::panel::internal
