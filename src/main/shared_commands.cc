// The wrappers of online sharing. Their bodies belong to src/shared; until
// they are part of the build each command fetches its state, decodes its
// arguments and answers that sharing is not available.
#include <string>
#include <utility>

#include "main/command_args.h"
#include "main/commands.h"
#include "shared/relay.h"
#include "store/local_store.h"

namespace kelvory::commands {
namespace {
// Wraps the sharing commands: each one decodes what it needs in a fixed order and answers the
// first failure at once. Load and save end in the not-available message even when state and
// arguments are good, while request goes on to the exchange with the sharing server and answers
// its result.
constexpr std::string_view kSharing = "Online sharing";
}  // namespace

// "Online sharing" gives "Online sharing is not available in this build."
std::string not_available_message(std::string_view feature) {
  std::string text(feature);
  text.append(" is not available in this build.");
  return text;
}

void shared_load_command(Shell& shell, Call& call) {
  auto disk = fetch_state<store::SharedStorage>(shell, call, "disk");
  if (!disk) return answer(call, std::unexpected(std::move(disk.error())));
  answer(call, std::unexpected(not_available_message(kSharing)));
}

// The state is fetched before the argument is decoded, so a call that fails on both answers the
// disk error.
void shared_save_command(Shell& shell, Call& call) {
  auto disk = fetch_state<store::SharedStorage>(shell, call, "disk");
  if (!disk) return answer(call, std::unexpected(std::move(disk.error())));
  Args args(call);
  auto state = args.any("state");
  if (!state) return answer(call, std::unexpected(std::move(state.error())));
  answer(call, std::unexpected(not_available_message(kSharing)));
}

void shared_request_command(Shell& shell, Call& call) {
  Args args(call);
  auto path = args.required_string("path");
  if (!path) return answer(call, std::unexpected(std::move(path.error())));
  auto token = args.optional_string("token");
  if (!token) return answer(call, std::unexpected(std::move(token.error())));
  auto body = args.optional_any("body");
  if (!body) return answer(call, std::unexpected(std::move(body.error())));
  // Each value was checked above, which the dereferences need; the moves leave the decoded copies
  // spent.
  shared::SharedRequest request{std::move(*path), std::move(*token), std::move(*body)};
  shared::SharingServer server{shell.config().sharing_base, shell.config().tls_roots};
  answer(call, shared::shared_request(request, server));
}

}  // namespace kelvory::commands
