// The import's preview counts against the local store and its commit into the
// log: fields, revisions of deleted lists and tasks, local edits kept, refusals.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "microsoft/import_commit.h"
#include "microsoft/list_preview.h"
#include "microsoft/revision.h"
#include "store/change.h"
#include "store/state_view.h"
#include "support/store_fixtures.h"

namespace kelvory::microsoft {
namespace {

using json::Value;
using testing_support::store_of;

// The done flag also decides the due date and the importance: a finished task has no due date and
// is not important, an open one has both. So the two kinds differ in several fields.
ImportedTask task(std::string id, std::string title, bool done = false) {
  ImportedTask t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.done = done;
  t.due = done ? "" : "2025-04-01";
  t.notes = "notes of " + t.title;
  t.steps = {"[x] first", "second"};
  t.important = !done;
  return t;
}

std::vector<ImportedList> two_lists() {
  return {
      {"ms-list-a", "Groceries", {task("ms-task-a1", "Milk", true), task("ms-task-a2", "Bread")}},
      {"ms-list-b", "Work", {task("ms-task-b1", "Report")}},
  };
}


// The page's own edit, straight into the store.
void edit(store::Store& s, std::string_view kind, const std::string& id, store::Patch patch) {
  // A failed ASSERT returns from this helper only. The test is marked as failed, but its body goes
  // on after the call.
  ASSERT_TRUE(store::apply_change(s, kind, id, patch));
}

// One commit: write_import, then its Ops join the log.
CommitCounts commit(store::Store& s, const std::vector<ImportedList>& preview, const std::vector<std::string>& selected,
                    bool restore = false) {
  // write_import hands back the new ops, the clock and the counts; the ops reach the store only
  // through the loop below.
  auto write = write_import(s, preview, selected, restore);
  EXPECT_TRUE(write) << write.error();
  if (!write) return {};
  // An op whose id is already in the log would not be inserted, so this also checks that the
  // import makes fresh ids.
  for (auto& node : write->ops) EXPECT_TRUE(s.ops.insert(std::move(node)).inserted);
  // The clock has to move along with the ops, or the next edit or commit would number its ops from
  // the old value again.
  s.clock = write->clock;
  return write->counts;
}

// Looks an item up in the state view, the way a reader of the store sees it. The result points
// into a static copy that the next call replaces, so use it before calling again. A deleted item
// is not in the view and gives nullptr.
const Value* field(const store::Store& s, std::string_view kind, std::string_view id, const std::string& name) {
  Value view = store::build_state_view(s, "/d");
  static Value keep;
  keep = std::move(view);
  for (const auto& item : keep.find(kind == "task" ? "tasks" : "lists")->as_array()) {
    if (item.find("id")->as_string() == id) return item.find(name);
  }
  return nullptr;
}

TEST(Preview, CountsAgainstTheLocalStore) {
  store::Store s = store_of("this-device", 0, {});
  auto lists = two_lists();
  lists[0].tasks.push_back(task("ms-task-a3", "Eggs"));
  // a1 imported and live, a2 imported and deleted, a3 never seen; list a deleted.
  edit(s, "task", "ms-task-a1", {{"title", "Milk"}});
  edit(s, "task", "ms-task-a2", {{"title", "Bread"}});
  edit(s, "task", "ms-task-a2", {{"deleted", true}});
  edit(s, "list", "ms-list-a", {{"title", "Groceries"}});
  edit(s, "list", "ms-list-a", {{"deleted", true}});
  // A list of the other kind with the task's id says nothing about the task.
  edit(s, "list", "ms-task-b1", {{"title", "not a task"}});

  auto previews = build_list_previews(lists, s);
  ASSERT_EQ(previews.size(), 2u);
  // The numbers are total, completed, new and deleted: of three tasks Milk is done, a3 was never
  // seen and a2 is deleted. a1 is live and so counts as neither new nor deleted.
  EXPECT_EQ(previews[0], (ListPreview{"ms-list-a", "Groceries", 3, 1, 1, 1, true, {"Milk", "Bread", "Eggs"}}));
  EXPECT_EQ(previews[1], (ListPreview{"ms-list-b", "Work", 1, 0, 1, 0, false, {"Report"}}));

  // A restored revision that is live counts in neither; deleting it counts it as deleted.
  edit(s, "task", "ms-task-a2-r1", {{"title", "Bread"}});
  EXPECT_EQ(build_list_previews(lists, s)[0].deleted_tasks, 0u);
  EXPECT_EQ(build_list_previews(lists, s)[0].new_tasks, 1u);
  edit(s, "task", "ms-task-a2-r1", {{"deleted", true}});
  EXPECT_EQ(build_list_previews(lists, s)[0].deleted_tasks, 1u);
  // The list restored under revision 1 is live again.
  edit(s, "list", "ms-list-a-r1", {{"title", "Groceries"}});
  EXPECT_FALSE(build_list_previews(lists, s)[0].deleted);
}

TEST(Preview, TitlesStopAtTwentyAndTheJsonKeysAreInByteOrder) {
  ImportedList big{"ms-list-big", "Big \"one\"", {}};
  // 25 tasks, of which the first five are done. The titles stop at 20, while total and completed
  // still count all of them.
  for (int i = 0; i < 25; ++i) big.tasks.push_back(task("ms-t" + std::to_string(i), "T" + std::to_string(i), i < 5));
  auto previews = build_list_previews({big, {"ms-list-empty", "", {}}}, store_of("this-device", 0, {}));
  ASSERT_EQ(previews[0].titles.size(), 20u);
  EXPECT_EQ(previews[0].titles.front(), "T0");
  EXPECT_EQ(previews[0].titles.back(), "T19");
  EXPECT_EQ(previews[0].total, 25u);
  EXPECT_EQ(previews[0].completed, 5u);

  // Shortened only to keep the expected JSON below readable.
  previews[0].titles.resize(2);
  EXPECT_EQ(json::to_string(serialize_list_previews(previews)),
            "[{\"completed\":5,\"deleted\":false,\"deletedTasks\":0,\"id\":\"ms-list-big\",\"newTasks\":25,"
            "\"title\":\"Big \\\"one\\\"\",\"titles\":[\"T0\",\"T1\"],\"total\":25},"
            "{\"completed\":0,\"deleted\":false,\"deletedTasks\":0,\"id\":\"ms-list-empty\",\"newTasks\":0,"
            "\"title\":\"\",\"titles\":[],\"total\":0}]");
  EXPECT_EQ(json::to_string(serialize_list_previews({})), "[]");
}

TEST(Commit, FirstImportWritesSevenFieldsPerTaskInKeyOrder) {
  store::Store s = store_of("this-device", 0, {});
  std::vector<ImportedList> preview = {two_lists()[0]};
  // The counts are new lists, new tasks, skipped and reattached, in that order.
  EXPECT_EQ(commit(s, preview, {"ms-list-a"}), (CommitCounts{1, 2, 0, 0}));
  // One op for the list's title and 7 for each of the two tasks: 1 + 2 * 7 = 15.
  ASSERT_EQ(s.ops.size(), 15u);
  EXPECT_EQ(s.clock, 15u);

  // Sorts the ops by their number, for the log itself is not looked up that way. Numbers start at
  // 1, so slot 0 stays empty.
  std::vector<const store::Op*> by_n(16);
  for (const auto& [id, op] : s.ops) by_n[op.n] = &op;
  EXPECT_EQ(by_n[1]->kind, "list");
  EXPECT_EQ(by_n[1]->target, "ms-list-a");
  EXPECT_EQ(by_n[1]->value, Value("Groceries"));
  const char* order[] = {"done", "due", "important", "list", "notes", "steps", "title"};
  // Op 1 is the list, so the first task has the numbers 2 to 8 and the second 9 to 15.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(by_n[2 + i]->target, "ms-task-a1");
    EXPECT_EQ(by_n[2 + i]->field, order[i]);
    EXPECT_EQ(by_n[9 + i]->target, "ms-task-a2");
    EXPECT_EQ(by_n[9 + i]->device, "this-device");
  }
  EXPECT_EQ(json::to_string(by_n[2]->value), "true");
  EXPECT_EQ(json::to_string(by_n[5]->value), "\"ms-list-a\"");
  // Number 7 is the first task's sixth field, steps: 2 + 5. In the same way 10 is the second
  // task's due date, 9 + 1.
  EXPECT_EQ(json::to_string(by_n[7]->value), "[\"[x] first\",\"second\"]");
  EXPECT_EQ(json::to_string(by_n[10]->value), "\"2025-04-01\"");
}

TEST(Commit, RepeatedImportConvergesAndKeepsLocalEdits) {
  store::Store s = store_of("this-device", 0, {});
  commit(s, two_lists(), {"ms-list-a", "ms-list-b"});
  edit(s, "task", "ms-task-a2", {{"title", "Bread, brown"}});
  edit(s, "list", "ms-list-a", {{"title", "Food"}});
  const size_t ops = s.ops.size();
  // All three tasks exist, so they are skipped and no op is written, not even where the title in
  // the store differs from the imported one. The order of the selection is turned round and
  // changes nothing.
  EXPECT_EQ(commit(s, two_lists(), {"ms-list-b", "ms-list-a"}), (CommitCounts{0, 0, 3, 0}));
  EXPECT_EQ(s.ops.size(), ops);
  EXPECT_EQ(*field(s, "task", "ms-task-a2", "title"), Value("Bread, brown"));
  EXPECT_EQ(*field(s, "list", "ms-list-a", "title"), Value("Food"));
}

TEST(Commit, DeletedListComesBackUnderTheNextRevisionWithItsTasks) {
  store::Store s = store_of("this-device", 0, {});
  auto preview = two_lists();
  commit(s, preview, {"ms-list-a"});
  edit(s, "list", "ms-list-a", {{"deleted", true}});
  EXPECT_TRUE(build_list_previews(preview, s)[0].deleted);

  // Deleting the list left its tasks alive but pointing at a deleted list. The import creates
  // "-r1" and rewrites their "list" field, so they count as reattached and not as new.
  EXPECT_EQ(commit(s, preview, {"ms-list-a"}), (CommitCounts{1, 0, 0, 2}));
  EXPECT_EQ(*field(s, "list", "ms-list-a-r1", "title"), Value("Groceries"));
  EXPECT_EQ(*field(s, "task", "ms-task-a1", "list"), Value("ms-list-a-r1"));
  EXPECT_EQ(*field(s, "task", "ms-task-a2", "list"), Value("ms-list-a-r1"));

  edit(s, "list", "ms-list-a-r1", {{"deleted", true}});
  // A new revision takes the title of the current preview, so the renamed list comes back under
  // its new name.
  preview[0].title = "Groceries now";
  EXPECT_EQ(commit(s, preview, {"ms-list-a"}), (CommitCounts{1, 0, 0, 2}));
  EXPECT_EQ(*field(s, "list", "ms-list-a-r2", "title"), Value("Groceries now"));
  EXPECT_EQ(*field(s, "task", "ms-task-a1", "list"), Value("ms-list-a-r2"));
  EXPECT_EQ(field(s, "list", "ms-list-a-r1", "title"), nullptr);  // still deleted
}

// A task whose winning "list" is not a tombstoned revision of its import
// list stays where it is.
TEST(Commit, MoveBackOnlyFromATombstonedRevisionOfTheSameList) {
  struct Case {
    const char* name;
    Value list;              // the task's winning "list"
    bool make_deleted_list;  // a tombstoned list of that id exists
    uint64_t reattached;
  };
  // To be moved back, a task must sit in a deleted list whose id is the import list's own, alone
  // or followed by "-r" and nothing but digits. So "-r" and "-r1a" do not qualify, while "-r01"
  // does, leading zero included.
  const Case cases[] = {
      {"moved to a live list", Value("mine"), false, 0},
      {"moved to Tasks", Value(""), false, 0},
      {"dash r alone", Value("ms-list-a-r"), true, 0},
      {"digit then letter", Value("ms-list-a-r1a"), true, 0},
      {"other list deleted", Value("ms-list-b"), true, 0},
      {"leading zero revision", Value("ms-list-a-r01"), true, 1},
      {"base revision", Value("ms-list-a"), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Store s = store_of("this-device", 0, {});
    std::vector<ImportedList> preview = {{"ms-list-a", "A", {task("ms-task-1", "One")}}};
    commit(s, preview, {"ms-list-a"});
    edit(s, "list", "mine", {{"title", "Mine"}});
    edit(s, "task", "ms-task-1", {{"list", c.list}});
    if (c.make_deleted_list) {
      // Setting "deleted" is enough to make the tombstone, even for an id that never had a title.
      edit(s, "list", c.list.as_string(), {{"deleted", true}});
      // The import's own list is deleted as well, so that the commit has to open "-r1" and there
      // is a live list to move the task to. In the base revision row the line above has already
      // done this.
      if (c.list != Value("ms-list-a")) edit(s, "list", "ms-list-a", {{"deleted", true}});
    }
    CommitCounts counts = commit(s, preview, {"ms-list-a"});
    EXPECT_EQ(counts.reattached, c.reattached);
    // The preview has a single task, which is either moved back or skipped, so the two counts add
    // up to 1.
    EXPECT_EQ(counts.skipped, 1 - c.reattached);
    Value expected = c.reattached ? Value("ms-list-a-r1") : c.list;
    EXPECT_EQ(*field(s, "task", "ms-task-1", "list"), expected);
  }
}

TEST(Commit, DeletedTasksComeBackOnlyWhenAskedUnderTheNextRevision) {
  store::Store s = store_of("this-device", 0, {});
  std::vector<ImportedList> preview = {{"ms-list-a", "A", {task("ms-task-1", "One")}}};
  commit(s, preview, {"ms-list-a"});
  edit(s, "task", "ms-task-1", {{"deleted", true}});
  // Without the restore flag a deleted task counts as skipped, and its next revision must not
  // appear.
  EXPECT_EQ(commit(s, preview, {"ms-list-a"}, false), (CommitCounts{0, 0, 1, 0}));
  EXPECT_FALSE(store::item_exists(s, "task", "ms-task-1-r1"));

  // Restored into the list's current id: here the list was deleted too.
  edit(s, "list", "ms-list-a", {{"deleted", true}});
  preview[0].tasks[0].title = "One, renamed in Microsoft";
  // List and task both return as "-r1" and both count as new. The task is written from the
  // preview, so it has the title changed in the meantime.
  EXPECT_EQ(commit(s, preview, {"ms-list-a"}, true), (CommitCounts{1, 1, 0, 0}));
  EXPECT_EQ(*field(s, "task", "ms-task-1-r1", "list"), Value("ms-list-a-r1"));
  EXPECT_EQ(*field(s, "task", "ms-task-1-r1", "title"), Value("One, renamed in Microsoft"));

  edit(s, "task", "ms-task-1-r1", {{"deleted", true}});
  EXPECT_EQ(build_list_previews(preview, s)[0].deleted_tasks, 1u);
  EXPECT_EQ(commit(s, preview, {"ms-list-a"}, true), (CommitCounts{0, 1, 0, 0}));
  EXPECT_TRUE(store::item_exists(s, "task", "ms-task-1-r2"));
  // Lists and tasks count their revisions separately: the task is at its second, while the list is
  // still live under its first.
  EXPECT_EQ(*field(s, "task", "ms-task-1-r2", "list"), Value("ms-list-a-r1"));
}

TEST(Commit, WritesInThePreviewsOrderAndCountsATwiceSelectedListOnce) {
  store::Store s = store_of("this-device", 0, {});
  // List b is named twice and before a, yet it counts once and is written after a, as the preview
  // has it.
  EXPECT_EQ(commit(s, two_lists(), {"ms-list-b", "ms-list-a", "ms-list-b"}), (CommitCounts{2, 3, 0, 0}));
  uint64_t a = 0, b = 0;
  for (const auto& [id, op] : s.ops) {
    if (op.kind == "list" && op.target == "ms-list-a") a = op.n;
    if (op.kind == "list" && op.target == "ms-list-b") b = op.n;
  }
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 16u);  // after list a and its two tasks (1 + 2 * 7 ops)
}

TEST(Commit, RefusesAnInvalidSelectionAndWritesNothing) {
  // Nothing selected, one unknown id beside a valid one, an empty preview, and a task's id in
  // place of a list's. One bad id is enough to refuse the whole selection; the valid list is not
  // imported on its own.
  const std::pair<std::vector<ImportedList>, std::vector<std::string>> cases[] = {
      {two_lists(), {}},
      {two_lists(), {"ms-list-a", "ms-list-x"}},
      {{}, {"ms-list-a"}},
      {two_lists(), {"ms-task-a1"}},
  };
  for (const auto& [preview, selected] : cases) {
    store::Store s = store_of("this-device", 0, {});
    auto write = write_import(s, preview, selected, true);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "Select at least one valid list.");
  }
}

TEST(Commit, AnOpLimitEndsTheCommitWithItsMessage) {
  store::Store s = store_of("this-device", 0, {});
  // Leaves room for only a few more op numbers, while list a with its two tasks needs 15. The
  // commit runs into the limit partway and returns an error instead of a partial result.
  s.clock = store::kMaxClock - 3;
  auto write = write_import(s, two_lists(), {"ms-list-a"}, false);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "Operation limit reached.");
}

TEST(Commit, ResultJsonHasItsKeysInByteOrder) {
  // Four different numbers, so that a mix-up shows: skipped comes before reattached in the struct
  // but after it in the JSON.
  CommitResult result{{1, 2, 3, 4}, Value(json::Object{{"lists", json::Array{}}})};
  EXPECT_EQ(json::to_string(serialize_commit_result(result)),
            "{\"newLists\":1,\"newTasks\":2,\"reattached\":4,\"skipped\":3,\"state\":{\"lists\":[]}}");
}

}  // namespace
}  // namespace kelvory::microsoft
