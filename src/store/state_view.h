// Changes and the state view: how an edit of a task or list becomes Ops of
// the log, and how the log is folded back into the state the page shows.
//
// The log is the only truth. Nothing is cached: every answer folds the whole
// log again by last-writer-wins (greater n, then greater device id, then
// greater operation id, all texts compared as unsigned bytes). An item is the
// pair (kind, id): a task and a list may share an id.
//
// apply_change, build_state_view, item_exists and item_deleted take no lock:
// their callers hold the store mutex or own the Store they pass. get_state
// and edit_item take the store mutex themselves and hold it for their whole
// run, the save and its flush to disk included.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "store/local_store.h"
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

// {"lists":[ItemView...],"path":text,"status":"Local only · saved","tasks":[...]}
using StateView = json::Value;
// {"id":..., one member per field ever written, the winner's value}
using ItemView = json::Value;

// The fixed "status" of every StateView (19 bytes: U+00B7 in the middle).
inline constexpr std::string_view kSavedStatus = "Local only \xC2\xB7 saved";

// Applies one change to `store` in place: every patch entry becomes one Op
// with the next clock value, in byte order of the field names. Checks the
// kind, the id and every entry before making any Op. It does not save, and it
// does not care whether the item exists or is deleted.
// Failure: "Invalid task or list data." (store untouched), or "Operation limit
// reached." when the clock is at 2^53-1 before an entry (earlier entries'
// Ops stay in `store`: apply it to a copy).
std::expected<void, std::string> apply_change(Store& store, std::string_view kind,
                                              const std::optional<std::string>& id, const Patch& patch);

// The StateView of `store` with "path" = `store_path` as text. Deleted items
// (any "deleted" Op, whatever its n) are left out. Never fails.
StateView build_state_view(const Store& store, const std::filesystem::path& store_path);

// True when some Op has exactly this kind and target.
bool item_exists(const Store& store, std::string_view kind, std::string_view id);
// True when some Op has exactly this kind and target and the field "deleted".
bool item_deleted(const Store& store, std::string_view kind, std::string_view id);

// Independent deep copies.
Store clone_store(const Store& store);
Op clone_op(const Op& op);

// Last-writer-wins order of two Ops on the same field: true when `a` beats
// `b` (greater n, then greater device id, then greater operation id).
bool wins_over(const Op& a, const Op& b);

// One Op of a log outside any log, to be moved into one without a copy.
using OpNode = std::map<std::string, Op>::node_type;

// The last step of a change made on a copy: `ops` are the change's new Ops,
// made for the live Store's device, and `clock` the clock after them. They
// join the live log, the result is saved with save_store and folded. On any
// failure (an op id already in the log, the save) the live Store is exactly
// as it was. The caller holds the store mutex.
// Failure: "Invalid task or list data." or save_store's message.
std::expected<StateView, std::string> add_ops_and_save(LocalStore& local, std::vector<OpNode>&& ops, uint64_t clock);

// The body of the command get_state: the StateView of the in-memory Store.
// Failure: "Local storage is unavailable." when the store mutex is poisoned.
std::expected<json::Value, std::string> get_state(LocalStore& local);

// The body of the command edit_item: apply the change to a copy of the
// clock and an empty log, splice the new ops into the log, save, and fold
// (beside the save, on a helper thread); a failed save splices them out
// again. On any failure memory and "data.json" stay as they were. Holds the
// store mutex throughout, the save's flush to disk included.
// Failure: "Local storage is unavailable.", apply_change's or save_store's message.
std::expected<json::Value, std::string> edit_item(LocalStore& local, std::string_view kind,
                                                  const std::optional<std::string>& id, const Patch& patch);

}  // namespace kelvory::store
