// open_support: wrapper and body in one. The opener's own error is dropped:
// the page shows the address instead, so the user can open it by hand.
#include <string>

#include "main/commands.h"

namespace kelvory::commands {

std::string support_failure_message(std::string_view support_url) {
  std::string text = "Could not open Revolut. Visit ";
  text.append(support_url).append(" in your browser.");
  return text;
}

namespace {

CommandResult open_support(Shell& shell, const CommandInput&) {
  const std::string& url = shell.config().support_url;
  if (!shell.open_url(url)) return std::unexpected(support_failure_message(url));
  return json::Value(nullptr);
}

}  // namespace

constexpr CommandSpec open_support_command{"open_support", Runs::InPlace, {}, {}, open_support};

}  // namespace kelvory::commands
