// The wrappers of the local store's commands: get_state and edit_item in
// place, export_backup and import_backup as tasks with the shell's dialogs.
#include <optional>
#include <string>

#include "main/commands.h"
#include "store/backup.h"
#include "store/local_commands.h"

namespace kelvory::commands {
namespace {

// The store's dialog interface on top of the shell's native dialogs.
class ShellDialogs final : public store::BackupDialogs {
 public:
  // Keeps only a reference, so an instance must not outlive the shell; the command bodies create
  // it on their own stack for one call.
  explicit ShellDialogs(Shell& shell) : shell_(shell) {}
  std::optional<std::filesystem::path> save_dialog(std::string_view title,
                                                   std::string_view default_name) override {
    // The shell takes std::string references and a string_view does not convert to one implicitly,
    // hence the explicit copies.
    return shell_.save_dialog(std::string(title), std::string(default_name));
  }
  std::optional<std::filesystem::path> open_dialog(std::string_view title) override {
    return shell_.open_dialog(std::string(title));
  }

 private:
  Shell& shell_;
};

// Shared by all four commands, whose bodies each read the LocalStore back by type.
constexpr StateSpec kLocal[] = {state<store::LocalStore>("local")};
constexpr ArgSpec kEditArgs[] = {{"kind", Arg::RequiredString}, {"id", Arg::OptionalString}, {"patch", Arg::Object}};

CommandResult get_state(Shell&, const CommandInput& in) {
  return to_result(store::get_state(in.state<store::LocalStore>()));
}

// Reads each argument by the name and kind listed in kEditArgs, so a change to one needs the same
// change in the other. Only "id" may be absent.
CommandResult edit_item(Shell&, const CommandInput& in) {
  return to_result(store::edit_item(in.state<store::LocalStore>(), in.string("kind"), in.optional_string("id"),
                                    in.object("patch")));
}

// The dialogs block the calling thread until the user answers, which is why this body and
// import_backup run as tasks and not on the UI thread.
CommandResult export_backup(Shell& shell, const CommandInput& in) {
  ShellDialogs dialogs(shell);
  return to_result(store::export_backup(in.state<store::LocalStore>(), dialogs));
}

CommandResult import_backup(Shell& shell, const CommandInput& in) {
  ShellDialogs dialogs(shell);
  return to_result(store::import_backup(in.state<store::LocalStore>(), dialogs));
}

}  // namespace

// In place: the call is answered before dispatch_command returns, so the store's work here holds
// up the UI thread.
constexpr CommandSpec get_state_command{"get_state", Runs::InPlace, kLocal, {}, get_state};
constexpr CommandSpec edit_item_command{"edit_item", Runs::InPlace, kLocal, kEditArgs, edit_item};
constexpr CommandSpec export_backup_command{"export_backup", Runs::Task, kLocal, {}, export_backup};
constexpr CommandSpec import_backup_command{"import_backup", Runs::Task, kLocal, {}, import_backup};

}  // namespace kelvory::commands
