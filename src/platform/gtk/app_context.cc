// The application context: constants of the program plus the page files the
// build embedded, built on the context thread; and the guard around the setup
// hook. Nothing here reads the disk or the environment.
#include <optional>

#include "platform/context_thread.h"
#include "platform/shell.h"

namespace kelvory::platform {

AppContext build_app_context() {
  AppContext context;
  context.files = embedded_files();
  context.icon_png = embedded_icon_png();
  return context;
}

std::expected<AppContext, std::string> build_on_thread(size_t stack_bytes,
                                                       const std::function<AppContext()>& build,
                                                       const std::string& abnormal_end) {
  std::optional<AppContext> context;
  auto end = run_on_thread(stack_bytes, [&] { context = build(); });
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end != JobEnd::Returned || !context) return std::unexpected(abnormal_end);
  return std::move(*context);
}

std::expected<void, std::string> run_setup_hook(const SetupHook& hook, Shell& shell) {
  if (!hook) return {};
  try {
    return hook(shell);
  } catch (...) {
    return std::unexpected(std::string(kSetupThrew));
  }
}

}  // namespace kelvory::platform
