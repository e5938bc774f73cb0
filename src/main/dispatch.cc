// The dispatcher: the eleven command names, where each one runs, and the
// hand-over of a task's call to the async run time. It keeps no state and
// takes no lock.
#include <array>
#include <string_view>
#include <utility>

#include "main/app.h"
#include "main/commands.h"

namespace kelvory {
namespace {

enum class Runs { InPlace, Task };

struct Route {
  std::string_view name;
  Runs runs;
  void (*command)(Shell&, Call&);
};

constexpr std::array<Route, 11> kRoutes{{
    {"get_state", Runs::InPlace, commands::get_state_command},
    {"edit_item", Runs::InPlace, commands::edit_item_command},
    {"export_backup", Runs::Task, commands::export_backup_command},
    {"import_backup", Runs::Task, commands::import_backup_command},
    {"open_support", Runs::InPlace, commands::open_support},
    {"microsoft_preview", Runs::Task, commands::microsoft_preview_command},
    {"microsoft_commit", Runs::InPlace, commands::microsoft_commit_command},
    {"microsoft_cancel", Runs::InPlace, commands::microsoft_cancel_command},
    {"shared_load", Runs::InPlace, commands::shared_load_command},
    {"shared_save", Runs::InPlace, commands::shared_save_command},
    {"shared_request", Runs::Task, commands::shared_request_command},
}};

}  // namespace

bool dispatch_command(Shell& shell, Call& call) {
  for (const Route& route : kRoutes) {
    if (call.name != route.name) continue;  // whole name, byte for byte
    if (route.runs == Runs::InPlace) {
      route.command(shell, call);
    } else {
      // The task owns the call from here on; the shell outlives its pool.
      shell.spawn([&shell, command = route.command, task_call = std::move(call)]() mutable {
        command(shell, task_call);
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
