/*
 * Runs the desktop shell through the Frontend: it shows a loading page, starts the backend as a
 * BackendProcess, and polls the panel URL until the process it started answers with its own pid,
 * then loads the panel. If the deadline passes or the backend exits with a failure, a dialog
 * offers a restart or quitting. Each launch gets a new serial, and every callback carries it and
 * is dropped unless owns() still matches, so answers and exits from a replaced backend do nothing.
 * isQuitting_ is set before every stop, which keeps later callbacks inert. Callbacks hold only a
 * weak_ptr, so they are skipped once the Shell is gone.
 */
#include "shell/core/shell.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/path.h"
#include "platform/platform.h"
#include "shell/core/panel_port.h"

// The process environment, copied whole into the options so that the backend inherits every
// variable the shell has.
extern char** environ;

namespace corvane::shell {
namespace {

constexpr char kButtonQuit[] = "退出";
constexpr char kButtonOK[] = "确定";

Dialog timeoutDialog(int port) {
  return {"控制面板启动超时",
          "未能及时连上 127.0.0.1:" + std::to_string(port) + "，可能是端口被占用。",
          {"重试", kButtonQuit}};
}

Dialog stoppedDialog() {
  return {"服务已停止", "后台核心连接服务已退出。", {"重新启动", kButtonQuit}};
}

// S_ISREG is checked because access(X_OK) alone also passes for a searchable directory.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

ShellOptions OptionsForThisProcess(const std::string& app_root,
                                   const std::string& backend_relative_path) {
  ShellOptions options;
  options.backend_relative_path = backend_relative_path;
  options.backend_path = base::JoinPath(app_root, backend_relative_path);
  auto home = platform::HomeDir();
  // When HomeDir gives nothing, home is empty, so without $HALYARD_DATA_DIR the data directory is
  // a relative ".halyard".
  std::string data_dir = DataDir(
      [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::string(value) : std::string();
      },
      home ? *home : std::string());
  options.panel_port = ResolvePanelPort(data_dir);
  for (char** e = environ; *e != nullptr; ++e) options.environment.emplace_back(*e);
  return options;
}

const std::string& LoadingPageHTML() {
  static const std::string html = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html,body{margin:0;background:#f8fafc;color:#64748b;
  font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,"PingFang SC","Noto Sans CJK SC",sans-serif;}
.column{height:90vh;display:flex;flex-direction:column;align-items:center;justify-content:center;}
.name{font-size:32px;font-weight:bold;color:#1e293b;margin-bottom:12px;}
.note{font-size:15px;}
</style></head><body><div class="column"><div class="name">Tessellon</div>
<div class="note">正在启动本地 AI 工作空间服务…</div></div></body></html>)";
  return html;
}

// The object must be owned by a shared_ptr because the callbacks take weak_from_this().
std::shared_ptr<Shell> Shell::Create(Frontend& frontend, ShellOptions options) {
  return std::shared_ptr<Shell>(new Shell(frontend, std::move(options)));
}

Shell::Shell(Frontend& frontend, ShellOptions options)
    : frontend_(frontend),
      options_(std::move(options)),
      panelURL_(shell::PanelURL(options_.panel_port)) {}

Shell::~Shell() { stopOwnedBackend(); }

void Shell::Start() {
  frontend_.ShowHTML(LoadingPageHTML());
  launchBackendAndLoad();
}

void Shell::QuitApp() { quit(); }

// Setting isQuitting_ first makes the exit that the stop produces, and any poll still pending,
// return at once.
void Shell::ApplicationWillTerminate() {
  isQuitting_ = true;
  stopOwnedBackend();
}

bool Shell::Confirm(const std::string& message) {
  return frontend_.RunDialog({"确认操作", message, {kButtonOK, "取消"}}) == 0;
}

void Shell::Alert(const std::string& message) {
  (void)frontend_.RunDialog({"提示", message, {kButtonOK}});
}

// The panel is reloaded only when it was shown and its backend still runs; in every other case the
// loading page returns.
void Shell::ContentProcessEnded() {
  if (isQuitting_) return;
  if (panelShown_ && backendTask_ && backendTask_->IsRunning()) {
    frontend_.LoadURL(panelURL_);
  } else {
    // A launch in progress loads the panel once it answers.
    frontend_.ShowHTML(LoadingPageHTML());
  }
}

// Serials start at 1 and stopOwnedBackend sets backendSerial_ to 0, so no task is owned once the
// backend has been dropped.
bool Shell::owns(uint64_t task) const { return backendTask_ && backendSerial_ == task; }

void Shell::launchBackendAndLoad() {
  if (!isExecutableFile(options_.backend_path)) {
    showFatalAlert("找不到核心后端服务",
                   "未在 " + options_.backend_relative_path + " 找到主程序。");
    return;
  }
  uint64_t serial = ++lastSerial_;
  std::weak_ptr<Shell> weak = weak_from_this();
  Frontend* frontend = &frontend_;
  // on_exit runs on the waiter thread, so it only posts to the main thread, where the serial
  // decides whether the exit still matters.
  auto on_exit = [weak, frontend, serial](ExitStatus status) {
    frontend->PostToMain(std::chrono::milliseconds(0), [weak, serial, status] {
      if (auto self = weak.lock()) self->onBackendExit(serial, status);
    });
  };
  auto started = BackendProcess::Start(options_.backend_path,
                                       {options_.backend_path, "-mode=desktop", "-no-browser"},
                                       options_.environment, std::move(on_exit));
  if (!started) {
    showFatalAlert("启动核心服务失败", started.error().message());
    return;
  }
  backendTask_ = std::move(*started);
  backendSerial_ = serial;
  // Cleared so that ContentProcessEnded shows the loading page until this launch's panel has
  // loaded.
  panelShown_ = false;
  backendPID_ = backendTask_->pid();
  pollAndLoad(options_.now() + kLaunchDeadline, serial);
}

// Each poll waits at most kPollRequestLimit and the next one starts kPollRetryDelay later; only a
// poll that begins after the deadline brings up the timeout dialog.
void Shell::pollAndLoad(std::chrono::steady_clock::time_point deadline, uint64_t task) {
  if (isQuitting_ || !owns(task)) return;
  if (options_.now() <= deadline) {
    std::weak_ptr<Shell> weak = weak_from_this();
    frontend_.Get(panelURL_, kPollRequestLimit, [weak, deadline, task](PanelAnswer answer) {
      if (auto self = weak.lock()) self->onPollAnswer(deadline, task, answer);
    });
    return;
  }
  // RunDialog blocks while other tasks can still run, which is why isQuitting_ is checked again
  // afterwards.
  size_t choice = frontend_.RunDialog(timeoutDialog(options_.panel_port));
  // Another way out may have been taken while the dialog was open.
  if (isQuitting_) return;
  restartOrQuit(choice);
}

void Shell::onPollAnswer(std::chrono::steady_clock::time_point deadline, uint64_t task,
                         const PanelAnswer& answer) {
  if (isQuitting_ || !owns(task)) return;
  // Only the panel of the process started here counts: an earlier copy that still holds the
  // port, or any other program, answers with another id or none.
  bool own_panel = answer.answered && answer.status == 200 && answer.pid_header &&
                   *answer.pid_header == std::to_string(backendTask_->pid());
  if (own_panel) {
    if (backendTask_->IsRunning()) {
      frontend_.LoadURL(panelURL_);
      panelShown_ = true;
    }
    return;
  }
  std::weak_ptr<Shell> weak = weak_from_this();
  frontend_.PostToMain(kPollRetryDelay, [weak, deadline, task] {
    if (auto self = weak.lock()) self->pollAndLoad(deadline, task);
  });
}

void Shell::onBackendExit(uint64_t task, ExitStatus status) {
  // An exit of a backend stopped or replaced here is expected; one stopped by SIGTERM exits 0
  // and would otherwise end the application.
  if (isQuitting_ || !owns(task)) return;
  // A clean exit with status 0 ends the application without a dialog; a signal or any nonzero
  // status asks the user.
  if (!status.signaled && status.code == 0) {
    backendTask_.reset();
    backendSerial_ = 0;
    backendPID_ = 0;
    isQuitting_ = true;
    frontend_.Terminate();
    return;
  }
  size_t choice = frontend_.RunDialog(stoppedDialog());
  if (isQuitting_) return;
  restartOrQuit(choice);
}

void Shell::restartOrQuit(size_t choice) {
  // Both dialogs put the restart button first, so index 0 restarts and any other index quits.
  if (choice == 0) {
    stopOwnedBackend();
    launchBackendAndLoad();
  } else {
    quit();
  }
}

void Shell::stopOwnedBackend() {
  // The task is moved out before waiting, so owns() is already false for any callback that runs
  // meanwhile; the task object is destroyed only after Wait has seen the child reaped.
  std::unique_ptr<BackendProcess> task = std::move(backendTask_);
  backendTask_.reset();
  backendSerial_ = 0;
  backendPID_ = 0;
  if (!task || !task->IsRunning()) return;
  task->Signal(SIGTERM);
  // The waiter reports the exit at once, so this wakes as soon as the backend is gone.
  if (!task->WaitFor(kStopGrace)) task->Signal(SIGKILL);
  task->Wait();
}

void Shell::showFatalAlert(const std::string& title, const std::string& message) {
  (void)frontend_.RunDialog({title, message, {kButtonQuit}});
  quit();
}

// Terminate comes last because the Frontend expects the backend to be stopped already.
void Shell::quit() {
  isQuitting_ = true;
  stopOwnedBackend();
  frontend_.Terminate();
}

}  // namespace corvane::shell
