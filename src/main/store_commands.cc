// The wrappers of the local store's commands: get_state and edit_item in
// place, export_backup and import_backup as tasks with the shell's dialogs.
#include <optional>
#include <string>
#include <utility>

#include "main/command_args.h"
#include "main/commands.h"
#include "store/backup.h"
#include "store/local_store.h"
#include "store/state_view.h"

namespace kelvory::commands {
namespace {

// The store's dialog interface on top of the shell's native dialogs.
class ShellDialogs final : public store::BackupDialogs {
 public:
  explicit ShellDialogs(Shell& shell) : shell_(shell) {}
  std::optional<std::filesystem::path> save_dialog(std::string_view title,
                                                   std::string_view default_name) override {
    return shell_.save_dialog(std::string(title), std::string(default_name));
  }
  std::optional<std::filesystem::path> open_dialog(std::string_view title) override {
    return shell_.open_dialog(std::string(title));
  }

 private:
  Shell& shell_;
};

}  // namespace

void get_state_command(Shell& shell, Call& call) {
  auto local = fetch_state<store::LocalStore>(shell, call, "local");
  if (!local) return answer(call, std::unexpected(std::move(local.error())));
  answer(call, to_result(store::get_state(**local)));
}

void edit_item_command(Shell& shell, Call& call) {
  auto local = fetch_state<store::LocalStore>(shell, call, "local");
  if (!local) return answer(call, std::unexpected(std::move(local.error())));
  Args args(call);
  auto kind = args.required_string("kind");
  if (!kind) return answer(call, std::unexpected(std::move(kind.error())));
  auto id = args.optional_string("id");
  if (!id) return answer(call, std::unexpected(std::move(id.error())));
  auto patch = args.object("patch");
  if (!patch) return answer(call, std::unexpected(std::move(patch.error())));
  answer(call, to_result(store::edit_item(**local, *kind, *id, *patch)));
}

void export_backup_command(Shell& shell, Call& call) {
  auto local = fetch_state<store::LocalStore>(shell, call, "local");
  if (!local) return answer(call, std::unexpected(std::move(local.error())));
  ShellDialogs dialogs(shell);
  answer(call, to_result(store::export_backup(**local, dialogs)));
}

void import_backup_command(Shell& shell, Call& call) {
  auto local = fetch_state<store::LocalStore>(shell, call, "local");
  if (!local) return answer(call, std::unexpected(std::move(local.error())));
  ShellDialogs dialogs(shell);
  answer(call, to_result(store::import_backup(**local, dialogs)));
}

}  // namespace kelvory::commands
