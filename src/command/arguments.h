// The command convention's decoding: how a command's page arguments are read
// from the call, and the shell's refusal texts when an argument or a
// registered state is missing (command/command.h applies them in table order).
//
// Decoding does no conversion between JSON kinds: a number is no string, the
// string "true" is no boolean, and null counts as present (a required key
// that holds null is refused). Keys that a command does not name are never
// looked at; an arguments value that is not an object has no keys. Every
// refusal names the key and the command and says what was found and what
// was expected. A command decodes its keys in its table order and stops at
// the first refusal, before its body runs.
//
// Plain functions over the call's data: thread-safe for distinct calls.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.h"
#include "command/call.h"

namespace kelvory::commands {

// "invalid args `kind` for command `edit_item`: missing required key `kind`"
std::string missing_argument_message(std::string_view command, std::string_view key);
// "invalid args `patch` for command `edit_item`: invalid type: null, expected a map"
std::string argument_type_message(std::string_view command, std::string_view key, const json::Value& found,
                                  std::string_view expected);
// "state `local` is not registered for command `get_state`"
std::string missing_state_message(std::string_view command, std::string_view state);

// The page arguments of one call. Holds references into the call: use it
// while the call lives.
class Args {
 public:
  explicit Args(const Call& call) : command_(call.name), args_(call.args) {}

  // Present and a JSON string.
  std::expected<std::string, std::string> required_string(std::string_view key) const;
  // Missing or null: none; otherwise a JSON string.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  // A JSON object; its members in byte order of their keys (the Patch).
  std::expected<json::Object, std::string> object(std::string_view key) const;
  // A JSON array of strings, order and duplicates kept.
  std::expected<std::vector<std::string>, std::string> string_array(std::string_view key) const;
  // true or false.
  std::expected<bool, std::string> boolean(std::string_view key) const;
  // Present, any value (null included).
  std::expected<json::Value, std::string> any(std::string_view key) const;
  // Missing or null: none; any other value unchanged.
  std::expected<std::optional<json::Value>, std::string> optional_any(std::string_view key) const;

 private:
  const json::Value* find(std::string_view key) const;
  std::string type_error(std::string_view key, const json::Value& found, std::string_view expected) const {
    return argument_type_message(command_, key, found, expected);
  }

  const std::string& command_;
  const json::Value& args_;
};

// Settles the call's promise with `result` and lets go of the responder, so
// the call is answered exactly once however often this is called.
void answer(Call& call, CommandResult result);

// Turns a body's outcome into the command's answer (a value-less success is null).
template <class T>
CommandResult to_result(std::expected<T, std::string> outcome) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return outcome;
  } else if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  } else if constexpr (std::is_void_v<T>) {
    return json::Value(nullptr);
  } else {
    return json::Value(std::move(*outcome));
  }
}

}  // namespace kelvory::commands
