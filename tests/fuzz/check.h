// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer then keeps the input that broke it), and the reader's promise
// that every refusal says where it stopped.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/sink.h"

namespace kelvory::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// " at line L column C" ends every refusal of the reader.
inline void check_refusal(const std::string& message) {
  size_t at = message.rfind(" at line ");
  check(at != std::string::npos && at > 0, "a refusal names its line");
  check(message.find(" column ", at) != std::string::npos, "a refusal names its column");
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads `bytes` with `read` (bytes -> std::expected<T, std::string>); what
// reads is written with `write` (T, json::Sink&), and the written bytes must
// read back as the same (`same`, == unless given) and write the same bytes
// again. Answers what was read, or nothing for a refusal (whose message must
// say where it stopped).
template <class Read, class Write, class Same = std::equal_to<>>
auto read_and_round_trip(std::string_view bytes, Read read, Write write, Same same = {})
    -> std::optional<typename decltype(read(bytes))::value_type> {
  auto value = read(bytes);
  if (!value) {
    check_refusal(value.error());
    return std::nullopt;
  }
  json::StringSink sink;
  check(write(*value, sink).has_value(), "a string sink never refuses");
  auto again = read(std::string_view(sink.out));
  check(again.has_value(), "the written bytes read back");
  check(same(*again, *value), "the written bytes read back as the same value");
  json::StringSink second;
  check(write(*again, second).has_value(), "a string sink never refuses");
  check(second.out == sink.out, "writing it again gives the same bytes");
  return std::move(*value);
}

}  // namespace kelvory::fuzz
