// The argument decoding of the command convention and its refusal texts.
#include "command/arguments.h"

#include <utility>

#include "json/describe.h"

namespace kelvory::commands {

// The key goes in twice, first to name the argument and then as the missing key. The result owns
// its text, so neither view has to outlive the call.
std::string missing_argument_message(std::string_view command, std::string_view key) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: missing required key `");
  text.append(key).append("`");
  return text;
}

// `expected` is pasted in unchanged, so callers pass a phrase with its article, such as "a map".
// The found value appears only through json::describe.
std::string argument_type_message(std::string_view command, std::string_view key, const json::Value& found,
                                  std::string_view expected) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: invalid type: ");
  text.append(json::describe(found)).append(", expected ").append(expected);
  return text;
}

std::string missing_state_message(std::string_view command, std::string_view state) {
  std::string text = "state `";
  text.append(state).append("` is not registered for command `").append(command).append("`");
  return text;
}

// A null pointer means the key is absent, while a key that holds JSON null gives a pointer to that
// value. The decoders below rely on this difference and test the pointer before they dereference
// it.
const json::Value* Args::find(std::string_view key) const {
  return args_.find(std::string(key));
}

// A key holding null gets the type refusal ("invalid type: null"), not the missing-key one.
std::expected<std::string, std::string> Args::required_string(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value) return std::unexpected(missing_argument_message(command_, key));
  if (!value->is_string()) return std::unexpected(type_error(key, *value, "a string"));
  return value->as_string();
}

// The outer layer carries a refusal, the inner one absence: a missing key and null both succeed
// with an empty optional, "" succeeds with an engaged empty string, and 5 is refused.
std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(type_error(key, *value, "a string or null"));
  return std::optional<std::string>(value->as_string());
}

// The members are copied out, so the caller may change or keep them without touching the call.
std::expected<json::Object, std::string> Args::object(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value) return std::unexpected(missing_argument_message(command_, key));
  if (!value->is_object()) return std::unexpected(type_error(key, *value, "a map"));
  // json::Object already orders its members by the bytes of their keys.
  return value->as_object();
}

// All or nothing: an empty array gives an empty vector, but one wrong element discards the strings
// gathered so far.
std::expected<std::vector<std::string>, std::string> Args::string_array(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value) return std::unexpected(missing_argument_message(command_, key));
  if (!value->is_array()) return std::unexpected(type_error(key, *value, "a sequence of strings"));
  std::vector<std::string> strings;
  strings.reserve(value->as_array().size());
  for (const json::Value& element : value->as_array()) {
    // The refusal describes the element, not the array: ["a", 5, null] stops at 5 and never
    // reaches the null.
    if (!element.is_string()) return std::unexpected(type_error(key, element, "a string in the sequence"));
    strings.push_back(element.as_string());
  }
  return strings;
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value) return std::unexpected(missing_argument_message(command_, key));
  if (!value->is_bool()) return std::unexpected(type_error(key, *value, "a boolean"));
  return value->as_bool();
}

// Absence is the only refusal here, so a caller that must tell null from a missing key can use
// this but not optional_any.
std::expected<json::Value, std::string> Args::any(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value) return std::unexpected(missing_argument_message(command_, key));
  return *value;
}

// No path here refuses.
std::expected<std::optional<json::Value>, std::string> Args::optional_any(std::string_view key) const {
  const json::Value* value = find(key);
  if (!value || value->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(*value);
}

// Once the responder is gone, a further result is dropped without any report.
void answer(Call& call, CommandResult result) {
  // Dropping the responder makes a second answer of the same call a no-op.
  if (auto responder = std::move(call.responder)) responder->settle(std::move(result));
}

}  // namespace kelvory::commands
