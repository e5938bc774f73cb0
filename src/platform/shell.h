// The desktop shell: the builder through which run_app composes the program
// (opener, single instance, setup hook, command dispatcher, application
// context) and the application it builds, which owns the UI thread's event
// loop, the window "main" and its web view.
//
// This header carries no GTK type, so the start-up code in src/main can use it;
// the implementation lives in src/platform/gtk (GTK 3 + WebKitGTK 4.1). All of
// it runs on the UI thread (the thread that calls AppBuilder::build and
// App::run), except build_app_context, which run_app calls on the context
// thread and which touches nothing but constants and the embedded files.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/build_info.h"
#include "command/call.h"
#include "command/config.h"
#include "command/shell.h"
#include "platform/embedded_files.h"

namespace kelvory::platform {

// The window "main" as the configuration describes it. Sizes are logical
// pixels; the toolkit scales them.
struct WindowConfig {
  std::string label = "main";
  std::string title = "Kelvory";
  std::string page = "index.html";
  int width = 1200;
  int height = 760;
  int min_width = 900;
  int min_height = 500;
  bool resizable = true;
  bool decorated = true;
};

// Everything the shell needs before anything runs; read-only once built.
struct AppContext {
  Config config;
  std::string product_name = "Kelvory";
  std::string version{build_info::kVersion};
  std::string description = "Kelvory local task manager";
  WindowConfig window;
  // The page files, each one Brotli stream, served under the page origin.
  std::span<const EmbeddedFile> files;
  // The window icon (PNG); empty leaves the window without an icon of its own.
  std::span<const unsigned char> icon_png;
};

// Assembles the context from the configuration constants and the embedded
// page files. Pure: safe on any thread.
AppContext build_app_context();

// Runs `build` on a new thread whose stack is `stack_bytes` large and waits
// for it. Failure: "unable to create thread with 8MiB stack: <reason>" style
// text when the thread cannot be started (the size is named in MiB), or
// `abnormal_end` when `build` ended by an exception.
std::expected<AppContext, std::string> build_on_thread(size_t stack_bytes,
                                                       const std::function<AppContext()>& build,
                                                       const std::string& abnormal_end);

// The start-up error box: modal, no owner window, the error icon, one OK
// button, caption `caption`, body `text`. Blocks until it is closed (it runs
// its own nested loop, so it may be called inside the event loop).
void show_error_box(const std::string& caption, const std::string& text);

using SetupHook = std::function<std::expected<void, std::string>(Shell&)>;

// The failure of a setup hook that threw instead of answering.
inline constexpr std::string_view kSetupThrew = "An unexpected error stopped the start-up.";

// Runs `hook` (none: success); an exception it throws becomes the failure
// kSetupThrew, so the start-up error report is made instead of unwinding
// into the event loop.
std::expected<void, std::string> run_setup_hook(const SetupHook& hook, Shell& shell);
using Dispatcher = std::function<bool(Shell&, Call&)>;
// A later launch's command line (program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>;
using StartupErrorReport = std::function<void(const std::string& text)>;

class App;

class AppBuilder {
 public:
  // Makes the per-launch invoke key and the page-side bridge script. `args`
  // is the process's command line; "--automation" switches on the mode in
  // which WebKitWebDriver asks for the web views.
  explicit AppBuilder(std::vector<std::string> args);
  ~AppBuilder();
  AppBuilder(const AppBuilder&) = delete;
  AppBuilder& operator=(const AppBuilder&) = delete;

  // Opens URLs in the user's default browser (Shell::open_url).
  AppBuilder& plugin_opener();
  // Makes the program a single instance of its program folder: a later
  // launch hands its command line and folder to `handler` in the running
  // instance (on the UI thread) and ends with exit code 0 before any window
  // exists; while the running instance is closing, a later launch ends with
  // exit code 0 and hands nothing over.
  AppBuilder& plugin_single_instance(SecondInstanceHandler handler);
  // Runs once, after the window "main" exists, before any command is served.
  AppBuilder& setup(SetupHook hook);
  // Receives every call of the page that passed the bridge's checks; a call
  // it answers false for is refused with `unknown(name)`.
  AppBuilder& dispatcher(Dispatcher dispatch, std::function<std::string(const std::string&)> unknown);
  // Reports a failed setup hook (after the window "main" is gone).
  AppBuilder& on_startup_error(StartupErrorReport report);

  // Builds the application: opens the display and prepares the toolkit, then
  // takes the program folder for this instance (or, in a later launch, hands
  // the command line over and answers an App whose run() ends at once with
  // exit code 0). Failure: the shell's own message (no display, for instance,
  // or a program folder that exists but cannot be locked).
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

  // What the builder has collected (defined by the implementation).
  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  virtual ~App() = default;
  // Runs the event loop until the window "main" is closed or a setup failure
  // has been reported (a later launch answers at once). Answers the process's
  // exit code.
  virtual int run() = 0;
};

}  // namespace kelvory::platform
