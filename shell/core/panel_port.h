// Where the shell finds the control panel: the data directory and the panel port stored in its
// config.json, resolved by the same rules as the backend's so that both agree.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::shell {

inline constexpr int kDefaultPanelPort = 18926;
inline constexpr int kLegacyPanelPort = 8926;

// $HALYARD_DATA_DIR when non-empty, else ".halyard" in home. getenv returns "" for unset names.
std::string DataDir(const std::function<std::string(const std::string&)>& getenv,
                    const std::string& home);

// The panel port named by the text of a config.json: its "dashboard_port" when the text is a
// JSON object whose key holds an integer from 1 to 65535 other than the legacy 8926; 18926 in
// every other case (not JSON, not an object, key missing, not an integer, out of range).
int PanelPortFromConfigText(std::string_view config_text);

// PanelPortFromConfigText of data_dir's config.json; 18926 when it cannot be read.
int ResolvePanelPort(const std::string& data_dir);

// "http://127.0.0.1:" + port + "/".
std::string PanelURL(int port);

}  // namespace corvane::shell
