// The GTK shell on a private X server: real window, web view, dialogs and backend processes.
// Dialogs are answered by pressing their buttons from the test (GtkShell's test hook), so the
// very dialogs a user sees are exercised.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/panel_port.h"
#include "shell/fake_frontend.h"
#include "shell/gtk/gtk_shell.h"
#include "testing/net.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

// Drives a GtkShell against real backend executables on the X display and checks its window, web
// view, page dialogs, status item and process lifetimes. Each GtkShellTest case builds a private
// application folder and data directory through Launch, which attaches handlers that count
// successful panel loads and sends every dialog to answer, which records it and presses the button
// whose label equals answer_. Pump, EvaluateBool, Screenshot and StatusNotifierWatcher::CallItem
// each start an asynchronous GLib operation, then spin the main loop until a flag set in its
// callback flips. StatusNotifierWatcher plays the desktop's tray host on a bus connection of its
// own, and the last test forks a copied shell executable and sends it stop signals.
extern char** environ;

namespace corvane::shell::gtk {
namespace {

using corvane::testing::BuiltProgram;
using corvane::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

using corvane::testing::FreePort;

// Runs the GTK main loop until pred holds or limit passes.
bool Pump(const std::function<bool()>& pred, milliseconds limit = seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The 20 ms timeout does nothing but wake the blocking iteration, so pred is checked again and
  // the deadline noticed even when no other source fires, for instance while waiting for a child
  // process to die.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  // pred is checked before any iteration, so a condition that already holds returns true without
  // running the loop.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    // Blocks until some source dispatches; with the tick that is at most about 20 ms.
    g_main_context_iteration(nullptr, TRUE);
  }
  // The tick is removed on both exits so it never outlives the call.
  g_source_remove(tick);
  return ok;
}

// One dialog as answer saw it: primary text, secondary text and its button labels in response-id
// order.
struct SeenDialog {
  std::string text, secondary;
  std::vector<std::string> buttons;
};

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // Without a display GTK cannot open windows, so the case is skipped rather than failed.
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    // The test process must have its own session bus and cache folders (run_under_xvfb.sh).
    ASSERT_NE(std::getenv("CORVANE_PRIVATE_SESSION"), nullptr);
    // One registered application for the whole process: a second one cannot take the bus's
    // object paths again.
    static GtkApplication* shared = [] {
      // Runs once per process because of the static initialiser; every test then shares this
      // application, and it is never released.
      GtkApplication* app =
          gtk_application_new("app.tessellon.ShellTest", G_APPLICATION_NON_UNIQUE);
      GError* error = nullptr;
      // A failed registration adds a non-fatal failure; the application is still returned and
      // used.
      if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        ADD_FAILURE() << (error ? error->message : "register failed");
      }
      return app;
    }();
    app_ = shared;
  }
  // Resetting here ends the shell while its folders still exist; by member order alone ui_ would
  // be destroyed after app_dir_ and data_dir_.
  void TearDown() override { ui_.reset(); }

  // The application folder with backend/corvane linking to backend; config.json with free
  // ports in a private data directory.
  void Launch(const std::string& backend, std::vector<std::string> extra_env = {}) {
    // panel_port_ is both the config's dashboard_port and FAKE_BACKEND_PORT, so the fake backend
    // listens where the panel is expected; the backend's own "port" gets a second free port.
    panel_port_ = FreePort();
    app_dir_.Mkdir("backend");
    std::filesystem::create_symlink(backend, app_dir_ / "backend/corvane");
    data_dir_.Write("config.json", "{\"port\": " + std::to_string(FreePort()) +
                                       ", \"dashboard_port\": " + std::to_string(panel_port_) +
                                       ", \"tunnel_mode\": \"none\"}");
    GtkShellOptions options;
    options.core.backend_path = app_dir_ / "backend/corvane";
    options.core.backend_relative_path = "backend/corvane";
    // The panel port is taken from ResolvePanelPort over the data directory just written, not from
    // panel_port_ directly.
    options.core.panel_port = ResolvePanelPort(data_dir_.path());
    // The backend inherits the test's whole environment, then the data directory, the fake port
    // and any extra_env entries, appended in that order.
    for (char** e = environ; *e; ++e) options.core.environment.emplace_back(*e);
    options.core.environment.push_back("HALYARD_DATA_DIR=" + data_dir_.path());
    options.core.environment.push_back("FAKE_BACKEND_PORT=" + std::to_string(panel_port_));
    for (auto& e : extra_env) options.core.environment.push_back(e);
    // The shell is only constructed here; the test hook and both signal handlers are attached
    // before Start so the first load and the first dialog are not missed.
    ui_ = std::make_unique<GtkShell>(app_, options);
    ui_->dialog_shown_for_testing = [this](GtkDialog* dialog) { answer(dialog); };
    // Counts the panel loads that succeeded: a page that reloads itself once its backend is gone
    // ends its failed load with "finished" too.
    g_signal_connect(
        ui_->web_view(), "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
          // Returning FALSE leaves the failure to WebKit's other handlers; only the flag is noted.
          static_cast<GtkShellTest*>(data)->load_failed_ = true;
          return FALSE;
        }),
        this);
    g_signal_connect(ui_->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<GtkShellTest*>(data);
                       const char* uri = webkit_web_view_get_uri(view);
                       // Cleared at each start, so a failure of an earlier load cannot hide a
                       // later success.
                       if (event == WEBKIT_LOAD_STARTED) self->load_failed_ = false;
                       // Only a finished, non-failed load whose URI equals the shell's PanelURL
                       // exactly is counted; a load that ends on another address or after
                       // load-failed leaves panel_loads_ unchanged.
                       if (event == WEBKIT_LOAD_FINISHED && !self->load_failed_ && uri != nullptr &&
                           self->ui_ && uri == self->ui_->core().PanelURL()) {
                         ++self->panel_loads_;
                       }
                     }),
                     this);
    ui_->Start();
  }

  // Presses the button labelled answer_ on a dialog and records what it said.
  void answer(GtkDialog* dialog) {
    SeenDialog seen;
    gchar *text = nullptr, *secondary = nullptr;
    // g_object_get hands back newly allocated copies, freed below; an unset property becomes an
    // empty string.
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    seen.text = text ? text : "";
    seen.secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    GtkWidget* target = nullptr;
    // Walks response ids 0, 1, 2, … and stops at the first id without a widget, so only buttons
    // numbered consecutively from 0 are seen and pressable.
    for (int i = 0;; ++i) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, i);
      if (button == nullptr) break;
      std::string label = gtk_button_get_label(GTK_BUTTON(button));
      seen.buttons.push_back(label);
      // If several buttons carry the label, the last one is pressed.
      if (label == answer_) target = button;
    }
    // Recorded before the click, so the dialog is in dialogs_ even if pressing its button leads to
    // further dialogs.
    dialogs_.push_back(seen);
    // With no matching label nothing is pressed and the dialog stays open.
    if (target != nullptr) gtk_button_clicked(GTK_BUTTON(target));
  }

  // count is cumulative over the test (1, 2 and 3 in Scenario); the view must also be idle, so a
  // load that has just begun again is not counted as settled.
  bool RunUntilPanelLoads(int count) {
    return Pump(
        [&] { return panel_loads_ >= count && !webkit_web_view_is_loading(ui_->web_view()); });
  }

  // Evaluates script in the page and returns its truth value.
  bool EvaluateBool(const std::string& script) {
    // Filled in by the completion callback; done tells Pump that the callback has run.
    struct Outcome {
      bool done = false, value = false;
    } outcome;
    // Length -1 means the script is read up to its terminating NUL; no world name, source URI or
    // cancellable is given.
    webkit_web_view_evaluate_javascript(
        ui_->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          // A script error or exception yields no value, so the result stays false and the error
          // is discarded: a confirm that returns false and a failing script look alike.
          if (value != nullptr) {
            out->value = jsc_value_to_boolean(value);
            g_object_unref(value);
          }
          if (error != nullptr) g_error_free(error);
          out->done = true;
        },
        &outcome);
    EXPECT_TRUE(Pump([&] { return outcome.done; }));
    return outcome.value;
  }

  // Saves what the web view shows as a PNG test artefact and returns its path.
  std::string Screenshot(const std::string& name) {
    std::string dir = BuiltProgram("tests/shell/artifacts");
    std::filesystem::create_directories(dir);
    std::string path = dir + "/" + name;
    // Removed first so that the file_size check afterwards measures this run's image, not one left
    // from an earlier run.
    std::filesystem::remove(path);
    struct Shot {
      std::string path;
      bool done = false;
    } shot{path};
    webkit_web_view_get_snapshot(
        ui_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          // Without a surface no file is written, but done is still set so the wait ends.
          if (surface != nullptr) {
            cairo_surface_write_to_png(surface, s->path.c_str());
            cairo_surface_destroy(surface);
          }
          s->done = true;
        },
        &shot);
    EXPECT_TRUE(Pump([&] { return shot.done; }));
    return path;
  }

  // The steps build on one another: panel_loads_ and the backend PID carry from each step to the
  // next, so their order matters.
  void Scenario(const std::string& backend, const std::string& screenshot) {
    Launch(backend);
    EXPECT_STREQ(gtk_window_get_title(ui_->window()), "Tessellon");
    int width = 0, height = 0;
    gtk_window_get_default_size(ui_->window(), &width, &height);
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 820);

    // The first successful panel load shows the shell's own backend is up and serving.
    ASSERT_TRUE(RunUntilPanelLoads(1)) << "the panel of the own backend was not shown";
    int first = ui_->core().BackendPID();
    ASSERT_GT(first, 0);
    std::string shot = Screenshot(screenshot);
    // A PNG larger than 1000 bytes is taken as evidence that the view drew something.
    EXPECT_GT(std::filesystem::file_size(shot), 1000u) << shot;

    // A page confirm() answered with "取消" gives false to the page.
    answer_ = "取消";
    EXPECT_FALSE(EvaluateBool("confirm('继续吗？')"));
    // Exactly one dialog means one confirm() raises one dialog and nothing else appeared since
    // Launch.
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].text, "确认操作");
    EXPECT_EQ(dialogs_[0].secondary, "继续吗？");
    EXPECT_EQ(dialogs_[0].buttons, (std::vector<std::string>{"确定", "取消"}));
    answer_ = "确定";
    EXPECT_TRUE(EvaluateBool("confirm('再来？')"));

    // A content process that ends leaves no blank window: the panel is loaded again.
    webkit_web_view_terminate_web_process(ui_->web_view());
    ASSERT_TRUE(RunUntilPanelLoads(2));

    // Closing the window hides it; the menu's first item shows it again.
    gtk_window_close(ui_->window());
    // Closing only hides the window; terminated stays false, so the shell keeps running.
    ASSERT_TRUE(Pump([&] { return !gtk_widget_get_visible(GTK_WIDGET(ui_->window())); }));
    EXPECT_FALSE(ui_->terminated());
    // The window is visible straight after activation, without pumping.
    gtk_menu_item_activate(ui_->show_menu_item());
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(ui_->window())));

    // Killed from outside: "服务已停止", and "重新启动" brings a new backend and its panel.
    dialogs_.clear();
    // Set before the kill so the stop dialog is answered the moment it appears.
    answer_ = "重新启动";
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // BackendPID reads 0 while no backend runs, so the wait needs a non-zero PID that differs from
    // the killed one.
    ASSERT_TRUE(Pump([&] {
      int now = ui_->core().BackendPID();
      return now != 0 && now != first;
    }));
    ASSERT_TRUE(RunUntilPanelLoads(3));
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].text, "服务已停止");
    EXPECT_EQ(dialogs_[0].secondary, "后台核心连接服务已退出。");
    EXPECT_EQ(dialogs_[0].buttons, (std::vector<std::string>{"重新启动", "退出"}));
    int second = ui_->core().BackendPID();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    // "退出程序" leaves no backend behind.
    gtk_menu_item_activate(ui_->quit_menu_item());
    EXPECT_TRUE(ui_->terminated());
    EXPECT_EQ(ui_->core().BackendPID(), 0);
    // Signal 0 only tests existence; ESRCH means no such process remains.
    EXPECT_TRUE(kill(second, 0) != 0 && errno == ESRCH) << "backend " << second << " still exists";
  }

  // Shared with every other test and not owned by the fixture.
  GtkApplication* app_ = nullptr;
  std::unique_ptr<GtkShell> ui_;
  TempDir app_dir_, data_dir_;
  int panel_port_ = 0;
  int panel_loads_ = 0;
  bool load_failed_ = false;
  // Label that answer presses; set before the action that raises the dialog.
  std::string answer_;
  std::vector<SeenDialog> dialogs_;
};

TEST_F(GtkShellTest, FakeBackend) {
  Scenario(BuiltProgram("tests/shell/corvane-fake-backend"), "shell-fake-panel.png");
}

// The same scenario against the real backend instead of the fake one.
TEST_F(GtkShellTest, Corvane) { Scenario(BuiltProgram("src/app/corvane"), "shell-panel.png"); }

// The watcher a desktop's status-notifier host owns on the session bus: it records the items that
// register with it, on a connection of its own.
class StatusNotifierWatcher {
 public:
  // sender is the caller's unique bus name, path the object path it passed on registration.
  struct Item {
    std::string sender, path;
  };

  StatusNotifierWatcher() {
    GError* error = nullptr;
    // A separate connection to the session bus, authenticating and greeting the bus, so the
    // watcher has a unique name apart from the shell's connection.
    connection_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // On failure the other members stay empty, and the destructor returns early on the null
    // connection.
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // kInterface holds one interface, which is why interfaces[0] is registered.
    node_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // Method calls and property reads only; there is no set handler. Static so the table outlives
    // the registration.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierWatcher::call, &StatusNotifierWatcher::property, nullptr, {}};
    object_ =
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    // No acquisition callbacks are given; the tests notice ownership only through an item
    // registering.
    owner_ =
        g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, this, nullptr);
  }
  // Undoes the constructor's steps in reverse order.
  ~StatusNotifierWatcher() {
    if (connection_ == nullptr) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  const std::vector<Item>& items() const { return items_; }

  // Calls method on the item and returns its answer, or nullptr.
  GVariant* CallItem(const Item& item, const char* path, const char* interface, const char* method,
                     GVariant* arguments) {
    struct Answer {
      GVariant* value = nullptr;
      bool done = false;
    } answer;
    // Sent to the item's unique name with a 5 s timeout; floating arguments are consumed by the
    // call.
    g_dbus_connection_call(
        connection_, item.sender.c_str(), path, interface, method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Answer*>(data);
          // Errors are discarded, so a failed call yields nullptr; a non-null reply is owned by
          // the caller, who must unref it.
          out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          out->done = true;
        },
        &answer);
    EXPECT_TRUE(Pump([&] { return answer.done; }));
    return answer.value;
  }

 private:
  static constexpr char kInterface[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

  // Every method gets an empty reply; only RegisterStatusNotifierItem is recorded, and host
  // registrations or signals are never emitted.
  static void call(GDBusConnection*, const char* sender, const char*, const char*,
                   const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* path = nullptr;
      // "&s" borrows the string inside parameters; building the Item copies it before parameters
      // is freed.
      g_variant_get(parameters, "(&s)", &path);
      self->items_.push_back({sender, path});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Fixed answers: a host always appears registered, the version is 0, and any other property,
  // RegisteredStatusNotifierItems included, is an empty list even after items register.
  static GVariant* property(GDBusConnection*, const char*, const char*, const char*,
                            const char* name, GError**, gpointer) {
    std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0, owner_ = 0;
  std::vector<Item> items_;
};

// Reads a string property of a menu entry from its property dictionary.
std::string MenuProperty(GVariant* properties, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(properties, key, "&s", &value) ? value : "";
}

// With a status-notifier host on the desktop, the status item registers with it and its menu
// works from there: the host sees the title and the three entries, and a click on
// "打开控制台" brings the hidden window back.
TEST_F(GtkShellTest, StatusItemServesAStatusNotifierHost) {
  // Created before Launch so the watcher name is owned by the time the shell's item looks for a
  // host.
  StatusNotifierWatcher watcher;
  Launch(BuiltProgram("tests/shell/corvane-fake-backend"));
  ASSERT_TRUE(Pump([&] { return !watcher.items().empty(); })) << "the item never registered";
  auto item = watcher.items().front();

  GVariant* all = watcher.CallItem(item, item.path.c_str(), "org.freedesktop.DBus.Properties",
                                   "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  // GetAll answers (a{sv}); child 0 is the property dictionary.
  GVariant* properties = g_variant_get_child_value(all, 0);
  EXPECT_EQ(MenuProperty(properties, "Id"), "app.tessellon.Shell");
  EXPECT_EQ(MenuProperty(properties, "Title"), "Tessellon");
  EXPECT_EQ(MenuProperty(properties, "Status"), "Active");
  const char* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(properties, "Menu", "&o", &menu_path));
  // Copied because menu_path points into properties, which is released next.
  std::string menu = menu_path;
  g_variant_unref(properties);
  g_variant_unref(all);

  // Parent id 0, depth -1 for every level, and no property filter; the reply is (revision, (id,
  // properties, children)).
  GVariant* layout =
      watcher.CallItem(item, menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  // Child 1 is the root entry and its child 2 the array of boxed children.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> entries;
  int show_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is a variant boxing (ia{sv}av): id, properties, sub-entries.
    GVariant* child = g_variant_get_variant(boxed);
    int id = 0;
    GVariant* child_properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_properties = g_variant_get_child_value(child, 1);
    std::string label = MenuProperty(child_properties, "label");
    // Separators are recorded as "-", so the expected list reads entry, separator, entry.
    entries.push_back(MenuProperty(child_properties, "type") == "separator" ? "-" : label);
    // The id of "打开控制台" is what the Event call below needs.
    if (label == "打开控制台") show_id = id;
    g_variant_unref(child_properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  EXPECT_EQ(entries, (std::vector<std::string>{"打开控制台", "-", "退出程序"}));
  ASSERT_GE(show_id, 0);

  // Hidden first, so visibility afterwards can only come from the menu click.
  gtk_window_close(ui_->window());
  ASSERT_TRUE(Pump([&] { return !gtk_widget_get_visible(GTK_WIDGET(ui_->window())); }));
  // Event takes the entry id, the event name "clicked", a data variant and a timestamp.
  GVariant* clicked =
      watcher.CallItem(item, menu.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", show_id, "clicked", g_variant_new_int32(0), 0u));
  // The reply itself is not checked; the outcome is judged by the window's visibility.
  if (clicked != nullptr) g_variant_unref(clicked);
  EXPECT_TRUE(Pump([&] { return gtk_widget_get_visible(GTK_WIDGET(ui_->window())) == TRUE; }));
}

// The page's quit action ends the backend with status 0, and the shell with it, silently.
TEST_F(GtkShellTest, CorvaneQuitFromThePageEndsTheShellWithoutADialog) {
  Launch(BuiltProgram("src/app/corvane"));
  ASSERT_TRUE(RunUntilPanelLoads(1));
  int pid = ui_->core().BackendPID();
  // The fetch is not awaited: the script yields true at once, and the quit is observed through
  // terminated below.
  EXPECT_TRUE(EvaluateBool(
      "fetch('/api/app/quit', {method: 'POST', body: '{}', headers: {'X-Corvane-Token': "
      "corvaneToken, 'Content-Type': 'application/json'}}); true"));
  ASSERT_TRUE(Pump([&] { return ui_->terminated(); }));
  // No dialog at all: a backend ending with status 0 after a page quit raises no stop dialog.
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(ui_->core().IsQuitting());
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH);
}

// The installed program: a stop signal or the end of the session ends the application only after
// its backend was stopped, even one that ignores SIGTERM and must be killed.
TEST(GtkShellProgram, StopSignalsStopTheBackendBeforeTheShellEnds) {
  if (std::getenv("CORVANE_PRIVATE_SESSION") == nullptr) GTEST_SKIP() << "needs run_under_xvfb.sh";
  // Each signal gets fresh folders, a fresh shell process and its own backend.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir app_dir, data_dir;
    app_dir.Mkdir("backend");
    // A copy, not a link: the shell finds its backend beside its own resolved executable.
    std::filesystem::copy_file(BuiltProgram("shell/gtk/tessellon-shell"),
                               app_dir / "tessellon-shell");
    // Makes the copy executable for its owner.
    std::filesystem::permissions(app_dir / "tessellon-shell", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(BuiltProgram("tests/shell/corvane-fake-backend"),
                                    app_dir / "backend/corvane");
    int port = FreePort();
    // Only dashboard_port is set; the same port goes to the fake backend below.
    data_dir.Write("config.json", "{\"dashboard_port\": " + std::to_string(port) + "}");
    std::string log = data_dir / "backend.log";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // FAKE_BACKEND_IGNORE_TERM makes the backend survive SIGTERM, and FAKE_BACKEND_LOG names the
    // file it writes to.
    for (std::string extra :
         {"HALYARD_DATA_DIR=" + data_dir.path(), "FAKE_BACKEND_PORT=" + std::to_string(port),
          std::string("FAKE_BACKEND_IGNORE_TERM=1"), "FAKE_BACKEND_LOG=" + log}) {
      env.push_back(extra);
    }
    // The pointers refer to env and program, which stay alive through execve; the child has its
    // own copy after fork.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = app_dir / "tessellon-shell";
    argv = {program.data(), nullptr};
    pid_t shell = fork();
    if (shell == 0) {
      execve(argv[0], argv.data(), envp.data());
      // Reached only if execve fails; _exit skips the copied process's exit handlers and test
      // teardown.
      _exit(127);
    }
    ASSERT_GT(shell, 0);

    // Wait until the shell's backend serves its own panel.
    std::optional<std::string> backend_pid;
    // Each round asks the panel with a 500 ms timeout; the wait ends when it answers with a PID
    // header.
    ASSERT_TRUE(Pump([&] {
      auto answer = testing::LoopbackGet(PanelURL(port), milliseconds(500));
      backend_pid = answer.pid_header;
      return answer.answered && answer.pid_header.has_value();
    })) << "no panel";
    int backend = std::stoi(*backend_pid);

    // Sent to the shell only; the backend must be ended by the shell itself.
    kill(shell, sig);
    int status = 0;
    // Blocks with no timeout until the shell exits.
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    // The shell must exit by itself rather than be ended by the signal.
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_TRUE(kill(backend, 0) != 0 && errno == ESRCH) << "backend " << backend << " survived";
    // "term <pid>" in the log shows SIGTERM was sent before the backend, which ignores it, was
    // killed.
    EXPECT_NE(corvane::testing::ReadAll(log).find("term " + *backend_pid), std::string::npos)
        << "it was asked to end first";
    // Kills a backend that survived so later rounds and tests do not inherit it.
    if (kill(backend, 0) == 0) kill(backend, SIGKILL);
  }
}

}  // namespace
}  // namespace corvane::shell::gtk
