// The store document's writer, the three rules of the log and new ids.
// The reader is in store_reader.cc.
#include <array>

#include "platform/random.h"
#include "store/document_writer.h"
#include "store/store.h"

namespace kelvory::store {

namespace {

constexpr std::string_view kInvalidStore = "Invalid local database. Existing file was preserved.";

// Indexed by byte value, with an entry for all 256, so a lookup needs no range check.
constexpr auto kIdByte = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['-'] = true;
  table['_'] = true;
  return table;
}();

}  // namespace

// Leaves flushing to the caller, which lets serialize_store put many Ops through one Writer.
void write_op(json::Writer& w, const Op& op) {
  w.raw(R"({"id":)");
  w.string(op.id);
  w.raw(R"(,"device":)");
  w.string(op.device);
  w.raw(R"(,"n":)");
  w.unsigned_integer(op.n);
  w.raw(R"(,"kind":)");
  w.string(op.kind);
  w.raw(R"(,"target":)");
  w.string(op.target);
  w.raw(R"(,"field":)");
  w.string(op.field);
  w.raw(R"(,"value":)");
  w.value(op.value);
  w.raw('}');
}

std::expected<void, std::string> serialize_op(const Op& op, json::Sink& sink) {
  json::Writer w(sink);
  write_op(w, op);
  return w.flush();
}

namespace {

// The store document up to and including the "{" that opens "ops".
void write_store_head(json::Writer& w, const Store& store) {
  w.raw(R"({"version":)");
  w.unsigned_integer(store.version);
  w.raw(R"(,"device":)");
  w.string(store.device);
  w.raw(R"(,"clock":)");
  w.unsigned_integer(store.clock);
  w.raw(R"(,"ops":{)");
}

}  // namespace

std::expected<void, std::string> serialize_store(const Store& store, json::Sink& sink) {
  json::Writer w(sink);
  write_store_head(w, store);
  bool first = true;
  for (const auto& [id, op] : store.ops) {
    if (!w.ok()) break;  // the sink refused: nothing more can land
    if (!first) w.raw(',');
    first = false;
    // The id is written twice, as the key here and inside the Op; validate_store rejects a
    // document where the two differ.
    w.string(id);
    w.raw(':');
    write_op(w, op);
  }
  // Closes "ops" and then the document, both left open by write_store_head; an empty log gives
  // "ops":{}}.
  w.raw("}}");
  return w.flush();
}

bool validate_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  // The cast matters where char is signed: a byte such as 0xC2 would otherwise be a negative
  // index.
  for (char c : id)
    if (!kIdByte[static_cast<unsigned char>(c)]) return false;
  // These pass the byte table but name built-in properties of JavaScript objects, so they cannot
  // be ids.
  return id != "constructor" && id != "__proto__" && id != "prototype";
}

// A field missing from these lists makes validate_store reject the whole document, so a new field
// must be added here before any Op carrying it is saved.
bool validate_field(std::string_view kind, std::string_view field, const json::Value& value) {
  if (kind != "task" && kind != "list") return false;
  // Only true is accepted, for either kind, so no valid Op can set "deleted" back to false.
  if (field == "deleted") return value.is_true();
  if (kind == "task") {
    if (field == "title" || field == "notes" || field == "myDay" || field == "due" || field == "list" ||
        field == "repeat" || field == "remind")
      return value.is_string();
    if (field == "done" || field == "important") return value.is_bool();
    if (field == "steps") {
      if (!value.is_array()) return false;
      // An empty array passes; one element that is not a string rejects the value.
      for (const json::Value& step : value.as_array())
        if (!step.is_string()) return false;
      return true;
    }
    return false;
  }
  if (field == "title" || field == "color") return value.is_string();
  return false;
}

// The lower bound on n rejects an Op left at its default of 0.
bool validate_op(const Op& op) {
  return validate_id(op.id) && validate_id(op.device) && validate_id(op.target) && op.n >= 1 &&
         op.n <= kMaxClock && validate_field(op.kind, op.field, op.value);
}

std::expected<void, std::string> validate_store(const Store& store) {
  auto invalid = [] { return std::unexpected(std::string(kInvalidStore)); };
  if (store.version != 1) return invalid();
  if (!validate_id(store.device) || store.clock > kMaxClock) return invalid();
  for (const auto& [id, op] : store.ops) {
    // The clock must have reached every n in the log: with clock 3, an Op at n 3 passes and one at
    // n 4 fails.
    if (id != op.id || !validate_op(op) || op.n > store.clock) return invalid();
  }
  return {};
}

std::string new_uuid() {
  std::array<uint8_t, 16> bytes;
  platform::random_bytes(bytes);
  // The masks keep the random low bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, grouping the 32 digits as 8-4-4-4-12, 36 characters
    // in all, which validate_id accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

}  // namespace kelvory::store
