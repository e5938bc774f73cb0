// The strict JSON reader over RapidJSON's SAX events: number conversion,
// the nesting limit, the surrogate check and the error messages with their
// line and column (what is read and refused is described in reader.h).
#include "json/reader.h"

// RAPIDJSON_SSE2 comes from the build (src/json/CMakeLists.txt) on x86-64.
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "json/describe.h"
#include "json/sink.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace kelvory::json {

namespace {

void assign_scalar(const Event& e, Value& out) {
  switch (e.type) {
    case Event::Type::Bool: out = Value(e.boolean); break;
    case Event::Type::Int: out = Value(e.integer); break;
    case Event::Type::UInt: out = Value(e.unsigned_); break;
    case Event::Type::Double: out = Value(e.number); break;
    case Event::Type::String: out = Value(e.text); break;
    default: out = Value(); break;
  }
}

bool is_scalar(const Event& e) {
  return e.type != Event::Type::StartObject && e.type != Event::Type::StartArray &&
         e.type != Event::Type::Key && e.type != Event::Type::EndObject && e.type != Event::Type::EndArray;
}

// A decoded string holds a UTF-16 surrogate (U+D800-U+DFFF, encoded as ED A0..BF xx)
// only when an escape left it unpaired: raw input bytes of that form already
// fail the lexer's UTF-8 check.
bool holds_surrogate(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<size_t>(end - p)))) != nullptr) {
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
  return false;
}

// True when a number text whose value is too far from zero for a double
// lies above the largest double, false when it lies below the smallest
// one. `text` is a JSON number that std::from_chars could not represent:
// its decimal order of magnitude (the power of ten of its first non-zero
// digit) is far from zero, so its sign alone tells the two apart.
bool order_is_positive(std::string_view text) {
  size_t i = text.front() == '-' ? 1 : 0;
  int64_t order = 0;
  bool seen_digit = false;  // a non-zero digit
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!seen_digit) {
      if (c != '0') {
        seen_digit = true;
        if (in_fraction) --order;
      } else if (in_fraction) {
        --order;
      }
    } else if (!in_fraction) {
      ++order;
    }
  }
  // from_chars only fails on a non-zero significand, so a digit was seen.
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    for (; i < text.size(); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 1'000'000'000) break;  // far beyond any double either way
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

// The Event of a number token. `text` follows the JSON grammar (the lexer
// checked it). Integers that fit 64 bits stay integers; everything else is
// the correctly rounded nearest double, a value below the smallest double
// being zero of its sign. False when the value lies beyond the largest
// double.
bool number_event(std::string_view text, Event& e) {
  const char* first = text.data();
  const char* last = first + text.size();
  bool negative = text.front() == '-';
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (negative) {
      int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        if (i == 0) {  // "-0" is the integer 0
          e.type = Event::Type::UInt;
          e.unsigned_ = 0;
        } else {
          e.type = Event::Type::Int;
          e.integer = i;
        }
        return true;
      }
    } else {
      uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) {
        e.type = Event::Type::UInt;
        e.unsigned_ = u;
        return true;
      }
    }
  }
  double d = 0;
  auto [end, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    if (order_is_positive(text)) return false;
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != last) {
    return false;  // cannot happen for a text the lexer accepted
  }
  e.type = Event::Type::Double;
  e.number = d;
  return true;
}

// Turns RapidJSON's SAX calls into Events for the Parser, and keeps the
// nesting depth.
class Handler {
 public:
  // `check_surrogates`: the input holds a \u escape, so a decoded string may
  // hold a surrogate it left unpaired.
  Handler(Parser& parser, bool check_surrogates) : parser_(parser), check_surrogates_(check_surrogates) {}
  // The kind of the last token the lexer handed over.
  Event::Type last() const { return last_; }
  // The refusal is placed at the start of the refused token, not after it.
  bool refused_at_start() const { return refused_at_start_; }

  bool Null() { return send(Event::Type::Null); }
  bool Bool(bool b) {
    last_ = Event::Type::Bool;
    Event e;
    e.type = Event::Type::Bool;
    e.boolean = b;
    return parser_.dispatch(e);
  }
  // Numbers come as their text (the lexer's own conversion is not exact),
  // so the lexer never calls its typed number handlers.
  bool Int(int) { return parser_.fail("syntax error"); }
  bool Uint(unsigned) { return parser_.fail("syntax error"); }
  bool Int64(int64_t) { return parser_.fail("syntax error"); }
  bool Uint64(uint64_t) { return parser_.fail("syntax error"); }
  bool Double(double) { return parser_.fail("syntax error"); }
  bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
    Event e;
    if (!number_event(std::string_view(s, length), e)) {
      refused_at_start_ = true;
      return parser_.fail("number out of range");
    }
    last_ = e.type;
    return parser_.dispatch(e);
  }
  bool String(const char* s, rapidjson::SizeType length, bool) { return text(Event::Type::String, s, length); }
  bool Key(const char* s, rapidjson::SizeType length, bool) { return text(Event::Type::Key, s, length); }
  bool StartObject() { return open(Event::Type::StartObject); }
  bool EndObject(rapidjson::SizeType) { return close(Event::Type::EndObject); }
  bool StartArray() { return open(Event::Type::StartArray); }
  bool EndArray(rapidjson::SizeType) { return close(Event::Type::EndArray); }

 private:
  bool send(Event::Type type) {
    last_ = type;
    Event e;
    e.type = type;
    return parser_.dispatch(e);
  }
  bool text(Event::Type type, const char* s, rapidjson::SizeType length) {
    last_ = type;
    Event e;
    e.type = type;
    e.text = std::string_view(s, length);
    if (check_surrogates_ && holds_surrogate(e.text)) return parser_.fail("unpaired surrogate in string escape");
    return parser_.dispatch(e);
  }
  bool open(Event::Type type) {
    last_ = type;
    if (++depth_ > kMaxDepth) return parser_.fail("recursion limit exceeded");
    return send(type);
  }
  bool close(Event::Type type) {
    --depth_;
    return send(type);
  }

  Parser& parser_;
  bool check_surrogates_;
  int depth_ = 0;
  Event::Type last_ = Event::Type::Null;
  bool refused_at_start_ = false;
};

// The byte before `offset`, whitespace skipped, is a comma.
bool after_comma(std::string_view bytes, size_t offset) {
  while (offset > 0) {
    char c = bytes[--offset];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == ',';
  }
  return false;
}

std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view bytes, size_t offset) {
  using enum rapidjson::ParseErrorCode;
  bool at_end = offset >= bytes.size();
  char here = at_end ? '\0' : bytes[offset];
  switch (code) {
    case kParseErrorDocumentEmpty: return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular: return "trailing characters";
    case kParseErrorValueInvalid:
      if (at_end) return "EOF while parsing a value";
      if (here == ']' && after_comma(bytes, offset)) return "trailing comma";
      return "expected value";
    case kParseErrorObjectMissName:
      if (at_end) return "EOF while parsing an object";
      if (here == '}' && after_comma(bytes, offset)) return "trailing comma";
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid:
      if (at_end) return "EOF while parsing a string";
      // The lexer reports a raw control character as a bad escape.
      if (static_cast<unsigned char>(here) < 0x20) return "control character in string";
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid: return "unpaired surrogate in string escape";
    case kParseErrorStringMissQuotationMark:
      return at_end ? "EOF while parsing a string" : "control character in string";
    case kParseErrorStringInvalidEncoding:
      if (!at_end && static_cast<unsigned char>(here) < 0x20) return "control character in string";
      return "invalid UTF-8";
    case kParseErrorNumberTooBig: return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return at_end ? "EOF while parsing a value" : "invalid number";
    default: return "syntax error";
  }
}

// Where a refusal of ours stopped the lexer: RapidJSON reports the end of a
// string or literal but the start of a number or bracket. The position
// given is always the byte right after the refused token.
size_t after_token(std::string_view bytes, size_t offset, Event::Type refused) {
  if (offset >= bytes.size()) return bytes.size();
  switch (refused) {
    case Event::Type::StartObject:
    case Event::Type::StartArray:
    case Event::Type::EndObject:
    case Event::Type::EndArray:
      return offset + 1;
    case Event::Type::Int:
    case Event::Type::UInt:
    case Event::Type::Double:
      while (offset < bytes.size()) {
        char c = bytes[offset];
        if (!(c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9'))) break;
        ++offset;
      }
      return offset;
    default:
      return offset;
  }
}

std::string with_position(std::string message, std::string_view bytes, size_t offset) {
  if (offset > bytes.size()) offset = bytes.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = 1;
  for (size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) ++column;
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return message;
}

}  // namespace

// Builds a Value of any shape; nested containers are kept on its own stack.
class Parser::ValueFrame final : public Frame {
 public:
  void start(Value& out) {
    out_ = &out;
    open_.clear();
    slot_ = nullptr;
  }

  bool on_event(Parser& parser, const Event& e) override {
    switch (e.type) {
      case Event::Type::Key: {
        Object& object = open_.back()->as_object();
        auto it = object.try_emplace(object.end(), std::string(e.text));
        it->second = Value();  // a repeated name keeps the later value
        slot_ = &it->second;
        return true;
      }
      case Event::Type::EndObject:
      case Event::Type::EndArray:
        open_.pop_back();
        return open_.empty() ? parser.done() : true;
      default: break;
    }
    Value* slot = next_slot();
    if (e.type == Event::Type::StartObject) {
      *slot = Value(Object{});
      open_.push_back(slot);
      return true;
    }
    if (e.type == Event::Type::StartArray) {
      *slot = Value(Array{});
      open_.push_back(slot);
      return true;
    }
    assign_scalar(e, *slot);
    return open_.empty() ? parser.done() : true;
  }

 private:
  Value* next_slot() {
    if (open_.empty()) return out_;
    Value* container = open_.back();
    if (container->is_array()) return &container->as_array().emplace_back();
    return slot_;
  }

  Value* out_ = nullptr;
  std::vector<Value*> open_;  // the containers being filled, outermost first
  Value* slot_ = nullptr;     // where an object's next member value goes
};

class Parser::SkipFrame final : public Frame {
 public:
  void start() { depth_ = 0; }
  bool on_event(Parser& parser, const Event& e) override {
    if (e.starts_container()) ++depth_;
    else if (e.type == Event::Type::EndObject || e.type == Event::Type::EndArray) --depth_;
    return depth_ == 0 ? parser.done() : true;
  }

 private:
  int depth_ = 0;
};

Parser::Parser() : value_frame_(std::make_unique<ValueFrame>()), skip_frame_(std::make_unique<SkipFrame>()) {
  stack_.reserve(8);
}
Parser::~Parser() = default;

bool Parser::push(Frame& frame, const Event& first) {
  stack_.push_back(&frame);
  return frame.on_event(*this, first);
}

bool Parser::done() {
  stack_.pop_back();
  return stack_.empty() ? true : stack_.back()->on_child_done(*this);
}

bool Parser::fail(std::string message) {
  if (message_.empty()) message_ = std::move(message);
  return false;
}

bool Parser::dispatch(const Event& event) {
  if (stack_.empty()) return fail("trailing characters");
  return stack_.back()->on_event(*this, event);
}

bool Parser::read_value(const Event& first, Value& out) {
  if (is_scalar(first)) {
    assign_scalar(first, out);
    return true;
  }
  value_frame_->start(out);
  return push(*value_frame_, first);
}

bool Parser::skip_value(const Event& first) {
  if (is_scalar(first)) return true;
  skip_frame_->start();
  return push(*skip_frame_, first);
}

namespace {

// The lexer's private copy of the input: the bytes, the NUL that ends them
// for the lexer, then zeros up to 16 bytes past the next 16-byte boundary.
// The lexer's 16-byte scans load whole aligned blocks, and its UTF-8 check
// reads (and in place copies) up to three bytes past a sequence cut short by
// the end; with the padding all of that stays inside this buffer.
class LexerCopy {
 public:
  explicit LexerCopy(std::string_view bytes) {
    size_t blocks = (bytes.size() + 1 + sizeof(Block) - 1) / sizeof(Block) + 1;
    blocks_.reset(new Block[blocks]);
    char* data = this->data();
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    std::memset(data + bytes.size(), 0, blocks * sizeof(Block) - bytes.size());
  }
  char* data() { return blocks_[0].bytes; }

 private:
  struct alignas(16) Block {
    char bytes[16];
  };
  std::unique_ptr<Block[]> blocks_;
};

}  // namespace

std::expected<void, std::string> read(std::string_view bytes, Frame& root) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  Parser parser;
  parser.begin(root);
  Handler handler(parser, bytes.find("\\u") != std::string_view::npos);
  // The lexer decodes strings in place in a copy of the input (a copy costs
  // far less than the lexer's own copying of every string into its stack).
  // Messages are made from the untouched `bytes`.
  LexerCopy buffer(bytes);
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  // The lexer's own UTF-8 check runs byte by byte and takes half of the
  // whole reading time. Valid UTF-8 input, the usual case, is recognised
  // here in one fast pass and lexed without that check (which then cannot
  // change the outcome); any other input is lexed with it, so that faults
  // are reported in document order, the first one first.
  constexpr unsigned kInsitu = kFlags | rapidjson::kParseInsituFlag;
  rapidjson::ParseResult result =
      first_invalid_utf8(bytes) == std::string_view::npos
          ? reader.Parse<kInsitu>(stream, handler)
          : reader.Parse<kInsitu | rapidjson::kParseValidateEncodingFlag>(stream, handler);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && !parser.message().empty()) {
      size_t stopped =
          handler.refused_at_start() ? result.Offset() : after_token(bytes, result.Offset(), handler.last());
      return std::unexpected(with_position(parser.message(), bytes, stopped));
    }
    return std::unexpected(
        with_position(syntax_message(result.Code(), bytes, result.Offset()), bytes, result.Offset()));
  }
  // The lexer takes a NUL byte for the end of the input.
  if (stream.Tell() != bytes.size())
    return std::unexpected(with_position("trailing characters", bytes, stream.Tell()));
  if (!parser.finished()) return std::unexpected(with_position("EOF while parsing a value", bytes, bytes.size()));
  return {};
}

namespace {
class RootValue final : public Frame {
 public:
  bool on_event(Parser& parser, const Event& e) override {
    // The root reads its value through the parser's own value frame; the
    // value frame pops itself, then this frame is told and finishes too.
    return parser.read_value(e, value) && (e.starts_container() || parser.done());
  }
  bool on_child_done(Parser& parser) override { return parser.done(); }
  Value value;
};
}  // namespace

std::expected<Value, std::string> parse(std::string_view bytes) {
  RootValue root;
  auto result = read(bytes, root);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(root.value);
}

std::string describe(const Event& e) {
  switch (e.type) {
    case Event::Type::StartObject: return "map";
    case Event::Type::StartArray: return "sequence";
    case Event::Type::Key:
    case Event::Type::EndObject:
    case Event::Type::EndArray: return "end of a container";
    default: {
      Value scalar;
      assign_scalar(e, scalar);
      return describe(scalar);
    }
  }
}

}  // namespace kelvory::json
