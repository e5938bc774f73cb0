// run_app, on_second_instance and the start-up error report.
#include "main/run_app.h"

#include <cstdio>

#include "main/dispatch.h"
#include "main/setup.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kelvory {

namespace {

// Registers the program's hooks on the shell's builder, builds the application context on its own
// thread, then builds the application and runs its event loop. The setup hook finds the data
// folder and registers the states there. A failed context writes one stderr line and has its own
// exit code; a failed build goes through report_startup_error and ends with kExitNormal. The stack
// size here, 8 MiB (8,388,608 bytes), is for the context's thread only.
constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kContextFailed =
    "Kelvory: the generated application context failed during its creation";

// A missing folder ends the setup before any state is registered.
std::expected<void, std::string> setup(Shell& shell) {
  auto folder = platform::app_data_folder(shell.config().app_id);
  if (!folder) return std::unexpected(folder.error());
  return setup_app_state(shell.states(), *folder);
}

}  // namespace

void report_startup_error(const std::string& text) {
  std::string line = "Kelvory startup error: " + text + "\n";
  // Written and flushed before the error box, which blocks until it is dismissed.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  platform::show_error_box("Kelvory startup error", text + "\n" + "Existing task data has not been overwritten.");
}

void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd) {
  (void)args;
  (void)cwd;
  shell.focus_main_window(true);
}

int run_app(std::vector<std::string> args) {
  platform::AppBuilder builder(std::move(args));
  builder.plugin_opener();
  builder.plugin_single_instance(on_second_instance);
  builder.setup(setup);
  builder.dispatcher(dispatch_command, unknown_command_message);
  builder.on_startup_error(report_startup_error);

  auto context = platform::build_on_thread(kContextStack, platform::build_app_context, kContextFailed);
  if (!context) {
    std::string line = context.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return kExitContextFailed;
  }

  auto app = builder.build(std::move(*context));
  if (!app) {
    report_startup_error(app.error());
    return kExitNormal;
  }
  return (*app)->run();
}

}  // namespace kelvory
