// Fuzz target: any bytes through the store document reader; a store that
// reads is checked, written, and must read back equal and write the same
// bytes.
#include <cstdint>

#include "check.h"
#include "store/store.h"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = fuzz::read_and_round_trip(fuzz::as_text(data, size), store::deserialize_store,
                                         store::serialize_store);
  if (store) (void)store::validate_store(*store);
  return 0;
}
