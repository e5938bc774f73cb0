// microsoft_commit as the command runs it: locks, flags, the pending preview,
// the save, and what every failure leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "json/writer.h"
#include "microsoft/import_commit.h"
#include "platform/test_folder.h"
#include "store/local_commands.h"
#include "store/store_file.h"

namespace kelvory::microsoft {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScratchFolder;
using testing_support::SmallDisk;

std::vector<ImportedList> preview_of(size_t tasks, size_t notes_bytes = 10) {
  ImportedList list{"ms-list-a", "Groceries", {}};
  for (size_t i = 0; i < tasks; ++i) {
    list.tasks.push_back(ImportedTask{"ms-task-" + std::to_string(i), "Task " + std::to_string(i), "",
                                      std::string(notes_bytes, 'n'), {}, false, false});
  }
  return {list, ImportedList{"ms-list-b", "Work", {}}};
}

// A LocalStore with one local task, saved in `folder`, and a session with a
// pending preview.
struct Fixture {
  explicit Fixture(const fs::path& folder, std::vector<ImportedList> preview = preview_of(2)) {
    local.path = folder / "data.json";
    local.store.device = store::new_uuid();
    EXPECT_TRUE(store::apply_change(local.store, "task", std::string("local"), {{"title", "Mine"}}));
    EXPECT_TRUE(store::save_store(local.path, local.store));
    session.pending = std::move(preview);
  }
  std::string state() { return json::to_string(*store::get_state(local)); }

  store::LocalStore local;
  ImportSession session;
};

TEST(MicrosoftCommit, WritesSavesAnswersTheStateAndConsumesThePreview) {
  ScratchFolder folder;
  Fixture f(folder.path());
  auto result = microsoft_commit(f.local, f.session, {"ms-list-a"}, false);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->counts, (CommitCounts{1, 2, 0, 0}));
  EXPECT_EQ(json::to_string(result->state), f.state());
  EXPECT_FALSE(f.session.pending.has_value());
  EXPECT_FALSE(f.session.running.load());
  // What is in memory is what is on disk.
  auto on_disk = store::deserialize_store(read_bytes(f.local.path));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, f.local.store);
  EXPECT_EQ(f.local.store.ops.size(), 16u);

  auto again = microsoft_commit(f.local, f.session, {"ms-list-a"}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Preview expired. Start a new import.");
}

TEST(MicrosoftCommit, EveryRefusalLeavesMemoryFileAndPreviewAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::vector<std::string> selected;
    std::string message;
    bool running_after;  // the refusal of a second import leaves the first one's flag
  };
  const Case cases[] = {
      {"another import runs", [](Fixture& f) { f.session.running = true; }, {"ms-list-a"},
       "An import is already running.", true},
      {"cancelled", [](Fixture& f) { f.session.cancelled = true; }, {"ms-list-a"}, "Import cancelled.", false},
      {"session unusable", [](Fixture& f) { f.session.poisoned = true; }, {"ms-list-a"},
       "Import session unavailable.", false},
      {"store unusable", [](Fixture& f) { f.local.poisoned = true; }, {"ms-list-a"}, "Local storage unavailable.",
       false},
      {"empty selection", [](Fixture&) {}, {}, "Select at least one valid list.", false},
      {"an id not in the preview", [](Fixture&) {}, {"ms-list-a", "ms-list-x"}, "Select at least one valid list.",
       false},
      {"empty preview", [](Fixture& f) { f.session.pending->clear(); }, {"ms-list-a"},
       "Select at least one valid list.", false},
      {"a save that fails", [](Fixture& f) {
         fs::remove(f.local.path);
         fs::create_directory(f.local.path);
       }, {"ms-list-a"}, "Is a directory (os error 21)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    Fixture f(folder.path());
    c.arrange(f);
    const store::Store before = f.local.store;
    const auto pending = f.session.pending;
    const bool was_file = fs::is_regular_file(f.local.path);
    const std::string bytes = was_file ? read_bytes(f.local.path) : "";

    auto result = microsoft_commit(f.local, f.session, c.selected, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(f.local.store, before);
    EXPECT_EQ(f.session.pending, pending);
    EXPECT_EQ(f.session.running.load(), c.running_after);
    if (was_file) {
      EXPECT_EQ(read_bytes(f.local.path), bytes);
    }
  }
}

// A cancel that comes after the first checkpoint, while the commit already
// holds the session and waits for the store, is caught just before the save:
// nothing is written and the preview stays.
TEST(MicrosoftCommit, ACancelAfterTheFirstCheckpointStopsItBeforeTheSave) {
  ScratchFolder folder;
  Fixture f(folder.path());
  const store::Store before = f.local.store;
  const auto pending = f.session.pending;
  const std::string bytes = read_bytes(f.local.path);

  std::unique_lock<std::mutex> store_held(f.local.mutex);
  auto result = std::async(std::launch::async, [&] { return microsoft_commit(f.local, f.session, {"ms-list-a"}, true); });
  // The session mutex is taken after the first checkpoint; the commit then
  // waits for the store mutex, which this test holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (!f.session.mutex.try_lock()) break;
    f.session.mutex.unlock();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the commit never took the session mutex";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.session.cancelled = true;
  store_held.unlock();

  auto answer = result.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Import cancelled.");
  EXPECT_EQ(f.local.store, before);
  EXPECT_EQ(read_bytes(f.local.path), bytes);
  EXPECT_EQ(f.session.pending, pending);
  EXPECT_FALSE(f.session.running.load());
  EXPECT_TRUE(f.session.cancelled.load());
}

// A full disk: the file keeps its bytes and the preview waits; once there is
// room the same preview commits.
TEST(MicrosoftCommit, AFailedSaveKeepsThePreviewForARetry) {
  SmallDisk disk(256 * 1024);
  KELVORY_NEED_MOUNTED(disk);
  Fixture f(disk.path(), preview_of(20, 8 * 1024));
  testing_support::write_bytes(disk / "filler", std::string(160 * 1024, 'x'));
  const std::string bytes = read_bytes(f.local.path);
  const store::Store before = f.local.store;

  auto failed = microsoft_commit(f.local, f.session, {"ms-list-a"}, false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
  EXPECT_EQ(read_bytes(f.local.path), bytes);
  EXPECT_EQ(f.local.store, before);
  ASSERT_TRUE(f.session.pending.has_value());
  EXPECT_TRUE(testing_support::temp_files(disk.path()).empty());

  fs::remove(disk / "filler");
  auto retried = microsoft_commit(f.local, f.session, {"ms-list-a"}, false);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->counts, (CommitCounts{1, 20, 0, 0}));
  EXPECT_EQ(*store::deserialize_store(read_bytes(f.local.path)), f.local.store);
}

// Nothing new to write: no op is added, and the file is written all the same.
TEST(MicrosoftCommit, RepeatedImportSavesTheFileAllTheSame) {
  ScratchFolder folder;
  Fixture f(folder.path());
  ASSERT_TRUE(microsoft_commit(f.local, f.session, {"ms-list-a"}, false));
  const auto ops = f.local.store.ops.size();
  fs::remove(f.local.path);
  f.session.pending = preview_of(2);
  auto again = microsoft_commit(f.local, f.session, {"ms-list-a"}, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->counts, (CommitCounts{0, 0, 2, 0}));
  EXPECT_EQ(f.local.store.ops.size(), ops);
  EXPECT_TRUE(fs::exists(f.local.path));
}

}  // namespace
}  // namespace kelvory::microsoft
