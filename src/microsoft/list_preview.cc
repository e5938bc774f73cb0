// One ListPreview per list read from Microsoft, counted against the local store.
#include "microsoft/list_preview.h"

#include <algorithm>

#include "microsoft/revision.h"

namespace kelvory::microsoft {

// Gathers the base ids of the lists and tasks first, so that one RevisionIndex can answer for all
// of them, then turns each list into counts, a deleted flag and its leading titles. The store is
// asked about the latest revision of an item, not about its base id alone. The two serialize
// functions work on finished previews and need no store.
std::vector<ListPreview> build_list_previews(const std::vector<ImportedList>& lists, const store::Store& store) {
  std::vector<std::string> list_ids, task_ids;
  list_ids.reserve(lists.size());
  for (const auto& list : lists) {
    list_ids.push_back(list.id);
    for (const auto& task : list.tasks) task_ids.push_back(task.id);
  }
  RevisionIndex index(store, list_ids, task_ids);

  std::vector<ListPreview> previews;
  previews.reserve(lists.size());
  for (const auto& list : lists) {
    ListPreview preview;
    preview.id = list.id;
    preview.title = list.title;
    preview.total = list.tasks.size();
    for (const auto& task : list.tasks) {
      if (task.done) ++preview.completed;
      // With Ops for t and t-r1 in the store this is t-r1, so a deletion of t alone does not
      // count. Without revisions it is t itself, present or not.
      std::string latest = latest_revision_id(index, "task", task.id).id;
      // A deleted id also exists in the index, so a task adds to at most one of the two counts.
      if (index.deleted("task", latest)) {
        ++preview.deleted_tasks;
      } else if (!index.exists("task", latest)) {
        ++preview.new_tasks;
      }
    }
    preview.deleted = index.deleted("list", latest_revision_id(index, "list", list.id).id);
    // A list of 25 tasks shows 20 titles, while total stays 25.
    size_t shown = std::min(kPreviewTitles, list.tasks.size());
    preview.titles.reserve(shown);
    for (size_t i = 0; i < shown; ++i) preview.titles.push_back(list.tasks[i].title);
    previews.push_back(std::move(preview));
  }
  return previews;
}

json::Value serialize_preview_titles(const ListPreview& preview) {
  json::Array titles;
  titles.reserve(preview.titles.size());
  for (const auto& title : preview.titles) titles.emplace_back(title);
  return titles;
}

json::Value serialize_list_previews(const std::vector<ListPreview>& previews) {
  json::Array out;
  out.reserve(previews.size());
  for (const auto& p : previews) {
    json::Object o;  // a std::map: the members come out in byte order
    o.emplace("completed", p.completed);
    o.emplace("deleted", p.deleted);
    o.emplace("deletedTasks", p.deleted_tasks);
    o.emplace("id", p.id);
    o.emplace("newTasks", p.new_tasks);
    o.emplace("title", p.title);
    o.emplace("titles", serialize_preview_titles(p));
    o.emplace("total", p.total);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace kelvory::microsoft
