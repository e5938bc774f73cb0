// How a command is declared: its name, where it runs, the registered states
// it fetches, its page arguments and its body, all in one table entry that
// the dispatcher (src/main/dispatch.cc) reads. Each subsystem declares its
// own commands in its own commands.cc; run_command applies the command
// convention for all of them.
//
//   constexpr StateSpec kCommitStates[] = {state<store::LocalStore>("local"), state<microsoft::ImportSession>("session")};
//   constexpr ArgSpec kCommitArgs[] = {{"selected", Arg::StringArray}, {"restoreDeletedTasks", Arg::Boolean}};
//   CommandResult commit(Shell&, const CommandInput& in) {
//     return to_result(body(in.state<store::LocalStore>(), in.strings("selected"), in.boolean("restoreDeletedTasks")));
//   }
//   constexpr CommandSpec microsoft_commit_command{"microsoft_commit", Runs::InPlace, kCommitStates, kCommitArgs, commit};
//
// run_command fetches the states, then decodes the arguments, both in table
// order; the first failure answers the call with its refusal and the body
// never runs. A body that throws answers a failure message instead of
// unwinding into the shell or ending a worker.
#pragma once

#include <memory>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "command/arguments.h"
#include "command/call.h"
#include "command/shell.h"
#include "json/value.h"

namespace kelvory::commands {

enum class Runs {
  InPlace,  // inside dispatch_command, on the UI thread
  Task,     // as a task on the worker pool; the dispatcher returns at once
};

// The kinds of page argument (see arguments.h for what each accepts).
enum class Arg {
  RequiredString,  // Args::required_string
  OptionalString,  // Args::optional_string
  Object,          // Args::object
  StringArray,     // Args::string_array
  Boolean,         // Args::boolean
  Any,             // Args::any
  OptionalAny,     // Args::optional_any
};

struct ArgSpec {
  std::string_view key;
  Arg kind;
};

// A registered state, reached by the argument name `name`.
struct StateSpec {
  std::string_view name;
  std::shared_ptr<void> (*fetch)(const StateRegistry&);
  const std::type_info* type;
};

template <class T>
constexpr StateSpec state(std::string_view name) {
  return {name, [](const StateRegistry& states) -> std::shared_ptr<void> { return states.try_state<T>(); },
          &typeid(T)};
}

// What run_command hands a body: the fetched states and the decoded
// arguments, read from the call (which lives while the body runs). The
// getters name a state or key of the command's own table with its kind;
// asking for another is a fault of the command and throws.
class CommandInput {
 public:
  template <class T>
  T& state() const {
    for (const auto& [type, state] : states_) {
      if (*type == typeid(T)) return *std::static_pointer_cast<T>(state);
    }
    throw std::logic_error("a command asked for a state it does not fetch");
  }

  const std::string& string(std::string_view key) const { return value(key, Arg::RequiredString)->as_string(); }
  std::optional<std::string> optional_string(std::string_view key) const;
  const json::Object& object(std::string_view key) const { return value(key, Arg::Object)->as_object(); }
  std::vector<std::string> strings(std::string_view key) const;
  bool boolean(std::string_view key) const { return value(key, Arg::Boolean)->as_bool(); }
  const json::Value& any(std::string_view key) const { return *value(key, Arg::Any); }
  std::optional<json::Value> optional_any(std::string_view key) const;

 private:
  friend void run_command(const struct CommandSpec&, Shell&, Call&);
  CommandInput(std::span<const ArgSpec> specs, const json::Value& args) : specs_(specs), args_(args) {}

  // The argument `key`, declared with `kind` and decoded; nullptr when it is missing.
  const json::Value* value(std::string_view key, Arg kind) const;

  std::vector<std::pair<const std::type_info*, std::shared_ptr<void>>> states_;
  std::span<const ArgSpec> specs_;
  const json::Value& args_;
};

using Body = CommandResult (*)(Shell&, const CommandInput&);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::span<const StateSpec> states;
  std::span<const ArgSpec> args;
  Body body;
};

// Applies the command convention to `call`: fetch, decode, run the body,
// answer exactly once. Called by the dispatcher on the UI thread for an
// in-place command and on a worker for a task.
void run_command(const CommandSpec& command, Shell& shell, Call& call);

// The answer of a command whose body threw.
inline constexpr std::string_view kUnexpectedFailure = "An unexpected error stopped the command.";

}  // namespace kelvory::commands
