// The Microsoft To Do import's commands: their states and arguments, and each
// body a call into the import.
#include "microsoft/commands.h"

#include "microsoft/graph_reader.h"
#include "microsoft/import_commit.h"
#include "microsoft/import_preview.h"
#include "microsoft/import_session.h"
#include "store/local_store.h"

namespace kelvory::microsoft {
namespace {

using namespace commands;

// Binds the import's three commands to their states, arguments and bodies. Preview runs as a task
// and hands the import a set of callbacks for the work that needs the shell; commit and cancel run
// in place on the UI thread. They all use the one ImportSession, so commit or cancel can reach it
// while a preview is still on its worker.
constexpr StateSpec kLocalAndSession[] = {state<store::LocalStore>("local"), state<ImportSession>("session")};
constexpr StateSpec kSession[] = {state<ImportSession>("session")};
constexpr ArgSpec kCommitArgs[] = {{"selected", Arg::StringArray}, {"restoreDeletedTasks", Arg::Boolean}};

// On a worker of the run time; the shell and the states outlive the task.
CommandResult preview(Shell& shell, const CommandInput& in) {
  ImportSession& session = in.state<ImportSession>();
  PreviewSteps steps;
  // The callbacks hold the shell by reference and own nothing, so they are valid only as long as
  // the shell is.
  steps.spawn_blocking = [&shell](std::function<void()> job) { shell.spawn_blocking(std::move(job)); };
  steps.sign_in = [&shell] { return run_sign_in_listener(shell); };
  steps.read = [&shell, &session](const SignInResult& signed_in) {
    return read_microsoft_lists(shell.config(), signed_in, session);
  };
  // False leaves out the restore from minimised; the window is only focused.
  steps.focus = [&shell] { shell.focus_main_window(false); };
  return microsoft_preview(in.state<store::LocalStore>(), session, steps);
}

CommandResult commit(Shell&, const CommandInput& in) {
  // The arguments are read by the names in kCommitArgs. An error text passes through unchanged,
  // and only a success is serialised.
  auto result = microsoft_commit(in.state<store::LocalStore>(), in.state<ImportSession>(), in.strings("selected"),
                                 in.boolean("restoreDeletedTasks"));
  if (!result) return std::unexpected(std::move(result.error()));
  return serialize_commit_result(*result);
}

CommandResult cancel(Shell&, const CommandInput& in) {
  return to_result(microsoft_cancel(in.state<ImportSession>()));
}

}  // namespace

constexpr CommandSpec preview_command{"microsoft_preview", Runs::Task, kLocalAndSession, {}, preview};
constexpr CommandSpec commit_command{"microsoft_commit", Runs::InPlace, kLocalAndSession, kCommitArgs, commit};
constexpr CommandSpec cancel_command{"microsoft_cancel", Runs::InPlace, kSession, {}, cancel};

}  // namespace kelvory::microsoft
