#include "shell/gtk_shell.hpp"

#include "app/commands.hpp"
#include "feed/health.hpp"
#include "log/log.hpp"
#include "shell/embedded_files.hpp"
#include "startup/version.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace lv::gui {

namespace {

auto logger() { return log::get("ladderview_gui"); }

constexpr const char* product_name = "ladderview-gui";
// The name people see for the program (g_get_application_name), as in the window title.
constexpr const char* application_name = "Ladderview";
constexpr const char* app_origin = "app://localhost/";
constexpr const char* window_gone = "the main window is closed";
// The page's one entry point for events; the batch is a JSON array of [name, payload] pairs.
constexpr const char* deliver_function = "window.__bridgeDeliver(batch);";
// Batches go to the page at most once per frame of a 60 Hz display. Trades and feed-health reports do not call
// for a frame of their own: they wait up to one publish interval and go with the next book update, so a busy
// market costs the page about ten frames a second instead of one per trade.
constexpr gint64 frame_interval_us = 16'000;
constexpr gint64 lazy_interval_us = 100'000;

bool can_wait(std::string_view event) { return event == "trade-update" || event == "feed-health"; }

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// "127.0.0.1:9222" or "[::1]:9222": an inspector server there is reachable from this machine only.
bool is_loopback_endpoint(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  return host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

WindowEnvironment prepare_window_environment() {
  WindowEnvironment env;
  const char* automation = std::getenv("LADDERVIEW_AUTOMATION");
  if (const char* trace = std::getenv("LADDERVIEW_TIME_TO_SCREEN")) env.time_to_screen_file = trace;
  env.automation = automation && std::string_view(automation) == "1";
  if (const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER")) {
    if (!env.automation) {
      env.inspector_note =
          "WEBKIT_INSPECTOR_SERVER ignored: the inspector server is only for automation "
          "(LADDERVIEW_AUTOMATION=1)";
    } else if (!is_loopback_endpoint(inspector)) {
      env.inspector_note = "WEBKIT_INSPECTOR_SERVER ignored: it must name 127.0.0.1 or [::1] with a port";
    }
    if (env.inspector_note) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  }
  if (std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER")) {
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    std::string before = env.inspector_note ? *env.inspector_note + "; " : std::string();
    env.inspector_note = before + "WEBKIT_INSPECTOR_HTTP_SERVER ignored";
  }
  return env;
}

std::optional<std::string> initialize_gtk() {
  // The program name, set before GTK starts (which would otherwise take the file name), is the instance part of
  // WM_CLASS and the Wayland app id.
  g_set_prgname(application_id);
  g_set_application_name(application_name);
  // The class part of WM_CLASS: GTK's start-up sets it to the program name with a capital first letter and then
  // applies its --class option, before it opens the display and creates its first window (the client leader),
  // so gdk_set_program_class would come too late for that one. GTK therefore gets a command line of its own
  // holding just that option; the real command line belongs to the program's own parser, and GTK must not take
  // options out of it.
  std::string program = application_id;
  std::string class_option = "--class";
  std::string class_name = application_id;
  char* gtk_args[] = {program.data(), class_option.data(), class_name.data(), nullptr};
  int gtk_argc = 3;
  char** gtk_argv = gtk_args;
  if (gtk_init_check(&gtk_argc, &gtk_argv)) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!display && !wayland) return std::string("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  return "cannot open display " + std::string(display ? display : wayland);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// One event on its way to the page: its name and payload as JSON text, built on the emitting thread.
struct QueuedEvent {
  std::string text;  // ["name",payload]
  // Only while time to screen is being traced: when the book updates this event shows arrived, by millisecond.
  std::vector<std::pair<std::int64_t, std::int64_t>> arrivals;  // (arrival in ms on the steady clock, count)
};

struct GtkShell::Shared {
  std::mutex mutex;
  bool closed = false;             // the window is gone: drop events, refuse window requests
  bool delivery_posted = false;    // a call of schedule_delivery is already queued on the main loop
  std::deque<QueuedEvent> events;  // in emit order
  bool prompt_pending = false;     // events holds one that should not wait for the lazy interval
  std::size_t max_events = 1000;
  std::uint64_t dropped = 0;
  bool tracing = false;  // time to screen is traced; fixed at construction
  Ui* ui = nullptr;      // main thread only; null once the shell is destroyed
};

struct GtkShell::Ui {
  std::shared_ptr<Shared> shared;
  ShellOptions options;
  App* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;    // null once destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  bool page_loaded = false;
  // At most one batch is with the page at a time, and batches start at least a frame apart: whatever arrives
  // meanwhile waits in the bounded queue and goes over with the next one.
  bool delivery_in_flight = false;
  guint delivery_timer = 0;     // a GLib source id; 0 when no delivery is scheduled
  gint64 delivery_due_us = 0;   // when the scheduled delivery runs
  gint64 last_delivery_us = 0;  // when the last batch was handed over (g_get_monotonic_time)
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> arrivals_in_flight;
  std::FILE* time_to_screen = nullptr;  // the trace file, when tracing
  bool main_loop_running = false;
  std::uint64_t next_reply = 1;
  std::unordered_map<std::uint64_t, PendingReply> replies;

  void schedule_delivery();
  void deliver();
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);
  void record_time_to_screen();
  void finish_reply(std::uint64_t id, const CommandOutcome& outcome);
  void drop_replies();
};

namespace {

using MainJob = std::function<void(GtkShell::Ui&)>;

// Runs job on the main loop, if the shell still exists by then. Any thread. g_idle_add_full always defers to
// the main loop; g_main_context_invoke would run the job on the calling thread while no loop is running.
void post_to_main(std::shared_ptr<GtkShell::Shared> shared, MainJob job) {
  struct Posted {
    std::shared_ptr<GtkShell::Shared> shared;
    MainJob job;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        if (posted->shared->ui) posted->job(*posted->shared->ui);
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(shared), std::move(job)}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

// A message from the page: {cmd: "name", args: {...}}.
struct Request {
  std::string cmd;
  Json args;
};

// The command and its arguments, or the reason the message is not a request.
std::variant<Request, std::string> read_request(JSCValue* message) {
  if (!jsc_value_is_object(message)) return std::string("request is not a JSON object");
  Request request;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  bool cmd_ok = jsc_value_is_string(cmd);
  if (cmd_ok) {
    char* text = jsc_value_to_string(cmd);
    request.cmd = text;
    g_free(text);
  }
  g_object_unref(cmd);
  if (!cmd_ok) return std::string("request has no \"cmd\" string");

  JSCValue* args = jsc_value_object_get_property(message, "args");
  if (jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
    request.args = Json::object();
  } else {
    char* text = jsc_value_to_json(args, 0);
    request.args = text ? Json::parse(text, nullptr, false) : Json(Json::value_t::discarded);
    g_free(text);
  }
  g_object_unref(args);
  if (request.args.is_discarded()) return std::string("request arguments are not JSON");
  return request;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& ui = *static_cast<GtkShell::Ui*>(data);
  auto request = read_request(message);
  if (auto* error = std::get_if<std::string>(&request)) {
    webkit_script_message_reply_return_error_message(reply, error->c_str());
    return TRUE;
  }
  if (!ui.app) {
    webkit_script_message_reply_return_error_message(reply, "the back end is not ready");
    return TRUE;
  }
  auto& [cmd, args] = std::get<Request>(request);
  // The reply and its JavaScript context stay on the main thread; the command only learns a number.
  std::uint64_t id = ui.next_reply++;
  ui.replies[id] = {webkit_script_message_reply_ref(reply),
                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  invoke_command(*ui.app, cmd, args, [shared = ui.shared, id](CommandOutcome outcome) {
    post_to_main(shared, [id, outcome = std::move(outcome)](GtkShell::Ui& ui) { ui.finish_reply(id, outcome); });
  });
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& ui = *static_cast<GtkShell::Ui*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document has no listeners yet; hold events until it has run its script.
    ui.page_loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    ui.page_loaded = true;
    logger()->debug("Page loaded: {}", webkit_web_view_get_uri(view));
    ui.schedule_delivery();
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  logger()->error("The page {} failed to load: {}", uri, error->message);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  logger()->error("The page's web process ended ({})", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                           ? "memory limit exceeded"
                                                           : "terminated by the program");
}

// The window shows the compiled-in page only: links and scripts cannot take it elsewhere or open windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& ui = *static_cast<GtkShell::Ui*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 (uri.starts_with(app_origin) || uri == ui.options.start_uri);
  if (allowed) return FALSE;
  logger()->warn("Refused to open {} in the window", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedFile* file =
      uri.starts_with(app_origin) ? find_embedded_file(webkit_uri_scheme_request_get_path(request)) : nullptr;
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: no such file", uri.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream needs no free function.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, file->bytes.size());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string type(content_type_for(file->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With custom headers the type must be among them too, or nosniff would refuse the style sheet and script.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell::Ui*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // A WebDriver client matches its browserName capability against this name.
  unsigned parts[3] = {0, 0, 0};
  std::string_view version = shell_version;
  for (unsigned& part : parts) {
    auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), part);
    version.remove_prefix(static_cast<std::size_t>(end - version.data()));
    if (ec != std::errc() || !version.starts_with('.')) break;
    version.remove_prefix(1);
  }
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, product_name);
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  logger()->info("Automation session started");
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto& ui = *static_cast<GtkShell::Ui*>(data);
  if (ui.window) gtk_widget_destroy(ui.window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& ui = *static_cast<GtkShell::Ui*>(data);
  ui.window = nullptr;
  ui.view = nullptr;
  {
    std::lock_guard lock(ui.shared->mutex);
    ui.shared->closed = true;
    ui.shared->events.clear();
  }
  if (ui.main_loop_running) gtk_main_quit();
}

void set_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const char* path : {"icons/128x128.png", "icons/256x256.png"}) {
    const EmbeddedFile* file = find_embedded_file(path);
    if (!file) continue;
    GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
    g_object_unref(stream);
    if (pixbuf) {
      icons = g_list_append(icons, pixbuf);
    } else {
      logger()->warn("Window icon {} unreadable: {}", path, error->message);
      g_error_free(error);
    }
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

void GtkShell::Ui::schedule_delivery() {
  bool prompt = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->delivery_posted = false;
    if (shared->events.empty()) return;
    prompt = shared->prompt_pending;
  }
  // The load-finished handler and the end of the batch in flight call again.
  if (!page_loaded || !view || delivery_in_flight) return;
  const gint64 now_us = g_get_monotonic_time();
  const gint64 due_us = last_delivery_us + (prompt ? frame_interval_us : lazy_interval_us);
  if (delivery_timer != 0) {
    if (delivery_due_us <= due_us) return;
    g_source_remove(delivery_timer);  // an event that cannot wait moves the delivery forward
    delivery_timer = 0;
  }
  delivery_due_us = due_us;
  const guint wait_ms = due_us <= now_us ? 0 : static_cast<guint>((due_us - now_us + 999) / 1000);
  delivery_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, wait_ms,
      [](gpointer data) -> gboolean {
        auto* shared = static_cast<std::shared_ptr<Shared>*>(data);
        if (Ui* ui = (*shared)->ui) {
          ui->delivery_timer = 0;
          ui->deliver();
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Shared>(shared),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
}

void GtkShell::Ui::deliver() {
  if (!page_loaded || !view || delivery_in_flight) return;
  std::deque<QueuedEvent> batch;
  {
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->events);
    shared->prompt_pending = false;
  }
  if (batch.empty()) return;
  // One JSON array of [name, payload] pairs, handed as data to the page's one entry point: the script text
  // never changes, so the page compiles it once, and the events cost one hop between the processes together.
  std::size_t size = 2;
  for (const auto& e : batch) size += e.text.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& e : batch) {
    if (text.size() > 1) text += ',';
    text += e.text;
  }
  text += ']';
  if (time_to_screen) {
    arrivals_in_flight.clear();
    for (auto& e : batch)
      if (!e.arrivals.empty()) arrivals_in_flight.push_back(std::move(e.arrivals));
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(text.c_str()));
  // The call neither sinks nor frees the floating arguments (this WebKit keeps them, and the serialised copy it
  // makes of them, for good: about a batch's size lost per frame), so they are owned and released here.
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
  delivery_in_flight = true;
  last_delivery_us = g_get_monotonic_time();
  webkit_web_view_call_async_javascript_function(view, deliver_function, -1, args, nullptr, nullptr, nullptr,
                                                 on_delivered, new std::shared_ptr<Shared>(shared));
  g_variant_unref(args);
}

void GtkShell::Ui::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) {
    logger()->debug("Events did not reach the page: {}", error->message);
    g_error_free(error);
  }
  Ui* ui = (*shared)->ui;
  if (!ui) return;
  ui->delivery_in_flight = false;
  if (ui->time_to_screen) ui->record_time_to_screen();
  ui->schedule_delivery();
}

// One line per book update shown: how many milliseconds passed from the arrival of its message to the end of
// the page's handling of the batch that carried it. Each line is flushed, so a killed program leaves whole lines.
void GtkShell::Ui::record_time_to_screen() {
  const std::int64_t now_ms = feed::steady_now_ns() / 1'000'000;
  for (const auto& runs : arrivals_in_flight)
    for (const auto& [at_ms, count] : runs)
      std::fprintf(time_to_screen, "%lld %lld\n", static_cast<long long>(now_ms - at_ms),
                   static_cast<long long>(count));
  arrivals_in_flight.clear();
  std::fflush(time_to_screen);
}

void GtkShell::Ui::finish_reply(std::uint64_t id, const CommandOutcome& outcome) {
  auto it = replies.find(id);
  if (it == replies.end()) return;
  PendingReply pending = it->second;
  replies.erase(it);
  JSCValue* value = outcome.ok ? jsc_value_new_from_json(pending.context, dump(outcome.result).c_str()) : nullptr;
  if (value) {
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(
        pending.reply, outcome.ok ? "the result could not be read as JSON" : outcome.error.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void GtkShell::Ui::drop_replies() {
  for (auto& [id, pending] : replies) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  replies.clear();
}

GtkShell::GtkShell(ShellOptions options) : shared_(std::make_shared<Shared>()), ui_(std::make_unique<Ui>()) {
  Ui& ui = *ui_;
  ui.shared = shared_;
  ui.options = std::move(options);
  shared_->max_events = std::max<std::size_t>(1, ui.options.max_pending_events);
  if (!ui.options.time_to_screen_file.empty()) {
    ui.time_to_screen = std::fopen(ui.options.time_to_screen_file.c_str(), "we");
    if (ui.time_to_screen)
      logger()->info("Tracing time to screen into {}", ui.options.time_to_screen_file);
    else
      logger()->warn("Cannot trace time to screen into {}: {}", ui.options.time_to_screen_file,
                     std::strerror(errno));
    shared_->tracing = ui.time_to_screen != nullptr;
  }
  shared_->ui = &ui;

  // Ephemeral: the page keeps nothing on disk, and the user's web data of other programs is never touched.
  ui.context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(ui.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ui.context, "app", on_app_request, nullptr, nullptr);
  if (ui.options.automation) {
    webkit_web_context_set_automation_allowed(ui.context, TRUE);
    g_signal_connect(ui.context, "automation-started", G_CALLBACK(on_automation_started), &ui);
  }

  ui.content = webkit_user_content_manager_new();
  g_signal_connect(ui.content, "script-message-with-reply-received::bridge", G_CALLBACK(on_bridge_message), &ui);
  webkit_user_content_manager_register_script_message_handler_with_reply(ui.content, "bridge", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // Software rendering without compositing: same pixels on every machine, far less memory and idle CPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Page console lines go to standard error under automation, where a test can show them.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, ui.options.automation);

  ui.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ui.context, "user-content-manager",
                                         ui.content, "settings", settings, "is-controlled-by-automation",
                                         ui.options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(ui.view, "load-changed", G_CALLBACK(on_load_changed), &ui);
  g_signal_connect(ui.view, "load-failed", G_CALLBACK(on_load_failed), &ui);
  g_signal_connect(ui.view, "decide-policy", G_CALLBACK(on_decide_policy), &ui);
  g_signal_connect(ui.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &ui);
  g_signal_connect(ui.view, "close", G_CALLBACK(on_view_close), &ui);

  ui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(ui.window);
  gtk_widget_set_name(ui.window, "main");
  gtk_window_set_role(window, "main");
  gtk_window_set_title(window, "Ladderview");
  gtk_window_set_default_size(window, 760, 450);
  GdkGeometry geometry{};
  geometry.min_width = 500;
  geometry.min_height = 300;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  set_icons(window);
  gtk_container_add(GTK_CONTAINER(ui.window), GTK_WIDGET(ui.view));
  g_signal_connect(ui.window, "destroy", G_CALLBACK(on_window_destroy), &ui);
}

GtkShell::~GtkShell() {
  Ui& ui = *ui_;
  if (ui.window) gtk_widget_destroy(ui.window);  // runs on_window_destroy: closed, queue cleared
  g_signal_handlers_disconnect_by_data(ui.content, &ui);
  g_signal_handlers_disconnect_by_data(ui.context, &ui);
  ui.drop_replies();
  if (ui.delivery_timer != 0) g_source_remove(ui.delivery_timer);
  if (ui.time_to_screen) std::fclose(ui.time_to_screen);
  g_object_unref(ui.content);
  g_object_unref(ui.context);
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->ui = nullptr;
}

void GtkShell::attach(App& app) { ui_->app = &app; }

void GtkShell::run() {
  Ui& ui = *ui_;
  if (!ui.window) return;
  webkit_web_view_load_uri(ui.view, ui.options.start_uri.c_str());
  gtk_widget_show_all(ui.window);
  ui.main_loop_running = true;
  gtk_main();
  ui.main_loop_running = false;
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  // The text is built here, on the emitting thread, so the main loop only joins finished pieces.
  QueuedEvent queued;
  const Json* shown = &payload;
  Json without_trace;
  if (shared_->tracing && payload.is_object() && payload.contains(arrivals_member)) {
    without_trace = payload;
    for (const auto& run : without_trace[arrivals_member])
      queued.arrivals.emplace_back(run.at(0).get<std::int64_t>(), run.at(1).get<std::int64_t>());
    without_trace.erase(arrivals_member);
    shown = &without_trace;
  }
  queued.text = "[" + dump(Json(std::string(event))) + "," + dump(*shown) + "]";
  bool post = false;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    if (shared_->events.size() >= shared_->max_events) {
      shared_->events.pop_front();
      dropped = ++shared_->dropped;
    }
    shared_->events.push_back(std::move(queued));
    // A scheduling call already queued reads the flag when it runs; otherwise one is queued now.
    if (!can_wait(event)) shared_->prompt_pending = true;
    post = !std::exchange(shared_->delivery_posted, true);
  }
  // One warning per thousand, so a stalled page cannot flood the log.
  if (dropped % 1000 == 1) logger()->warn("The page is not keeping up: {} events dropped so far", dropped);
  if (post) post_to_main(shared_, [](Ui& ui) { ui.schedule_delivery(); });
}

bool GtkShell::wants_arrival_stamps() { return shared_->tracing; }

bool GtkShell::has_main_window() {
  std::lock_guard lock(shared_->mutex);
  return !shared_->closed;
}

std::optional<std::string> GtkShell::set_main_title(std::string_view title) {
  if (!has_main_window()) return window_gone;
  post_to_main(shared_, [title = std::string(title)](Ui& ui) {
    if (ui.window) gtk_window_set_title(GTK_WINDOW(ui.window), title.c_str());
  });
  return std::nullopt;
}

std::optional<std::string> GtkShell::set_always_on_top(bool enabled) {
  if (!has_main_window()) return window_gone;
  post_to_main(shared_, [enabled](Ui& ui) {
    if (ui.window) gtk_window_set_keep_above(GTK_WINDOW(ui.window), enabled ? TRUE : FALSE);
  });
  return std::nullopt;
}

std::optional<std::string> GtkShell::close_window() {
  if (!has_main_window()) return window_gone;
  // The close itself runs on the main loop; the window's destroy then ends gtk_main and with it the program.
  post_to_main(shared_, [](Ui& ui) {
    if (ui.window) gtk_window_close(GTK_WINDOW(ui.window));
  });
  return std::nullopt;
}

}  // namespace lv::gui
