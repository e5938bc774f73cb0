// The record frame's state machine: a fixed record read from the object or
// the array shape, with the record formats' refusals (see record.h).
#include "json/record.h"

namespace kelvory::json {

RecordFrame::RecordFrame(std::string_view name, std::initializer_list<std::string_view> members)
    : name_(name), members_(members) {}

bool RecordFrame::on_event(Parser& parser, const Event& e) {
  switch (state_) {
    case State::Start:
      seen_ = 0;
      index_ = 0;
      if (e.type == Event::Type::StartObject) {
        begin();
        state_ = State::Name;
        return true;
      }
      if (e.type == Event::Type::StartArray) {
        begin();
        state_ = State::Element;
        return true;
      }
      return invalid_type(parser, e, name_);

    case State::Name: {
      if (e.type == Event::Type::EndObject) return end_object(parser);
      // Only a Key can come here: the lexer guarantees the object's grammar.
      for (size_t i = 0; i < members_.size(); ++i) {
        if (members_[i] != e.text) continue;
        if (seen_ & (1u << i)) return parser.fail("duplicate field `" + std::string(members_[i]) + "`");
        seen_ |= 1u << i;
        index_ = i;
        state_ = State::Value;
        return true;
      }
      state_ = State::Skip;
      return true;
    }

    case State::Value:
      // The member's value may push a frame of its own; the next event that
      // reaches this frame again is the next name or the object's end.
      state_ = State::Name;
      return member(parser, index_, e);

    case State::Skip:
      state_ = State::Name;
      return parser.skip_value(e);

    case State::Element:
      if (e.type == Event::Type::EndArray) {
        if (index_ < members_.size()) {
          state_ = State::Start;
          return parser.fail("invalid length " + std::to_string(index_) + ", expected " + name_ + " with " +
                             std::to_string(members_.size()) + " elements");
        }
        state_ = State::Start;
        return finish(parser) && parser.done();
      }
      if (index_ == members_.size()) return parser.fail("trailing characters");
      return member(parser, index_++, e);
  }
  return parser.fail("syntax error");
}

bool RecordFrame::end_object(Parser& parser) {
  state_ = State::Start;
  for (size_t i = 0; i < members_.size(); ++i)
    if (!(seen_ & (1u << i))) return parser.fail("missing field `" + std::string(members_[i]) + "`");
  return finish(parser) && parser.done();
}

bool invalid_type(Parser& parser, const Event& found, std::string_view expected) {
  return parser.fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

bool read_u32(Parser& parser, const Event& e, uint32_t& out) {
  if (e.type == Event::Type::UInt && e.unsigned_ <= UINT32_MAX) {
    out = static_cast<uint32_t>(e.unsigned_);
    return true;
  }
  if (e.type == Event::Type::UInt || e.type == Event::Type::Int)
    return parser.fail("invalid value: " + describe(e) + ", expected u32");
  return invalid_type(parser, e, "u32");
}

bool read_u64(Parser& parser, const Event& e, uint64_t& out) {
  if (e.type == Event::Type::UInt) {
    out = e.unsigned_;
    return true;
  }
  if (e.type == Event::Type::Int) return parser.fail("invalid value: " + describe(e) + ", expected u64");
  return invalid_type(parser, e, "u64");
}

bool read_string(Parser& parser, const Event& e, std::string& out) {
  if (e.type != Event::Type::String) return invalid_type(parser, e, "a string");
  out.assign(e.text);
  return true;
}

}  // namespace kelvory::json
