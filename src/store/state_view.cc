// The fold: the whole log folded by last-writer-wins into the state the page
// shows, and the two questions about one item that the import asks.
#include "store/state_view.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "json/sink.h"
#include "json/writer.h"
#include "platform/paths.h"
#include "store/parallel.h"

namespace kelvory::store {

namespace {

// The fold is bound by memory latency, not by arithmetic: a log of 100k ops
// lives in 100k tree nodes and their strings, and every pointer followed is a
// likely cache miss. So the working structure is flat and touches as little
// of the Store as it can: an open-addressing table whose slots carry a copy
// of the item key, a vector of items with one winner slot per known field
// name (the slots also give the fields in byte order without sorting), and
// each winner's n beside its pointer so that most comparisons never visit the
// winning Op. Only the winners' values are copied, into the answer. On a
// large log the latency is also hidden by walking it on several threads
// (see fold_log).

// The field names of both kinds, in byte order. "id" sorts between "due" and
// "important".
constexpr std::string_view kFields[] = {"color", "deleted", "done",   "due",    "important", "list",
                                        "myDay", "notes",   "remind", "repeat", "steps",     "title"};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));
constexpr int kDeletedSlot = 1;
constexpr int kFirstSlotAfterId = 4;  // "important"

int field_slot(std::string_view f) {
  int i;
  switch (f.size()) {
    case 3: i = 3; break;                                                // due
    case 4: i = f[0] == 'd' ? 2 : 5; break;                              // done, list
    case 5: i = f[0] == 'c' ? 0 : f[0] == 'm' ? 6 : f[0] == 'n' ? 7 : f[0] == 's' ? 10 : 11; break;
    case 6: i = f[2] == 'm' ? 8 : 9; break;                              // remind, repeat
    case 7: i = 1; break;                                                // deleted
    case 9: i = 4; break;                                                // important
    default: return -1;
  }
  return kFields[i] == f ? i : -1;
}

// The first eight bytes, big-endian and zero-padded: comparing two of these
// orders texts as byte order does whenever they differ.
uint64_t prefix_key(std::string_view text) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return key;
}

struct Winner {
  const Op* op = nullptr;
  uint64_t n = 0;
};

void keep_winner(Winner& winner, const Op& op) {
  if (!winner.op || op.n > winner.n || (op.n == winner.n && wins_over(op, *winner.op))) {
    winner.op = &op;
    winner.n = op.n;
  }
}

struct FoldedItem {
  std::string_view kind;
  std::string_view id;
  uint64_t kind_key = 0;
  uint64_t id_key = 0;
  Winner slots[kFieldCount];
  // Field names outside the known set; a validated store never has one.
  std::vector<std::pair<std::string_view, Winner>> others;
};

uint64_t item_hash(const Op& op) {
  const std::string_view kind = op.kind;
  return std::hash<std::string_view>{}(op.target) * 0x9E3779B97F4A7C15ULL ^ kind.size() ^
         (kind.empty() ? 0 : static_cast<unsigned char>(kind[0]) << 8);
}

// Linear probing over 64-byte slots. A slot holds the item's index + 1
// (0 = empty), the full hash and, when they fit, copies of the kind and id,
// so a probe compares within one cache line.
class ItemTable {
 public:
  explicit ItemTable(size_t expected) {
    size_t capacity = 64;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
  }

  // `hash` is item_hash(op).
  FoldedItem& find_or_add(std::vector<FoldedItem>& items, const Op& op, uint64_t hash) {
    const std::string_view kind = op.kind, id = op.target;
    const bool inline_key = kind.size() <= sizeof(Slot::kind) && id.size() <= sizeof(Slot::id);
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == 0) return add(items, slot, hash, kind, id, inline_key);
      if (slot.hash != hash) continue;
      FoldedItem& item = items[slot.index - 1];
      if (inline_key && slot.inline_key) {
        if (slot.id_size == id.size() && slot.kind_size == kind.size() &&
            std::memcmp(slot.id, id.data(), id.size()) == 0 && std::memcmp(slot.kind, kind.data(), kind.size()) == 0) {
          return item;
        }
      } else if (item.id == id && item.kind == kind) {
        return item;
      }
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;
    uint8_t id_size = 0;
    uint8_t kind_size = 0;
    bool inline_key = false;
    char kind[9] = {};
    char id[40] = {};
  };
  static_assert(sizeof(Slot) == 64);

  FoldedItem& add(std::vector<FoldedItem>& items, Slot& slot, uint64_t hash, std::string_view kind,
                  std::string_view id, bool inline_key) {
    items.emplace_back();
    FoldedItem& item = items.back();
    item.kind = kind;
    item.id = id;
    item.kind_key = prefix_key(kind);
    item.id_key = prefix_key(id);
    slot.hash = hash;
    slot.index = static_cast<uint32_t>(items.size());
    slot.inline_key = inline_key;
    if (inline_key) {
      slot.id_size = static_cast<uint8_t>(id.size());
      slot.kind_size = static_cast<uint8_t>(kind.size());
      std::memcpy(slot.id, id.data(), id.size());
      std::memcpy(slot.kind, kind.data(), kind.size());
    }
    if (items.size() * 2 > slots_.size()) grow();
    return item;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].index != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
};

// An item's place in the answer, sorted as a small array of its own: the
// items themselves are large and scattered, and a sort that compared them
// would spend its time fetching them. The keys and sizes settle nearly every
// comparison; the texts are read only for long kinds or equal id prefixes.
struct SortKey {
  uint64_t kind_key;
  uint64_t id_key;
  size_t kind_size;
  const FoldedItem* item;
};

// <0, 0 or >0 as the item's kind sorts before, as or after `kind` (whose
// prefix_key is `kind_key`). Kinds of up to eight bytes are told apart by
// their key and size alone.
int compare_kind(const SortKey& a, uint64_t kind_key, std::string_view kind) {
  if (a.kind_key != kind_key) return a.kind_key < kind_key ? -1 : 1;
  if (a.kind_size <= 8 && kind.size() <= 8 && a.kind_size == kind.size()) return 0;
  return a.item->kind.compare(kind);
}

bool item_before(const SortKey& a, const SortKey& b) {
  if (a.kind_key != b.kind_key) return a.kind_key < b.kind_key;
  if (a.kind_size > 8 || b.kind_size > 8 || a.kind_size != b.kind_size) {
    if (int c = a.item->kind.compare(b.item->kind); c != 0) return c < 0;
  }
  if (a.id_key != b.id_key) return a.id_key < b.id_key;
  return a.item->id < b.item->id;
}

json::Value item_view(const FoldedItem& item) {
  json::Object view;
  // Slots are in byte order and "id" goes in its place among them, so every
  // insertion lands at the end of the map.
  for (int i = 0; i < kFieldCount; ++i) {
    if (i == kFirstSlotAfterId) view.emplace_hint(view.end(), "id", std::string(item.id));
    if (item.slots[i].op) view.emplace_hint(view.end(), std::string(kFields[i]), item.slots[i].op->value);
  }
  // A field named "id" never passes the field rule; the item id wins anyway.
  for (const auto& [field, winner] : item.others) view.emplace(std::string(field), winner.op->value);
  return view;
}

// One op on its way from the walk to the fold of its item.
struct PendingOp {
  const Op* op;
  uint64_t hash;  // item_hash(*op)
  int slot;       // field_slot(op->field)
};

// Folds `pending` into `items` (all ops of an item must reach the same call).
void fold_ops(const std::vector<PendingOp>& pending, ItemTable& table, std::vector<FoldedItem>& items) {
  for (const PendingOp& p : pending) {
    const Op& op = *p.op;
    FoldedItem& item = table.find_or_add(items, op, p.hash);
    if (p.slot >= 0) {
      keep_winner(item.slots[p.slot], op);
      continue;
    }
    auto other = std::find_if(item.others.begin(), item.others.end(),
                              [&](const auto& w) { return w.first == op.field; });
    if (other == item.others.end()) {
      item.others.emplace_back(op.field, Winner{&op, op.n});
    } else {
      keep_winner(other->second, op);
    }
  }
}

// The folded log: every item with its winners, and the visible ones in
// answer order. The items point into the Store, which must outlive this.
struct Fold {
  std::vector<std::vector<FoldedItem>> groups;
  std::vector<SortKey> visible;  // sorted; the tasks are [tasks_from, tasks_to)
  size_t tasks_from = 0;
  size_t tasks_to = 0;

  size_t task_count() const { return tasks_to - tasks_from; }
  // The i-th list in answer order: the items before the tasks, then after.
  const FoldedItem& list(size_t i) const {
    return *visible[i < tasks_from ? i : i + task_count()].item;
  }
  const FoldedItem& task(size_t i) const { return *visible[tasks_from + i].item; }
};

// The fold in two steps, each split between threads on a large log. First
// the walk: each thread takes ranges of the log and sorts its ops by item
// hash into one list per group. Then the groups' items are folded, each
// group by one thread from all lists of that group: an item's ops all land in
// the same group, so no two threads ever touch the same item. Both steps
// hand out small pieces (ranges, groups) to whichever thread is free.
Fold fold_log(const Store& store) {
  const size_t threads = walk_threads(store.ops.size(), 8);
  const size_t groups = threads == 1 ? 1 : threads * 4;
  constexpr size_t kSlices = 256;
  const OpSlices slices(store.ops, kSlices);
  std::atomic<size_t> next_slice{0};
  // pending[walker * groups + group]
  std::vector<std::vector<PendingOp>> pending(threads * groups);
  run_parallel(threads, [&](size_t walker) {
    std::vector<PendingOp>* mine = &pending[walker * groups];
    for (size_t i; (i = next_slice.fetch_add(1)) < kSlices;) {
      for (auto it = slices.bound(i), end = slices.bound(i + 1); it != end; ++it) {
        const Op& op = it->second;
        uint64_t hash = item_hash(op);
        // The high bits pick the group; the table uses the low ones.
        mine[(hash >> 40) % groups].push_back(PendingOp{&op, hash, field_slot(op.field)});
      }
    }
  });

  Fold fold;
  fold.groups.resize(groups);
  run_chunks(threads, groups, [&](size_t group) {
    size_t ops = 0;
    for (size_t walker = 0; walker < threads; ++walker) ops += pending[walker * groups + group].size();
    std::vector<FoldedItem>& items = fold.groups[group];
    items.reserve(ops / 4 + 16);
    ItemTable table(ops / 4 + 16);
    for (size_t walker = 0; walker < threads; ++walker) fold_ops(pending[walker * groups + group], table, items);
  });

  // Any "deleted" op hides the item, whatever its n and whatever came later.
  std::vector<SortKey>& visible = fold.visible;
  visible.reserve(store.ops.size() / 4 + 16);
  for (const auto& items : fold.groups) {
    for (const auto& item : items) {
      if (!item.slots[kDeletedSlot].op) visible.push_back(SortKey{item.kind_key, item.id_key, item.kind.size(), &item});
    }
  }
  std::sort(visible.begin(), visible.end(), item_before);

  // Sorted by kind first, the tasks are one run.
  constexpr std::string_view kTask = "task";
  const uint64_t task_key = prefix_key(kTask);
  auto tasks_from = std::partition_point(visible.begin(), visible.end(),
                                         [&](const SortKey& k) { return compare_kind(k, task_key, kTask) < 0; });
  auto tasks_to = std::partition_point(tasks_from, visible.end(),
                                       [&](const SortKey& k) { return compare_kind(k, task_key, kTask) == 0; });
  fold.tasks_from = static_cast<size_t>(tasks_from - visible.begin());
  fold.tasks_to = static_cast<size_t>(tasks_to - visible.begin());
  return fold;
}

// Items per piece of the answer that one thread builds at a time.
constexpr size_t kItemsPerChunk = 256;

// The threads for building `items` views: one for a small answer.
size_t view_threads(size_t items) {
  if (items < 4 * kItemsPerChunk) return 1;
  return std::min<size_t>({items / kItemsPerChunk, 8, std::max(1u, std::thread::hardware_concurrency())});
}

// One item's view written as text, byte for byte what writing item_view(item)
// gives: its members in byte order, "id" in its place among the fields.
void write_item_view(json::Writer& w, const FoldedItem& item) {
  if (!item.others.empty()) {
    // Fields outside the known set (never in a validated store): the tree
    // has their order and the id's precedence.
    w.value(item_view(item));
    return;
  }
  w.raw('{');
  bool first = true;
  auto name = [&](std::string_view field) {
    if (!first) w.raw(',');
    first = false;
    w.raw('"');
    w.raw(field);
    w.raw("\":");
  };
  for (int i = 0; i < kFieldCount; ++i) {
    if (i == kFirstSlotAfterId) {
      name("id");
      w.string(item.id);
    }
    if (item.slots[i].op) {
      name(kFields[i]);
      w.value(item.slots[i].op->value);
    }
  }
  w.raw('}');
}

// The text of `count` items, `at(i)` the i-th, joined by commas: the
// inside of one array of the answer. Pieces of kItemsPerChunk items are
// written by whichever thread is free and joined in order.
template <class At>
std::string array_body_text(size_t count, const At& at) {
  const size_t chunks = (count + kItemsPerChunk - 1) / kItemsPerChunk;
  std::vector<std::string> pieces(chunks);
  run_chunks(view_threads(count), chunks, [&](size_t chunk) {
    json::StringSink sink;
    json::Writer w(sink);
    for (size_t i = chunk * kItemsPerChunk, end = std::min(i + kItemsPerChunk, count); i < end; ++i) {
      if (i != chunk * kItemsPerChunk) w.raw(',');
      write_item_view(w, at(i));
    }
    (void)w.flush();  // a StringSink never refuses
    pieces[chunk] = std::move(sink.out);
  });
  size_t size = chunks;
  for (const auto& piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < chunks; ++i) {
    if (i != 0) text.push_back(',');
    text.append(pieces[i]);
  }
  return text;
}

}  // namespace

// std::string compares as unsigned bytes, a prefix first, which is the order
// the fold needs.
bool wins_over(const Op& a, const Op& b) {
  if (a.n != b.n) return a.n > b.n;
  if (int c = a.device.compare(b.device); c != 0) return c > 0;
  return a.id > b.id;
}

StateView build_state_view(const Store& store, const std::filesystem::path& store_path) {
  const Fold fold = fold_log(store);
  json::Array tasks(fold.task_count());
  json::Array lists(fold.visible.size() - tasks.size());
  run_chunks(view_threads(fold.visible.size()), (fold.visible.size() + kItemsPerChunk - 1) / kItemsPerChunk,
             [&](size_t chunk) {
               for (size_t i = chunk * kItemsPerChunk, end = std::min(i + kItemsPerChunk, fold.visible.size());
                    i < end; ++i) {
                 if (i < lists.size()) lists[i] = item_view(fold.list(i));
                 else tasks[i - lists.size()] = item_view(fold.task(i - lists.size()));
               }
             });

  json::Object view;
  view.emplace("lists", std::move(lists));
  view.emplace("path", platform::path_text(store_path));
  view.emplace("status", std::string(kSavedStatus));
  view.emplace("tasks", std::move(tasks));
  return view;
}

json::Written write_state_view(const Store& store, const std::filesystem::path& store_path) {
  const Fold fold = fold_log(store);
  const size_t list_count = fold.visible.size() - fold.task_count();
  std::string lists = array_body_text(list_count, [&](size_t i) -> const FoldedItem& { return fold.list(i); });
  std::string tasks = array_body_text(fold.task_count(), [&](size_t i) -> const FoldedItem& { return fold.task(i); });

  json::StringSink head;
  {
    json::Writer w(head);
    w.raw("],\"path\":");
    w.string(platform::path_text(store_path));
    w.raw(",\"status\":");
    w.string(kSavedStatus);
    w.raw(",\"tasks\":[");
    (void)w.flush();
  }
  constexpr std::string_view kOpen = "{\"lists\":[", kClose = "]}";
  json::Written view;
  view.text.reserve(kOpen.size() + lists.size() + head.out.size() + tasks.size() + kClose.size());
  view.text.append(kOpen).append(lists).append(head.out).append(tasks).append(kClose);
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

}  // namespace kelvory::store
