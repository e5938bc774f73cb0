// Changes: one edit of a task or list turned into new Ops of the log.
#include "store/change.h"

#include <utility>

namespace kelvory::store {

namespace {

constexpr char kInvalidChange[] = "Invalid task or list data.";
constexpr char kLimitReached[] = "Operation limit reached.";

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
    // A random id equal to one in the log (about 2^-122) must not replace it.
    do {
      op.id = new_uuid();
    } while (store.ops.contains(op.id));
    op.device = store.device;
    op.n = store.clock;
    op.kind = std::string(kind);
    op.target = item_id;
    op.field = field;
    op.value = value;
    std::string key = op.id;
    store.ops.emplace(std::move(key), std::move(op));
  }
  return {};
}

Store clone_store(const Store& store) { return store; }

Op clone_op(const Op& op) { return op; }

}  // namespace kelvory::store
