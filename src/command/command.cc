// run_command: the command convention applied to one call from its table
// entry, and the exception boundary around every command body.
#include "command/command.h"

#include <utility>

namespace kelvory::commands {
namespace {

// Checks one argument by its kind; answers the refusal when it fails.
std::optional<std::string> refusal(const Args& args, const ArgSpec& spec) {
  auto failed = [](const auto& outcome) -> std::optional<std::string> {
    if (outcome) return std::nullopt;
    return outcome.error();
  };
  switch (spec.kind) {
    case Arg::RequiredString: return failed(args.required_string(spec.key));
    case Arg::OptionalString: return failed(args.optional_string(spec.key));
    case Arg::Object: return failed(args.object(spec.key));
    case Arg::StringArray: return failed(args.string_array(spec.key));
    case Arg::Boolean: return failed(args.boolean(spec.key));
    case Arg::Any: return failed(args.any(spec.key));
    case Arg::OptionalAny: return failed(args.optional_any(spec.key));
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
      CommandInput input(command.args, call.args);
      for (const StateSpec& state : command.states) {
        auto fetched = state.fetch(shell.states());
        if (!fetched) return std::unexpected(missing_state_message(call.name, state.name));
        input.states_.emplace_back(state.type, std::move(fetched));
      }
      Args args(call);
      for (const ArgSpec& arg : command.args) {
        if (auto refused = refusal(args, arg)) return std::unexpected(std::move(*refused));
      }
      return command.body(shell, input);
    }();
  } catch (...) {
    result = std::unexpected(std::string(kUnexpectedFailure));
  }
  answer(call, std::move(result));
}

const json::Value* CommandInput::value(std::string_view key, Arg kind) const {
  for (const ArgSpec& spec : specs_) {
    if (spec.key != key) continue;
    if (spec.kind != kind) break;
    const json::Value* found = args_.find(std::string(key));
    return found != nullptr && !(found->is_null() && (kind == Arg::OptionalString || kind == Arg::OptionalAny))
               ? found
               : nullptr;
  }
  throw std::logic_error("a command asked for an argument it does not declare");
}

std::optional<std::string> CommandInput::optional_string(std::string_view key) const {
  const json::Value* found = value(key, Arg::OptionalString);
  return found ? std::optional<std::string>(found->as_string()) : std::nullopt;
}

std::vector<std::string> CommandInput::strings(std::string_view key) const {
  std::vector<std::string> strings;
  for (const json::Value& element : value(key, Arg::StringArray)->as_array()) strings.push_back(element.as_string());
  return strings;
}

std::optional<json::Value> CommandInput::optional_any(std::string_view key) const {
  const json::Value* found = value(key, Arg::OptionalAny);
  return found ? std::optional<json::Value>(*found) : std::nullopt;
}

}  // namespace kelvory::commands
