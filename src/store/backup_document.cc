// The backup file's document: its reader (the record rules of the store document) and writer.
#include "store/backup_document.h"

#include "store/document_writer.h"
#include "store/op_reader.h"

namespace kelvory::store {

namespace {

// "ops": a sequence of Ops.
class OpListFrame final : public json::Frame {
 public:
  explicit OpListFrame(std::vector<Op>& ops) : ops_(ops) {}

  // The first event must open the array. Each later one either closes it or starts an element,
  // which is pushed to op_frame_ together with that event; on_child_done then collects the
  // finished Op, so the vector keeps the file's order.
  bool on_event(json::Parser& p, const json::Event& e) override {
    if (!started_) {
      if (e.type != json::Event::Type::StartArray) return json::invalid_type(p, e, "a sequence");
      started_ = true;
      return true;
    }
    if (e.type == json::Event::Type::EndArray) {
      started_ = false;
      return p.done();
    }
    return p.push(op_frame_, e);
  }

  bool on_child_done(json::Parser&) override {
    ops_.push_back(std::move(op_frame_.op));
    return true;
  }

 private:
  std::vector<Op>& ops_;
  OpFrame op_frame_;
  bool started_ = false;
};

class BackupFrame final : public json::RecordFrame {
 public:
  // The names' order sets the index that member receives: 0 is "version", 1 is "ops". The list
  // frame keeps a reference to backup.ops, so backup has to be declared before it and the frame
  // must stay where it was built.
  BackupFrame() : RecordFrame("struct Backup", {"version", "ops"}), ops_frame_(backup.ops) {}
  Backup backup;

 protected:
  void begin() override {}
  bool member(json::Parser& p, size_t index, const json::Event& e) override {
    if (index == 0) return json::read_u32(p, e, backup.version);
    return p.push(ops_frame_, e);
  }

 private:
  OpListFrame ops_frame_;
};

}  // namespace

std::expected<Backup, std::string> deserialize_backup(std::string_view bytes) {
  BackupFrame root;
  auto read = json::read(bytes, root);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(root.backup);
}

std::expected<void, std::string> serialize_backup(const std::vector<Op>& ops, json::Sink& sink) {
  json::Writer w(sink);
  w.raw(R"({"version":1,"ops":[)");
  bool first = true;
  for (const Op& op : ops) {
    // Once the sink has failed no further operations are produced, and the flush at the end
    // returns the error.
    if (!w.ok()) break;
    if (!first) w.raw(',');
    first = false;
    write_op(w, op);
  }
  w.raw("]}");
  return w.flush();
}

}  // namespace kelvory::store
