// The compact JSON writer: the one way the back end turns values into text.
//
// Output is RFC 8259 JSON without any space or line break. Strings escape
// only what JSON requires: \" \\ \b \t \n \f \r, the other control
// characters (0x00-0x1f) as \u00xx with lower-case hex digits; every other
// byte, "/" and DEL and all non-ASCII UTF-8 included, is copied unchanged
// (the writer does not re-validate UTF-8: values hold what the reader let
// through or what the program built). Object members come out in the
// Value's own byte order.
//
// Numbers: integers in plain decimal. Doubles in the shortest form that
// reads back to the same bits (std::to_chars), laid out as plain decimals
// with at least one fractional digit when the decimal exponent is between
// -5 and 15 (1.0, 0.5, 1e15 -> 1000000000000000.0, 1e-5 -> 0.00001), and as
// d.ddde<exp> otherwise (1e16, 1e21, 1e-6, 5e-324, 1.5e300). A parsed
// document never holds NaN or an infinity; a value built in code that does
// is written as null, so the output is always valid JSON.
//
// The Writer streams: it collects output in a bounded buffer and hands it to
// the sink in pieces of about 64 KiB (at most twice that), never holding a
// whole document; only a Written text longer than a piece goes out whole. After
// the sink's first refusal everything else is dropped and flush() answers
// that refusal. Not thread-safe; one Writer per document.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <expected>
#include <string>
#include <string_view>

#include "json/sink.h"
#include "json/value.h"

namespace kelvory::json {

class Writer {
 public:
  explicit Writer(Sink& sink);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Bytes copied as they are: punctuation such as "{", ",", ":" and names
  // already written as JSON text. A run longer than a piece (a Written
  // answer) goes to the sink as it is, without a copy.
  void raw(std::string_view bytes) {
    if (bytes.size() > kCapacity - used_) return raw_long(bytes);
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    if (used_ >= kChunk) drain();
  }
  void raw(char c) {
    buffer_[used_++] = c;  // room: used_ stays below kChunk between calls
    if (used_ >= kChunk) drain();
  }
  void string(std::string_view text);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  void number(double d);
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }
  void value(const Value& v);

  // False once the sink has refused a piece; the writer then drops output.
  bool ok() const { return error_.empty(); }

  // Hands the rest of the buffer to the sink. Failure: the sink's message.
  std::expected<void, std::string> flush();

 private:
  // Pieces of kChunk bytes and a little more go to the sink; the buffer has
  // room for a whole piece beyond that, so that short texts are written in
  // place without a check per byte.
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kCapacity = 2 * kChunk;
  void drain();
  void raw_long(std::string_view bytes);
  void escaped(std::string_view text);

  Sink& sink_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;  // below kChunk between calls
  std::string error_;
};

// The compact text of `v` (answers, tests).
std::string to_string(const Value& v);

// The same, taking the text out of a Written value without a copy (`v` is
// left with an empty text); any other value is written as to_string does.
std::string into_text(Value&& v);

// Writes `v` into `sink`. Failure: the sink's message.
std::expected<void, std::string> write(const Value& v, Sink& sink);

// Appends the shortest round-trip layout of a finite double to `out`
// (the form described above).
void append_double(std::string& out, double d);

}  // namespace kelvory::json
