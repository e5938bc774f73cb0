// UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing above
// U+10FFFF): the one check that the JSON reader and the display of paths
// share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvory::json {

// The sequence that starts at bytes[at] (at < size): for a well-formed one
// its length and valid; otherwise the length of its maximal subpart (the
// longest start of it that some well-formed sequence begins with, at least
// one byte), which is what a decoder that replaces bad input skips.
struct Utf8Sequence {
  size_t length = 1;
  bool valid = false;
};

inline Utf8Sequence utf8_sequence_at(std::string_view bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  unsigned char lead = p[at];
  if (lead < 0x80) return {1, true};
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  size_t good = 1;
  if (at + 1 < n && p[at + 1] >= low && p[at + 1] <= high) {
    good = 2;
    while (good < length && at + good < n && (p[at + good] & 0xC0) == 0x80) ++good;
  }
  return {good, good == length};
}

// The offset of the first byte that breaks UTF-8, or npos.
inline size_t first_invalid_utf8(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return std::string_view::npos;
}

}  // namespace kelvory::json
