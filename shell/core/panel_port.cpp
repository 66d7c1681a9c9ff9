#include "shell/core/panel_port.h"

#include <cstdint>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace corvane::shell {

std::string DataDir(const std::function<std::string(const std::string&)>& getenv,
                    const std::string& home) {
  std::string dir = getenv("HALYARD_DATA_DIR");
  if (!dir.empty()) return dir;
  return base::JoinPath(home, ".halyard");
}

int PanelPortFromConfigText(std::string_view config_text) {
  auto parsed = base::ParseJson(config_text);
  if (!parsed || !parsed->is_object()) return kDefaultPanelPort;
  auto it = parsed->find("dashboard_port");
  if (it == parsed->end()) return kDefaultPanelPort;
  // A number written with a fraction or an exponent is not an integer, even when its value is
  // whole: nlohmann keeps such numbers as floating point.
  int64_t port = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > 65535) return kDefaultPanelPort;
    port = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    port = it->get<int64_t>();
  } else {
    return kDefaultPanelPort;
  }
  if (port < 1 || port > 65535 || port == kLegacyPanelPort) return kDefaultPanelPort;
  return static_cast<int>(port);
}

int ResolvePanelPort(const std::string& data_dir) {
  auto text = base::ReadFile(base::JoinPath(data_dir, "config.json"));
  if (!text) return kDefaultPanelPort;
  return PanelPortFromConfigText(*text);
}

std::string PanelURL(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace corvane::shell
