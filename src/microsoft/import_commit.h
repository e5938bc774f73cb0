// Writing a previewed import into the local store.
//
// Imported items keep ids derived from their Microsoft ids, so a repeated
// import finds what an earlier one wrote: it creates what is missing, leaves
// alone what the user has, moves tasks back into a list the user deleted and
// the import brings back, and re-creates tasks the user deleted only when
// asked to. It never overwrites a field of an existing item other than a
// task's "list" when it moves the task back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "microsoft/import_session.h"
#include "microsoft/imported.h"
#include "store/local_commands.h"
#include "store/store.h"

namespace kelvory::microsoft {

struct CommitCounts {
  uint64_t new_lists = 0;
  uint64_t new_tasks = 0;   // new or restored
  uint64_t skipped = 0;     // existing or deleted locally, left alone
  uint64_t reattached = 0;  // moved back into a restored list

  friend bool operator==(const CommitCounts&, const CommitCounts&) = default;
};

struct CommitResult {
  CommitCounts counts;
  store::StateView state;
};

// {"newLists":..,"newTasks":..,"reattached":..,"skipped":..,"state":{..}}
json::Value serialize_commit_result(const CommitResult& result);

// The new Ops of one commit, not yet in any log, and what they did.
struct ImportWrite {
  CommitCounts counts;
  std::vector<store::OpNode> ops;
  uint64_t clock = 0;  // the clock after them
};

// Writes the lists of `preview` whose ids are in `selected` (in the
// preview's order; an id given twice counts once) as new Ops against the log
// of `base`, which stays untouched. Every test sees the log with the Ops
// written before it.
//
// For each chosen list: L is its resolved id; a missing L is created with
// the list's title. For each task: its latest revision T tombstoned -> a new
// task under the next revision when `restore_deleted_tasks`, else skipped;
// T absent -> a new task under T; T live -> moved back into L when its
// winning "list" is a string other than L that is the list's base id or a
// "-r<digits>" revision of it, and that list is tombstoned; else skipped.
// Failure: "Select at least one valid list." (empty selection, empty
// preview, an id not in the preview) or apply_change's message.
std::expected<ImportWrite, std::string> write_import(const store::Store& base, const std::vector<ImportedList>& preview,
                                                     const std::vector<std::string>& selected,
                                                     bool restore_deleted_tasks);

// The body of microsoft_commit, on the UI thread: admits itself as the one
// import running, takes the session mutex and then the store mutex and holds
// both to the end, writes the chosen lists of the pending preview
// (write_import), saves, then makes the new log the live one and drops the
// preview. After any failure the in-memory Store, "data.json" and the
// pending preview are as they were.
// Failure: "An import is already running.", "Import cancelled." (before
// anything is read, or just before the save), "Import session unavailable.",
// "Preview expired. Start a new import.", "Local storage unavailable.",
// write_import's messages or save_store's.
std::expected<CommitResult, std::string> microsoft_commit(store::LocalStore& local, ImportSession& session,
                                                          const std::vector<std::string>& selected,
                                                          bool restore_deleted_tasks);

}  // namespace kelvory::microsoft
