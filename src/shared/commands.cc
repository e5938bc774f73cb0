// Online sharing's commands: their states and arguments, and each body a
// call into the relay (relay.h) or the protected workspace file. Until the
// workspace file is part of the build, shared_load and shared_save answer
// that sharing is not available.
#include "shared/commands.h"

#include "shared/relay.h"
#include "store/local_store.h"

namespace kelvory::shared {
namespace {

using namespace commands;

constexpr std::string_view kSharing = "Online sharing";

constexpr StateSpec kDisk[] = {state<store::SharedStorage>("disk")};
constexpr ArgSpec kSaveArgs[] = {{"state", Arg::Any}};
constexpr ArgSpec kRequestArgs[] = {
    {"path", Arg::RequiredString}, {"token", Arg::OptionalString}, {"body", Arg::OptionalAny}};

// in.state<store::SharedStorage>()
CommandResult load(Shell&, const CommandInput&) { return std::unexpected(not_available_message(kSharing)); }

// ... and in.any("state")
CommandResult save(Shell&, const CommandInput&) { return std::unexpected(not_available_message(kSharing)); }

CommandResult request(Shell& shell, const CommandInput& in) {
  SharedRequest request{in.string("path"), in.optional_string("token"), in.optional_any("body")};
  SharingServer server{shell.config().sharing_base, shell.config().tls_roots};
  return shared_request(request, server);
}

}  // namespace

constexpr CommandSpec load_command{"shared_load", Runs::InPlace, kDisk, {}, load};
constexpr CommandSpec save_command{"shared_save", Runs::InPlace, kDisk, kSaveArgs, save};
constexpr CommandSpec request_command{"shared_request", Runs::Task, {}, kRequestArgs, request};

}  // namespace kelvory::shared
