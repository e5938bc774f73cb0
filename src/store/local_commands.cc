// The local commands: get_state and edit_item on the registered LocalStore,
// and the step that adds a change's Ops to the live log, saves and folds.
#include "store/local_commands.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "store/change.h"
#include "store/parallel.h"
#include "store/store_file.h"

namespace kelvory::store {

namespace {

constexpr char kInvalidChange[] = "Invalid task or list data.";
constexpr char kUnavailable[] = "Local storage is unavailable.";

}  // namespace

std::expected<json::Value, std::string> get_state(LocalStore& local) {
  try {
    PoisonLock lock(local);
    if (lock.poisoned()) return std::unexpected(std::string(kUnavailable));
    return json::Value(write_state_view(local.store, local.path));
  } catch (...) {
    // The lock above has marked the store poisoned on the way out.
    return std::unexpected(std::string(kUnavailable));
  }
}

std::expected<StateView, std::string> add_ops_and_save(LocalStore& local, std::vector<OpNode>&& ops,
                                                       uint64_t clock) {
  Store& live = local.store;
  // A copy of the whole log would cost as much as the save itself, and the
  // log only ever grows, so the new ops are spliced into the live log for the
  // save and spliced out again if it fails: on every failure memory ends
  // exactly as it was.
  const uint64_t clock_before = live.clock;
  using Position = std::map<std::string, Op>::iterator;
  std::vector<Position> added;
  added.reserve(ops.size());
  auto undo = [&] {
    for (Position at : added) live.ops.erase(at);
    live.clock = clock_before;
  };
  // A new random op id equal to one already in the log (about 2^-122): keep
  // the log as it was rather than replace someone's op.
  auto refuse = [&] {
    undo();
    return std::unexpected(std::string(kInvalidChange));
  };
  // Inserted one by one, each op costs a descent of the tree. Many ops (an
  // import's) are sorted first and laid in by one walk along the log, each
  // inserted right at its place.
  if (ops.size() * 16 < live.ops.size()) {
    for (auto& node : ops) {
      auto inserted = live.ops.insert(std::move(node));
      if (!inserted.inserted) return refuse();
      added.push_back(inserted.position);
    }
  } else {
    std::sort(ops.begin(), ops.end(), [](const OpNode& a, const OpNode& b) { return a.key() < b.key(); });
    Position at = live.ops.begin();
    for (auto& node : ops) {
      while (at != live.ops.end() && at->first < node.key()) ++at;
      if (at != live.ops.end() && at->first == node.key()) return refuse();
      at = live.ops.insert(at, std::move(node));
      added.push_back(at);
    }
  }
  live.clock = std::max(live.clock, clock);

  try {
    // The fold only reads the new log, and so does the save: they run side
    // by side, and the answer is used only when the save succeeded.
    std::expected<void, std::string> saved;
    std::optional<json::Written> view;
    run_parallel(2, [&](size_t i) {
      if (i == 0) saved = save_store(local.path, live);
      else view = write_state_view(live, local.path);
    });
    if (!saved) {
      undo();
      return std::unexpected(saved.error());
    }
    return json::Value(std::move(*view));
  } catch (...) {
    undo();
    throw;
  }
}

std::expected<json::Value, std::string> edit_item(LocalStore& local, std::string_view kind,
                                                  const std::optional<std::string>& id, const Patch& patch) {
  try {
    PoisonLock lock(local);
    if (lock.poisoned()) return std::unexpected(std::string(kUnavailable));
    // The change is made on a copy of everything it can touch: the clock and
    // an empty log; add_ops_and_save puts its ops into the live log.
    Store change;
    change.version = local.store.version;
    change.device = local.store.device;
    change.clock = local.store.clock;
    if (auto applied = apply_change(change, kind, id, patch); !applied) return std::unexpected(applied.error());
    std::vector<OpNode> ops;
    ops.reserve(change.ops.size());
    while (!change.ops.empty()) ops.push_back(change.ops.extract(change.ops.begin()));
    return add_ops_and_save(local, std::move(ops), change.clock);
  } catch (...) {
    // The lock has marked the store poisoned on the way out (the save and
    // the fold had both ended: run_parallel passes an exception on only then).
    return std::unexpected(std::string(kUnavailable));
  }
}

}  // namespace kelvory::store
