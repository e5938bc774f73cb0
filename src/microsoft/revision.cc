// Revision ids of imported items and the index that resolves them over the log.
#include "microsoft/revision.h"

#include <algorithm>

#include "store/parallel.h"
#include "store/state_view.h"

namespace kelvory::microsoft {
namespace {

// Builds and takes apart revision ids and finds the latest present revision of a base id, either
// by walking the store's log or by asking a RevisionIndex. Both ways share one search and differ
// only in the presence test they hand to it. The index learns its base ids and their lengths
// before it looks at an Op, because the filter depends on them; the Ops that pass fill the tables
// that the later questions read.
constexpr std::string_view kTask = "task";
constexpr std::string_view kList = "list";

// The base id that `id` is a revision n >= 1 of, when it has the form
// "{base}-r{digits}"; otherwise empty.
std::string_view strip_revision(std::string_view id) {
  // For "x-r12" the scan over the digits stops at 3, with "-r" just before it, and the result is
  // "x". No digits leaves at equal to the size, and at < 2 guards the two reads before it.
  size_t at = id.size();
  while (at > 0 && id[at - 1] >= '0' && id[at - 1] <= '9') --at;
  if (at == id.size() || at < 2 || id[at - 2] != '-' || id[at - 1] != 'r') return {};
  return id.substr(0, at - 2);
}

template <class Lookup>
Revision latest(const Lookup& present, std::string_view base) {
  // Holds the last revision found present. With b-r1, b-r2 and b-r4 in the log the result is b-r2
  // with n = 2. With none of them it is b with n = 0, which callers can't take as proof that b
  // exists.
  Revision current{std::string(base), 0};
  for (;;) {
    std::string candidate = revision_id(base, current.n + 1);
    if (!present(candidate)) return current;
    current.id = std::move(candidate);
    ++current.n;
  }
}

}  // namespace

std::string revision_id(std::string_view base, uint64_t n) {
  std::string id(base);
  id += "-r";
  id += std::to_string(n);
  return id;
}

bool is_revision_of(std::string_view id, std::string_view base) {
  if (id == base) return true;
  if (!id.starts_with(base)) return false;
  std::string_view rest = id.substr(base.size());
  // The size test rejects a bare "-r", for which all_of would be true over an empty range.
  return rest.size() > 2 && rest.starts_with("-r") &&
         std::all_of(rest.begin() + 2, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

RevisionIndex::RevisionIndex(const store::Store& store, const std::vector<std::string>& list_bases,
                             const std::vector<std::string>& task_bases)
    : list_bases_(list_bases.begin(), list_bases.end()), task_bases_(task_bases.begin(), task_bases.end()) {
  for (const auto* bases : {&list_bases, &task_bases}) {
    for (const auto& base : *bases) {
      // A base id of 72 characters needs 73 slots, since the length itself is the position. Both
      // kinds share the table, so it only rules ids out; the hash sets decide.
      if (base.size() >= lengths_.size()) lengths_.resize(base.size() + 1);
      lengths_[base.size()] = true;
    }
  }
  // The walk is bound by memory latency: on a large log several threads
  // each pick the few Ops of interest out of their own ranges, and only
  // those are recorded, here, in log order.
  const size_t threads = store::walk_threads(store.ops.size(), 8);
  if (threads == 1) {
    for (const auto& [op_id, op] : store.ops) add(op);
    return;
  }
  const store::OpSlices slices(store.ops, threads);
  std::vector<std::vector<const store::Op*>> found(threads);
  // Each part writes only to its own vector, and relevant reads members that are complete by now,
  // so no lock is needed.
  store::run_parallel(threads, [&](size_t part) {
    for (auto it = slices.bound(part), end = slices.bound(part + 1); it != end; ++it) {
      if (relevant(it->second)) found[part].push_back(&it->second);
    }
  });
  for (const auto& part : found) {
    for (const store::Op* op : part) record(*op);
  }
}

bool RevisionIndex::relevant(const store::Op& op) const {
  const Bases* bases = op.kind == kTask ? &task_bases_ : op.kind == kList ? &list_bases_ : nullptr;
  if (!bases) return false;
  // The length test spares most ids a hash. The whole target is tried first, for revision 0; only
  // then is a suffix cut off and the rest looked up.
  if (base_length(op.target.size()) && bases->contains(op.target)) return true;
  std::string_view base = strip_revision(op.target);
  return !base.empty() && base_length(base.size()) && bases->contains(base);
}

void RevisionIndex::add(const store::Op& op) {
  if (relevant(op)) record(op);
}

void RevisionIndex::record(const store::Op& op) {
  // Whatever is not a task goes to the lists, so the caller must have let relevant pass the Op
  // first.
  Entries& entries = op.kind == kTask ? tasks_ : lists_;
  auto it = entries.find(op.target);
  // The entry itself is the mark of presence, whatever field the Op sets.
  if (it == entries.end()) it = entries.emplace(op.target, Entry{}).first;
  Entry& entry = it->second;
  // The value is not looked at and nothing clears the flag, so one such Op is enough for good.
  if (op.field == "deleted") entry.deleted = true;
  if (op.kind == kTask && op.field == "list" && (!entry.list_winner || store::wins_over(op, *entry.list_winner))) {
    entry.list_winner = &op;
  }
}

const RevisionIndex::Entries* RevisionIndex::entries(std::string_view kind) const {
  if (kind == kTask) return &tasks_;
  if (kind == kList) return &lists_;
  return nullptr;
}

bool RevisionIndex::exists(std::string_view kind, std::string_view id) const {
  const Entries* e = entries(kind);
  return e && e->find(id) != e->end();
}

bool RevisionIndex::deleted(std::string_view kind, std::string_view id) const {
  const Entries* e = entries(kind);
  if (!e) return false;
  auto it = e->find(id);
  return it != e->end() && it->second.deleted;
}

const store::Op* RevisionIndex::task_list_winner(std::string_view id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second.list_winner;
}

Revision latest_revision_id(const store::Store& store, std::string_view kind, std::string_view base) {
  return latest([&](const std::string& id) { return store::item_exists(store, kind, id); }, base);
}

std::string resolve_import_id(const store::Store& store, std::string_view kind, std::string_view base) {
  Revision latest = latest_revision_id(store, kind, base);
  // If b-r1 is the latest and deleted, the answer is b-r2, which is free because the search
  // stopped there. An item that was deleted thus comes back under a new id.
  if (store::item_deleted(store, kind, latest.id)) return revision_id(base, latest.n + 1);
  return std::move(latest.id);
}

const store::Op* task_list_winner(const store::Store& store, std::string_view id) {
  const store::Op* winner = nullptr;
  for (const auto& [op_id, op] : store.ops) {
    // The winner is kept by wins_over and not by its place in the walk.
    if (op.kind == kTask && op.target == id && op.field == "list" && (!winner || store::wins_over(op, *winner))) winner = &op;
  }
  return winner;
}

Revision latest_revision_id(const RevisionIndex& index, std::string_view kind, std::string_view base) {
  return latest([&](const std::string& id) { return index.exists(kind, id); }, base);
}

std::string resolve_import_id(const RevisionIndex& index, std::string_view kind, std::string_view base) {
  Revision latest = latest_revision_id(index, kind, base);
  if (index.deleted(kind, latest.id)) return revision_id(base, latest.n + 1);
  return std::move(latest.id);
}

}  // namespace kelvory::microsoft
