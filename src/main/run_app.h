// The program's start: run_app composes the application on the desktop
// shell (opener, single instance, the setup hook, the command dispatcher and
// the application context), builds it and runs its event loop, or reports
// why the start failed.
//
// Runs on the UI thread (the process's main thread) only.
#pragma once

#include <string>
#include <vector>

#include "command/call.h"
#include "command/shell.h"

namespace kelvory {

// Exit codes of the process.
inline constexpr int kExitNormal = 0;          // closed, forwarded, or after a start-up error report
inline constexpr int kExitContextFailed = 101;  // the application context could not be built

// Answers the process's exit code once the event loop has ended (or at once,
// for a later launch or a failed start). `args` is the command line, the
// program's path first; it is forwarded to a running instance, and
// "--automation" starts the mode driven by WebKitWebDriver.
int run_app(std::vector<std::string> args);

// A later launch reported itself: bring the window "main" back and focus it.
// The later launch's arguments and folder are not used.
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// The start-up error report: the stderr line "Kelvory startup error: " + text,
// then the blocking error box with `text` and the note that the task data was
// kept.
void report_startup_error(const std::string& text);

}  // namespace kelvory
