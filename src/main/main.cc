// The process entry: the main thread becomes the UI thread. It carries the
// program's name, which is what ps, top and pgrep show for the process.
#include <string>
#include <vector>

#include "main/run_app.h"
#include "platform/context_thread.h"

int main(int argc, char** argv) {
  kelvory::platform::name_this_thread("kelvory");
  std::vector<std::string> args(argv, argv + argc);
  return kelvory::run_app(std::move(args));
}
