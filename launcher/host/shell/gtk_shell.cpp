#include "shell/gtk_shell.hpp"

#include "ostravel/user_dirs.hpp"
#include "shell/bridge_protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace ostravel::shell {

namespace {

// Has to agree with kPageOrigin and with the allow pattern in GtkShellWindow::open; changed alone,
// page addresses would no longer reach serve_asset.
constexpr const char* kScheme = "ostravel";
// Set to 1 to get the web inspector and the page's context menu in any build.
constexpr const char* kDeveloperToolsVariable = "OSTRAVEL_LAUNCHER_DEVTOOLS";
// How often a page whose web process ended is loaded again in one run.
constexpr int kMaxPageReloads = 5;

// The web inspector and the context menu are for developers: on in debug builds
// (OSTRAVEL_DEBUG_BUILD, set by CMake) or when the environment asks for them.
bool developer_tools_enabled() {
  // Only the exact text "1" counts, so "true" or "yes" leaves the tools off in a release build.
  const char* value = g_getenv(kDeveloperToolsVariable);
  return OSTRAVEL_DEBUG_BUILD != 0 || (value != nullptr && std::string_view(value) == "1");
}

// The browser's own keys, which have no place in the launcher: reload, history
// navigation, the inspector, and the hardware back, forward and reload keys.
bool is_browser_shortcut(const GdkEventKey& key) {
  // Each modifier is tested on its own bit, so extra ones do not prevent a match: Ctrl+Alt+R is
  // caught as well as Ctrl+R.
  const auto modifiers = key.state & static_cast<guint>(gtk_accelerator_get_default_mod_mask());
  const bool ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  const bool shift = (modifiers & GDK_SHIFT_MASK) != 0;
  const bool alt = (modifiers & GDK_MOD1_MASK) != 0;
  switch (gdk_keyval_to_lower(key.keyval)) {
  case GDK_KEY_F5:
  case GDK_KEY_F12:
  case GDK_KEY_Back:
  case GDK_KEY_Forward:
  case GDK_KEY_Refresh:
  case GDK_KEY_Reload:
  case GDK_KEY_Stop:
  case GDK_KEY_HomePage:
    return true;
  case GDK_KEY_r:
    return ctrl;
  case GDK_KEY_i:
  case GDK_KEY_j:
  case GDK_KEY_c:
    // Shift is required because plain Ctrl+C has to stay the page's copy key.
    return ctrl && shift;
  case GDK_KEY_Left:
  case GDK_KEY_Right:
  case GDK_KEY_Home:
  case GDK_KEY_KP_Left:
  case GDK_KEY_KP_Right:
    // Without Alt these keys move the caret or scroll, so they must still reach the page.
    return alt;
  default:
    return false;
  }
}
// The signal name connected in GtkShellWindow::open ends in this same word; the two must change
// together or messages arrive with nobody connected.
constexpr const char* kMessageHandler = "ostravel";

// Windows refer back to the app that owns them, so the methods that call into it are defined
// below, once GtkShellApp is complete.
class GtkShellApp;

// One window and its web view. Main thread only.
class GtkShellWindow final : public Window {
public:
  // Builds no widgets; until open() succeeds m_window is null and the operations below report a
  // closed window.
  GtkShellWindow(GtkShellApp& app, WindowConfig config) : m_app(app), m_config(std::move(config)) {}

  [[nodiscard]] const std::string& label() const override { return m_config.label; }

  [[nodiscard]] Result<void> minimize() override {
    if (m_window == nullptr)
      return fail("The window is closed");
    if (!m_config.minimizable)
      return fail("The window cannot be minimized");
    // A request to the window manager, so success here means it was sent, not that the window is
    // already minimized.
    gtk_window_iconify(GTK_WINDOW(m_window));
    return {};
  }

  // Since the deletion happens in a later idle callback, a page call that asks for it can still be
  // answered through a live view; on_destroy does the bookkeeping afterwards.
  [[nodiscard]] Result<void> close() override {
    if (m_window == nullptr)
      return fail("The window is closed");
    if (!m_config.closable)
      return fail("The window cannot be closed");
    gtk_window_close(GTK_WINDOW(m_window)); // a delete request, sent from an idle callback
    return {};
  }

  // The window manager carries out the move and needs the button, screen position and time of the
  // press behind it. A page call carries none of these, so on_button_press records them
  // beforehand.
  [[nodiscard]] Result<void> start_dragging() override {
    if (m_window == nullptr)
      return fail("The window is closed");
    if (!m_has_press)
      return fail("No primary-button press to drag the window with");
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(m_press_button),
                               static_cast<gint>(m_press_x), static_cast<gint>(m_press_y),
                               m_press_time);
    return {};
  }

  Result<void> open(const ShellContext& context, WebKitWebContext* web_context);
  void deliver(const std::string& event, const std::string& payload_json);
  void load_page() {
    const std::string url = std::string(kPageOrigin) + m_config.url;
    webkit_web_view_load_uri(m_view, url.c_str());
  }
  void present() {
    if (m_window != nullptr)
      gtk_window_present(GTK_WINDOW(m_window));
  }
  // Focused and not minimized: what the window shows, the player sees.
  [[nodiscard]] bool in_sight() const {
    if (m_window == nullptr || gtk_window_is_active(GTK_WINDOW(m_window)) == FALSE)
      return false;
    GdkWindow* surface = gtk_widget_get_window(m_window);
    return surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }
  // Lets the window go: the next close request closes it. Any thread.
  void allow_close() {
    g_idle_add(
        [](gpointer self_ptr) -> gboolean {
          auto& self = *static_cast<GtkShellWindow*>(self_ptr);
          if (self.m_window != nullptr && !self.m_closing) {
            self.m_closing = true;
            gtk_widget_destroy(self.m_window);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

private:
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                            gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  void fit_to_monitor();
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  GtkShellApp& m_app;
  WindowConfig m_config;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  PageListeners m_listeners;
  bool m_has_press = false;
  guint m_press_button = 0;
  double m_press_x = 0;
  double m_press_y = 0;
  guint32 m_press_time = 0;
  int m_page_reloads = 0;
  bool m_developer_tools = false;
  bool m_closing = false;
};

class GtkShellApp final : public App, public std::enable_shared_from_this<GtkShellApp> {
public:
  GtkShellApp(ShellContext context, ManagedState state, InvokeHandler handler, CloseHandler close)
      : m_context(std::move(context)), m_state(std::move(state)), m_handler(std::move(handler)),
        m_close(std::move(close)) {}

  void notify_if_unseen(const std::string& title, const std::string& body) override {
    struct Call {
      GtkShellApp* app;
      std::string title;
      std::string body;
    };
    g_idle_add(
        [](gpointer call_ptr) -> gboolean {
          const std::unique_ptr<Call> call(static_cast<Call*>(call_ptr));
          call->app->send_notification_if_unseen(call->title, call->body);
          return G_SOURCE_REMOVE;
        },
        new Call{this, title, body});
  }

  [[nodiscard]] Result<void> open_folder(const std::filesystem::path& folder) override {
    GFile* file = g_file_new_for_path(folder.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (opened != FALSE)
      return {};
    std::string message = error != nullptr ? error->message : "no application opens folders";
    g_clear_error(&error);
    return fail("Cannot open the folder: " + message);
  }

  // The player closed `window`: it goes when the close handler says so.
  void close_requested(GtkShellWindow& window) {
    if (!m_close) {
      window.allow_close();
      return;
    }
    m_close(handle(), [&window] { window.allow_close(); });
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    post_to_ui(std::string(event), payload, std::nullopt);
  }

  // Only joins the per-user folder and the identifier; it does not create the directory.
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const override {
    auto data = user_data_dir();
    if (!data)
      return fail("No per-user data folder is known");
    return *data / m_context.identity.identifier;
  }

  // Queues an event for the main thread; `target` limits it to one window label.
  // Any thread. Failures (a payload that cannot be written) drop the event.
  void post_to_ui(std::string event, const nlohmann::json& payload,
                  std::optional<std::string> target) {
    // The payload is turned into text before the lock is taken, which keeps the locked section
    // short and keeps an unwritable payload out of the queue. Invalid UTF-8 is replaced rather
    // than raising an error.
    std::string text;
    try {
      // ASCII only: the text is embedded in a script, where it must stay one literal.
      text = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    } catch (...) {
      return;
    }
    const std::lock_guard lock(m_queue_mutex);
    m_queue.push_back(Pending{std::move(event), std::move(text), std::move(target)});
    // One idle callback serves a whole batch: three posts made before the main loop gets to run
    // cause a single flush. The flag shares the queue's mutex, so a post either joins the batch
    // about to be taken or schedules the next one.
    if (!m_flush_scheduled) {
      m_flush_scheduled = true;
      g_idle_add(&GtkShellApp::flush, this);
    }
  }

  Result<void> open_windows(WebKitWebContext* web_context) {
    for (const auto& config : m_context.windows) {
      // Allocated on the heap because signal handlers keep the window's raw address, which must
      // not change when the vector grows.
      auto window = std::make_unique<GtkShellWindow>(*this, config);
      // The first failure ends the loop; that window is neither stored nor counted, while those
      // opened before it remain.
      OSTRAVEL_TRY(window->open(m_context, web_context));
      m_windows.push_back(std::move(window));
      ++m_open_windows;
    }
    return {};
  }

  // Called from each window's on_destroy. With two windows the first close takes the count from 2
  // to 1 and nothing happens; the second reaches 0 and quits, which lets g_application_run return
  // in ShellBuilder::run.
  void window_closed() {
    if (--m_open_windows == 0 && m_application != nullptr)
      g_application_quit(G_APPLICATION(m_application));
  }

  // Brings every window to the front: a second start of the launcher asked for it.
  void present_windows() {
    for (const auto& window : m_windows)
      window->present();
  }

  void send_notification_if_unseen(const std::string& title, const std::string& body) {
    if (m_application == nullptr)
      return;
    for (const auto& window : m_windows)
      if (window->in_sight())
        return;
    GNotification* notification = g_notification_new(title.c_str());
    g_notification_set_body(notification, body.c_str());
    g_application_send_notification(G_APPLICATION(m_application), "run-ended", notification);
    g_object_unref(notification);
  }

  // Must be set before the main loop starts, since open() attaches its window to this application.
  void set_application(GtkApplication* application) { m_application = application; }
  [[nodiscard]] GtkApplication* application() const { return m_application; }

  [[nodiscard]] const ShellContext& context() const { return m_context; }
  [[nodiscard]] const ManagedState& state() const { return m_state; }
  [[nodiscard]] const InvokeHandler& handler() const { return m_handler; }
  // Gives the caller a share in the app's ownership, so a worker thread can go on posting events
  // without the object vanishing.
  [[nodiscard]] AppHandle handle() { return shared_from_this(); }

private:
  // The payload is already JSON text here; a target of nullopt means every window.
  struct Pending {
    std::string event;
    std::string payload;
    std::optional<std::string> target;
  };

  // Runs on the main thread. The queue is swapped out under the lock and delivered after it is
  // released, so posting threads never wait for scripts to be started. Clearing the flag in the
  // same locked section makes a later post schedule a new flush.
  static gboolean flush(gpointer self_ptr) {
    auto& self = *static_cast<GtkShellApp*>(self_ptr);
    std::deque<Pending> batch;
    {
      const std::lock_guard lock(self.m_queue_mutex);
      batch.swap(self.m_queue);
      self.m_flush_scheduled = false;
    }
    for (const auto& pending : batch)
      for (const auto& window : self.m_windows)
        if (!pending.target || *pending.target == window->label())
          window->deliver(pending.event, pending.payload);
    // The callback runs once; the next post adds a new one.
    return G_SOURCE_REMOVE;
  }

  ShellContext m_context;
  ManagedState m_state;
  InvokeHandler m_handler;
  CloseHandler m_close;
  std::vector<std::unique_ptr<GtkShellWindow>> m_windows;
  GtkApplication* m_application = nullptr;
  int m_open_windows = 0;
  std::mutex m_queue_mutex;
  std::deque<Pending> m_queue;
  bool m_flush_scheduled = false;
};

// The page loader: every request of the ostravel://app/ origin is answered from
// the compiled-in table; anything else is 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer app_ptr) {
  const auto& app = *static_cast<GtkShellApp*>(app_ptr);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  std::string error;
  if (uri.starts_with(kPageOrigin)) {
    std::string path = uri.substr(kPageOrigin.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    // Decoding comes after the cut, so an escaped "%3F" stays part of the file name instead of
    // starting a query. The result is null for a malformed escape, and then the path is looked up
    // as it stands.
    if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
      path = decoded;
      g_free(decoded);
    }
    // There are three outcomes: a file, no entry (asset and error both stay empty, hence 404), or
    // a corrupt entry, whose message becomes the body of a 500.
    auto loaded = load_asset(app.context().assets, path);
    if (loaded)
      asset = std::move(*loaded);
    else
      error = loaded.error().message();
  }
  const int status = asset ? 200 : (error.empty() ? 404 : 500);
  std::string body = asset ? std::move(asset->bytes) : (error.empty() ? "Not found" : error);
  const std::string type = asset ? asset->content_type : "text/plain";
  // Copies the body, because WebKit may read the stream after this function has returned.
  auto* bytes = g_bytes_new(body.data(), body.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200   ? "OK"
                                        : status == 404 ? "Not Found"
                                                        : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Result<void> GtkShellWindow::open(const ShellContext& context, WebKitWebContext* web_context) {
  auto* manager = webkit_user_content_manager_new();
  if (context.with_global_bridge) {
    const char* allow[] = {"ostravel://app/*", nullptr};
    const std::string script(context.bridge_script);
    auto* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            manager, kMessageHandler, nullptr))
      return fail("The bridge's message handler could not be registered");
    g_signal_connect(manager, "script-message-with-reply-received::ostravel",
                     G_CALLBACK(&GtkShellWindow::on_message), this);
  }

  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", manager, nullptr));
  g_object_unref(manager); // the view holds it
  auto* settings = webkit_web_view_get_settings(m_view);
  const bool developer_tools = developer_tools_enabled();
  m_developer_tools = developer_tools;
  webkit_settings_set_enable_developer_extras(settings, developer_tools ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(m_window);
  if (m_app.application() != nullptr)
    gtk_window_set_application(window, m_app.application());
  gtk_window_set_title(window, m_config.title.c_str());
  fit_to_monitor();
  gtk_window_set_resizable(window, m_config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, m_config.decorations ? TRUE : FALSE);
  gtk_window_set_position(window, m_config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_deletable(window, m_config.closable ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, m_config.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, m_config.focus ? TRUE : FALSE);
  gtk_window_set_keep_above(window, m_config.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window, m_config.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, m_config.skip_taskbar ? TRUE : FALSE);
  if (m_config.visible_on_all_workspaces)
    gtk_window_stick(window);
  if (m_config.transparent) {
    if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window)))
      gtk_widget_set_visual(m_window, visual);
    gtk_widget_set_app_paintable(m_window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(m_view, &clear);
  }
  if (!context.window_icon_png.empty()) {
    auto* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader,
                                reinterpret_cast<const guchar*>(context.window_icon_png.data()),
                                context.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (auto* icon = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(window, icon);
    }
    g_object_unref(loader);
  }

  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  g_signal_connect(m_view, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button_press),
                   this);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
  if (!developer_tools) {
    g_signal_connect(m_view, "key-press-event", G_CALLBACK(&GtkShellWindow::on_key_press), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(&GtkShellWindow::on_context_menu), this);
  }
  g_signal_connect(m_view, "web-process-terminated",
                   G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);

  load_page();
  if (m_config.maximized)
    gtk_window_maximize(window);
  if (m_config.fullscreen)
    gtk_window_fullscreen(window);
  if (m_config.visible)
    gtk_widget_show_all(m_window);
  return {};
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self_ptr) {
  auto& self = *static_cast<GtkShellWindow*>(self_ptr);
  // Double and triple clicks raise extra events of other types, which are skipped here. The
  // position is kept in screen coordinates, as the window move expects.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    self.m_has_press = true;
    self.m_press_button = event->button;
    self.m_press_x = event->x_root;
    self.m_press_y = event->y_root;
    self.m_press_time = event->time;
  }
  // The mouse's back and forward buttons would walk the web view's history. The
  // secondary button would open the web view's context menu; even suppressed, the
  // menu request leaves the view unable to start the next window drag.
  if (event->button == 8 || event->button == 9 ||
      (event->button == GDK_BUTTON_SECONDARY && !self.m_developer_tools))
    return TRUE;
  return FALSE; // the page still gets the press
}

gboolean GtkShellWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  return is_browser_shortcut(*event) ? TRUE : FALSE;
}

// The web view's own menu (Back, Forward, Reload, Inspect Element) is not the launcher's.
gboolean GtkShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                         WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// A crashed or killed web process leaves an empty window: load the page again. It
// asks get_ui_state, which tells it whether a patch is still running.
gboolean GtkShellWindow::on_web_process_terminated(WebKitWebView*,
                                                   WebKitWebProcessTerminationReason reason,
                                                   gpointer self_ptr) {
  auto& self = *static_cast<GtkShellWindow*>(self_ptr);
  // The count covers the window's whole life and is not reset by a page that loads well: five
  // ended processes are followed by a reload, the sixth is not.
  if (self.m_view == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ||
      self.m_page_reloads >= kMaxPageReloads)
    return FALSE;
  ++self.m_page_reloads;
  std::fprintf(stderr, "the page's web process ended; loading the page again\n");
  // Starts an ordinary load of the configured page; a navigation of the reload kind would be
  // turned down by on_decide_policy.
  self.load_page();
  return TRUE;
}

// Keeps every frame of the window on the compiled-in page: no navigation to any
// other origin (a dropped file, a link, a script) and no new windows.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those about a response, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // Reloading or walking the history would show the page idle while a patch goes on.
  const auto kind = webkit_navigation_action_get_navigation_type(action);
  if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (target.starts_with(kPageOrigin) || target == "about:blank")
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The configured size in logical pixels, made smaller where the monitor's work area (the
// screen less panels and docks) is: a window must never reach off the screen, whatever
// the scale factor. Below the page's smallest layout the page is zoomed out to fit.
void GtkShellWindow::fit_to_monitor() {
  int width = m_config.width;
  int height = m_config.height;
  GdkDisplay* display = gtk_widget_get_display(m_window);
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0) {
      width = std::min(width, area.width);
      height = std::min(height, area.height);
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(m_view), width, height);
  const double zoom = std::min({1.0, static_cast<double>(width) / ShellBuilder::kMinPageWidth,
                                static_cast<double>(height) / ShellBuilder::kMinPageHeight});
  webkit_web_view_set_zoom_level(m_view, zoom);
}

// Closing is the close handler's decision (a patch pauses first); once it allows it,
// the window goes.
gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto& self = *static_cast<GtkShellWindow*>(self_ptr);
  if (self.m_closing)
    return FALSE;
  self.m_app.close_requested(self);
  return TRUE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  // The pointers are cleared before the app is told, so a queued event or a repeated activation
  // that still finds this object in the list does nothing with it.
  auto& self = *static_cast<GtkShellWindow*>(self_ptr);
  self.m_window = nullptr;
  self.m_view = nullptr;
  self.m_listeners.clear();
  self.m_app.window_closed();
}

// A new document starts without listeners; those of the previous one are gone.
void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  // Committed is the moment the new document replaces the old one. Clearing at the end of the load
  // instead would drop listeners the new page had registered while loading.
  if (event == WEBKIT_LOAD_COMMITTED)
    static_cast<GtkShellWindow*>(self_ptr)->m_listeners.clear();
}

void GtkShellWindow::deliver(const std::string& event, const std::string& payload_json) {
  if (m_view == nullptr)
    return;
  // Saves running a script in a page that has not asked for this event; the event is dropped, not
  // kept for a later listener.
  if (!m_listeners.has_listener(event))
    return;
  const std::string script = event_delivery_script(event, payload_json);
  // No completion callback is given, so the result of the script, including an error, is not
  // looked at.
  webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
  static_cast<GtkShellWindow*>(self_ptr)->handle_message(value, reply);
  return TRUE;
}

void GtkShellWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The view's current address goes to answer_page_call along with the message; a closed view or a
  // missing address is passed as an empty string.
  const char* address = m_view != nullptr ? webkit_web_view_get_uri(m_view) : nullptr;
  std::optional<std::string> message;
  // A value that is not a string leaves the message at nullopt, which keeps it distinct from an
  // empty string.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    message = raw != nullptr ? raw : "";
    g_free(raw);
  }
  const AppHandle app = m_app.handle();
  const BridgeEndpoint endpoint{
      m_app.context(),
      m_app.state(),
      m_app.handler(),
      app,
      *this,
      m_listeners,
      [this](std::string event, const nlohmann::json& payload, std::optional<std::string> target) {
        // Uses the queue although this is already the main thread, so the event reaches the page
        // from a later flush and not in the middle of the call being answered.
        m_app.post_to_ui(std::move(event), payload, std::move(target));
      }};
  const std::string text = answer_page_call(endpoint, address != nullptr ? address : "", message);
  auto* reply_value = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, reply_value);
  g_object_unref(reply_value);
}

// The application's activation: the first opens the windows, every later one (a
// second start of the launcher) brings them to the front.
struct Activation {
  // The structure lives on the stack of ShellBuilder::run, which is enough because
  // g_application_run does not return before the last activation.
  GtkShellApp* app;
  WebKitWebContext* web_context;
  bool opened = false;
  std::optional<Error> failure;
};

void on_activate(GApplication* application, gpointer activation_ptr) {
  auto& activation = *static_cast<Activation*>(activation_ptr);
  if (activation.opened) {
    activation.app->present_windows();
    return;
  }
  // Set before the attempt, so a failed start is not repeated by another activation.
  activation.opened = true;
  if (auto opened = activation.app->open_windows(activation.web_context); !opened) {
    // A signal handler cannot return an error, so it is stored here; quitting ends the main loop,
    // and run() then reports it.
    activation.failure = opened.error();
    g_application_quit(application);
  }
}

} // namespace

Result<void> ShellBuilder::run(ShellContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(display != nullptr && *display != '\0'
                    ? "cannot open the display " + std::string(display)
                    : std::string("cannot open a display (DISPLAY is not set)"));
  }
  if (context.windows.empty())
    return fail("the shell context has no window");

  auto* web_context = webkit_web_context_new();
  auto app = std::make_shared<GtkShellApp>(std::move(context), std::move(m_state),
                                           std::move(m_handler), std::move(m_close));
  webkit_web_context_register_uri_scheme(web_context, kScheme, &serve_asset, app.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // One launcher at a time: a second start registers under the same identifier,
  // finds the first, asks it to activate (which brings its window to the front) and
  // returns here at once. Without a session bus each start runs on its own.
  const std::string& identifier = app->context().identity.identifier;
  if (!g_application_id_is_valid(identifier.c_str()))
    return fail("the application identifier " + identifier + " is not valid");
  auto* application = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  app->set_application(application);
  Activation activation{app.get(), web_context, false, std::nullopt};
  g_signal_connect(application, "activate", G_CALLBACK(&on_activate), &activation);
  g_application_run(G_APPLICATION(application), 0, nullptr);
  if (activation.failure)
    return std::unexpected(*activation.failure);
  // Worker threads may still hold the application handle and post to it; it is
  // kept alive for them until the process ends.
  static std::shared_ptr<GtkShellApp> keep_alive;
  keep_alive = std::move(app);
  return {};
}

} // namespace ostravel::shell
