// The GTK shell as the commands see it: the worker pool, the opener, the
// native file dialogs, the window "main", and the responder of one page call.
#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <utility>

#include "command/command.h"
#include "json/writer.h"

namespace kelvory::platform {

namespace {

// Runs `job` on the UI thread: at once when called there, otherwise queued on
// the default main context. The job runs inside GLib's dispatch: what it
// throws stops there (each job answers its waiter on its own failure paths).
void on_ui(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct ReplyJob {
  WebKitScriptMessageReply* reply;
  CommandResult result;
  std::shared_ptr<AnswerStore> answers;
};

void answer_reply(WebKitScriptMessageReply* reply, CommandResult result, std::shared_ptr<AnswerStore> answers) {
  auto* job = new ReplyJob{reply, std::move(result), std::move(answers)};
  on_ui([job] {
    std::unique_ptr<ReplyJob> owned(job);
    try {
      if (owned->result) {
        // One context for every answer: a JSCValue only carries the short ticket across.
        static JSCContext* context = jsc_context_new();
        std::string ticket = owned->answers->put(json::into_text(std::move(*owned->result)));
        JSCValue* value = jsc_value_new_string(context, ticket.c_str());
        webkit_script_message_reply_return_value(owned->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(owned->reply, owned->result.error().c_str());
      }
    } catch (...) {
      // The answer could not be passed on (no memory for its text): the page still hears of it.
      webkit_script_message_reply_return_error_message(owned->reply, std::string(commands::kUnexpectedFailure).c_str());
    }
    webkit_script_message_reply_unref(owned->reply);
  });
}

}  // namespace

GtkResponder::GtkResponder(WebKitScriptMessageReply* reply, std::shared_ptr<AnswerStore> answers)
    : reply_(webkit_script_message_reply_ref(reply)), answers_(std::move(answers)) {}

GtkResponder::~GtkResponder() {
  if (WebKitScriptMessageReply* reply = reply_.exchange(nullptr)) {
    answer_reply(reply, std::unexpected(std::string("The command ended without an answer.")), answers_);
  }
}

void GtkResponder::settle(CommandResult result) {
  if (WebKitScriptMessageReply* reply = reply_.exchange(nullptr)) {
    answer_reply(reply, std::move(result), answers_);
  }
}

struct GtkShell::DialogWait {
  std::promise<std::optional<std::filesystem::path>> answer;
  std::once_flag answered;
  void give(std::optional<std::filesystem::path> path) {
    std::call_once(answered, [&] { answer.set_value(std::move(path)); });
  }
};

struct GtkShell::OpenWait {
  std::promise<std::expected<void, std::string>> answer;
  std::once_flag answered;
  void give(std::expected<void, std::string> outcome) {
    std::call_once(answered, [&] { answer.set_value(std::move(outcome)); });
  }
};

GtkShell::GtkShell(Config config, bool opener)
    : config_(std::move(config)),
      opener_(opener),
      ui_thread_(std::this_thread::get_id()),
      pool_(std::make_unique<ThreadPool>()) {}

GtkShell::~GtkShell() { shut_down(std::chrono::hours(1)); }

bool GtkShell::shut_down(std::chrono::milliseconds patience) {
  std::vector<std::shared_ptr<DialogWait>> waiting;
  std::vector<std::shared_ptr<OpenWait>> opening;
  {
    std::lock_guard lock(dialogs_mutex_);
    shutting_down_ = true;
    waiting.swap(dialogs_);
    opening.swap(opens_);
  }
  // The loop is gone: no dialog can answer any more, so each counts as
  // cancelled, and no open waiting for the loop will run.
  for (auto& wait : waiting) wait->give(std::nullopt);
  for (auto& wait : opening) wait->give(std::unexpected(std::string(kClosing)));
  if (!pool_) return true;
  // A task may wait minutes on the network; the window is gone, so the
  // process does not wait for it beyond `patience`.
  auto done = std::make_shared<std::promise<void>>();
  auto idle = done->get_future();
  std::thread([pool = pool_.get(), done] {
    pool->wait_idle();
    done->set_value();
  }).detach();
  if (idle.wait_for(patience) != std::future_status::ready) return false;
  pool_.reset();
  return true;
}

void GtkShell::spawn(std::function<void()> job) { pool_->spawn(std::move(job)); }

void GtkShell::spawn_blocking(std::function<void()> job) { pool_->spawn_blocking(std::move(job)); }

std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
  if (!opener_) return std::unexpected(std::string("no opener is registered"));
  auto launch = [url]() -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "the browser could not be started";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    return {};
  };
  if (on_ui_thread()) return launch();
  auto wait = std::make_shared<OpenWait>();
  auto answer = wait->answer.get_future();
  {
    std::lock_guard lock(dialogs_mutex_);
    if (shutting_down_) return std::unexpected(std::string(kClosing));
    opens_.push_back(wait);
  }
  // The loop may end before it runs the job; shut_down then answers instead.
  on_ui([wait, launch] {
    try {
      wait->give(launch());
    } catch (...) {
      wait->give(std::unexpected(std::string("the browser could not be started")));
    }
  });
  auto outcome = answer.get();
  std::lock_guard lock(dialogs_mutex_);
  std::erase(opens_, wait);
  return outcome;
}

std::optional<std::filesystem::path> GtkShell::save_dialog(const std::string& title,
                                                           const std::string& default_name) {
  return run_dialog(true, title, default_name);
}

std::optional<std::filesystem::path> GtkShell::open_dialog(const std::string& title) {
  return run_dialog(false, title, "");
}

// The one filter of both backup dialogs: "JSON", showing *.json.
static void add_json_filter(GtkFileChooser* chooser) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "JSON");
  gtk_file_filter_add_pattern(filter, "*.json");
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

std::optional<std::filesystem::path> GtkShell::run_dialog(bool save, const std::string& title,
                                                          const std::string& default_name) {
  auto wait = std::make_shared<DialogWait>();
  auto answer = wait->answer.get_future();
  {
    std::lock_guard lock(dialogs_mutex_);
    if (shutting_down_) return std::nullopt;
    dialogs_.push_back(wait);
  }
  auto show = [this, wait, save, title, default_name] {
    // Backup dialogs have no owner window and no starting folder.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    add_json_filter(chooser);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The dialog answers through its response signal, so the event loop runs on
    // while the user chooses; the waiting task holds no lock meanwhile.
    auto* slot = new std::shared_ptr<DialogWait>(wait);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto& waiting = *static_cast<std::shared_ptr<DialogWait>*>(data);
          std::optional<std::filesystem::path> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
              try {
                path = std::filesystem::path(name);
              } catch (...) {
                path.reset();  // counts as cancelled
              }
              g_free(name);
            }
          }
          waiting->give(std::move(path));
          g_object_unref(native);
        }),
        slot, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  };

  if (on_ui_thread()) {
    show();
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, TRUE);
    }
  } else {
    // A dialog that cannot be shown counts as cancelled.
    on_ui([show, wait] {
      try {
        show();
      } catch (...) {
        wait->give(std::nullopt);
      }
    });
  }
  std::optional<std::filesystem::path> path = answer.get();
  std::lock_guard lock(dialogs_mutex_);
  std::erase(dialogs_, wait);
  return path;
}

void GtkShell::focus_main_window(bool unminimize) {
  on_ui([this, unminimize] {
    if (main_window_ == nullptr) return;
    if (unminimize) {
      gtk_window_deiconify(main_window_);
    } else {
      // Presenting a minimised window maps it again: a focus request that must
      // not restore the window leaves a minimised one where it is.
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(main_window_));
      if (window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
    }
    gtk_window_present_with_time(main_window_, GDK_CURRENT_TIME);
  });
}

}  // namespace kelvory::platform
