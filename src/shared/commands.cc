// Online sharing's commands: their states and arguments, and each body a
// call into the relay (relay.h) or the protected workspace file
// (workspace_file.h).
#include "shared/commands.h"

#include "shared/relay.h"
#include "shared/workspace_file.h"
#include "store/local_store.h"

namespace kelvory::shared {
namespace {

using namespace commands;

// Each command pairs a spec with a body that unpacks its input and hands it on. The load and save
// bodies take the SharedStorage state and derive the workspace keys from its path and the
// configured app id; the request body uses no state, only its arguments and the server settings in
// the shell's configuration.
constexpr StateSpec kDisk[] = {state<store::SharedStorage>("disk")};
constexpr ArgSpec kSaveArgs[] = {{"state", Arg::Any}};
constexpr ArgSpec kRequestArgs[] = {
    {"path", Arg::RequiredString}, {"token", Arg::OptionalString}, {"body", Arg::OptionalAny}};

CommandResult load(Shell& shell, const CommandInput& in) {
  store::SharedStorage& disk = in.state<store::SharedStorage>();
  return shared_load(disk, workspace_keys(disk, shell.config().app_id));
}

CommandResult save(Shell& shell, const CommandInput& in) {
  store::SharedStorage& disk = in.state<store::SharedStorage>();
  return to_result(shared_save(disk, in.any("state"), workspace_keys(disk, shell.config().app_id)));
}

CommandResult request(Shell& shell, const CommandInput& in) {
  SharedRequest request{in.string("path"), in.optional_string("token"), in.optional_any("body")};
  SharingServer server{shell.config().sharing_base, shell.config().tls_roots};
  return shared_request(request, server);
}

}  // namespace

constexpr CommandSpec load_command{"shared_load", Runs::InPlace, kDisk, {}, load};
constexpr CommandSpec save_command{"shared_save", Runs::InPlace, kDisk, kSaveArgs, save};
// A task because shared_request blocks its thread until the exchange ends, up to 20 s; the other
// two only work on the local file.
constexpr CommandSpec request_command{"shared_request", Runs::Task, {}, kRequestArgs, request};

}  // namespace kelvory::shared
