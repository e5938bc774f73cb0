// What the commands get of the GTK shell (kelvory::Shell): the state
// registry, the configuration, the worker pool, the opener, the native file
// dialogs and the window "main"; plus the Responder that settles one call of
// the page.
//
// Threads: the object is made and destroyed on the UI thread. spawn,
// open_url, the dialogs and focus_main_window may be called from any thread;
// whatever touches GTK is carried to the UI thread (the default main context)
// and, where an answer is needed, the caller waits for it there. The backup
// commands call the dialogs from their pool tasks; called on the UI thread, a
// dialog runs a nested loop of the default main context until it is answered.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "command/call.h"
#include "command/shell.h"
#include "platform/gtk/bridge.h"
#include "platform/thread_pool.h"

namespace kelvory::platform {

class GtkShell final : public Shell {
 public:
  // `opener`: whether open_url may launch the browser (the opener plugin).
  GtkShell(Config config, bool opener);
  ~GtkShell() override;

  StateRegistry& states() override { return states_; }
  const Config& config() const override { return config_; }
  void spawn(std::function<void()> job) override;
  void spawn_blocking(std::function<void()> job) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::optional<std::filesystem::path> save_dialog(const std::string& title,
                                                   const std::string& default_name) override;
  std::optional<std::filesystem::path> open_dialog(const std::string& title) override;
  void focus_main_window(bool unminimize) override;

  // The window "main", or nullptr; set and cleared on the UI thread.
  void set_main_window(GtkWindow* window) { main_window_ = window; }
  GtkWindow* main_window() const { return main_window_; }

  // Cancels every dialog still waiting, fails every open still waiting for
  // the event loop, and waits up to `patience` for the tasks in flight. Called once the event loop has ended. False when tasks
  // still run (the caller then ends the process without waiting for them).
  bool shut_down(std::chrono::milliseconds patience);

 private:
  struct DialogWait;
  struct OpenWait;
  static constexpr std::string_view kClosing = "the application is closing";
  std::optional<std::filesystem::path> run_dialog(bool save, const std::string& title,
                                                  const std::string& default_name);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  StateRegistry states_;
  Config config_;
  bool opener_;
  std::thread::id ui_thread_;
  GtkWindow* main_window_ = nullptr;  // UI thread only
  std::mutex dialogs_mutex_;
  std::vector<std::shared_ptr<DialogWait>> dialogs_;  // guarded by dialogs_mutex_
  std::vector<std::shared_ptr<OpenWait>> opens_;       // guarded by dialogs_mutex_
  bool shutting_down_ = false;                         // guarded by dialogs_mutex_
  std::unique_ptr<ThreadPool> pool_;
};

// Settles one page call through its WebKit reply: a value's JSON text goes
// into `answers` and the reply resolves with its ticket (the page's bridge
// fetches and parses it), a failure rejects with the message. May be settled
// from any thread; the reply is always answered on the UI thread. A responder
// dropped unsettled rejects the call, so no promise hangs.
class GtkResponder final : public Responder {
 public:
  GtkResponder(WebKitScriptMessageReply* reply, std::shared_ptr<AnswerStore> answers);
  ~GtkResponder() override;
  void settle(CommandResult result) override;

 private:
  std::atomic<WebKitScriptMessageReply*> reply_;
  std::shared_ptr<AnswerStore> answers_;
};

}  // namespace kelvory::platform
