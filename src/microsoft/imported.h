// The Microsoft To Do lists as one preview run read them: plain records made
// by read_microsoft_lists (graph_reader.h), kept as the import session's
// pending preview and written into the local store by the commit.
//
// Every id is a stable import id (stable_import_id): "ms-list-" or "ms-task-"
// followed by 64 lower-case hexadecimal digits, the same for the same
// Microsoft ids in every import and on every machine.
#pragma once

#include <string>
#include <vector>

namespace kelvory::microsoft {

struct ImportedTask {
  std::string id;                  // stable_import_id("task", {list's Graph id, task's Graph id})
  std::string title;               // never empty
  std::string due;                 // YYYY-MM-DD, or empty
  std::string notes;               // the body text (HTML marked as such), or empty
  std::vector<std::string> steps;  // one line per checklist item, "[x] " before a checked one
  bool done = false;               // "status" is exactly "completed"
  bool important = false;          // "importance" is exactly "high"

  friend bool operator==(const ImportedTask&, const ImportedTask&) = default;
};

struct ImportedList {
  std::string id;                   // stable_import_id("list", {list's Graph id})
  std::string title;                // "displayName"
  std::vector<ImportedTask> tasks;  // in the order Graph delivered them

  friend bool operator==(const ImportedList&, const ImportedList&) = default;
};

}  // namespace kelvory::microsoft
