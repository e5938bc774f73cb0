// The backup file's document: a version and the whole operation log as a
// sequence. Read with the store document's rules (object or array shape,
// "struct Backup"), written compact as {"version":1,"ops":[Op,...]}.
// Only the document lives here; the export and import commands use it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/sink.h"
#include "store/store.h"

namespace kelvory::store {

struct Backup {
  uint32_t version = 1;
  std::vector<Op> ops;  // in the file's order

  friend bool operator==(const Backup&, const Backup&) = default;
};

// Reads a backup document. Does not validate (the merge checks version and ops).
// Failure: the JSON reader's message, ending " at line L column C".
std::expected<Backup, std::string> deserialize_backup(std::string_view bytes);

// Writes {"version":1,"ops":[...]} into the sink as it is produced; every
// element of `ops` is written as an Op document in the given order. The version
// is always 1: that is what this program writes.
// Failure: only the sink's own error.
std::expected<void, std::string> serialize_backup(const std::vector<Op>& ops, json::Sink& sink);

}  // namespace kelvory::store
