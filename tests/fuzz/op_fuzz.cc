// Fuzz target: any bytes through the reader of one Op; an Op that reads is
// written and must read back equal and write the same bytes.
#include <cstdint>

#include "check.h"
#include "store/store.h"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto op = fuzz::read_and_round_trip(fuzz::as_text(data, size), store::deserialize_op, store::serialize_op);
  if (op) (void)store::validate_op(*op);
  return 0;
}
