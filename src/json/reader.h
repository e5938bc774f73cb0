// The strict JSON reader: RFC 8259 text in, json::Value or a record out.
//
// Lexing and parsing are RapidJSON's SAX Reader (UTF-8 validated, iterative
// so deep input cannot exhaust the C++ stack), which hands each number over
// as its text; this layer converts numbers itself with std::from_chars
// (exact, correctly rounded) and adds what the store and backup formats
// demand on top:
//   - nesting (the outer value counted) may reach 127 levels; the 128th is
//     refused with "recursion limit exceeded";
//   - strings must not hold a surrogate from an unpaired \u escape (a lone
//     high one, or a lone low one, which the lexer would otherwise encode);
//   - only whitespace (space, tab, line feed, carriage return) may surround
//     the value; a byte-order mark and a NUL byte after the value are refused;
//   - integers are exact: a Value holds Int when the integer fits in int64
//     and UInt above that up to 2^64 - 1 ("-0" is the integer 0); integers
//     beyond 64 bits are read as the nearest double (never refused, never a
//     crash); numbers whose magnitude overflows a double are refused with
//     "number out of range" (placed at the number's first byte), and those
//     too small for the smallest double read as zero of their sign; no
//     number reads as an infinity or NaN. A zero written with an exponent
//     above 308 (0e309) is refused as out of range too (the lexer's check).
//
// Reading takes one pass to check UTF-8 and lexes a private copy of the
// input in place, so it holds one extra copy of the input meanwhile (padded
// so that no scan of the lexer leaves it).
//
// Every failure message ends with " at line L column C": L counts from 1,
// C is 1 plus the number of characters (UTF-8 sequences) between the start
// of that line and the byte where the reader stopped (the offending byte,
// or for a refusal of what a token meant, the byte right after that token;
// the end of the input for a text cut short).
//
// Records are read straight from the events (no generic Value in between)
// by a stack of Frames: the top frame gets each event; a frame that starts
// a nested value may push a frame for it and hears back when it is done.
// A Parser is used by one thread for one document.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kelvory::json {

// The deepest nesting of arrays and objects that is read.
inline constexpr int kMaxDepth = 127;

struct Event {
  enum class Type : uint8_t {
    Null, Bool, Int, UInt, Double, String, Key, StartObject, EndObject, StartArray, EndArray
  };
  Type type = Type::Null;
  bool boolean = false;
  int64_t integer = 0;     // Int: always negative (non-negative integers are UInt)
  uint64_t unsigned_ = 0;  // UInt
  double number = 0;       // Double
  std::string_view text;   // String, Key: the decoded text, valid during the call only

  bool starts_container() const { return type == Type::StartObject || type == Type::StartArray; }
};

class Parser;

// One reader of one value (and of everything nested in it that it does not
// hand to a frame of its own).
class Frame {
 public:
  virtual ~Frame() = default;
  // The next event of this frame's value. False after Parser::fail.
  virtual bool on_event(Parser& parser, const Event& event) = 0;
  // A frame this one pushed has read its whole value and was popped.
  virtual bool on_child_done(Parser&) { return true; }
};

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Makes `frame` the reader of the value that starts with `first`.
  bool push(Frame& frame, const Event& first);
  // The top frame has read its whole value: pops it and tells the one below.
  bool done();
  // Refuses the document with `message` (the position is added later).
  // Always answers false, so that handlers can `return parser.fail(...)`.
  bool fail(std::string message);

  // Reads the value that starts with `first` into `out`.
  bool read_value(const Event& first, Value& out);
  // Reads and drops the value that starts with `first`.
  bool skip_value(const Event& first);

  // Used by read(): the root frame, then every event of the lexer.
  void begin(Frame& root) { stack_.assign(1, &root); }
  bool dispatch(const Event& event);
  bool finished() const { return stack_.empty(); }
  const std::string& message() const { return message_; }

 private:
  class ValueFrame;
  class SkipFrame;
  std::vector<Frame*> stack_;
  std::string message_;
  std::unique_ptr<ValueFrame> value_frame_;
  std::unique_ptr<SkipFrame> skip_frame_;
};

// Reads `bytes` as one JSON text whose value `root` reads.
// Failure: the reader's message, ending " at line L column C".
std::expected<void, std::string> read(std::string_view bytes, Frame& root);

// Reads `bytes` as one JSON text into a generic Value. Within one object a
// member name given twice keeps the later value.
std::expected<Value, std::string> parse(std::string_view bytes);

// What the event starts, as json::describe (json/describe.h) says it of a
// value: the scalar it carries, `map` or `sequence`.
std::string describe(const Event& event);

}  // namespace kelvory::json
