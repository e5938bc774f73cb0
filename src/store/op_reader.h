// The Op record reader, shared by the store reader and the backup reader.
// Internal to the store library.
#pragma once

#include "json/record.h"
#include "store/store.h"

namespace kelvory::store {

// Reads one Op into `op`, which it reuses from record to record (the caller
// moves the finished Op out when the frame reports done).
class OpFrame final : public json::RecordFrame {
 public:
  OpFrame() : RecordFrame("struct Op", {"id", "device", "n", "kind", "target", "field", "value"}) {}
  Op op;

 protected:
  void begin() override {
    op.n = 0;
    op.value = json::Value();
  }
  bool member(json::Parser& p, size_t index, const json::Event& e) override {
    switch (index) {
      case 0: return json::read_string(p, e, op.id);
      case 1: return json::read_string(p, e, op.device);
      case 2: return json::read_u64(p, e, op.n);
      case 3: return json::read_string(p, e, op.kind);
      case 4: return json::read_string(p, e, op.target);
      case 5: return json::read_string(p, e, op.field);
      default: return p.read_value(e, op.value);
    }
  }
};

}  // namespace kelvory::store
