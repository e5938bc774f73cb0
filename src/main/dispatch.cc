// The dispatcher: the eleven command names, where each one runs, and the
// hand-over of a task's call to the async run time. Each subsystem declares
// its commands (states, arguments, body) in its own commands.cc.
#include "main/dispatch.h"

#include <array>
#include <utility>

#include "main/commands.h"
#include "microsoft/commands.h"
#include "shared/commands.h"

namespace kelvory {
namespace {

using commands::CommandSpec;

constexpr std::array<const CommandSpec*, 11> kCommands{{
    &commands::get_state_command,
    &commands::edit_item_command,
    &commands::export_backup_command,
    &commands::import_backup_command,
    &commands::open_support_command,
    &microsoft::preview_command,
    &microsoft::commit_command,
    &microsoft::cancel_command,
    &shared::load_command,
    &shared::save_command,
    &shared::request_command,
}};

}  // namespace

bool dispatch_command(Shell& shell, Call& call) {
  for (const CommandSpec* command : kCommands) {
    if (call.name != command->name) continue;  // whole name, byte for byte
    if (command->runs == commands::Runs::InPlace) {
      commands::run_command(*command, shell, call);
    } else {
      // The task owns the call from here on; the shell outlives its pool.
      shell.spawn([&shell, command, task_call = std::move(call)]() mutable {
        commands::run_command(*command, shell, task_call);
      });
    }
    return true;
  }
  return false;
}

std::string unknown_command_message(const std::string& name) {
  return "command `" + name + "` not found";
}

}  // namespace kelvory
