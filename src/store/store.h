// The Store: the whole local document kept in "data.json", a log of Ops.
//
// Each Op sets one field of one task or list at one value of the Lamport
// clock. This header also holds the document's reader and writer and the
// three rules every writer of the log obeys (identifier, field, operation).
// Plain data: a Store in the running program lives behind the store mutex of
// LocalStore (local_store.h) and is only ever changed on a copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "json/sink.h"
#include "json/value.h"

namespace kelvory::store {

// The highest clock value and the highest n of an Op: 2^53 - 1.
inline constexpr uint64_t kMaxClock = 9007199254740991ULL;

struct Op {
  std::string id;
  std::string device;
  uint64_t n = 0;
  std::string kind;    // "task" or "list"
  std::string target;  // the item id
  std::string field;
  json::Value value;

  friend bool operator==(const Op&, const Op&) = default;
};

struct Store {
  uint32_t version = 1;
  std::string device;
  uint64_t clock = 0;
  std::map<std::string, Op> ops;  // operation id -> Op, byte order of the ids

  friend bool operator==(const Store&, const Store&) = default;
};

// Reads a store document (object or array shape). Does not validate.
// Failure: the JSON reader's message, ending " at line L column C".
std::expected<Store, std::string> deserialize_store(std::string_view bytes);

// Writes the compact store document into the sink as it is produced.
// Failure: only the sink's own error.
std::expected<void, std::string> serialize_store(const Store& store, json::Sink& sink);

// The same for one Op.
std::expected<Op, std::string> deserialize_op(std::string_view bytes);
std::expected<void, std::string> serialize_op(const Op& op, json::Sink& sink);

// Failure: "Invalid local database. Existing file was preserved.".
std::expected<void, std::string> validate_store(const Store& store);

bool validate_op(const Op& op);
bool validate_field(std::string_view kind, std::string_view field, const json::Value& value);
bool validate_id(std::string_view id);

// A new random version-4 UUID, hyphenated lower-case text.
std::string new_uuid();

}  // namespace kelvory::store
