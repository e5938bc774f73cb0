// The state view: the log folded back into the state the page shows.
//
// The log is the only truth. Nothing is cached: every answer folds the whole
// log again by last-writer-wins (greater n, then greater device id, then
// greater operation id, all texts compared as unsigned bytes). An item is the
// pair (kind, id): a task and a list may share an id.
//
// Nothing here takes a lock: callers hold the store mutex or own the Store
// they pass. The fold of a large log runs on the store's worker threads
// (parallel.h).
#pragma once

#include <filesystem>
#include <string_view>

#include "json/value.h"
#include "store/store.h"

namespace kelvory::store {

// {"lists":[ItemView...],"path":text,"status":"Local only · saved","tasks":[...]}
// held as a tree (build_state_view) or, as the commands answer it, as its
// text in a json::Written (write_state_view).
using StateView = json::Value;
// {"id":..., one member per field ever written, the winner's value}
using ItemView = json::Value;

// The fixed "status" of every StateView (19 bytes: U+00B7 in the middle).
inline constexpr std::string_view kSavedStatus = "Local only \xC2\xB7 saved";

// The StateView of `store` with "path" = `store_path` as text. Deleted items
// (any "deleted" Op, whatever its n) are left out. Never fails.
StateView build_state_view(const Store& store, const std::filesystem::path& store_path);

// The same StateView as its compact JSON text, byte for byte what writing
// build_state_view's answer gives, made straight from the fold without the
// tree: what the commands answer, since the page only ever gets the text.
json::Written write_state_view(const Store& store, const std::filesystem::path& store_path);

// True when some Op has exactly this kind and target.
bool item_exists(const Store& store, std::string_view kind, std::string_view id);
// True when some Op has exactly this kind and target and the field "deleted".
bool item_deleted(const Store& store, std::string_view kind, std::string_view id);

// Last-writer-wins order of two Ops on the same field: true when `a` beats
// `b` (greater n, then greater device id, then greater operation id).
bool wins_over(const Op& a, const Op& b);

}  // namespace kelvory::store
