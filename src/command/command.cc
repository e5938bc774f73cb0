// run_command: the command convention applied to one call from its table
// entry, and the exception boundary around every command body.
#include "command/command.h"

#include <utility>

namespace kelvory::commands {
namespace {

std::expected<CommandInput::Decoded, std::string> decode(const Args& args, const ArgSpec& spec) {
  auto as_decoded = [](auto outcome) -> std::expected<CommandInput::Decoded, std::string> {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return CommandInput::Decoded(std::move(*outcome));
  };
  switch (spec.kind) {
    case Arg::RequiredString: return as_decoded(args.required_string(spec.key));
    case Arg::OptionalString: return as_decoded(args.optional_string(spec.key));
    case Arg::Object: return as_decoded(args.object(spec.key));
    case Arg::StringArray: return as_decoded(args.string_array(spec.key));
    case Arg::Boolean: return as_decoded(args.boolean(spec.key));
    case Arg::Any: return as_decoded(args.any(spec.key));
    case Arg::OptionalAny: return as_decoded(args.optional_any(spec.key));
  }
  std::unreachable();
}

}  // namespace

void run_command(const CommandSpec& command, Shell& shell, Call& call) {
  CommandResult result = std::unexpected(std::string(kUnexpectedFailure));
  // Nothing a body throws may leave here: in place it would unwind through the
  // web view's callback, in a task it would end the process.
  try {
    result = [&]() -> CommandResult {
      CommandInput input;
      for (const StateSpec& state : command.states) {
        auto fetched = state.fetch(shell.states());
        if (!fetched) return std::unexpected(missing_state_message(call.name, state.name));
        input.states_.emplace_back(state.type, std::move(fetched));
      }
      Args args(call);
      for (const ArgSpec& arg : command.args) {
        auto decoded = decode(args, arg);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        input.args_.emplace_back(arg.key, std::move(*decoded));
      }
      return command.body(shell, input);
    }();
  } catch (...) {
    result = std::unexpected(std::string(kUnexpectedFailure));
  }
  answer(call, std::move(result));
}

std::string not_available_message(std::string_view feature) {
  std::string text(feature);
  text.append(" is not available in this build.");
  return text;
}

}  // namespace kelvory::commands
