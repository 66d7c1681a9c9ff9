// The Linux front end of the desktop shell: a GTK 3 window with a WebKitGTK view of the control
// panel, native dialogs for the page's alert() and confirm(), and a status-bar item through
// Ayatana AppIndicator. All behaviour comes from shell::Shell; this class only draws.
//
// Thread-safety: construct, use and destroy on the GTK main thread. PostToMain may be called
// from any thread.
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/core/frontend.h"
#include "shell/core/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace corvane::shell::gtk {

inline constexpr char kApplicationId[] = "app.tessellon.Shell";
inline constexpr char kIconName[] = "tessellon";

struct GtkShellOptions {
  ShellOptions core;
  // A folder holding the icon file kIconName + ".png", searched before the icon theme; may be
  // empty.
  std::string icon_dir;
};

class GtkShell : public Frontend {
 public:
  // Builds the window, the web view and the status-bar item. app must be registered.
  GtkShell(GtkApplication* app, GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Shows the window with the loading page and launches the backend.
  void Start();
  // Brings the window to the front (status-bar item, a second launch of the application).
  void ShowWindow();
  // The application is ending: the backend is stopped and the status-bar item removed.
  void WillTerminate();

  Shell& core() { return *core_; }
  bool terminated() const { return terminated_; }
  GtkWindow* window() { return window_; }
  WebKitWebView* web_view() { return web_view_; }
  GtkMenuItem* show_menu_item() { return show_item_; }
  GtkMenuItem* quit_menu_item() { return quit_item_; }

  // Called on the main loop once a dialog is on screen, for tests that answer it by pressing one
  // of its buttons.
  std::function<void(GtkDialog* dialog)> dialog_shown_for_testing;

  // Frontend
  void ShowHTML(const std::string& html) override;
  void LoadURL(const std::string& url) override;
  size_t RunDialog(const Dialog& dialog) override;
  void Terminate() override;
  void PostToMain(std::chrono::milliseconds delay, std::function<void()> task) override;
  void Get(const std::string& url, std::chrono::milliseconds timeout,
           std::function<void(PanelAnswer)> done) override;

 private:
  static gboolean onDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onActiveChanged(GObject* window, GParamSpec* spec, gpointer self);
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view,
                                     WebKitWebProcessTerminationReason reason, gpointer self);
  void buildStatusItem(const std::string& icon_dir);

  GtkApplication* app_;
  std::shared_ptr<Shell> core_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkMenuItem* show_item_ = nullptr;
  GtkMenuItem* quit_item_ = nullptr;
  SoupSession* session_ = nullptr;
  GtkDialog* open_dialog_ = nullptr;  // the dialog being run, if any
  bool terminated_ = false;
};

}  // namespace corvane::shell::gtk
