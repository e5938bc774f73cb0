// The compact writer: escaping, number layout, key order and streaming.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.h"

namespace kelvory::json {
namespace {

using namespace std::string_literals;

// Runs through the 256 byte values and builds the expected escape by hand, so that a byte escaped
// without need fails just as one left raw does.
TEST(Writer, EscapesExactlyWhatJsonRequires) {
  const char* hex = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    std::string expected;
    switch (c) {
      case '"': expected = "\\\""; break;
      case '\\': expected = "\\\\"; break;
      case '\b': expected = "\\b"; break;
      case '\t': expected = "\\t"; break;
      case '\n': expected = "\\n"; break;
      case '\f': expected = "\\f"; break;
      case '\r': expected = "\\r"; break;
      default:
        if (c < 0x20) expected = "\\u00"s + hex[c >> 4] + hex[c & 15];
        else expected = std::string(1, static_cast<char>(c));  // "/", DEL and high bytes unchanged
    }
    SCOPED_TRACE(c);
    EXPECT_EQ(to_string(Value(std::string(1, static_cast<char>(c)))), "\"" + expected + "\"");
    // Inside longer text too, at the edges of the sixteen-byte blocks the scan uses.
    for (size_t at : {0, 15, 16, 31, 39}) {
      // Forty bytes are two full blocks and eight left over: 0, 15, 16 and 31 are the first and
      // last places of the two blocks, and 39 is the end of the short tail.
      std::string text(40, 'x');
      text[at] = static_cast<char>(c);
      std::string written = "\"" + std::string(at, 'x') + expected + std::string(39 - at, 'x') + "\"";
      SCOPED_TRACE(at);
      EXPECT_EQ(to_string(Value(text)), written);
    }
  }
  EXPECT_EQ(to_string(Value("a\"b\\c\td\x1f" "e\xC3\xA9/\x7f" "f\xF0\x9F\x98\x80"s + '\0')),
            "\"a\\\"b\\\\c\\td\\u001fe\xC3\xA9/\x7f" "f\xF0\x9F\x98\x80\\u0000\"");
}

TEST(Writer, DoublesInShortestRoundTripLayout) {
  struct Case {
    double value;
    std::string text;
  };
  // Plain digits reach from 1e-5 up to 1e15; at 1e16 and at 1e-6 the exponent form takes over. A
  // whole number in plain form keeps ".0", so it reads back as a double. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so the literal is already ...992 before the writer sees it.
  // JSON has no NaN or infinity, hence null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(Value(c.value)), c.text);
  }
}

TEST(Writer, CompactWithMembersInByteOrder) {
  Object inner;
  // Keys go in out of order; the output is sorted by unsigned byte: the empty key, Z (0x5A), a
  // (0x61), then 0xC3.
  inner["\xC3\xA9"] = Value(1);
  inner["Z"] = Value(Array{Value(), Value(true), Value(false), Value(int64_t{-7}), Value(UINT64_MAX)});
  inner["a"] = Value(Object{});
  inner[""] = Value(Array{});
  Value v(Object{{"k", Value(std::move(inner))}});
  EXPECT_EQ(to_string(v), "{\"k\":{\"\":[],\"Z\":[null,true,false,-7,18446744073709551615],\"a\":{},\"\xC3\xA9\":1}}");
  // INT64_MIN has no positive counterpart in 64 signed bits, so its digits can't be had by simply
  // negating it.
  EXPECT_EQ(to_string(Value(INT64_MIN)), "-9223372036854775808");
}

TEST(Writer, WrittenTextGoesOutAsItIsAndIsTakenOutWithoutACopy) {
  const std::string text = "{\"a\":[1,\"\\u0001\"]}";
  Value nested(Object{{"state", Value(Written{text})}, {"z", Value(1)}});
  EXPECT_EQ(to_string(nested), "{\"state\":" + text + ",\"z\":1}");
  EXPECT_EQ(to_string(Value(Written{text})), text);

  // The length forces the text onto the heap. A short string may live inside the string object,
  // where even a move changes the address of its bytes.
  Value written(Written{std::string(100000, ' ') + text});
  const char* bytes = written.as_written().text.data();
  std::string taken = into_text(std::move(written));
  EXPECT_EQ(taken.data(), bytes);  // the same buffer, moved out
  EXPECT_EQ(taken.size(), 100000 + text.size());
  EXPECT_EQ(into_text(Value(Array{Value(true)})), "[true]");

  // A Written is a kind of its own: never equal to the value its text spells.
  EXPECT_EQ(Value(Written{"1"}), Value(Written{"1"}));
  EXPECT_NE(Value(Written{"1"}), Value(1));
  EXPECT_EQ(Value(Written{"1"}).kind(), Value::Kind::Written);
}

// Records the pieces; refuses from the `fail_at`-th on.
class RecordingSink final : public Sink {
 public:
  // With the default of -1 the sink accepts whatever it is given.
  explicit RecordingSink(int fail_at = -1) : fail_at_(fail_at) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    // Counted before the refusal, so `calls` includes refused pieces, while `largest` and `out`
    // cover accepted ones only.
    ++calls;
    if (fail_at_ >= 0 && calls > fail_at_) return std::unexpected("No space left on device (os error 28)"s);
    largest = std::max(largest, bytes.size());
    out.append(bytes);
    return {};
  }
  int calls = 0;
  size_t largest = 0;
  std::string out;

 private:
  int fail_at_;
};

Value big_document() {
  Array items;
  // The shortest item, {"title":"task number 0"}, takes 25 bytes and a comma, so 40000 of them
  // pass the million bytes the streaming test asks for.
  for (int i = 0; i < 40000; ++i) items.emplace_back(Object{{"title", Value("task number " + std::to_string(i))}});
  return Value(std::move(items));
}

TEST(Writer, StreamsInBoundedPieces) {
  Value doc = big_document();
  RecordingSink sink;
  ASSERT_TRUE(write(doc, sink).has_value());
  EXPECT_EQ(sink.out, to_string(doc));
  EXPECT_GT(sink.out.size(), 1'000'000u);
  EXPECT_GT(sink.calls, 10);
  EXPECT_LE(sink.largest, 70u * 1024);
}

TEST(Writer, TextsOfEveryLengthComeOutWholeAcrossPieces) {
  // Escapes that grow a byte to two or six, in texts from one byte to far
  // more than a piece, one after another, so that pieces end at every kind
  // of place: what comes out is each byte's own escape, in order.
  const std::string bytes = "ab\x01\"\\\n\xC3\xA9z";
  // Runs parallel to `bytes`, index by index. The two bytes of the accented letter stand apart
  // because a text may end between them: the one of seven bytes ends on \xC3.
  const std::string escapes[] = {"a", "b", "\\u0001", "\\\"", "\\\\", "\\n", "\xC3", "\xA9", "z"};
  Array texts;
  std::string expected = "[";
  // One round of the nine bytes is written as 17, so the 200000-byte text grows to about 378000
  // and cannot fit in one piece under the limit checked below.
  for (size_t size : {1u, 7u, 10922u, 10923u, 70000u, 200000u, 3u, 65536u}) {
    std::string text;
    if (texts.size() > 0) expected += ",";
    expected += "\"";
    for (size_t i = 0; i < size; ++i) {
      text.push_back(bytes[i % bytes.size()]);
      expected += escapes[i % bytes.size()];
    }
    expected += "\"";
    texts.emplace_back(std::move(text));
  }
  expected += "]";
  Value doc(std::move(texts));
  RecordingSink sink;
  ASSERT_TRUE(write(doc, sink).has_value());
  EXPECT_EQ(sink.out, expected);
  EXPECT_LE(sink.largest, 140u * 1024);
  EXPECT_EQ(to_string(doc), expected);
}

TEST(Writer, StopsAtTheSinksFirstRefusalAndReportsIt) {
  // Two pieces are accepted and the third is refused. The document needs far more than three, so a
  // count of exactly 3 shows that writing stopped there.
  RecordingSink sink(2);
  auto result = write(big_document(), sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  EXPECT_EQ(sink.calls, 3);  // nothing offered after the refusal
}

}  // namespace
}  // namespace kelvory::json
