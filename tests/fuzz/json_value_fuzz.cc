// Fuzz target: any bytes through json::parse; what reads is written, and the
// written text must read back as the same value and write the same bytes.
#include <cstdint>

#include "check.h"
#include "json/reader.h"
#include "json/writer.h"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::read_and_round_trip(
      fuzz::as_text(data, size), [](std::string_view bytes) { return json::parse(bytes); },
      [](const json::Value& value, json::Sink& sink) { return json::write(value, sink); });
  return 0;
}
