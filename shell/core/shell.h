// The desktop shell's logic: start the backend, wait until that very process serves the control
// panel, show it, offer a relaunch or the end when it stops, and stop it whenever the application
// ends. Every dialog text and time limit lives here; the front end only draws.
//
// Thread-safety: every operation runs on the front end's main thread. The two notices that arrive
// elsewhere (a poll's answer, the backend's exit) reach it through Frontend::PostToMain and carry
// the identity of the launch they belong to, so a stale one does nothing.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/core/backend_process.h"
#include "shell/core/frontend.h"

namespace corvane::shell {

inline constexpr char kProductName[] = "Tessellon";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 820;
// Run in the page whenever the application becomes active, so the panel refreshes at once.
inline constexpr char kActivationScript[] = "if (typeof fetchStatus === 'function') fetchStatus();";
inline constexpr char kMenuShowWindow[] = "打开控制台";
inline constexpr char kMenuQuit[] = "退出程序";
// Signals that end the application the way "退出程序" does, the backend stopped first.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The page shown until the panel answers.
const std::string& LoadingPageHTML();

struct ShellOptions {
  // Absolute path of the backend executable.
  std::string backend_path;
  // That path relative to the application's root, as the missing-backend alert names it.
  std::string backend_relative_path;
  int panel_port = 18926;
  // The backend's whole environment; the shell passes its own, unchanged.
  std::vector<std::string> environment;
  // Time source for the launch deadline.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The options of the application running in this process: the backend at
// app_root/backend_relative_path, the panel port from the data directory's config.json
// ($HALYARD_DATA_DIR, else ~/.halyard) and this process's environment.
ShellOptions OptionsForThisProcess(const std::string& app_root,
                                   const std::string& backend_relative_path);

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  static constexpr std::chrono::seconds kLaunchDeadline{25};
  static constexpr std::chrono::milliseconds kPollRequestLimit{500};
  static constexpr std::chrono::milliseconds kPollRetryDelay{300};
  static constexpr std::chrono::seconds kStopGrace{3};

  // REQUIRES: frontend outlives the shell.
  static std::shared_ptr<Shell> Create(Frontend& frontend, ShellOptions options);
  // Stops a backend still owned.
  ~Shell();

  // Launch finished and the window exists: shows the loading page and launches the backend.
  void Start();
  // "退出程序": the end, backend stopped first.
  void QuitApp();
  // The application is ending by any other way (system quit, signal, end of session).
  void ApplicationWillTerminate();

  // The page's confirm(): true exactly when "确定" was chosen.
  bool Confirm(const std::string& message);
  // The page's alert().
  void Alert(const std::string& message);
  // The web view's content process ended (it crashed or the system reclaimed it) and left the
  // view blank: shows again what was shown.
  void ContentProcessEnded();

  bool IsQuitting() const { return isQuitting_; }
  // Process id of the backend owned now; 0 when none.
  int BackendPID() const { return backendPID_; }
  const std::string& PanelURL() const { return panelURL_; }

 private:
  struct Launch;

  Shell(Frontend& frontend, ShellOptions options);
  void launchBackendAndLoad();
  void pollAndLoad(std::chrono::steady_clock::time_point deadline, uint64_t task);
  void onPollAnswer(std::chrono::steady_clock::time_point deadline, uint64_t task,
                    const PanelAnswer& answer);
  void onBackendExit(uint64_t task, ExitStatus status);
  // The answer to the time-out or stopped dialog: its first button starts a new backend, the
  // other quits.
  void restartOrQuit(size_t choice);
  void stopOwnedBackend();
  void showFatalAlert(const std::string& title, const std::string& message);
  void quit();
  bool owns(uint64_t task) const;

  Frontend& frontend_;
  const ShellOptions options_;
  const std::string panelURL_;
  // Main-thread state.
  std::unique_ptr<BackendProcess> backendTask_;
  uint64_t backendSerial_ = 0;  // identity of backendTask_; launches are numbered from 1
  uint64_t lastSerial_ = 0;
  int backendPID_ = 0;
  bool panelShown_ = false;  // the panel of backendTask_ was loaded into the view
  bool isQuitting_ = false;
};

}  // namespace corvane::shell
