// The strict reader: values, exact numbers, limits and every syntax message
// with its position.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace kelvory::json {
namespace {

using namespace std::string_literals;

// Feeds small documents to parse and compares what comes back: the exact error text for refused
// input, the kind, value or rewritten text for accepted input. Most tests walk a table of cases
// under SCOPED_TRACE, so a failure names its row. Many accepted values are written out again with
// to_string or append_double, so these tests depend on the writer as well as the reader. Messages
// are compared with their positions, so a change in wording or in how columns are counted shows up
// here.
struct Refusal {
  // A std::string, so that rows with the s suffix can carry a NUL byte; a plain literal would end
  // there.
  std::string input;
  std::string message;
};

// Lines and columns count from 1. Input that ends too early is reported one past its last
// character: "[1" has two, so column 3. A number out of range is reported at its first character,
// so the minus sign in the second line of the "-0.2e310" row gives column 7. A malformed number is
// reported where it goes wrong: the "]" of "[1.]" is column 4.
TEST(Reader, SyntaxRefusalsNameWhatAndWhere) {
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {" \n\t ", "EOF while parsing a value at line 2 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1]\0"s, "trailing characters at line 1 column 4"},
      {"[\0]"s, "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"nulx", "expected value at line 1 column 4"},
      {"[True]", "expected value at line 1 column 2"},
      {"\f1", "expected value at line 1 column 1"},
      {"1\v", "trailing characters at line 1 column 2"},
      {"[\"\\x\"]", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character in string at line 1 column 3"},
      {"\"a\0\""s, "control character in string at line 1 column 3"},
      {"\"a\nb\"", "control character in string at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 1"},
      {"-1e400", "number out of range at line 1 column 1"},
      // Beyond the largest double, though the lexer's own check lets them by.
      {"2e308", "number out of range at line 1 column 1"},
      {"-2e308", "number out of range at line 1 column 1"},
      {"1.8e308", "number out of range at line 1 column 1"},
      {"1.7976931348623159e308", "number out of range at line 1 column 1"},
      {"1.0001010011e309", "number out of range at line 1 column 1"},
      {"[1, 100e307]", "number out of range at line 1 column 5"},
      {"{\n \"a\": -0.2e310}", "number out of range at line 2 column 7"},
      // Strings cut short at the very end inside a multi-byte sequence.
      {"\"AAAA\xf0", "invalid UTF-8 at line 1 column 6"},
      {"\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\xf0", "invalid UTF-8 at line 1 column 32"},
      {"[\"\xe2\x82", "invalid UTF-8 at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      // Line and column: columns count characters, not bytes.
      {"{\n  \"é\": [1,\n  2,,]}", "expected value at line 3 column 5"},
      {"[\"éé\" 1]", "expected `,` or `]` at line 1 column 7"},
      {"[\r\n1\r\n", "EOF while parsing a list at line 3 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse(c.input);
    // The streamed part runs only on failure, when a value exists to be printed. ASSERT leaves the
    // whole test, so later rows are not tried.
    ASSERT_FALSE(result.has_value()) << to_string(*result);
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(Reader, UnpairedSurrogateEscapesAreRefused) {
  const Refusal cases[] = {
      {R"("\uD800")", "unpaired surrogate in string escape at line 1 column 2"},
      {R"("\uD800x")", "unpaired surrogate in string escape at line 1 column 2"},
      {R"("\uD800\u0041")", "unpaired surrogate in string escape at line 1 column 2"},
      {R"("\uD800\uD800")", "unpaired surrogate in string escape at line 1 column 2"},
      // A lone low surrogate slips through the lexer; the decoded text is checked.
      {R"("\uDC00")", "unpaired surrogate in string escape at line 1 column 9"},
      {R"(["a\uDFFFb"])", "unpaired surrogate in string escape at line 1 column 12"},
      {R"({"\uDC00":1})", "unpaired surrogate in string escape at line 1 column 10"},
      {R"("\uDC00\uD800")", "unpaired surrogate in string escape at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
  auto pair = parse(R"("\uD83D\uDE00 \u00e9\u0000")");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->as_string(), "\xF0\x9F\x98\x80 \xC3\xA9"s + '\0');
}

// `depth` levels: depth - 1 times `open`, the innermost empty container, the closes.
TEST(Reader, Utf8IsCheckedStrictly) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The accepted rows sit on the edges of the valid ranges: U+007F, U+0080, U+07FF, U+0800,
  // U+D7FF, U+E000, U+10000 and U+10FFFF. Many of the refused rows lie just beyond such an edge.
  const Case cases[] = {
      {"\x7f", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},              // a continuation byte alone
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // an encoded surrogate
      {"\xED\xBF\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFE", false},
      {"\xC3", false},              // cut short by the closing quote
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},
  };
  for (const auto& c : cases) {
    // Each sequence is tried in an otherwise empty string and after sixteen plain letters, so a
    // reader that handles text in blocks meets it at different offsets.
    for (const std::string& around : {"\"\""s, "\"abcdefghijklmnop\""s}) {
      std::string text = around;
      // Goes in just before the closing quote.
      text.insert(text.size() - 1, c.bytes);
      SCOPED_TRACE(testing::PrintToString(text));
      auto v = parse(text);
      if (c.ok) {
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->as_string(), text.substr(1, text.size() - 2));
      } else {
        ASSERT_FALSE(v.has_value());
        // Only the start is compared, since the column depends on the surrounding text: the bytes
        // begin at column 2 or 18.
        EXPECT_TRUE(v.error().starts_with("invalid UTF-8 at line 1 column ")) << v.error();
      }
    }
  }
  // Outside strings a stray byte is a syntax fault; a cut-off sequence at the end too.
  EXPECT_EQ(parse("[1,\xC3\xA9]").error(), "expected value at line 1 column 4");
  EXPECT_EQ(parse("\"\xE2\x82").error(), "invalid UTF-8 at line 1 column 2");
}

// Checking the UTF-8 of the whole document up front would break the first row, where the bad byte
// comes after the missing comma. Faults have to surface in reading order, whichever check finds
// them.
TEST(Reader, TheFirstFaultInTheDocumentIsTheOneReported) {
  EXPECT_EQ(parse("[1 2, \"\xFF\"]").error(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(parse("[\"\xFF\", 1 2]").error(), "invalid UTF-8 at line 1 column 3");
  EXPECT_EQ(parse("[\"\\uDC00\", \"\xFF\"]").error(), "unpaired surrogate in string escape at line 1 column 10");
  EXPECT_EQ(parse("[\"\xFF\", \"\\uDC00\"]").error(), "invalid UTF-8 at line 1 column 3");
}

// Here depth counts repetitions, with the innermost text as the last. When open holds two
// brackets, each repetition adds two JSON levels. A depth of 1 gives the innermost text alone.
std::string nested(int depth, std::string_view open, std::string_view innermost, std::string_view close) {
  std::string text;
  for (int i = 1; i < depth; ++i) text += open;
  text += innermost;
  for (int i = 1; i < depth; ++i) text += close;
  return text;
}

// Arrays and objects share one count: 127 levels are read, the 128th is refused. The reported
// column is one past the bracket that opens level 128. With "[" that bracket is at column 128,
// giving 129; with {"a": the 127 outer openings take 635 characters, the bracket is at 636, giving
// 637.
TEST(Reader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  // The position is the opening bracket of the level too many.
  EXPECT_TRUE(parse(nested(127, "[", "[]", "]")).has_value());
  EXPECT_TRUE(parse(nested(127, "{\"a\":", "{}", "}")).has_value());
  EXPECT_TRUE(parse(nested(64, "[{\"a\":", "[]", "}]")).has_value());  // 63 * 2 + 1 levels
  EXPECT_EQ(parse(nested(128, "[", "[]", "]")).error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse(nested(128, "{\"a\":", "{}", "}")).error(), "recursion limit exceeded at line 1 column 637");
  // 63 openings of 6 characters make 126 levels and 378 columns. The outer bracket of [[]] is
  // level 127, the inner one level 128 at column 380.
  EXPECT_EQ(parse(nested(64, "[{\"a\":", "[[]]", "}]")).error(), "recursion limit exceeded at line 1 column 381");
  // Far deeper input ends at the limit without exhausting any stack.
  std::string deep(1'000'000, '[');
  // Nothing is closed here, yet the answer is the limit and not the end of input, so the check
  // must come as each bracket opens.
  EXPECT_EQ(parse(deep).error(), "recursion limit exceeded at line 1 column 129");
}

TEST(Reader, IntegersKeepTheirExactKind) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string written;
  };
  // Plain integers are Int up to 2^63 - 1, UInt up to 2^64 - 1, and Double beyond; negative ones
  // go straight from Int to Double. A point or an exponent makes a Double even of a whole number,
  // so "-0" loses its sign as an Int while "-0.0" keeps it. Near the limits rounding decides:
  // 2.4703282292062328e-324 is just over half the smallest double and rounds up to it, and
  // 1.7976931348623158e308 still rounds down to the largest.
  const Case cases[] = {
      {"0", Value::Kind::Int, "0"},
      {"-0", Value::Kind::Int, "0"},
      {"-1", Value::Kind::Int, "-1"},
      {"4294967296", Value::Kind::Int, "4294967296"},
      {"-2147483649", Value::Kind::Int, "-2147483649"},
      {"9223372036854775807", Value::Kind::Int, "9223372036854775807"},
      {"-9223372036854775808", Value::Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Value::Kind::UInt, "9223372036854775808"},
      {"18446744073709551615", Value::Kind::UInt, "18446744073709551615"},
      // Beyond 64 bits: the nearest double.
      {"18446744073709551616", Value::Kind::Double, "1.8446744073709552e19"},
      {"-9223372036854775809", Value::Kind::Double, "-9.223372036854776e18"},
      {"1.0", Value::Kind::Double, "1.0"},
      {"1e2", Value::Kind::Double, "100.0"},
      {"-0.0", Value::Kind::Double, "-0.0"},
      // Exact conversion: zeros with any exponent, the nearest double of
      // long integers, values below the smallest double as zero.
      {"0e80", Value::Kind::Double, "0.0"},
      {"0e308", Value::Kind::Double, "0.0"},
      {"0.00e100", Value::Kind::Double, "0.0"},
      {"-0e300", Value::Kind::Double, "-0.0"},
      {"[0e40,1]", Value::Kind::Array, "[0.0,1]"},
      {"184467440737095516159", Value::Kind::Double, "1.844674407370955e20"},
      {"18446744073709551615844674", Value::Kind::Double, "1.8446744073709552e25"},
      {"0.9999999999999999999e-330", Value::Kind::Double, "0.0"},
      {"-0.9999999999999999999e-330", Value::Kind::Double, "-0.0"},
      {"1e-400", Value::Kind::Double, "0.0"},
      {"2.4703282292062328e-324", Value::Kind::Double, "5e-324"},
      {"1.7976931348623158e308", Value::Kind::Double, "1.7976931348623157e308"},
      {"123456789012345678901234567890e-330", Value::Kind::Double, "1.2345678901234567e-301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(to_string(*v), c.written);
  }
  EXPECT_EQ(parse("9223372036854775807")->as_int(), INT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), UINT64_MAX);
}

// The fixed seed gives the same doubles on every run. Random bit patterns spread over the whole
// range of exponents, subnormals included, which random decimal values would hardly reach.
TEST(Reader, DoublesReadBackBitForBitFromTheirWrittenForm) {
  std::mt19937_64 random(20261221);
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d = std::bit_cast<double>(bits);
    // Infinities and NaNs have no JSON form.
    if (!std::isfinite(d)) continue;
    text.clear();
    append_double(text, d);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    // Fails if append_double writes a whole number without a point or exponent, since that would
    // read back as an integer.
    ASSERT_EQ(v->kind(), Value::Kind::Double) << text;
    // Compares bits because == would take -0.0 and 0.0 for equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(v->as_double()), bits) << text;
  }
  // Digits that a reader without full precision gets wrong.
  EXPECT_EQ(parse("2.2250738585072011e-308")->as_double(), 2.2250738585072011e-308);
  // The leading digits of the exact value that the double 0.1 holds, so the nearest double must be
  // 0.1 itself.
  EXPECT_EQ(parse("0.1000000000000000055511151231257827")->as_double(), 0.1);
  EXPECT_EQ(parse("4.9406564584124654e-324")->as_double(), 5e-324);
}

// Keys sort by their bytes, so "B" (0x42) comes before "a" (0x61) and "é" (0xC3) comes last. The
// second "b" replaces the value 1 with 4 and leaves a single member. The inner object is sorted
// too.
TEST(Reader, ObjectsComeOutInByteOrderAndTheLaterDuplicateWins) {
  auto v = parse(" {\"b\":1,\"\xC3\xA9\":2,\"B\":3,\"a\":{\"y\":null,\"x\":[true,false]},\"b\":4}\r\n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(to_string(*v), "{\"B\":3,\"a\":{\"x\":[true,false],\"y\":null},\"b\":4,\"\xC3\xA9\":2}");
}

TEST(Reader, ScalarsAtTheTopAndEmptyContainers) {
  // Each text is already in the form the writer produces, so it must come back byte for byte; "/"
  // and 0x7F therefore have to be written without an escape.
  for (std::string text : {"null", "true", "false", "\"\"", "[]", "{}", "[[],{}]", "12", "\"/\x7f\""}) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(to_string(*v), text);
  }
}

}  // namespace
}  // namespace kelvory::json
