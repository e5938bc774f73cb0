// Changes: how one edit of a task or list becomes Ops of the log.
//
// A change names an item (kind and id; no id makes a new item) and a patch
// of fields. Every patch entry becomes one Op with the next clock value. The
// functions here take no lock: their callers hold the store mutex or own the
// Store they pass, and changes are made on copies (clone_store, or a Store
// that holds only the clock and the new Ops).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "store/store.h"

namespace kelvory::store {

// Field name -> new value, applied in byte order of the names.
using Patch = std::map<std::string, json::Value>;

// The arguments of one edit. No id creates a new item under a new UUID.
struct ItemChange {
  std::string kind;
  std::optional<std::string> id;
  Patch patch;
};

// Applies one change to `store` in place: every patch entry becomes one Op
// with the next clock value, in byte order of the field names. Checks the
// kind, the id and every entry before making any Op. It does not save, and it
// does not care whether the item exists or is deleted.
// Failure: "Invalid task or list data." (store untouched), or "Operation limit
// reached." when the clock is at 2^53-1 before an entry (earlier entries'
// Ops stay in `store`: apply it to a copy).
std::expected<void, std::string> apply_change(Store& store, std::string_view kind,
                                              const std::optional<std::string>& id, const Patch& patch);

// Independent deep copies.
Store clone_store(const Store& store);
Op clone_op(const Op& op);

}  // namespace kelvory::store
