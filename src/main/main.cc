// The process entry: the main thread becomes the UI thread.
#include <string>
#include <vector>

#include "main/run_app.h"
#include "platform/context_thread.h"

int main(int argc, char** argv) {
  kelvory::platform::name_this_thread("main");
  std::vector<std::string> args(argv, argv + argc);
  return kelvory::run_app(std::move(args));
}
