/*
 * Implements the Frontend calls on GTK: web view loads, modal message dialogs, timers on the
 * default main context, and loopback GETs through one libsoup session with a time-limit timer. The
 * constructor builds the window, web view and status item, and holds the application so it keeps
 * running while the window is hidden. The destructor stops the backend through WillTerminate,
 * drops the core before any widget, and releases the hold. Signal handlers get this object as user
 * data and forward page dialogs, activation and web-process ends to the core Shell.
 */
#include "shell/gtk/gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "shell/core/ui.h"

namespace corvane::shell::gtk {
namespace {

// Heap-owns a posted task for one GLib source; deletePosted frees it when the source is removed.
struct PostedTask {
  std::function<void()> run;
};

gboolean runPosted(gpointer data) {
  static_cast<PostedTask*>(data)->run();
  // Runs once: returning G_SOURCE_REMOVE removes the source, which then calls deletePosted.
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<PostedTask*>(data); }

// One loopback GET in flight: the time limit cancels it, the completion reports once.
struct PanelRequest {
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;
  // Id of the time-limit source; cancelRequest zeroes it when it fires, so requestFinished does
  // not remove a source that is already gone.
  guint timer = 0;
  std::function<void(PanelAnswer)> done;
};

gboolean cancelRequest(gpointer data) {
  auto* request = static_cast<PanelRequest*>(data);
  request->timer = 0;
  // Cancelling makes the pending send finish with an error, so requestFinished still runs and
  // reports an unanswered PanelAnswer.
  g_cancellable_cancel(request->cancellable);
  return G_SOURCE_REMOVE;
}

void requestFinished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<PanelRequest*>(data);
  // When the reply beats the time limit, the timer is removed so cancelRequest never touches the
  // freed request.
  if (request->timer != 0) g_source_remove(request->timer);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  PanelAnswer answer;
  // A body means an HTTP reply arrived, whatever its status; a failure or cancellation leaves the
  // default, unanswered answer.
  if (body != nullptr) {
    answer.answered = true;
    answer.status = static_cast<int>(soup_message_get_status(request->message));
    const char* pid = soup_message_headers_get_one(
        soup_message_get_response_headers(request->message), "X-Tessellon-PID");
    if (pid != nullptr) answer.pid_header = pid;
    g_bytes_unref(body);
  }
  if (error != nullptr) g_error_free(error);
  // The callback is moved out and the request freed before it runs, so done may start another Get
  // without touching this one.
  auto done = std::move(request->done);
  g_object_unref(request->message);
  g_object_unref(request->cancellable);
  delete request;
  done(answer);
}

// The status item, without the library's fallback to a GtkStatusIcon when no status-notifier
// host is on the session bus. Where no host is, hardly a desktop still has the old tray that
// icon needs, and the fallback icon keeps answering indicator signals while the display goes
// away at exit, which crashes inside the library.
struct ShellIndicator {
  AppIndicator parent;
};
struct ShellIndicatorClass {
  AppIndicatorClass parent_class;
};
// Registers ShellIndicator as a subclass of the library's indicator type; class_init below clears
// the fallback hook for every instance.
G_DEFINE_TYPE(ShellIndicator, shell_indicator, APP_INDICATOR_TYPE)
void shell_indicator_class_init(ShellIndicatorClass* type) {
  APP_INDICATOR_CLASS(type)->fallback = nullptr;
}
void shell_indicator_init(ShellIndicator*) {}

AppIndicator* newIndicator(const std::string& icon_dir) {
  // An empty icon_dir passes null as the theme path, so the icon is looked up in the icon theme
  // only.
  return APP_INDICATOR(g_object_new(shell_indicator_get_type(), "id", kApplicationId, "category",
                                    "ApplicationStatus", "icon-name", kIconName, "icon-theme-path",
                                    icon_dir.empty() ? nullptr : icon_dir.c_str(), nullptr));
}

// User data is the GtkShell given at connection, so it must outlive the menu items.
void onShowActivated(GtkMenuItem*, gpointer self) { static_cast<GtkShell*>(self)->ShowWindow(); }
void onQuitActivated(GtkMenuItem*, gpointer self) {
  static_cast<GtkShell*>(self)->core().QuitApp();
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, GtkShellOptions options) : app_(app) {
  // The core gets *this as its Frontend; the destructor resets it before destroying any widget it
  // could draw into.
  core_ = Shell::Create(*this, std::move(options.core));
  // Keeps the GApplication running while the window is hidden; the destructor releases it.
  g_application_hold(G_APPLICATION(app_));

  session_ = soup_session_new();
  // The panel is on loopback: no proxy may stand between.
  soup_session_set_proxy_resolver(session_, nullptr);

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  // Held until the destructor, whatever the application does with its windows at shutdown.
  g_object_ref(window_);
  gtk_window_set_title(window_, kProductName);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(window_, kIconName);
  // A PNG in icon_dir, when it exists as a regular file, overrides the themed icon set just above.
  if (!options.icon_dir.empty()) {
    std::string icon = options.icon_dir + "/" + kIconName + ".png";
    if (g_file_test(icon.c_str(), G_FILE_TEST_IS_REGULAR)) {
      gtk_window_set_icon_from_file(window_, icon.c_str(), nullptr);
    }
  }
  // onDeleteEvent returns TRUE, so closing hides the window instead of destroying it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);

  web_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(web_view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

  buildStatusItem(options.icon_dir);
}

GtkShell::~GtkShell() {
  // Stops the backend and withdraws the status item before anything else is torn down.
  WillTerminate();
  // Dropped before the window so no core call can reach a destroyed web view.
  core_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  g_object_unref(session_);
  g_application_release(G_APPLICATION(app_));
}

void GtkShell::buildStatusItem(const std::string& icon_dir) {
  indicator_ = newIndicator(icon_dir);
  app_indicator_set_title(indicator_, kProductName);
  menu_ = gtk_menu_new();
  // Sinking the floating reference makes this object an owner, matched by the unref in the
  // destructor.
  g_object_ref_sink(menu_);
  show_item_ = GTK_MENU_ITEM(gtk_menu_item_new_with_label(kMenuShowWindow));
  quit_item_ = GTK_MENU_ITEM(gtk_menu_item_new_with_label(kMenuQuit));
  g_signal_connect(show_item_, "activate", G_CALLBACK(onShowActivated), this);
  g_signal_connect(quit_item_, "activate", G_CALLBACK(onQuitActivated), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), GTK_WIDGET(show_item_));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), GTK_WIDGET(quit_item_));
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Status-bar hosts open the menu on a left click; the secondary activation (a middle click on
  // most hosts) shows the window directly.
  app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(show_item_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkShell::Start() {
  // The window is shown before the core starts, so the loading page is visible at once.
  ShowWindow();
  core_->Start();
}

void GtkShell::ShowWindow() {
  // show_all also shows a window hidden by closing; present raises and focuses it.
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void GtkShell::WillTerminate() {
  if (core_) core_->ApplicationWillTerminate();
  // The indicator part runs once, as the pointer is cleared; later calls (shutdown, end of main,
  // destructor) only forward to the core.
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
}

gboolean GtkShell::onDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing hides the window; the application stays in the status bar.
  gtk_widget_hide(widget);
  return TRUE;
}

void GtkShell::onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Only becoming active triggers the refresh; losing focus does nothing.
  if (!gtk_window_is_active(GTK_WINDOW(window))) return;
  // Fire and forget: no cancellable, callback or result is kept.
  webkit_web_view_evaluate_javascript(self->web_view_, kActivationScript, -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean GtkShell::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::string message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    // Alert and confirm go through the core; returning TRUE tells WebKit the dialog was handled.
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      self->core_->Alert(message);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, self->core_->Confirm(message));
      return TRUE;
    default:
      return FALSE;  // prompt and leave-page questions keep WebKit's own dialogs
  }
}

gboolean GtkShell::onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  // Navigation and response decisions keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // No second web view: web links that ask for a new window go to the user's browser.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Non-web schemes and null URIs are dropped silently; the decision is ignored in both cases, so
  // no second view is ever made.
  if (uri != nullptr && OpensInBrowser(uri)) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_WINDOW(toplevel), uri, GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                      gpointer data) {
  static_cast<GtkShell*>(data)->core_->ContentProcessEnded();
}

void GtkShell::ShowHTML(const std::string& html) {
  webkit_web_view_load_html(web_view_, html.c_str(), nullptr);
}

void GtkShell::LoadURL(const std::string& url) { webkit_web_view_load_uri(web_view_, url.c_str()); }

size_t GtkShell::RunDialog(const Dialog& request) {
  // A window hidden to the status bar is not used as parent.
  GtkWindow* parent = gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
  // The message goes through "%s", so percent signs in it are shown literally.
  GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  auto* dialog = GTK_DIALOG(widget);
  gtk_window_set_title(GTK_WINDOW(widget), kProductName);
  if (!request.informative.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                             request.informative.c_str());
  }
  // The first button is the default and sits rightmost, where GTK puts the affirmative one.
  for (size_t i = request.buttons.size(); i-- > 0;) {
    // The response id is the button index: with buttons {A, B}, B is added first with id 1, then A
    // with id 0 to its right.
    gtk_dialog_add_button(dialog, request.buttons[i].c_str(), static_cast<int>(i));
  }
  if (!request.buttons.empty()) gtk_dialog_set_default_response(dialog, 0);

  // The hook runs from an idle callback, which fires inside gtk_dialog_run's nested loop once the
  // dialog is up.
  if (dialog_shown_for_testing) {
    struct Shown {
      GtkShell* self;
      GtkDialog* dialog;
    };
    // The extra reference keeps the dialog object alive until the idle source is destroyed, even
    // after gtk_widget_destroy.
    g_object_ref(dialog);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* shown = static_cast<Shown*>(data);
          // The dialog may already have been answered and hidden before the idle callback ran.
          if (gtk_widget_get_visible(GTK_WIDGET(shown->dialog))) {
            shown->self->dialog_shown_for_testing(shown->dialog);
          }
          return G_SOURCE_REMOVE;
        },
        new Shown{this, dialog},
        [](gpointer data) {
          auto* shown = static_cast<Shown*>(data);
          g_object_unref(shown->dialog);
          delete shown;
        });
  }

  // Saved and restored, so when a dialog opened inside another's nested loop closes, open_dialog_
  // again names the outer one.
  GtkDialog* outer = std::exchange(open_dialog_, dialog);
  // Blocks in a nested main loop; posted tasks and poll answers still run meanwhile.
  int response = gtk_dialog_run(dialog);
  open_dialog_ = outer;
  gtk_widget_destroy(widget);
  // Negative ids (GTK_RESPONSE_NONE from Terminate, the window manager's close, Escape) fall
  // through to the default below.
  if (response >= 0 && static_cast<size_t>(response) < request.buttons.size()) {
    return static_cast<size_t>(response);
  }
  // Closed without a choice (Escape, the window manager, the application ending): the last
  // button, which is the cautious one ("取消", "退出").
  return request.buttons.empty() ? 0 : request.buttons.size() - 1;
}

void GtkShell::Terminate() {
  terminated_ = true;
  // Answering the running dialog ends its nested loop, so RunDialog returns its last button
  // instead of blocking the quit.
  if (open_dialog_ != nullptr) gtk_dialog_response(open_dialog_, GTK_RESPONSE_NONE);
  g_application_quit(G_APPLICATION(app_));
}

void GtkShell::PostToMain(std::chrono::milliseconds delay, std::function<void()> task) {
  // The delay is in milliseconds; even 0 defers the task to a later main-loop pass, and
  // deletePosted frees it after it runs.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runPosted,
                     new PostedTask{std::move(task)}, deletePosted);
}

void GtkShell::Get(const std::string& url, std::chrono::milliseconds timeout,
                   std::function<void(PanelAnswer)> done) {
  auto* request = new PanelRequest;
  request->message = soup_message_new("GET", url.c_str());
  // soup_message_new gives null for a URL it cannot parse; the unanswered result is posted rather
  // than called, so done never runs inside Get.
  if (request->message == nullptr) {
    delete request;
    PostToMain(std::chrono::milliseconds(0), [done] { done(PanelAnswer{}); });
    return;
  }
  // A redirect is reported as its own status instead of being followed.
  soup_message_add_flags(request->message, SOUP_MESSAGE_NO_REDIRECT);
  request->cancellable = g_cancellable_new();
  request->done = std::move(done);
  // If the limit fires before the reply, the send is cancelled and still finishes through
  // requestFinished.
  request->timer = g_timeout_add(static_cast<guint>(timeout.count()), cancelRequest, request);
  soup_session_send_and_read_async(session_, request->message, G_PRIORITY_DEFAULT,
                                   request->cancellable, requestFinished, request);
}

}  // namespace corvane::shell::gtk
