// The compact JSON writer: string escaping (a table per byte, SSE2 to skip
// runs of plain bytes), the shortest round-trip doubles, and the buffer that
// goes to the sink in pieces, keeping the sink's first error.
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvory::json {

namespace {

// For each byte: 0 = copied as it is, otherwise the letter after the
// backslash ('u' for the \u00xx form).
constexpr auto kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// The position of the first byte at or after `i` that needs an escape, or
// `n`. Most text has none, so whole runs are found sixteen bytes at a time.
size_t next_escape(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);  // v <= 0x1f
    __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (kEscape[static_cast<unsigned char>(p[i])] != 0) return i;
  return n;
}

}  // namespace

Writer::Writer(Sink& sink) : sink_(sink), buffer_(new char[kCapacity]) {}

void Writer::drain() {
  if (error_.empty() && used_ > 0) {
    auto written = sink_.write(std::string_view(buffer_.get(), used_));
    if (!written) error_ = written.error().empty() ? std::string("write failed") : std::move(written.error());
  }
  used_ = 0;
}

void Writer::raw_long(std::string_view bytes) {
  drain();
  if (bytes.size() < kChunk) {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return;
  }
  if (error_.empty()) {
    auto written = sink_.write(bytes);
    if (!written) error_ = written.error().empty() ? std::string("write failed") : std::move(written.error());
  }
}

std::expected<void, std::string> Writer::flush() {
  drain();
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes `text` with its escapes from `out` on; answers the end. `out` has
// room for six bytes per byte of text.
char* write_escaped(char* out, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = next_escape(p, 0, n); i < n; i = next_escape(p, i + 1, n)) {
    std::memcpy(out, p + run, i - run);
    out += i - run;
    run = i + 1;
    unsigned char c = static_cast<unsigned char>(p[i]);
    char e = kEscape[c];
    *out++ = '\\';
    *out++ = e;
    if (e == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    }
  }
  std::memcpy(out, p + run, n - run);
  return out + (n - run);
}

}  // namespace

void Writer::string(std::string_view text) {
  // Short texts (nearly all) are written in place; used_ < kChunk leaves a
  // whole piece of room.
  if (text.size() <= (kCapacity - kChunk - 2) / 6) {
    char* out = buffer_.get() + used_;
    *out++ = '"';
    out = write_escaped(out, text);
    *out++ = '"';
    used_ = static_cast<size_t>(out - buffer_.get());
    if (used_ >= kChunk) drain();
    return;
  }
  escaped(text);
}

// A long text, a stretch at a time.
void Writer::escaped(std::string_view text) {
  constexpr size_t kStretch = (kCapacity - kChunk - 2) / 6;
  raw('"');
  for (size_t at = 0; at < text.size(); at += kStretch) {
    std::string_view stretch = text.substr(at, kStretch);
    char* out = write_escaped(buffer_.get() + used_, stretch);
    used_ = static_cast<size_t>(out - buffer_.get());
    if (used_ >= kChunk) drain();
  }
  raw('"');
}

void Writer::integer(int64_t i) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
  raw(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void Writer::unsigned_integer(uint64_t u) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, u).ptr;
  raw(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  std::string text;
  append_double(text, d);
  raw(text);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::Int: integer(v.as_int()); break;
    case Value::Kind::UInt: unsigned_integer(v.as_uint()); break;
    case Value::Kind::Double: number(v.as_double()); break;
    case Value::Kind::String: string(v.as_string()); break;
    case Value::Kind::Array: {
      raw('[');
      bool first = true;
      for (const Value& element : v.as_array()) {
        if (!first) raw(',');
        first = false;
        value(element);
      }
      raw(']');
      break;
    }
    case Value::Kind::Written: raw(v.as_written().text); break;
    case Value::Kind::Object: {
      raw('{');
      bool first = true;
      for (const auto& [name, member] : v.as_object()) {
        if (!first) raw(',');
        first = false;
        string(name);
        raw(':');
        value(member);
      }
      raw('}');
      break;
    }
  }
}

void append_double(std::string& out, double d) {
  // The shortest round-trip digits in scientific form, "-d.ddde+XX", then
  // laid out again: the digits without the point, and the decimal exponent.
  char sci[40];
  auto end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<size_t>(end - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  size_t e_at = text.find('e');
  char digits[24];
  size_t count = 0;
  for (char c : text.substr(0, e_at))
    if (c != '.') digits[count++] = c;
  int exponent = 0;
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(), exponent);

  if (exponent >= 0 && exponent <= 15) {
    size_t whole = static_cast<size_t>(exponent) + 1;
    if (count <= whole) {
      out.append(digits, count);
      out.append(whole - count, '0');
      out.append(".0");
    } else {
      out.append(digits, whole);
      out.push_back('.');
      out.append(digits + whole, count - whole);
    }
  } else if (exponent < 0 && exponent >= -5) {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    char exp_text[8];
    auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, exponent).ptr;
    out.append(exp_text, static_cast<size_t>(exp_end - exp_text));
  }
}

std::expected<void, std::string> write(const Value& v, Sink& sink) {
  Writer writer(sink);
  writer.value(v);
  return writer.flush();
}

std::string into_text(Value&& v) {
  if (v.is_written()) return std::move(v.as_written().text);
  return to_string(v);
}

std::string to_string(const Value& v) {
  StringSink sink;
  Writer writer(sink);
  writer.value(v);
  (void)writer.flush();  // a StringSink never refuses
  return std::move(sink.out);
}

}  // namespace kelvory::json
