#include "store/state_view.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace kelvory::store {

namespace {

constexpr char kInvalidChange[] = "Invalid task or list data.";
constexpr char kLimitReached[] = "Operation limit reached.";
constexpr char kUnavailable[] = "Local storage is unavailable.";

// Last-writer-wins order: true when `a` beats `b`. std::string compares as
// unsigned bytes, a prefix first, which is the order the fold needs.
bool wins_over(const Op& a, const Op& b) {
  if (a.n != b.n) return a.n > b.n;
  if (int c = a.device.compare(b.device); c != 0) return c > 0;
  return a.id > b.id;
}

// One item of the fold: views into the Store, never copies. An item has a
// handful of fields, so a flat vector searched linearly beats a map.
struct FoldedItem {
  std::string_view kind;
  std::string_view id;
  std::vector<std::pair<std::string_view, const Op*>> winners;
  bool deleted = false;
};

struct ItemKey {
  std::string_view kind;
  std::string_view id;
  bool operator==(const ItemKey&) const = default;
};

struct ItemKeyHash {
  size_t operator()(const ItemKey& key) const {
    std::hash<std::string_view> h;
    return h(key.id) * 31 + h(key.kind);
  }
};

json::Value item_view(const FoldedItem& item) {
  auto winners = item.winners;
  std::sort(winners.begin(), winners.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object view;
  // Members arrive in byte order, so each insertion lands at the end.
  bool id_written = false;
  for (const auto& [field, op] : winners) {
    if (!id_written && field >= std::string_view("id")) {
      view.emplace_hint(view.end(), "id", std::string(item.id));
      id_written = true;
    }
    // A field named "id" never passes the field rule; the item id wins anyway.
    view.emplace_hint(view.end(), std::string(field), op->value);
  }
  if (!id_written) view.emplace_hint(view.end(), "id", std::string(item.id));
  return view;
}

}  // namespace

std::expected<void, std::string> apply_change(Store& store, std::string_view kind,
                                              const std::optional<std::string>& id, const Patch& patch) {
  std::string item_id = id ? *id : new_uuid();
  if (kind != "task" && kind != "list") return std::unexpected(std::string(kInvalidChange));
  if (!validate_id(item_id)) return std::unexpected(std::string(kInvalidChange));
  for (const auto& [field, value] : patch) {
    if (!validate_field(kind, field, value)) return std::unexpected(std::string(kInvalidChange));
  }
  for (const auto& [field, value] : patch) {
    if (store.clock >= kMaxClock) return std::unexpected(std::string(kLimitReached));
    ++store.clock;
    Op op;
    op.id = new_uuid();
    op.device = store.device;
    op.n = store.clock;
    op.kind = std::string(kind);
    op.target = item_id;
    op.field = field;
    op.value = value;
    std::string key = op.id;
    store.ops.insert_or_assign(std::move(key), std::move(op));
  }
  return {};
}

StateView build_state_view(const Store& store, const std::filesystem::path& store_path) {
  std::vector<FoldedItem> items;
  std::unordered_map<ItemKey, size_t, ItemKeyHash> index;
  index.reserve(store.ops.size() / 4 + 16);

  for (const auto& [op_id, op] : store.ops) {
    ItemKey key{op.kind, op.target};
    auto [slot, inserted] = index.try_emplace(key, items.size());
    if (inserted) items.push_back(FoldedItem{op.kind, op.target, {}, false});
    FoldedItem& item = items[slot->second];
    if (op.field == "deleted") item.deleted = true;
    auto winner = std::find_if(item.winners.begin(), item.winners.end(),
                               [&](const auto& w) { return w.first == op.field; });
    if (winner == item.winners.end()) {
      item.winners.emplace_back(op.field, &op);
    } else if (wins_over(op, *winner->second)) {
      winner->second = &op;
    }
  }

  std::vector<const FoldedItem*> visible;
  visible.reserve(items.size());
  for (const auto& item : items) {
    if (!item.deleted) visible.push_back(&item);
  }
  std::sort(visible.begin(), visible.end(), [](const FoldedItem* a, const FoldedItem* b) {
    if (int c = a->kind.compare(b->kind); c != 0) return c < 0;
    return a->id < b->id;
  });

  json::Array lists, tasks;
  for (const FoldedItem* item : visible) {
    (item->kind == "task" ? tasks : lists).push_back(item_view(*item));
  }

  json::Object view;
  view.emplace("lists", std::move(lists));
  view.emplace("path", platform::path_text(store_path));
  view.emplace("status", std::string(kSavedStatus));
  view.emplace("tasks", std::move(tasks));
  return view;
}

bool item_exists(const Store& store, std::string_view kind, std::string_view id) {
  for (const auto& [op_id, op] : store.ops) {
    if (op.kind == kind && op.target == id) return true;
  }
  return false;
}

bool item_deleted(const Store& store, std::string_view kind, std::string_view id) {
  for (const auto& [op_id, op] : store.ops) {
    if (op.kind == kind && op.target == id && op.field == "deleted") return true;
  }
  return false;
}

Store clone_store(const Store& store) { return store; }

Op clone_op(const Op& op) { return op; }

std::expected<json::Value, std::string> get_state(LocalStore& local) {
  try {
    PoisonLock lock(local);
    if (lock.poisoned()) return std::unexpected(std::string(kUnavailable));
    return build_state_view(local.store, local.path);
  } catch (...) {
    // The lock above has marked the store poisoned on the way out.
    return std::unexpected(std::string(kUnavailable));
  }
}

std::expected<json::Value, std::string> edit_item(LocalStore& local, std::string_view kind,
                                                  const std::optional<std::string>& id, const Patch& patch) {
  try {
    PoisonLock lock(local);
    if (lock.poisoned()) return std::unexpected(std::string(kUnavailable));
    Store copy = clone_store(local.store);
    if (auto applied = apply_change(copy, kind, id, patch); !applied) return std::unexpected(applied.error());
    if (auto saved = save_store(local.path, copy); !saved) return std::unexpected(saved.error());
    std::swap(local.store, copy);
    return build_state_view(local.store, local.path);
  } catch (...) {
    return std::unexpected(std::string(kUnavailable));
  }
}

}  // namespace kelvory::store
