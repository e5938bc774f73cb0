// The Microsoft To Do import's commands: their states and arguments, and each
// body a call into the import. Until the preview is part of the build its
// body answers that it is not available, so the page never mistakes it for a
// finished import.
#include "microsoft/commands.h"

#include "microsoft/import_commit.h"
#include "microsoft/import_session.h"
#include "store/local_store.h"

namespace kelvory::microsoft {
namespace {

using namespace commands;

constexpr std::string_view kImport = "Microsoft To Do import";

constexpr StateSpec kLocalAndSession[] = {state<store::LocalStore>("local"), state<store::ImportSession>("session")};
constexpr StateSpec kSession[] = {state<store::ImportSession>("session")};
constexpr ArgSpec kCommitArgs[] = {{"selected", Arg::StringArray}, {"restoreDeletedTasks", Arg::Boolean}};

// in.state<store::LocalStore>(), in.state<store::ImportSession>()
CommandResult preview(Shell&, const CommandInput&) { return std::unexpected(not_available_message(kImport)); }

CommandResult commit(Shell&, const CommandInput& in) {
  auto result = microsoft_commit(in.state<store::LocalStore>(), in.state<store::ImportSession>(), in.strings("selected"),
                                 in.boolean("restoreDeletedTasks"));
  if (!result) return std::unexpected(std::move(result.error()));
  return serialize_commit_result(*result);
}

CommandResult cancel(Shell&, const CommandInput& in) {
  return to_result(microsoft_cancel(in.state<store::ImportSession>()));
}

}  // namespace

constexpr CommandSpec preview_command{"microsoft_preview", Runs::Task, kLocalAndSession, {}, preview};
constexpr CommandSpec commit_command{"microsoft_commit", Runs::InPlace, kLocalAndSession, kCommitArgs, commit};
constexpr CommandSpec cancel_command{"microsoft_cancel", Runs::InPlace, kSession, {}, cancel};

}  // namespace kelvory::microsoft
