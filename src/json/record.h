// Record readers: the reading of a fixed record (Store, Op, Backup) from the
// reader's events, with the record formats' rules and messages:
//   - the object shape: members in any order, each declared member exactly
//     once ("duplicate field `x`" as soon as the repeated name is read), any
//     other member read as a JSON value of any shape and dropped, and after
//     the end the first missing member in declared order refused with
//     "missing field `x`";
//   - the array shape: the members in declared order, fewer refused with
//     "invalid length N, expected struct X with M elements", one more refused
//     as "trailing characters";
//   - any other value: "invalid type: <found>, expected struct X".
// A member's own value is read by the derived record (see the helpers below),
// whose messages are "invalid type: <found>, expected u32|u64|a string|..." and
// "invalid value: integer `N`, expected u32|u64".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace kelvory::json {

class RecordFrame : public Frame {
 public:
  // `name` as the messages say it ("struct Store"); `members` in declared order (at most 32).
  RecordFrame(std::string_view name, std::initializer_list<std::string_view> members);

  bool on_event(Parser& parser, const Event& event) final;

 protected:
  // A new record starts: clear the target.
  virtual void begin() = 0;
  // Reads member `index` (declared order) whose value starts with `first`:
  // either consumes a scalar or pushes a frame for the value.
  virtual bool member(Parser& parser, size_t index, const Event& first) = 0;
  // Every member was read (the parser's done() follows).
  virtual bool finish(Parser&) { return true; }

 private:
  enum class State : uint8_t { Start, Name, Value, Skip, Element };
  bool end_object(Parser& parser);

  std::string name_;
  std::vector<std::string_view> members_;
  State state_ = State::Start;
  uint32_t seen_ = 0;
  size_t index_ = 0;  // the member whose value comes next, or the next element
};

// Refuses `found` where `expected` was wanted: "invalid type: <found>, expected <expected>".
bool invalid_type(Parser& parser, const Event& found, std::string_view expected);

// The typed readers of a member's value. Each answers false after
// Parser::fail when the event does not fit.
bool read_u32(Parser& parser, const Event& e, uint32_t& out);
bool read_u64(Parser& parser, const Event& e, uint64_t& out);
bool read_string(Parser& parser, const Event& e, std::string& out);

}  // namespace kelvory::json
