// Revision ids of imported items.
//
// An imported item has a base id (its stable import id). Revision 0 is the
// base id itself, revision n >= 1 is the base id followed by "-r" and n in
// decimal. A revision is present when the store holds any Op of the item's
// kind for that id, tombstoned when it holds a "deleted" Op for it. The
// latest revision is found by trying revisions 1, 2, ... and stopping at the
// first that is not present (a gap ends the search even when higher numbers
// exist); the base id itself is never tried.
//
// Every question can be asked of a Store directly (one linear walk of the
// log per question) or of a RevisionIndex built once over a Store for the
// base ids of one preview or commit; both give the same answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/store.h"

namespace kelvory::microsoft {

struct Revision {
  std::string id;
  uint64_t n = 0;  // 0: the base id
};

// "{base}-r{n}".
std::string revision_id(std::string_view base, uint64_t n);

// True when `id` is `base`, or `base` followed by "-r" and one or more ASCII
// digits and nothing else.
bool is_revision_of(std::string_view id, std::string_view base);

// The presence, tombstone and "list"-winner questions for the revisions of a
// chosen set of base ids, answered from hash tables filled by one walk over a
// Store's log. Ids that are no revision of a chosen base id (of the kind
// asked) are not indexed and read as absent. Holds pointers to Ops: the
// Stores whose Ops were indexed must outlive it and keep those Ops in place
// (std::map nodes do, also when extracted and inserted into another map).
class RevisionIndex {
 public:
  RevisionIndex(const store::Store& store, const std::vector<std::string>& list_bases,
                const std::vector<std::string>& task_bases);

  // Records an Op added to the Store after the walk.
  void add(const store::Op& op);

  bool exists(std::string_view kind, std::string_view id) const;
  bool deleted(std::string_view kind, std::string_view id) const;
  // The winning Op of the field "list" of the task `id`, or nullptr.
  const store::Op* task_list_winner(std::string_view id) const;

 private:
  struct Entry {
    bool deleted = false;
    const store::Op* list_winner = nullptr;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Bases = std::unordered_set<std::string, Hash, std::equal_to<>>;
  using Entries = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  const Entries* entries(std::string_view kind) const;
  bool relevant(const store::Op& op) const;  // a revision of a chosen base id, of its kind
  void record(const store::Op& op);
  bool base_length(size_t length) const { return length < lengths_.size() && lengths_[length]; }

  std::vector<bool> lengths_;  // lengths of the base ids: most ids of a log are of none of them
  Bases list_bases_, task_bases_;
  Entries lists_, tasks_;
};

// The linear forms, straight from the Store.
Revision latest_revision_id(const store::Store& store, std::string_view kind, std::string_view base);
std::string resolve_import_id(const store::Store& store, std::string_view kind, std::string_view base);
const store::Op* task_list_winner(const store::Store& store, std::string_view id);

// The same from an index.
Revision latest_revision_id(const RevisionIndex& index, std::string_view kind, std::string_view base);
std::string resolve_import_id(const RevisionIndex& index, std::string_view kind, std::string_view base);

}  // namespace kelvory::microsoft
