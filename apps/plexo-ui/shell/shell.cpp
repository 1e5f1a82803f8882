#include "shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "bridge_script.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/plexo_ui/assets.hpp"
#include "scrivanta/plexo_ui/capability.hpp"
#include "scrivanta/plexo_ui/context_thread.hpp"
#include "scrivanta/plexo_ui/deep_links.hpp"
#include "scrivanta/plexo_ui/file_dialogs.hpp"
#include "scrivanta/plexo_ui/http_facility.hpp"
#include "scrivanta/plexo_ui/lifecycle.hpp"
#include "scrivanta/plexo_ui/managed_state.hpp"
#include "scrivanta/plexo_ui/notifications.hpp"
#include "scrivanta/plexo_ui/page_settings.hpp"
#include "scrivanta/plexo_ui/preferences_bridge.hpp"
#include "scrivanta/plexo_ui/self_update.hpp"
#include "scrivanta/plexo_ui/settings_commands.hpp"
#include "scrivanta/plexo_ui/supervision.hpp"
#include "scrivanta/plexo_ui/tray_menu.hpp"
#include "scrivanta/plexo_ui/ui_log.hpp"
#include "scrivanta/plexo_ui/utility_commands.hpp"
#include "scrivanta/plexo_ui/web_view_folders.hpp"
#include "scrivanta/plexo_ui/window_state.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "tray.hpp"
#include "x11_hotkeys.hpp"

namespace scrivanta::plexo_ui::shell {

namespace json = protocol::json;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "plexo_ui_lib";
constexpr std::string_view kWindowTarget = "plexo_ui_lib::window";

struct ShellWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The last size and position seen while the window was neither maximised nor full screen: what
  // the saved state restores under those.
  WindowState normal;
  bool seen = false;
};

struct App {
  GtkApplication* gtk = nullptr;
  WebKitWebContext* web = nullptr;
  Options options;
  std::shared_ptr<CommandContext> context;
  std::unique_ptr<CommandHandler> commands;
  std::vector<std::unique_ptr<ShellWindow>> windows;
  std::vector<std::string> launch_links;
  bool tray_exists = false;
  bool set_up = false;
  std::unique_ptr<X11Hotkeys> hotkeys;
  std::unique_ptr<Tray> tray;
  ManagedState state;
  std::shared_ptr<const CrashReportClient> crash_reports;
  std::unique_ptr<BridgeHost> bridge_host;
  std::unique_ptr<PreferencesFollower> follower;
  std::shared_ptr<HttpFacility> http;
  std::string bridge_script;  // the page side of the channel, with what the shell tells the pages
  std::shared_ptr<PendingAppUpdate> pending_update = std::make_shared<PendingAppUpdate>();
  WindowStates window_states;   // as read at start, updated as windows change
  guint window_state_save = 0;  // a pending save, coalescing bursts of moves
};

App* g_app = nullptr;

// The runtime the commands' tasks and file jobs run on, null until the set-up makes it. Command
// bodies run on threads of their own, and one invoked as the window closes may still reach it
// after `run` has returned and `App` is gone: so they reach it here, never through `g_app`, and
// once made it is never destroyed. Shut down, it drops what it is handed; the process ends next.
std::atomic<runtime::Runtime*> g_runtime{nullptr};

runtime::Runtime* task_runtime() noexcept { return g_runtime.load(std::memory_order_acquire); }

#ifdef SCRIVANTA_PLEXO_DEVELOPMENT
constexpr Build kBuild = Build::development;
#else
constexpr Build kBuild = Build::release;
#endif

// Runs a file job of a command on the runtime's blocking pool and waits for it; in place before
// the runtime exists. A job the pool drops unrun (the runtime shutting down) throws here.
void run_on_blocking_pool(std::function<void()> job) {
  runtime::Runtime* pool = task_runtime();
  if (!pool) return job();
  std::promise<void> done;
  auto finished = done.get_future();
  pool->post_blocking([job = std::move(job), done = std::move(done)]() mutable {
    job();
    done.set_value();
  });
  finished.get();
}

// A window that is gone (its close went ahead) is found no more.
ShellWindow* find_window(std::string_view label) {
  if (!g_app) return nullptr;
  for (auto& w : g_app->windows)
    if (w->label == label && w->window) return w.get();
  return nullptr;
}

// ---- the asset scheme ----

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = embedded_assets().serve(path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(g_quark_from_static_string("plexo-assets"), 1, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (!served->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- events to the pages ----

void emit_on_main(const std::string& event, const std::string& payload_text) {
  std::string event_text;
  json::append_quoted(event_text, event);
  std::string script = "window.__PLEXO__&&window.__PLEXO__.__emit(" + event_text + "," + payload_text + ")";
  for (auto& w : g_app->windows)
    if (w->view)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- the command channel ----

struct PendingReply {
  WebKitScriptMessageReply* reply;
};

void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, const CommandAnswer& answer) {
  json::Value envelope =
      answer ? json::Value::object({{"ok", *answer}}) : json::Value::object({{"error", answer.error()}});
  std::string text = json::to_text(envelope);
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::string current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void open_with_system(const std::string& url) {
  auto command = xdg_open_sanitized();
  command.arg(url);
  if (auto started = platform::spawn_detached(command, platform::ProcessGroup::OwnGroup); !started)
    platform::log_event(LogLevel::Warn, kTarget, "failed to open a link with the system handler",
                        {{"error", started.error().text}});
}

// ---- window state ----

std::filesystem::path window_state_file() { return g_app->context->dirs.config / std::string(kWindowStateFile); }

void save_window_states() {
  if (g_app->window_state_save) {
    g_source_remove(g_app->window_state_save);
    g_app->window_state_save = 0;
  }
  if (auto written = write_window_states(window_state_file(), g_app->window_states); !written)
    platform::log_event(LogLevel::Warn, kWindowTarget, "failed to save the window state", {{"error", written.error()}});
}

void note_window_state(ShellWindow& w) {
  if (!w.window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w.window))) return;  // visibility is not saved
  const GdkWindowState flags = gdk_window_get_state(gdk);
  WindowState state = w.normal;
  state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  state.decorated = gtk_window_get_decorated(w.window);
  if (!state.maximized && !state.fullscreen) {
    gtk_window_get_position(w.window, &state.x, &state.y);
    gtk_window_get_size(w.window, &state.width, &state.height);
    w.normal = state;
    w.seen = true;
  }
  if (!w.seen) return;  // nothing to restore the window to yet
  auto& saved = g_app->window_states[w.label];
  if (saved == state) return;
  saved = state;
  if (!g_app->window_state_save)
    g_app->window_state_save = g_timeout_add(
        500,
        [](gpointer) -> gboolean {
          g_app->window_state_save = 0;
          save_window_states();
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

gboolean on_window_configure(GtkWidget*, GdkEvent*, gpointer data) {
  note_window_state(*static_cast<ShellWindow*>(data));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  note_window_state(*static_cast<ShellWindow*>(data));
  return FALSE;
}

// Before the window is shown: the saved geometry wins over the configuration's.
void restore_window_state(ShellWindow& w) {
  auto it = g_app->window_states.find(w.label);
  if (it == g_app->window_states.end()) return;
  const WindowState& s = it->second;
  w.normal = s;
  w.seen = true;
  gtk_window_set_decorated(w.window, s.decorated);
  gtk_window_set_default_size(w.window, s.width, s.height);
  gtk_window_move(w.window, s.x, s.y);
  if (s.maximized)
    gtk_window_maximize(w.window);
  else
    gtk_window_unmaximize(w.window);
  if (s.fullscreen) gtk_window_fullscreen(w.window);
}

// ---- file dialogs ----

struct PendingDialog {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(std::optional<std::string>)> done;
};

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->chooser))) {
      path = file;
      g_free(file);
    }
  }
  auto done = std::move(pending->done);
  g_object_unref(pending->chooser);
  delete pending;
  done(std::move(path));
}

// "*.elf" matching any letter case, as users name their files.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c)), upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// A modal chooser over the calling window; it answers from the main loop when the user is done.
void show_file_dialog(ShellWindow& w, const DialogRequest& request,
                      std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "Open File";
  if (request.kind == DialogKind::save_file) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    title = "Save File";
  } else if (request.kind == DialogKind::pick_folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    title = "Choose Folder";
  }
  if (!request.title.empty()) title = request.title.c_str();
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title, w.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.kind == DialogKind::save_file) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  if (request.folder) gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
  if (request.name) gtk_file_chooser_set_current_name(chooser, request.name->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* pending = new PendingDialog{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

CommandAnswer run_operation(ShellWindow& w, std::string_view operation, const json::Value& args) {
  if (operation == "app:name") return json::Value(kProductName);
  if (operation == "app:version") return json::Value(kVersion);
  if (operation == "app:identifier") return json::Value(kIdentifier);
  if (operation == "app:framework_version")
    return json::Value(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                       "." + std::to_string(webkit_get_micro_version()));
  if (operation == "window:title") return json::Value(std::string(gtk_window_get_title(w.window) ?: ""));
  if (operation == "window:is_maximized") return json::Value(bool(gtk_window_is_maximized(w.window)));
  if (operation == "window:is_visible") return json::Value(bool(gtk_widget_get_visible(GTK_WIDGET(w.window))));
  if (operation == "window:internal_toggle_maximize") {
    if (gtk_window_is_maximized(w.window))
      gtk_window_unmaximize(w.window);
    else
      gtk_window_maximize(w.window);
    return json::Value(nullptr);
  }
  if (operation == "window:start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    return json::Value(nullptr);
  }
  if (operation == "deep-link:get_current") {
    if (g_app->launch_links.empty()) return json::Value(nullptr);
    json::Value links = json::Value::array({});
    for (const auto& link : g_app->launch_links) links.push_back(link);
    return links;
  }
  if (operation == "clipboard:write_text") {
    const auto* text = args["text"].as_string();
    if (!text) return std::unexpected(std::string("clipboard:write_text needs a text"));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(), static_cast<gint>(text->size()));
    return json::Value(nullptr);
  }
  if (operation == "opener:open_url") {
    const auto* url = args["url"].as_string();
    if (!url) return std::unexpected(std::string("opener:open_url needs a url"));
    if (!url_in_scope(Scope::opener, *url)) return std::unexpected("url not allowed by the opener scope: " + *url);
    open_with_system(*url);
    return json::Value(nullptr);
  }
  if (operation == "window-state:filename") return json::Value(kWindowStateFile);
  if (operation == "window-state:save_window_state") {
    for (auto& window : g_app->windows) note_window_state(*window);
    save_window_states();
    return json::Value(nullptr);
  }
  if (operation == "window-state:restore_state") {
    const auto* label = args["label"].as_string();
    if (!label) return std::unexpected(std::string("window-state:restore_state needs a label"));
    auto* window = find_window(*label);
    if (!window) return std::unexpected("no window is labelled " + *label);
    restore_window_state(*window);
    return json::Value(nullptr);
  }
  if (operation == "process:restart") {
    // From an AppImage this program runs out of the image's mount, which goes when it ends and
    // still holds the old build after an update replaced the image: the image itself is started.
    std::filesystem::path program;
    if (auto appimage = updater::running_appimage()) {
      program = *appimage;
    } else {
      std::error_code ec;
      program = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::unexpected("cannot find this program: " + ec.message());
    }
    platform::ChildCommand command{program.string(), {}, std::nullopt};
    if (auto started = platform::spawn_detached(command, platform::ProcessGroup::OwnGroup); !started)
      return std::unexpected(started.error().text);
    g_application_quit(G_APPLICATION(g_app->gtk));
    return json::Value(nullptr);
  }
  return std::unexpected(fmt::format("{} is not available in this build", operation));
}

// An answer that comes later, from any thread: the reply is held until the main loop sends it.
CommandReply reply_later(WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  return [reply, js](CommandAnswer answer) {
    auto shared = std::make_shared<CommandAnswer>(std::move(answer));
    post_to_main([reply, js, shared] {
      send_reply(reply, js, *shared);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  JSCContext* js = jsc_value_get_context(value);
  const std::string page = current_uri(w->view);
  auto refuse = [&](const std::string& text) {
    send_reply(reply, js, std::unexpected(text));
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return refuse("malformed message on the command channel");
  char* raw = jsc_value_to_string(value);
  auto message = json::parse(raw ? raw : "");
  g_free(raw);
  if (!message || !message->is_object()) return refuse("malformed message on the command channel");
  const auto* kind = (*message)["kind"].as_string();
  const json::Value& args = (*message)["args"];

  // Only the application's own documents may use the channel; checked on every call.
  if (!is_application_page(page, kBuild)) {
    const auto* name =
        kind && *kind == "invoke" ? (*message)["command"].as_string() : (*message)["operation"].as_string();
    platform::log_event(LogLevel::Warn, kTarget, "refused a call from a page outside the application",
                        {{"method", name ? *name : std::string()}, {"page", page}});
    return refuse("calls are only accepted from the application's own pages");
  }
  if (kind && *kind == "invoke") {
    const auto* command = (*message)["command"].as_string();
    if (!command) return refuse("malformed message on the command channel");
    g_app->commands->dispatch(*command, args.is_null() ? json::Value::empty_object() : args, reply_later(reply, js),
                              w->label);
    return TRUE;
  }
  if (kind && *kind == "operation") {
    const auto* operation = (*message)["operation"].as_string();
    if (!operation) return refuse("malformed message on the command channel");
    auto granted = check_permission({*operation, w->label, page}, kBuild);
    if (!granted) {
      platform::log_event(LogLevel::Warn, kTarget, "refused a framework operation",
                          {{"method", *operation}, {"error", granted.error()}});
      return refuse(granted.error());
    }
    if (operation->starts_with("http:")) {
      if (!g_app->http) return refuse("the HTTP facility is not available");
      g_app->http->run(*operation, args, reply_later(reply, js));
      return TRUE;
    }
    if (notification_operation_blocks(*operation)) {
      // The bus call waits for the notification server: off the main loop.
      std::thread([operation = *operation, args, done = reply_later(reply, js)] {
        done(run_notification_operation(operation, args));
      }).detach();
      return TRUE;
    }
    if (operation->starts_with("notification:")) {
      send_reply(reply, js, run_notification_operation(*operation, args));
      return TRUE;
    }
    if (is_dialog_operation(*operation)) {
      run_dialog_operation(
          *operation, args,
          [w](const DialogRequest& request, std::function<void(std::optional<std::string>)> done) {
            show_file_dialog(*w, request, std::move(done));
          },
          save_dialog_paths(), reply_later(reply, js));
      return TRUE;
    }
    send_reply(reply, js, run_operation(*w, *operation, args));
    return TRUE;
  }
  return refuse("malformed message on the command channel");
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request) ?: "";
  const bool own = is_application_page(uri, kBuild);
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  if (uri == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Links the user follows to the web, mail or telephone go to the system's handler.
  bool external =
      uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") || uri.starts_with("tel:");
  if (!own && external && webkit_navigation_action_is_user_gesture(action) && url_in_scope(Scope::opener, uri))
    open_with_system(uri);
  else if (!own)
    platform::log_event(LogLevel::Warn, kTarget, "blocked navigation away from the application", {{"url", uri}});
  return TRUE;
}

// ---- windows ----

void set_widget_preference(bool on, std::string_view failure);

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (w->label == kMainWindowLabel) {
    if (!g_app->tray_exists) return FALSE;
    gtk_widget_hide(GTK_WIDGET(w->window));
    return TRUE;
  }
  if (w->label == kWidgetWindowLabel) {
    hide_typing_speed_widget();
    set_widget_preference(false, "failed to switch the typing-speed widget off");
    return TRUE;
  }
  return FALSE;
}

// A window whose close went ahead: nothing may reach it again. The main window's going ends the
// application, whatever other windows are open: without a tray nothing else could bring it back,
// and a widget left on the screen would keep a process running that no launch can show.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->window = nullptr;
  w->view = nullptr;
  if (w->label == kMainWindowLabel) g_application_quit(G_APPLICATION(g_app->gtk));
}

// The page's own close request (window.close()) puts the widget's window away at once, whatever
// the service is doing: its close button writes the setting itself, once the service answers. The
// preference is left alone here, since a close of the view that no one asked for on the page (a
// driver ending its session) must not switch the widget off.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (w->label == kWidgetWindowLabel) hide_typing_speed_widget();
}

// A widget window with no saved place opens in the bottom right corner of the work area of the
// screen the main window is on (else the primary one), clear of the main window's header.
void place_new_widget(ShellWindow& w) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = nullptr;
  if (auto* main = find_window(kMainWindowLabel))
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main->window)))
      monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const auto at = widget_window_area({area.x, area.y, area.width, area.height});
  gtk_window_move(w.window, at.x, at.y);
}

// The web view's helper processes write the pages' stored data and caches with the modes the
// process mask leaves them, and they take the mask of this process when they start, which
// happens while a view is made and loads its first page: for that moment the mask is narrowed
// to the owner, so everything they write is the owner's alone, whatever the user's mask. Programs
// this application starts later get the user's mask back.
class OwnerOnlyFileMask {
 public:
  OwnerOnlyFileMask() : saved_(::umask(077)) {}
  ~OwnerOnlyFileMask() { ::umask(saved_); }
  OwnerOnlyFileMask(const OwnerOnlyFileMask&) = delete;
  OwnerOnlyFileMask& operator=(const OwnerOnlyFileMask&) = delete;

 private:
  mode_t saved_;
};

ShellWindow* create_window(const WindowConfig& config) {
  const OwnerOnlyFileMask private_helpers;
  auto w = std::make_unique<ShellWindow>();
  w->label = std::string(config.label);
  w->content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(g_app->bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "plexo", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::plexo", G_CALLBACK(on_message), w.get());

  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_app->web, "user-content-manager", w->content,
                                   "is-controlled-by-automation", g_app->options.automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w.get());

  w->window = GTK_WINDOW(gtk_application_window_new(g_app->gtk));
  gtk_window_set_title(w->window, std::string(config.title).c_str());
  gtk_window_set_default_size(w->window, config.width, config.height);
  gtk_window_set_resizable(w->window, config.resizable);
  gtk_window_set_decorated(w->window, config.decorations);
  gtk_window_set_keep_above(w->window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, config.skip_taskbar);
  if (!config.minimizable || !config.maximizable) gtk_window_set_type_hint(w->window, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (config.all_workspaces) gtk_window_stick(w->window);
  if (config.transparent) {
    GdkScreen* screen = gtk_window_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(w->window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(w->window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  if (config.maximized) gtk_window_maximize(w->window);
  if (w->label == kWidgetWindowLabel && !g_app->window_states.contains(w->label)) place_new_widget(*w);
  restore_window_state(*w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroyed), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_window_configure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
  webkit_web_view_load_uri(w->view, asset_url(config.url).c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  if (config.focused) gtk_window_present(w->window);
  g_app->windows.push_back(std::move(w));
  return g_app->windows.back().get();
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
  auto* main = find_window(kMainWindowLabel);
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_application_info_set_version(info, 1, 0, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

// ---- start-up ----

void register_scheme_handler() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  auto base = platform::base_folders();
  if (!base) return;
  std::filesystem::path entry = base->data / "applications" / "scrivanta-plexo-handler.desktop";
  // The entry names the program the user's link opener runs, so neither it nor a folder made for
  // it is ever writable by others, whatever the umask; one found open to others is narrowed even
  // if the write below fails.
  platform::narrow_file_open_to_others(entry, 0644);
  auto made = platform::create_missing_folders(entry.parent_path(), platform::FolderVisibility::Readable);
  if (!made || !platform::write_atomically(entry, scheme_handler_desktop_entry(exe.string()),
                                           platform::FileVisibility::Readable))
    platform::log_event(LogLevel::Warn, kTarget, "failed to register deep-link schemes at runtime",
                        {{"error", "cannot write " + entry.string()}});
}

void forward_links(const std::vector<std::string>& links) {
  json::Value payload = json::Value::array({});
  for (const auto& link : links) payload.push_back(link);
  auto forward = forward_deep_link(payload);
  if (!forward.surface) return;
  surface_main_window();
  if (forward.open.empty()) return;
  json::Value open = json::Value::array({});
  for (const auto& link : forward.open) open.push_back(link);
  emit("deep-link://open", open);
}

// Refuses every shortcut: the registrar when no X display or libX11 is there.
class NoHotkeys final : public hotkeys::HotkeyRegistrar {
 public:
  std::expected<void, std::string> register_shortcut(std::string_view, std::uint8_t) override {
    return std::unexpected(std::string("global shortcuts are not available on this display"));
  }
  std::expected<void, std::string> unregister_all() override { return {}; }
};

void on_hotkey(std::uint8_t action) {
  if (action >= hotkeys::kActions.size()) return;
  const auto id = hotkeys::kActions[action].id;
  platform::log_event(LogLevel::Info, "plexo_ui_lib::hotkeys", "global hotkey pressed", {{"action", id}});
  if (action == 0) {
    surface_main_window();
    return;
  }
  emit("hotkeys://action", json::Value(id));
}

// One registration pass from settings.json, its outcomes stored and sent to the pages.
void hotkeys_init() {
  auto bindings = platform::settings::HotkeyBindings::defaults();
  if (auto settings = platform::settings::load_or_create(g_app->context->dirs); settings) {
    bindings = settings->hotkeys;
  } else {
    platform::log_event(LogLevel::Warn, "plexo_ui_lib::hotkeys", "could not load settings for hotkeys; using defaults",
                        {{"error", settings.error().display()}});
  }
  NoHotkeys none;
  hotkeys::HotkeyRegistrar& registrar = g_app->hotkeys ? static_cast<hotkeys::HotkeyRegistrar&>(*g_app->hotkeys) : none;
  auto outcomes =
      hotkeys::apply_bindings(registrar, hotkeys::bindings_in_order(bindings), keyboard_known(g_app->state));
  g_app->context->hotkey_outcomes->store(std::move(outcomes));
  emit("hotkeys://status", hotkeys::status_rows(*g_app->context->hotkey_outcomes));
}

// Changes the widget preference in a task of its own; the window follows the service's event.
void set_widget_preference(bool on, std::string_view failure) {
  runtime::Runtime* rt = task_runtime();
  if (!g_app->follower || !rt) return;
  auto* follower = g_app->follower.get();
  runtime::spawn(
      *rt,
      [](PreferencesFollower* f, bool value, std::string message) -> boost::asio::awaitable<void> {
        if (auto done = co_await f->set_widget(value); !done)
          platform::log_event(LogLevel::Warn, "plexo_ui_lib::preferences", message, {{"error", done.error()}});
      }(follower, on, std::string(failure)))
      .detach();
}

void on_tray_menu(std::string_view id) {
  switch (tray::action_for(id)) {
    case tray::MenuAction::forward_to_page: emit("tray://action", json::Value(id)); break;
    case tray::MenuAction::surface: surface_main_window(); break;
    case tray::MenuAction::toggle_widget: {
      // The widget follows the service's preferences; until they are known nothing is sent.
      auto current = g_app->follower ? g_app->follower->current_widget() : std::nullopt;
      if (!current) {
        platform::log_event(LogLevel::Warn, "plexo_ui_lib::preferences",
                            "typing-speed widget toggle ignored: the daemon's preferences are not available");
        break;
      }
      set_widget_preference(!*current, "failed to toggle the typing-speed widget");
      break;
    }
    case tray::MenuAction::quit:
      platform::log_event(LogLevel::Info, "plexo_ui_lib::tray", "tray Quit selected; exiting UI");
      g_application_quit(G_APPLICATION(g_app->gtk));
      break;
    case tray::MenuAction::ignore:
      platform::log_event(LogLevel::Debug, "plexo_ui_lib::tray", "tray menu event with unknown id; ignoring",
                          {{"id", id}});
      break;
  }
}

void build_tray() {
  auto built = Tray::build(g_app->context->dirs.cache / "tray", on_tray_menu);
  if (!built) {
    platform::log_event(LogLevel::Warn, kTarget, "failed to build system tray; continuing without it",
                        {{"error", built.error()}});
    return;
  }
  g_app->tray = std::move(*built);
  g_app->tray_exists = true;
  platform::log_event(LogLevel::Info, "plexo_ui_lib::tray",
                      fmt::format("Scrivanta Plexo tray icon registered (id = {})", tray::kTrayId));
}

// What the follower's documents do to the windows, the tray and the hotkeys; all on the main thread.
class ShellBridgeHost final : public BridgeHost {
 public:
  void show_widget(bool on) override {
    post_to_main([on] {
      if (!on) {
        hide_typing_speed_widget();
        return;
      }
      if (auto* widget = find_window(kWidgetWindowLabel)) {
        if (!gtk_widget_get_visible(GTK_WIDGET(widget->window))) gtk_widget_show(GTK_WIDGET(widget->window));
        return;
      }
      create_window(widget_window_config());
    });
  }
  void clear_tray_title() override {
    post_to_main([] {
      if (g_app->tray) g_app->tray->set_title(std::nullopt);
    });
  }
  void keyboard_known_changed(bool known) override {
    post_to_main([known] {
      if (g_app->tray) {
        if (auto rebuilt = g_app->tray->set_menu(known); !rebuilt)
          platform::log_event(LogLevel::Warn, "plexo_ui_lib::known_devices", "failed to rebuild the tray menu",
                              {{"error", rebuilt.error()}});
      }
      hotkeys_init();
    });
  }
};

// The second half of set-up: the tray, the two states the preferences follower uses, the links.
void setup_tray_and_deep_links() {
  build_tray();
  auto flag = std::make_shared<KeyboardKnownFlag>();
  g_app->state.manage(flag);
  g_app->state.manage(std::make_shared<PreferencesBridge>());
  auto* rt = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 2});  // never destroyed, see g_runtime
  g_runtime.store(rt, std::memory_order_release);
  g_app->bridge_host = std::make_unique<ShellBridgeHost>();
  g_app->follower = std::make_unique<PreferencesFollower>(*g_app->bridge_host, flag, runtime::steady_clock());
  runtime::spawn(*rt, g_app->follower->follow()).detach();
  register_scheme_handler();
}

// Once, when the event loop is ready.
void setup() {
  // The service supervision runs once, on a thread of its own; nobody waits for it.
  try {
    std::thread([] { Supervision().ensure_daemon_autostart(); }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::exit(1);
  }
  g_app->state.manage(
      std::make_shared<AppState>(AppState{g_app->context->dirs, g_app->context->install_id, g_app->crash_reports}));
  g_app->state.manage(g_app->pending_update);
  g_app->state.manage(g_app->context->hotkey_outcomes);
  g_app->hotkeys = X11Hotkeys::open(on_hotkey);
  hotkeys_init();  // the keyboard flag does not exist yet: the device hotkeys are withheld
  setup_tray_and_deep_links();
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) != "--automation") args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (!g_app->set_up) {
    g_app->set_up = true;
    g_app->launch_links = announced_links(args);
    create_window(main_window_config());
    setup();
    return 0;
  }
  // A second launch: its links go to the running instance, which comes to the front.
  forward_links(announced_links(args));
  surface_main_window();
  return 0;
}

struct MainWork {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

}  // namespace

void run_on_main(const std::function<void()>& work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  auto job = std::make_shared<MainWork>();
  job->work = work;
  auto* held = new std::shared_ptr<MainWork>(job);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<std::shared_ptr<MainWork>*>(data);
        (*j)->work();
        {
          std::lock_guard lock((*j)->mutex);
          (*j)->done = true;
        }
        (*j)->done_cv.notify_all();
        delete j;
        return G_SOURCE_REMOVE;
      },
      held);
  std::unique_lock lock(job->mutex);
  job->done_cv.wait(lock, [&] { return job->done; });
}

void post_to_main(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<std::function<void()>*>(data);
        (*w)();
        delete w;
        return G_SOURCE_REMOVE;
      },
      held);
}

void surface_main_window() {
  run_on_main([] {
    auto* main = find_window(kMainWindowLabel);
    if (!main) {
      platform::log_event(LogLevel::Warn, kWindowTarget, "main window not found; cannot surface");
      return;
    }
    gtk_widget_show(GTK_WIDGET(main->window));
    gtk_window_deiconify(main->window);
    gtk_window_present_with_time(main->window, GDK_CURRENT_TIME);
  });
}

void hide_typing_speed_widget() {
  run_on_main([] {
    if (auto* widget = find_window(kWidgetWindowLabel)) gtk_widget_hide(GTK_WIDGET(widget->window));
  });
}

void emit(std::string_view event, const json::Value& payload) {
  post_to_main([event = std::string(event), text = json::to_text(payload)] { emit_on_main(event, text); });
}

int run(int argc, char** argv) {
  install_ui_log_sink(ui_log_filter(std::getenv(std::string(kUiLogFilterVariable).c_str())));

  auto dirs = platform::ServiceDirs::resolve();
  if (!dirs) {
    std::fprintf(stderr, "could not resolve per-user paths: no home folder\n");
    return 1;
  }
  (void)dirs->create_all();
  auto install = platform::install_id::load_or_create(*dirs);
  if (!install) {
    std::fprintf(stderr, "could not load/create install id: %s\n", install.error().text.c_str());
    return 1;
  }

  if (auto built = build_application_context(embedded_assets); !built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }

  App app;
  g_app = &app;
  if (auto script = with_page_settings(kBridgeScript, page_settings()); script) {
    app.bridge_script = std::move(*script);
  } else {
    std::fprintf(stderr, "%s\n", script.error().c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") app.options.automation = true;

  // Set up whatever the consent: the gate decides per event, from preferences.json.
  app.crash_reports = std::make_shared<CrashReportClient>(*dirs, install->hyphenated());
  app.context = std::make_shared<CommandContext>();
  app.context->dirs = *dirs;
  app.context->install_id = install->hyphenated();
  app.commands = std::make_unique<CommandHandler>(app.context);
  app.window_states = read_window_states(app.context->dirs.config / std::string(kWindowStateFile));
  if (auto client = platform::http::Client::create({.user_agent = fmt::format("scrivanta-plexo/{}", kVersion)}); client)
    app.http =
        HttpFacility::create(std::move(*client), [](std::string_view url) { return url_in_scope(Scope::http, url); });
  else
    platform::log_event(LogLevel::Warn, kTarget, "the HTTP facility cannot start",
                        {{"error", client.error().display()}});
  {
    auto settings = std::make_shared<SettingsCommands>();
    settings->apply_hotkeys = [](const std::array<std::string, 4>& bindings) {
      std::vector<hotkeys::HotkeyOutcome> outcomes;
      run_on_main([&] {
        NoHotkeys none;
        hotkeys::HotkeyRegistrar& registrar =
            g_app->hotkeys ? static_cast<hotkeys::HotkeyRegistrar&>(*g_app->hotkeys) : none;
        outcomes = hotkeys::apply_bindings(registrar, bindings, keyboard_known(g_app->state));
      });
      return outcomes;
    };
    settings->manifest_url = [](std::string_view channel) {
      return channel_manifest_address(update_base(), *update_orchestrator::settings::channel_from_name(channel));
    };
    settings->recovery_state = [] { return current_recovery_state(kVersion); };
    register_settings_commands(*app.commands, settings);
  }
  {
    auto lifecycle = std::make_shared<LifecycleCommands>();
    lifecycle->runtime = [] { return task_runtime(); };
    register_lifecycle_commands(*app.commands, lifecycle);
  }
  {
    auto environment = application_environment([](const json::Value& payload) { emit(kProgressEvent, payload); });
    // An update asks the service to prepare as a restart or a repair does, and records its steps
    // in the same two files.
    environment.prepare_daemon = []() -> std::expected<void, std::string> {
      runtime::Runtime* rt = task_runtime();
      if (!rt) return std::unexpected(std::string("the application's task runtime is not running"));
      const LifecycleCoordination coordination;
      auto refusal = rt->block_on(coordination.prepare_daemon_for_lifecycle(LifecycleOperation::update));
      if (!refusal) return std::unexpected(std::string("the lifecycle coordination did not finish"));
      if (*refusal) return std::unexpected(**refusal);
      return {};
    };
    environment.record_status = [](std::string_view phase, std::optional<std::string> detail) {
      record_lifecycle_status(LifecycleOperation::update, phase, std::move(detail));
    };
    register_self_update_commands(*app.commands,
                                  std::make_shared<SelfUpdate>(std::move(environment), app.pending_update));
  }
  app.commands->set_body("surface_main_window", CommandKind::synchronous, [](const CommandArgs&, CommandReply reply) {
    surface_main_window();
    reply(json::Value(nullptr));
  });
  app.commands->set_body("set_menu_bar_wpm", CommandKind::synchronous, [](const CommandArgs& args, CommandReply reply) {
    auto wpm = args.optional_u32("wpm");
    if (!wpm) return reply(std::unexpected(wpm.error()));
    run_on_main([&] {
      if (!g_app->tray) return;  // no tray: nothing to show, and no failure
      g_app->tray->set_title(*wpm ? std::optional<std::string>(std::to_string(**wpm) + " wpm") : std::nullopt);
    });
    reply(json::Value(nullptr));
  });
  {
    UtilityCommands utility;
    utility.cache = app.context->dirs.cache;
    utility.submit = submit_to(app.crash_reports);
    utility.run_blocking = run_on_blocking_pool;
    register_utility_commands(*app.commands, std::move(utility));
  }
  register_file_dialog_commands(*app.commands);

  // The web view's stored data and caches go into folders named after the program, as it names
  // them itself, made private before it writes anything there and named to it, so that it uses
  // no other. The name is the one the application would give the program when it starts running.
  if (!g_get_prgname() && argc > 0) {
    gchar* base = g_path_get_basename(argv[0]);
    g_set_prgname(base);
    g_free(base);
  }
  const std::filesystem::path web_data = std::filesystem::path(g_get_user_data_dir()) / g_get_prgname();
  const std::filesystem::path web_cache = std::filesystem::path(g_get_user_cache_dir()) / g_get_prgname();
  for (const std::string& problem : secure_web_view_folders(web_data, web_cache)) {
    platform::log_event(LogLevel::Warn, kTarget, "couldn\u2019t make the web view\u2019s data private",
                        {{"error", problem}});
  }
  // The HSTS list stays in the data folder, where the web view keeps it when it picks the folders.
  WebKitWebsiteDataManager* web_data_manager =
      webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                      web_cache.c_str(), "hsts-cache-directory", web_data.c_str(), nullptr);
  {
    const OwnerOnlyFileMask private_helpers;  // registering the scheme starts the network helper
    app.web = webkit_web_context_new_with_website_data_manager(web_data_manager);
    webkit_web_context_register_uri_scheme(app.web, std::string(kAssetScheme).c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  }
  g_object_unref(web_data_manager);
  if (app.options.automation) {
    webkit_web_context_set_automation_allowed(app.web, TRUE);
    g_signal_connect(app.web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  app.gtk = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app.gtk, "command-line", G_CALLBACK(on_command_line), nullptr);
  int status = g_application_run(G_APPLICATION(app.gtk), argc, argv);
  if (app.window_state_save) save_window_states();  // a change still waiting to be written
  if (runtime::Runtime* rt = task_runtime()) rt->shutdown();
  app.follower.reset();
  app.tray.reset();
  app.windows.clear();
  g_object_unref(app.gtk);
  g_app = nullptr;
  return status;
}

}  // namespace scrivanta::plexo_ui::shell
