// The GTK application behind AppBuilder: the single-instance guard on the
// program folder (its lock and its door, see platform/single_instance.h), the
// window "main" with its web view, the page scheme, the invoke bridge, the
// setup hook and the automation mode for WebKitWebDriver.
//
// Everything here runs on the UI thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "command/command.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_server.h"
#include "platform/gtk/window_guard.h"
#include "platform/single_instance.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kelvory::platform {

struct AppBuilder::Parts {
  std::vector<std::string> args;
  bool automation = false;
  bool opener = false;
  std::string key;
  std::string script;
  SecondInstanceHandler second_instance;
  SetupHook setup;
  Dispatcher dispatch;
  std::function<std::string(const std::string&)> unknown;
  StartupErrorReport report;
};

namespace {

class GtkApp;

// Ties one web view's message handler to the application.
struct ViewSlot {
  GtkApp* app;
  WebKitWebView* view;
};

// A later launch at the door, read while the event loop goes on.
struct KnockWatch {
  GtkApp* app;
  Knock knock;
  guint source = 0;
};

// A later launch: its command line went to the running instance (or found no
// door) while the application was built; it ends with exit code 0.
class LaterLaunch final : public App {
 public:
  int run() override { return 0; }
};

class GtkApp final : public App {
 public:
  GtkApp(AppBuilder::Parts parts, AppContext context, std::optional<Claimed> claimed)
      : parts_(std::move(parts)),
        context_(std::move(context)),
        shell_(context_.config, parts_.opener),
        claimed_(std::move(claimed)) {
    std::vector<std::string> digests{script_hash_source(parts_.script)};
    csp_ = content_security_policy(digests);
    // Our own guard makes the program single: the bus name GApplication
    // would claim is not used (its later launches wait on the running
    // instance without a time-out, even after its event loop has ended).
    app_ = gtk_application_new(context_.config.app_id.c_str(),
                               GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  }

  ~GtkApp() override {
    close_door();
    if (web_context_ != nullptr) g_object_unref(web_context_);
    g_object_unref(app_);
  }

  int run() override {
    std::vector<char*> argv;
    for (std::string& arg : parts_.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (claimed_ && claimed_->door) {
      door_source_ = g_unix_fd_add(claimed_->door->fd(), GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), on_door, this);
    }
    int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
    // Nothing answers later launches any more: they must not wait on this
    // instance while its tasks end. The lock stays until the process ends.
    close_door();
    if (!shell_.shut_down(std::chrono::seconds(5))) std::_Exit(status);
    return status;
  }

 private:
  // GLib calls back into C++ from C frames: nothing may unwind out of any
  // handler below. A failure of the start is reported like a failed setup.
  static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    try {
      self->first_launch();
    } catch (...) {
      if (!self->ready_ && !self->failed_) {
        try {
          self->fail_start(std::string(kSetupThrew));
        } catch (...) {
          g_application_quit(G_APPLICATION(self->app_));
        }
      }
    }
    return 0;
  }

  // ---- Later launches at the door --------------------------------------------

  static gboolean on_door(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0) {
      self->door_source_ = 0;  // a broken door is watched no more; later launches find no answer
      return G_SOURCE_REMOVE;
    }
    try {
      while (auto knock = self->claimed_->door->accept()) {
        auto& watch = self->knocks_.emplace_back(std::make_unique<KnockWatch>(KnockWatch{self, std::move(*knock)}));
        watch->source = g_unix_fd_add(watch->knock.fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      on_knock, watch.get());
      }
    } catch (...) {
      // No memory for one more launch: it finds its connection closed and ends.
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_knock(gint, GIOCondition, gpointer data) {
    auto* watch = static_cast<KnockWatch*>(data);
    GtkApp* self = watch->app;
    Knock::Progress progress = watch->knock.read_available();
    if (progress == Knock::Progress::More) return G_SOURCE_CONTINUE;
    if (progress == Knock::Progress::Complete) {
      try {
        auto message = decode_launch(watch->knock.bytes());
        if (message && self->parts_.second_instance) {
          self->parts_.second_instance(self->shell_, message->args, message->cwd);
        }
        if (message) watch->knock.answer();
      } catch (...) {
        // The launch hears nothing and ends all the same.
      }
    }
    // The source goes with its watch (returning G_SOURCE_REMOVE removes it).
    watch->source = 0;
    self->knocks_.remove_if([watch](const std::unique_ptr<KnockWatch>& w) { return w.get() == watch; });
    return G_SOURCE_REMOVE;
  }

  void close_door() {
    if (door_source_ != 0) g_source_remove(door_source_);
    door_source_ = 0;
    for (auto& watch : knocks_) {
      if (watch->source != 0) g_source_remove(watch->source);
    }
    knocks_.clear();  // a launch still sending finds its connection closed
    if (claimed_) claimed_->door.reset();
  }

  void first_launch() {
    if (started_) return;
    started_ = true;
    auto folder = app_data_folder(context_.config.app_id);
    // A folder that cannot be made (so no lock either) is the setup hook's to report.
    make_web_context(folder ? std::optional(*folder) : std::nullopt);

    if (parts_.automation) {
      // The driver asks for the web views; hold the application until then.
      g_application_hold(G_APPLICATION(app_));
      held_ = true;
      run_setup();
      return;
    }
    open_main_window(false);
    run_setup();
  }

  void run_setup() {
    auto result = run_setup_hook(parts_.setup, shell_);
    if (result) {
      ready_ = true;
      return;
    }
    fail_start(result.error());
  }

  // The start-up error report, and the end of the event loop.
  void fail_start(const std::string& text) {
    failed_ = true;
    // No command may run after a failed setup: the page goes before the box.
    if (GtkWindow* window = shell_.main_window()) gtk_widget_destroy(GTK_WIDGET(window));
    g_application_hold(G_APPLICATION(app_));
    if (parts_.report) parts_.report(text);
    g_application_release(G_APPLICATION(app_));
    if (held_) {
      held_ = false;
      g_application_release(G_APPLICATION(app_));
    }
    g_application_quit(G_APPLICATION(app_));
  }

  void make_web_context(const std::optional<std::filesystem::path>& folder) {
    WebKitWebsiteDataManager* data = nullptr;
    if (folder) {
      std::string base = (*folder / "webview" / "data").string();
      std::string cache = (*folder / "webview" / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Secure: Web Crypto and crypto.randomUUID need a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (parts_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    try {
      static_cast<GtkApp*>(data)->serve(request);
    } catch (...) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The page file could not be served.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  }

  void serve(WebKitURISchemeRequest* request) {
    auto* self = this;
    std::string host, path;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
      if (const char* h = g_uri_get_host(uri)) host = h;
      path = g_uri_get_path(uri);
      g_uri_unref(uri);
    }
    PageAnswer answer = host == kIpcHost ? serve_answer_request(*self->answers_, path)
                                         : serve_page_request(self->context_.files, host, path, self->csp_);
    // The body (an answer of some megabytes) is handed over, not copied.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    // These headers replace the content type the response would otherwise
    // carry, so Content-Type is among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  WebKitWebView* make_view(bool automation) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the application's own page gets the bridge; the native side checks
    // the page's origin again on every call.
    std::string own_pages = std::string(kPageOrigin) + "/*";
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(parts_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(content);
    auto* slot = new ViewSlot{this, view};
    g_signal_connect_data(content, ("script-message-with-reply-received::" + handler).c_str(),
                          G_CALLBACK(on_page_message), slot,
                          [](gpointer data, GClosure*) { delete static_cast<ViewSlot*>(data); },
                          GConnectFlags(0));
    return view;
  }

  // The window "main" with its web view on the page. The automation mode makes
  // it when the driver asks for a view.
  WebKitWebView* open_main_window(bool automation) {
    const WindowConfig& config = context_.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
    set_icon(GTK_WINDOW(window));
    gtk_application_add_window(app_, GTK_WINDOW(window));

    WebKitWebView* view = make_view(automation);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // window.close() from the page, or the driver ending its session.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    guard_main_window(GTK_WINDOW(window), view, context_.product_name, kPageOrigin);

    shell_.set_main_window(GTK_WINDOW(window));
    std::string page = std::string(kPageOrigin) + "/" + config.page;
    webkit_web_view_load_uri(view, page.c_str());
    gtk_widget_show_all(window);
    return view;
  }

  void set_icon(GtkWindow* window) {
    if (context_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    // An icon that does not load leaves the window without one; nothing else changes.
    if (gdk_pixbuf_loader_write(loader, context_.icon_png.data(), context_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  static void on_window_destroyed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (GTK_WIDGET(self->shell_.main_window()) == window) self->shell_.set_main_window(nullptr);
  }

  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* slot = static_cast<ViewSlot*>(data);
    const std::string failed(commands::kUnexpectedFailure);
    std::shared_ptr<GtkResponder> responder;
    try {
      responder = std::make_shared<GtkResponder>(reply, slot->app->answers_);
    } catch (...) {
      webkit_script_message_reply_return_error_message(reply, failed.c_str());
      return TRUE;
    }
    try {
      slot->app->handle_call(slot->view, message, responder);
    } catch (...) {
      try {
        responder->settle(std::unexpected(failed));  // a no-op when the call has answered
      } catch (...) {
      }
    }
    return TRUE;
  }

  void handle_call(WebKitWebView* view, JSCValue* message, const std::shared_ptr<GtkResponder>& responder) {
    if (!ready_ || failed_) {
      responder->settle(std::unexpected(std::string("The application has not started.")));
      return;
    }
    gchar* text = jsc_value_to_json(message, 0);
    const gchar* uri = webkit_web_view_get_uri(view);
    auto checked = check_page_call(uri != nullptr ? uri : "", text != nullptr ? text : "", parts_.key);
    g_free(text);
    if (!checked) {
      responder->settle(std::unexpected(checked.error()));
      return;
    }
    Call call{std::move(checked->cmd), std::move(checked->args), responder};
    if (!parts_.dispatch || !parts_.dispatch(shell_, call)) {
      std::string refusal = parts_.unknown ? parts_.unknown(call.name) : "Unknown command.";
      responder->settle(std::unexpected(std::move(refusal)));
    }
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.product_name.c_str());
    webkit_application_info_set_version(info, build_info::kVersionMajor, build_info::kVersionMinor,
                                        build_info::kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->failed_) return nullptr;
    GtkWindow* previous = self->shell_.main_window();
    WebKitWebView* view = nullptr;
    try {
      view = self->open_main_window(true);
    } catch (...) {
      return nullptr;  // the driver is told no view was made
    }
    // The new window holds the application now; the hold made for the
    // driver is no longer needed once a window exists.
    if (self->held_ && previous == nullptr) {
      self->held_ = false;
      g_application_release(G_APPLICATION(self->app_));
    }
    return view;
  }

  AppBuilder::Parts parts_;
  AppContext context_;
  GtkShell shell_;
  std::string csp_;
  std::shared_ptr<AnswerStore> answers_ = std::make_shared<AnswerStore>();
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  // The folder's lock and door; none when the folder could not be found or made.
  std::optional<Claimed> claimed_;
  guint door_source_ = 0;
  std::list<std::unique_ptr<KnockWatch>> knocks_;
  bool started_ = false;
  bool ready_ = false;
  bool failed_ = false;
  bool held_ = false;
};

}  // namespace

AppBuilder::AppBuilder(std::vector<std::string> args) : parts_(std::make_unique<Parts>()) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") parts_->automation = true;
  }
  parts_->args = std::move(args);
  parts_->key = make_invoke_key();
  parts_->script = bridge_script(parts_->key);
}

AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin_opener() {
  parts_->opener = true;
  return *this;
}

AppBuilder& AppBuilder::plugin_single_instance(SecondInstanceHandler handler) {
  parts_->second_instance = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::dispatcher(Dispatcher dispatch,
                                   std::function<std::string(const std::string&)> unknown) {
  parts_->dispatch = std::move(dispatch);
  parts_->unknown = std::move(unknown);
  return *this;
}

AppBuilder& AppBuilder::on_startup_error(StartupErrorReport report) {
  parts_->report = std::move(report);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context) {
  if (!g_application_id_is_valid(context.config.app_id.c_str())) {
    return std::unexpected("The application identifier \"" + context.config.app_id + "\" is not valid.");
  }
  // The window's class (WM_CLASS) is the application id, the name the desktop
  // entry and the icons go by.
  // (GTK's start-up sets the class from the name, so the class comes after it.)
  g_set_prgname(context.config.app_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("Could not open a window: no display is available."));
  }
  gdk_set_program_class(context.config.app_id.c_str());
  // The single-instance guard, once the display is there (a start without one
  // writes nothing): a later launch hands its command line over and ends
  // here, before any window exists.
  std::optional<Claimed> claimed;
  if (auto folder = app_data_folder(context.config.app_id)) {
    std::string cwd;
    if (gchar* here = g_get_current_dir()) {
      cwd = here;
      g_free(here);
    }
    auto outcome = claim_instance(*folder, LaunchMessage{std::move(cwd), parts_->args});
    if (outcome && std::holds_alternative<Forwarded>(*outcome)) return std::unique_ptr<App>(new LaterLaunch);
    if (!outcome) {
      // A folder that cannot be made is the setup hook's to report. One that
      // exists but cannot be locked ends the start here: the lock is all that
      // keeps a second instance from writing "data.json" beside this one.
      std::error_code ec;
      if (std::filesystem::is_directory(*folder, ec)) {
        return std::unexpected("Could not lock the program folder: " + outcome.error());
      }
    } else {
      claimed.emplace(std::move(std::get<Claimed>(*outcome)));
    }
  }
  return std::unique_ptr<App>(new GtkApp(std::move(*parts_), std::move(context), std::move(claimed)));
}

void show_error_box(const std::string& caption, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;  // no display: the stderr line is all there is
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // GTK 3 no longer draws the message type's icon by itself; the box shows
  // the error icon, so it is set explicitly (the call is deprecated, not gone).
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(icon);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace kelvory::platform
