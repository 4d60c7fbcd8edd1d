// The program's window on Linux: GTK3 + WebKitGTK 4.1. The page comes from the "tessaline" URI
// scheme (secure, CORS-enabled) served from the embedded asset table; commands arrive through a
// reply-capable script message handler; replies and events go back on the main thread in order.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "main_queue.hpp"
#include "platform/desktop_app.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "single_instance.hpp"
#include "text/utf8.hpp"
#include "transport_script.hpp"
#include "types/json_write.hpp"
#include "util/log.hpp"
#include "view_environment.hpp"

namespace vek {
namespace {

using linux_shell::MainQueue;
using linux_shell::SingleInstance;
using Json = nlohmann::ordered_json;

const lyr::log::Logger kLog("vek_desk_client_lib");
constexpr const char* kScheme = "tessaline";
constexpr const char* kStartUrl = "tessaline://localhost/index.html";
constexpr auto kRelaunchWait = std::chrono::seconds(15);

class LinuxDesktopApp final : public AppHandle {
 public:
  LinuxDesktopApp(const DesktopOptions& options, DesktopHooks hooks)
      : options_(options), hooks_(std::move(hooks)), queue_(std::make_shared<MainQueue>()) {}

  int run(SingleInstance instance);

  // AppHandle
  void emit(std::string_view event, Json payload) override;
  bool minimize_main_window() override;
  bool show_main_window() override;
  lyr::Status request_close_main_window() override;
  void exit(int status) override;

 private:
  void build_window();
  void set_window_icon();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  static void reply_later(MainQueue& queue, WebKitScriptMessageReply* reply, JSCContext* context,
                          CommandReply answer);
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static gboolean on_single_instance(gint, GIOCondition, gpointer self);
  static gboolean on_terminate_signal(gpointer self);
  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self);
  static gboolean on_start_settled(gpointer self);

  const DesktopOptions& options_;
  DesktopHooks hooks_;
  std::shared_ptr<MainQueue> queue_;
  std::optional<SingleInstance> instance_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> window_alive_{false};
  std::atomic<int> exit_status_{0};
  bool loop_running_ = false;
  guint start_settled_timer_ = 0;
  std::jthread scavenger_stopper_;
};

// Stopping the allocator's scavenger holds the allocator until the scavenger's current turn ends
// (about a tenth of a second, measured on the start: the window came that much later), so it
// waits until the start is over, and runs off the main thread.
constexpr guint kStartSettledSeconds = 10;

gboolean LinuxDesktopApp::on_start_settled(gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  app->start_settled_timer_ = 0;
  app->scavenger_stopper_ = std::jthread([] { linux_shell::stop_allocator_scavenger_here(); });
  return G_SOURCE_REMOVE;
}

// ---- assets ----

void LinuxDesktopApp::serve_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->options_.assets, path != nullptr ? path : "");
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(served->bytes.size());
  auto* owned = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string mime(served->mime_type);
  const std::string bare = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- page messages ----

gboolean LinuxDesktopApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<LinuxDesktopApp*>(self)->on_message(value, reply);
  return TRUE;  // answered now or later, exactly once
}

void LinuxDesktopApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // Only the program's own page may talk to the native side.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !g_str_has_prefix(uri, "tessaline://")) {
    webkit_script_message_reply_return_error_message(reply, "page not allowed");
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  Json message;
  try {
    message = Json::parse(text != nullptr ? text : "null");
  } catch (const std::exception&) {
    message = nullptr;
  }
  g_free(text);
  const std::string kind =
      message.is_object() && message.value("kind", Json()).is_string() ? message["kind"] : "";
  if (kind == "invoke" && message.value("name", Json()).is_string()) {
    const std::string name = message["name"];
    const Json args = message.value("args", Json::object());
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The queue, not this object: a late answer after the loop has ended is dropped.
    CommandResponder respond = [queue = queue_, reply, context, answered](CommandReply answer) {
      if (answered->exchange(true)) return;
      reply_later(*queue, reply, context, std::move(answer));
    };
    bool handled = false;
    try {
      handled = hooks_.command && hooks_.command(name, args, respond);
    } catch (const std::exception& e) {
      respond(std::string(e.what()));
      return;
    }
    if (!handled) respond(std::string("unknown command " + name));
    return;
  }
  if (kind == "minimize" && app_config::page_operation_allowed("minimize")) {
    minimize_main_window();
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(context));
    return;
  }
  webkit_script_message_reply_return_error_message(
      reply, ("operation not allowed: " + (kind.empty() ? std::string("?") : kind)).c_str());
}

// Everything that goes to the page is UTF-8 text made here, off the main thread: a JSON answer
// through the tolerant encoder, a failure text with U+FFFD for its bad bytes (a server's error
// page may hold any bytes). Neither can throw, so no reply or event can end the program.
void LinuxDesktopApp::reply_later(MainQueue& queue, WebKitScriptMessageReply* reply,
                                  JSCContext* context, CommandReply answer) {
  const bool resolved = std::holds_alternative<Json>(answer);
  std::string text = resolved ? to_compact_text(std::get<Json>(answer))
                              : text::to_valid_utf8(std::get<std::string>(answer));
  queue.post([reply, context, resolved, text = std::move(text)] {
    if (resolved) {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void LinuxDesktopApp::emit(std::string_view event, Json payload) {
  std::string script = "window.__TESSALINE_DELIVER__&&window.__TESSALINE_DELIVER__(" +
                       to_compact_text(Json(std::string(event))) + "," + to_compact_text(payload) +
                       ");";
  queue_->post([this, script = std::move(script)] {
    if (view_ == nullptr || !window_alive_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

// ---- window ----

bool LinuxDesktopApp::minimize_main_window() {
  if (!window_alive_) return false;
  gtk_window_iconify(GTK_WINDOW(window_));
  return true;
}

bool LinuxDesktopApp::show_main_window() {
  if (!window_alive_) return false;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

lyr::Status LinuxDesktopApp::request_close_main_window() {
  if (!window_alive_) return lyr::Error("主窗口不存在", lyr::ErrorKind::NotFound);
  queue_->post([this] {
    if (window_alive_) gtk_window_close(GTK_WINDOW(window_));
  });
  return lyr::ok();
}

void LinuxDesktopApp::exit(int status) {
  exit_status_ = status;
  queue_->post([this] {
    if (window_alive_) gtk_widget_destroy(window_);  // closes without asking the close hook
    if (loop_running_) {
      loop_running_ = false;
      gtk_main_quit();
    }
  });
}

gboolean LinuxDesktopApp::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  try {
    const bool close = !app->hooks_.close_requested || app->hooks_.close_requested(*app);
    return close ? FALSE : TRUE;
  } catch (const std::exception& e) {
    kLog.error("close handler failed: {}", e.what());
    return TRUE;
  }
}

void LinuxDesktopApp::on_destroy(GtkWidget*, gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  app->window_alive_ = false;
  app->view_ = nullptr;
  app->window_ = nullptr;
  if (app->loop_running_) {
    app->loop_running_ = false;
    gtk_main_quit();
  }
}

gboolean LinuxDesktopApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows only the program's own page; links leave through open_external.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !(g_str_has_prefix(uri, "tessaline:") || g_str_has_prefix(uri, "about:"))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void LinuxDesktopApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(app_config::kPackageName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<LinuxDesktopApp*>(data)->view_;
                   }),
                   app);
}

gboolean LinuxDesktopApp::on_single_instance(gint, GIOCondition, gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  auto caller = SingleInstance::accept(app->instance_->fd());
  if (!caller) return G_SOURCE_CONTINUE;
  bool runs_on = true;
  if (caller->message() == "focus" && app->hooks_.second_launch) {
    try {
      runs_on = app->hooks_.second_launch(*app);
    } catch (const std::exception& e) {
      kLog.error("second launch handler failed: {}", e.what());
    }
  }
  // A copy that is ending leaves the start unanswered: it takes over once the socket closes.
  if (runs_on) caller->answer();
  return G_SOURCE_CONTINUE;
}

gboolean LinuxDesktopApp::on_terminate_signal(gpointer self) {
  auto* app = static_cast<LinuxDesktopApp*>(self);
  if (app->hooks_.terminate_requested) {
    app->hooks_.terminate_requested(*app);
  } else {
    app->exit(0);
  }
  return G_SOURCE_CONTINUE;
}

// Ctrl+Q quits as the application menu's Quit does elsewhere: through the program's exit path.
gboolean LinuxDesktopApp::on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                      gpointer self) {
  on_terminate_signal(self);
  return TRUE;
}

// The front end's own icon (the embedded /icon.png), scaled to the window icon's 32 x 32.
void LinuxDesktopApp::set_window_icon() {
  auto icon = serve_asset(options_.assets, "/icon.png");
  if (!icon || icon->key != "/icon.png") return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const auto* data = reinterpret_cast<const guchar*>(icon->bytes.data());
  if (gdk_pixbuf_loader_write(loader, data, icon->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      gtk_window_set_icon(GTK_WINDOW(window_), small);
      g_object_unref(small);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void LinuxDesktopApp::build_window() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, &LinuxDesktopApp::serve_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"tessaline://*/*", nullptr};
  const std::string script =
      std::string(options_.init_script) + "\n" + std::string(linux_shell::kTransportScript);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, linux_shell::kMessageHandlerName.data(), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tessaline",
                   G_CALLBACK(&on_script_message), this);

  // Settings go in with the view, so its web process starts with them.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page is a small form-like interface. Drawn without compositing, a change repaints only
  // the area that changed; composited, each frame composites the whole view again (with software
  // GL twice the CPU for a clock that changes once a second) and the first frame waits for GL.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  // The web process starts and loads the page while the window is built around the view.
  webkit_web_view_load_uri(view_, kStartUrl);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(options_.title).c_str());
  gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  set_window_icon();
  g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_accel_group_connect(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{},
                          g_cclosure_new(G_CALLBACK(&on_quit_key), this, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  g_object_unref(accelerators);
  g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
  window_alive_ = true;
  gtk_widget_realize(window_);
  if (!options_.resizable) {
    // No maximise button and no resize edges: the window manager reads these Motif hints.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    gdk_window_set_functions(
        gdk_window, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    gdk_window_set_decorations(gdk_window,
                               static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE |
                                                            GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
  }
  gtk_widget_show_all(window_);
}

int LinuxDesktopApp::run(SingleInstance instance) {
  instance_.emplace(std::move(instance));
  linux_shell::set_current_single_instance_fd(instance_->fd());
  const guint watch = instance_->guarding()
                          ? g_unix_fd_add(instance_->fd(), G_IO_IN, &on_single_instance, this)
                          : 0;
  std::vector<guint> signal_watches;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_watches.push_back(g_unix_signal_add(sig, &on_terminate_signal, this));
  }
  build_window();
  if (hooks_.setup) {
    lyr::Status setup = hooks_.setup(*this);
    if (!setup) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   setup.error().message().c_str());
      std::fflush(stderr);
      std::_Exit(101);
    }
  }
  // setup may already have asked to exit: the queued exit runs inside the loop.
  start_settled_timer_ = g_timeout_add_seconds(kStartSettledSeconds, &on_start_settled, this);
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  if (start_settled_timer_ != 0) g_source_remove(start_settled_timer_);
  // Nobody answers a later start from here on: close the socket now, so that a start waiting
  // for an answer sees it close and takes over instead of waiting for the tasks below.
  if (watch != 0) g_source_remove(watch);
  linux_shell::set_current_single_instance_fd(-1);
  instance_->release();
  // Nothing may reach this object once it is gone: let the program's tasks end first.
  if (hooks_.loop_ended) hooks_.loop_ended();
  queue_->close();
  for (guint id : signal_watches) g_source_remove(id);
  if (window_alive_) gtk_widget_destroy(window_);
  return exit_status_;
}

}  // namespace

int run_desktop_app(const DesktopOptions& options, DesktopHooks hooks) {
  auto instance = SingleInstance::acquire(options.identifier, options.relaunched, kRelaunchWait);
  if (!instance) {
    std::fprintf(stderr, "running the application failed: %s\n",
                 instance.error().to_string().c_str());
    return 101;
  }
  if (!instance->has_value()) return 0;  // the running copy shows its window
  g_set_prgname(std::string(options.identifier).c_str());
  linux_shell::tune_view_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "running the application failed: cannot open the display\n");
    return 101;
  }
  LinuxDesktopApp app(options, std::move(hooks));
  return app.run(std::move(**instance));
}

}  // namespace vek
