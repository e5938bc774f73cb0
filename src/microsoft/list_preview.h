// The preview of an import: one ListPreview per list read from Microsoft,
// counted against the local store, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "microsoft/imported.h"
#include "store/store.h"

namespace kelvory::microsoft {

// The most task titles a preview carries per list.
inline constexpr size_t kPreviewTitles = 20;

struct ListPreview {
  std::string id;  // the list's import id, never a revision id
  std::string title;
  uint64_t total = 0;
  uint64_t completed = 0;
  uint64_t new_tasks = 0;      // latest revision names no local task
  uint64_t deleted_tasks = 0;  // latest revision is deleted locally
  bool deleted = false;        // the list's latest revision is deleted locally
  std::vector<std::string> titles;  // the first kPreviewTitles task titles

  friend bool operator==(const ListPreview&, const ListPreview&) = default;
};

// One preview per list, in the lists' order. A task that exists locally and
// is not deleted counts in neither new_tasks nor deleted_tasks. Reads the
// store once (one index over its log); the caller holds the store mutex.
std::vector<ListPreview> build_list_previews(const std::vector<ImportedList>& lists, const store::Store& store);

// [{"completed":..,"deleted":..,"deletedTasks":..,"id":..,"newTasks":..,
//   "title":..,"titles":[..],"total":..}, ...]: keys in byte order.
json::Value serialize_list_previews(const std::vector<ListPreview>& previews);
// The "titles" member of one preview.
json::Value serialize_preview_titles(const ListPreview& preview);

}  // namespace kelvory::microsoft
