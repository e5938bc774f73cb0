// The local commands: the bodies of get_state and edit_item, and the step
// every writer of new Ops into the live log shares (edit_item, the Microsoft
// commit).
//
// get_state and edit_item take the store mutex themselves and hold it for
// their whole run, the save and its flush to disk included; add_ops_and_save
// runs under the caller's hold of it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "store/change.h"
#include "store/local_store.h"
#include "store/state_view.h"
#include "store/store.h"

namespace kelvory::store {

// One Op of a log outside any log, to be moved into one without a copy.
using OpNode = std::map<std::string, Op>::node_type;

// The last step of a change made on a copy: `ops` are the change's new Ops,
// made for the live Store's device, and `clock` the clock after them. They
// join the live log, the result is saved with save_store and folded (the
// answer is the StateView's text, a json::Written). On any
// failure (an op id already in the log, the save) the live Store is exactly
// as it was. The caller holds the store mutex.
// Failure: "Invalid task or list data." or save_store's message.
std::expected<StateView, std::string> add_ops_and_save(LocalStore& local, std::vector<OpNode>&& ops, uint64_t clock);

// The body of the command get_state: the StateView of the in-memory Store,
// as its text (a json::Written).
// Failure: "Local storage is unavailable." when the store mutex is poisoned.
std::expected<json::Value, std::string> get_state(LocalStore& local);

// The body of the command edit_item: apply the change to a copy of the
// clock and an empty log, splice the new ops into the log, save, and fold
// (beside the save, on one of the store's worker threads) straight into the
// answer's text (a json::Written); a failed save splices them out again. The
// answer is handed out only once the save, its flush to disk included, has
// succeeded. On any failure memory and "data.json" stay as they were. Holds
// the store mutex throughout, the save's flush to disk included.
// Failure: "Local storage is unavailable.", apply_change's or save_store's message.
std::expected<json::Value, std::string> edit_item(LocalStore& local, std::string_view kind,
                                                  const std::optional<std::string>& id, const Patch& patch);

}  // namespace kelvory::store
