// The process entry: the main thread becomes the UI thread. It carries the
// program's name, which is what ps, top and pgrep show for the process.
#include <string>
#include <vector>

#include "main/run_app.h"
#include "platform/context_thread.h"
#include "platform/shell.h"

int main(int argc, char** argv) {
  kelvory::platform::name_this_thread("kelvory");
  // The shell catches at each of its entry points; this is the last line for
  // what the start itself throws before the event loop runs.
  try {
    std::vector<std::string> args(argv, argv + argc);
    return kelvory::run_app(std::move(args));
  } catch (...) {
    kelvory::report_startup_error(std::string(kelvory::platform::kSetupThrew));
    return kelvory::kExitNormal;
  }
}
