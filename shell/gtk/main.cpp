// tessellon-shell: the desktop application. It lives in its own folder beside the backend
// (backend/corvane), starts it, and shows its control panel.
#include <glib-unix.h>

#include <memory>

#include "base/path.h"
#include "platform/platform.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using corvane::shell::gtk::GtkShell;

constexpr char kBackendRelativePath[] = "backend/corvane";

struct App {
  corvane::shell::gtk::GtkShellOptions options;
  std::unique_ptr<GtkShell> ui;
  GtkApplication* gtk_app = nullptr;
};

void onStartup(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  app->ui = std::make_unique<GtkShell>(app->gtk_app, app->options);
  app->ui->Start();
}

// Before the application lets go of its session bus: the status item is withdrawn over it.
void onShutdown(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->ui) app->ui->WillTerminate();
}

// A second launch, or the desktop asking for the application again.
void onActivate(GApplication*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->ui && !app->ui->core().IsQuitting()) app->ui->ShowWindow();
}

gboolean onStopSignal(gpointer data) {
  auto* app = static_cast<App*>(data);
  if (app->ui) {
    app->ui->core().QuitApp();
  } else {
    g_application_quit(G_APPLICATION(app->gtk_app));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  App app;
  std::string app_dir = ".";
  if (auto exe = corvane::platform::ExecutablePath(); exe) app_dir = corvane::base::DirName(*exe);
  app.options.core = corvane::shell::OptionsForThisProcess(app_dir, kBackendRelativePath);
  app.options.icon_dir = corvane::base::JoinPath(app_dir, "icons");

  app.gtk_app =
      gtk_application_new(corvane::shell::gtk::kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  // The session manager's end of session quits the application like any other way out.
  g_object_set(app.gtk_app, "register-session", TRUE, nullptr);
  g_signal_connect(app.gtk_app, "startup", G_CALLBACK(onStartup), &app);
  g_signal_connect(app.gtk_app, "activate", G_CALLBACK(onActivate), &app);
  g_signal_connect(app.gtk_app, "shutdown", G_CALLBACK(onShutdown), &app);
  for (int sig : corvane::shell::kStopSignals) g_unix_signal_add(sig, onStopSignal, &app);

  int status = g_application_run(G_APPLICATION(app.gtk_app), argc, argv);
  // Every way out passes here: the backend is stopped before the process ends.
  if (app.ui) app.ui->WillTerminate();
  app.ui.reset();
  g_object_unref(app.gtk_app);
  return status;
}
