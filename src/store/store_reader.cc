// The store document's reader: the Store is built straight from the
// reader's events (no generic Value for the record itself; only each Op's
// "value" is one).
#include "store/op_reader.h"
#include "store/store.h"

namespace kelvory::store {

namespace {

// "ops": operation id -> Op. A repeated id keeps the later entry.
class OpsFrame final : public json::Frame {
 public:
  explicit OpsFrame(std::map<std::string, Op>& ops) : ops_(ops) {}

  bool on_event(json::Parser& p, const json::Event& e) override {
    using Type = json::Event::Type;
    switch (e.type) {
      case Type::Key:
        key_.assign(e.text);
        return true;
      case Type::EndObject:
        started_ = false;
        return p.done();
      default:
        // The first event is the object's start; after that, every other
        // event here begins a member's value, which is an Op.
        if (!started_) {
          if (e.type != Type::StartObject) return json::invalid_type(p, e, "a map");
          started_ = true;
          return true;
        }
        return p.push(op_frame_, e);
    }
  }

  bool on_child_done(json::Parser&) override {
    // Files written by this program list the ids in order: appending at the
    // end is the common case and costs no search.
    if (ops_.empty() || ops_.rbegin()->first < key_)
      ops_.emplace_hint(ops_.end(), std::move(key_), std::move(op_frame_.op));
    else
      ops_.insert_or_assign(std::move(key_), std::move(op_frame_.op));
    key_.clear();
    return true;
  }

 private:
  std::map<std::string, Op>& ops_;
  OpFrame op_frame_;
  std::string key_;
  bool started_ = false;
};

class StoreFrame final : public json::RecordFrame {
 public:
  StoreFrame() : RecordFrame("struct Store", {"version", "device", "clock", "ops"}), ops_frame_(store.ops) {}
  Store store;

 protected:
  void begin() override {}
  bool member(json::Parser& p, size_t index, const json::Event& e) override {
    switch (index) {
      case 0: return json::read_u32(p, e, store.version);
      case 1: return json::read_string(p, e, store.device);
      case 2: return json::read_u64(p, e, store.clock);
      default: return p.push(ops_frame_, e);
    }
  }

 private:
  OpsFrame ops_frame_;
};

}  // namespace

std::expected<Store, std::string> deserialize_store(std::string_view bytes) {
  StoreFrame root;
  auto read = json::read(bytes, root);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(root.store);
}

std::expected<Op, std::string> deserialize_op(std::string_view bytes) {
  OpFrame root;
  auto read = json::read(bytes, root);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(root.op);
}

}  // namespace kelvory::store
