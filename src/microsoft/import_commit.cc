// The body of microsoft_commit: a previewed import written into the local store.
#include "microsoft/import_commit.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "microsoft/revision.h"

namespace kelvory::microsoft {
namespace {

// Turns the chosen lists of the pending preview into new Ops and saves them together. write_import
// plans against a base it only reads: each change goes through `apply`, whose Ops join both the
// ImportWrite and the RevisionIndex, so later decisions see earlier ones. microsoft_commit
// surrounds the plan with the import guard and both locks, and clears the preview only once the
// save has succeeded.
constexpr char kSelectValid[] = "Select at least one valid list.";
constexpr char kPreviewExpired[] = "Preview expired. Start a new import.";
constexpr char kStoreUnavailable[] = "Local storage unavailable.";
// Applies one change through a scratch Store holding only the clock; its
// few Ops are indexed and join the commit's Ops.
std::expected<void, std::string> apply(const store::Store& base, ImportWrite& write, RevisionIndex& index,
                                       std::string_view kind, const std::string& id, const store::Patch& patch) {
  store::Store scratch;
  scratch.version = base.version;
  scratch.device = base.device;
  // Continues from the clock the previous change left, not from the base's, so successive changes
  // do not start from the same value. A failed change returns before the clock is written back.
  scratch.clock = write.clock;
  if (auto applied = store::apply_change(scratch, kind, id, patch); !applied) return applied;
  while (!scratch.ops.empty()) {
    write.ops.push_back(scratch.ops.extract(scratch.ops.begin()));
    index.add(write.ops.back().mapped());  // a node keeps its Op in place wherever it moves
  }
  write.clock = scratch.clock;
  return {};
}

// Sets all seven fields, for new and restored tasks alike. A task that is moved back gets a patch
// with "list" alone, which keeps the user's edits to the other fields.
store::Patch task_patch(const ImportedTask& task, const std::string& list_id) {
  json::Array steps;
  steps.reserve(task.steps.size());
  for (const auto& step : task.steps) steps.emplace_back(step);
  return store::Patch{
      {"done", task.done},   {"due", task.due},     {"important", task.important}, {"list", list_id},
      {"notes", task.notes}, {"steps", std::move(steps)}, {"title", task.title},
  };
}

}  // namespace

json::Value serialize_commit_result(const CommitResult& result) {
  json::Object o;
  o.emplace("newLists", result.counts.new_lists);
  o.emplace("newTasks", result.counts.new_tasks);
  o.emplace("reattached", result.counts.reattached);
  o.emplace("skipped", result.counts.skipped);
  o.emplace("state", result.state);
  return o;
}

std::expected<ImportWrite, std::string> write_import(const store::Store& base, const std::vector<ImportedList>& preview,
                                                     const std::vector<std::string>& selected,
                                                     bool restore_deleted_tasks) {
  if (selected.empty() || preview.empty()) return std::unexpected(std::string(kSelectValid));
  // Both sets hold views into the arguments, which outlive them. The check below runs before any
  // Op is made, so one unknown id refuses the whole selection, even when the others are valid.
  std::unordered_set<std::string_view> chosen(selected.begin(), selected.end());
  std::unordered_set<std::string_view> offered;
  for (const auto& list : preview) offered.insert(list.id);
  for (const auto& id : chosen) {
    if (!offered.contains(id)) return std::unexpected(std::string(kSelectValid));
  }

  std::vector<std::string> list_ids, task_ids;
  for (const auto& list : preview) {
    if (!chosen.contains(list.id)) continue;
    list_ids.push_back(list.id);
    for (const auto& task : list.tasks) task_ids.push_back(task.id);
  }
  RevisionIndex index(base, list_ids, task_ids);

  ImportWrite write;
  write.clock = base.clock;
  // Room for one title per list and seven fields per task: 2 lists with 10 tasks reserve 2 + 7 *
  // 10 = 72 places.
  write.ops.reserve(list_ids.size() + 7 * task_ids.size());
  CommitCounts& counts = write.counts;
  for (const auto& list : preview) {
    if (!chosen.contains(list.id)) continue;
    const std::string list_id = resolve_import_id(index, "list", list.id);
    // Done before the tasks, which need `list_id` as their "list" value. A list that exists keeps
    // its present title.
    if (!index.exists("list", list_id)) {
      if (auto r = apply(base, write, index, "list", list_id, store::Patch{{"title", list.title}}); !r) {
        return std::unexpected(r.error());
      }
      ++counts.new_lists;
    }
    for (const auto& task : list.tasks) {
      const Revision latest = latest_revision_id(index, "task", task.id);
      if (index.deleted("task", latest.id)) {
        if (!restore_deleted_tasks) {
          ++counts.skipped;
          continue;
        }
        // The tombstoned id is not used again; the task comes back under the next number, so a
        // latest revision of 2 is restored as 3. An absent task, in the next branch, takes the
        // latest id as it is.
        if (auto r = apply(base, write, index, "task", revision_id(task.id, latest.n + 1), task_patch(task, list_id)); !r) {
          return std::unexpected(r.error());
        }
        ++counts.new_tasks;
      } else if (!index.exists("task", latest.id)) {
        if (auto r = apply(base, write, index, "task", latest.id, task_patch(task, list_id)); !r) {
          return std::unexpected(r.error());
        }
        ++counts.new_tasks;
      } else {
        const store::Op* winner = index.task_list_winner(latest.id);
        // Tells a task stranded in a deleted list from one the user filed elsewhere. If its
        // winning list is the deleted "L" and `list_id` is now "L-r1", the task moves. If it sits
        // in an unrelated list, or in one that still exists, it is skipped.
        const bool move_back = winner && winner->value.is_string() && winner->value.as_string() != list_id &&
                               is_revision_of(winner->value.as_string(), list.id) &&
                               index.deleted("list", winner->value.as_string());
        if (!move_back) {
          ++counts.skipped;
          continue;
        }
        if (auto r = apply(base, write, index, "task", latest.id, store::Patch{{"list", list_id}}); !r) {
          return std::unexpected(r.error());
        }
        ++counts.reattached;
      }
    }
  }
  return write;
}

std::expected<CommitResult, std::string> microsoft_commit(store::LocalStore& local, ImportSession& session,
                                                          const std::vector<std::string>& selected,
                                                          bool restore_deleted_tasks) {
  auto guard = begin_import(session);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The flag stays set after a cancel until the next preview clears it, so a commit in between
  // stops here.
  if (auto go = check_cancelled(session); !go) return std::unexpected(std::move(go.error()));
  // The locks are let go in the reverse order: the store's, the session's,
  // then the guard clears the running flag.
  std::optional<store::PoisonLock> session_lock;
  try {
    session_lock.emplace(session);
  } catch (...) {
    return std::unexpected(std::string(kSessionUnavailable));
  }
  if (session_lock->poisoned()) return std::unexpected(std::string(kSessionUnavailable));
  if (!session.pending) return std::unexpected(std::string(kPreviewExpired));
  try {
    store::PoisonLock store_lock(local);
    if (store_lock.poisoned()) return std::unexpected(std::string(kStoreUnavailable));
    auto write = write_import(local.store, *session.pending, selected, restore_deleted_tasks);
    if (!write) return std::unexpected(std::move(write.error()));
    // The last point at which a cancel can stop the commit. It can be seen although this thread
    // holds the session mutex, because microsoft_cancel sets the flag before it waits for that
    // mutex.
    if (auto go = check_cancelled(session); !go) return std::unexpected(std::move(go.error()));
    auto state = store::add_ops_and_save(local, std::move(write->ops), write->clock);
    if (!state) return std::unexpected(std::move(state.error()));
    // Comes after the save, so a failed save leaves the preview in place for another commit.
    session.pending.reset();
    return CommitResult{write->counts, std::move(*state)};
  } catch (...) {
    // The store lock has marked the store unusable on the way out. The
    // pending preview was only read: the session stays usable.
    return std::unexpected(std::string(kStoreUnavailable));
  }
}

}  // namespace kelvory::microsoft
