// The wrappers of the Microsoft To Do import. Their bodies belong to
// src/microsoft; until they are part of the build each command fetches its
// states, decodes its arguments and answers that the import is not
// available, so the page never mistakes it for a finished import.
#include <utility>

#include "main/command_args.h"
#include "main/commands.h"
#include "store/local_store.h"

namespace kelvory::commands {
namespace {
constexpr std::string_view kImport = "Microsoft To Do import";
}  // namespace

void microsoft_preview_command(Shell& shell, Call& call) {
  auto local = fetch_state<store::LocalStore>(shell, call, "local");
  if (!local) return answer(call, std::unexpected(std::move(local.error())));
  auto session = fetch_state<store::ImportSession>(shell, call, "session");
  if (!session) return answer(call, std::unexpected(std::move(session.error())));
  answer(call, std::unexpected(not_available_message(kImport)));
}

void microsoft_commit_command(Shell& shell, Call& call) {
  auto local = fetch_state<store::LocalStore>(shell, call, "local");
  if (!local) return answer(call, std::unexpected(std::move(local.error())));
  auto session = fetch_state<store::ImportSession>(shell, call, "session");
  if (!session) return answer(call, std::unexpected(std::move(session.error())));
  Args args(call);
  auto selected = args.string_array("selected");
  if (!selected) return answer(call, std::unexpected(std::move(selected.error())));
  auto restore_deleted_tasks = args.boolean("restoreDeletedTasks");
  if (!restore_deleted_tasks) return answer(call, std::unexpected(std::move(restore_deleted_tasks.error())));
  answer(call, std::unexpected(not_available_message(kImport)));
}

void microsoft_cancel_command(Shell& shell, Call& call) {
  auto session = fetch_state<store::ImportSession>(shell, call, "session");
  if (!session) return answer(call, std::unexpected(std::move(session.error())));
  answer(call, std::unexpected(not_available_message(kImport)));
}

}  // namespace kelvory::commands
