// The log split between the store's worker threads: the ranges and the
// runner; and a large log's save and edit, whose bytes and failures must be
// those of the writer of the document.
#include "store/parallel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "json/sink.h"
#include "json/writer.h"
#include "platform/test_folder.h"
#include "support/store_fixtures.h"
#include "store/local_commands.h"
#include "store/store_file.h"

namespace kelvory::store {
namespace {

using testing_support::make_op;
using testing_support::read_bytes;
using testing_support::ScratchFolder;
using testing_support::SmallDisk;
using testing_support::store_text;
using testing_support::temp_files;
using testing_support::write_bytes;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

std::map<std::string, Op> log_of(const std::vector<std::string>& ids) {
  std::map<std::string, Op> ops;
  for (const auto& id : ids) ops.emplace(id, make_op(id, "dev", 1, "task", "t", "title", "x"));
  return ops;
}

std::vector<std::string> uuids(size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(new_uuid());
  return ids;
}

TEST(OpSlices, RangesHoldEveryOpOnceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"empty log", {}},
      {"one op", {"8"}},
      {"random UUIDs", uuids(3000)},
      {"ids beyond the hex digits", {"op1", "op10", "op2", "Zed", "_x", "-y", "A"}},
      {"ids on and around the cuts", {"0", "00", "0000", "0001", "00010", "7fff", "8", "8000", "f", "ffff", "fffg", "g"}},
  };
  for (const auto& c : cases) {
    auto ops = log_of(c.ids);
    for (size_t count : {1u, 3u, 256u, 65536u}) {
      OpSlices slices(ops, count);
      ASSERT_EQ(slices.size(), count);
      EXPECT_EQ(slices.bound(0), ops.begin()) << c.name;
      EXPECT_EQ(slices.bound(count), ops.end()) << c.name;
      std::vector<std::string> seen;
      for (size_t i = 0; i < count; ++i) {
        for (auto it = slices.bound(i); it != slices.bound(i + 1); ++it) seen.push_back(it->first);
      }
      std::vector<std::string> all;
      for (const auto& [id, op] : ops) all.push_back(id);
      EXPECT_EQ(seen, all) << c.name << ", " << count << " ranges";
    }
  }
}

TEST(OpSlices, RandomUuidsFillTheRangesEvenly) {
  auto ops = log_of(uuids(25600));
  OpSlices slices(ops, 256);
  size_t largest = 0;
  for (size_t i = 0; i < slices.size(); ++i) {
    largest = std::max<size_t>(largest, std::distance(slices.bound(i), slices.bound(i + 1)));
  }
  // 100 on average; a range twice that size would leave threads idle.
  EXPECT_LT(largest, 200u);
}

TEST(RunParallel, RunsEveryIndexOnceAndPassesAnExceptionOn) {
  std::vector<std::atomic<int>> runs(6);
  run_parallel(runs.size(), [&](size_t i) { ++runs[i]; });
  for (const auto& r : runs) EXPECT_EQ(r, 1);

  std::atomic<int> ended{0};
  EXPECT_THROW(run_parallel(4,
                            [&](size_t i) {
                              ++ended;
                              if (i == 2) throw std::runtime_error("helper failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(ended, 4);  // the others ran to their end first
}

TEST(RunChunks, RunsEveryChunkOnceWhateverTheThreadsAndPassesAnExceptionOn) {
  for (auto [threads, chunks] : {std::pair<size_t, size_t>{1, 5}, {4, 100}, {8, 3}, {3, 0}}) {
    std::vector<std::atomic<int>> runs(chunks);
    run_chunks(threads, chunks, [&](size_t i) { ++runs[i]; });
    for (const auto& r : runs) EXPECT_EQ(r, 1) << threads << " threads, " << chunks << " chunks";
  }
  std::atomic<int> ended{0};
  EXPECT_THROW(run_chunks(4, 40,
                          [&](size_t i) {
                            ++ended;
                            if (i == 7) throw std::runtime_error("chunk failed");
                          }),
               std::runtime_error);
  EXPECT_EQ(ended, 40);  // the other chunks still ran
}

TEST(RunChunks, AThreadThatIsHeldUpLeavesItsShareToTheOthers) {
  // The thread in chunk 0 is held until every other chunk has ended: the
  // others must take them all meanwhile (with a fixed share per thread, the
  // held one's share would wait for it, and the wait would run out).
  constexpr size_t kChunks = 64;
  std::mutex mutex;
  std::condition_variable others_done;
  size_t done = 0;
  bool held_until_done = false;
  run_chunks(4, kChunks, [&](size_t i) {
    std::unique_lock<std::mutex> lock(mutex);
    if (i == 0) {
      held_until_done = others_done.wait_for(lock, std::chrono::seconds(20), [&] { return done == kChunks - 1; });
      return;
    }
    if (++done == kChunks - 1) others_done.notify_all();
  });
  EXPECT_TRUE(held_until_done);
}

TEST(RunParallel, WalksShareOneSetOfWorkerThreads) {
  // Threads started per walk would each be new: 50 walks of 4 would see
  // about 150 of them. The store's workers are at most twelve.
  std::mutex mutex;
  std::set<pid_t> seen;
  for (int walk = 0; walk < 50; ++walk) {
    run_parallel(4, [&](size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // so that workers take some indices
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(::gettid());
    });
  }
  EXPECT_LE(seen.size(), 13u);
  EXPECT_GT(seen.size(), 1u);
}

TEST(RunParallel, NestedWalksEndWithEveryIndexRun) {
  // Every worker busy in an outer walk: the inner walks run on their callers.
  std::atomic<int> runs{0};
  run_parallel(16, [&](size_t) { run_parallel(16, [&](size_t) { ++runs; }); });
  EXPECT_EQ(runs, 256);
}

// Large enough for the fold to use several threads, with ids of
// both shapes so that some ranges are empty and one is large.
Store large_store() {
  Store store;
  store.device = "0b7c2a9e-5f43-4d1a-9c3e-2f6b8a1d4e70";
  std::vector<std::string> ids = uuids(40000);
  for (int i = 0; i < 500; ++i) ids.push_back("op" + std::to_string(i));
  for (size_t i = 0; i < ids.size(); ++i) {
    Op op{ids[i], i % 2 ? store.device : "other-device", i % 7000 + 1, i % 9 ? "task" : "list",
          "item" + std::to_string(i % 5000), i % 9 ? "notes" : "title",
          "text \"" + std::to_string(i) + "\"\n"};
    if (i % 13 == 0) op.field = "done", op.value = i % 2 == 0;
    if (i % 997 == 0) op.field = "deleted", op.value = true;
    store.clock = std::max(store.clock, op.n);
    store.ops.emplace(op.id, std::move(op));
  }
  return store;
}

TEST(SaveStore, ALargeLogIsWrittenByteForByteAsTheOneThreadWriterDoes) {
  ScratchFolder folder;
  Store store = large_store();
  ASSERT_GT(walk_threads(store.ops.size(), 8), 1u);
  ASSERT_TRUE(save_store(folder / "data.json", store).has_value());
  EXPECT_EQ(read_bytes(folder / "data.json"), store_text(store));
  EXPECT_THAT(temp_files(folder.path()), IsEmpty());
}

TEST(SaveStore, ALargeLogThatDoesNotFitKeepsTheOldFile) {
  Store store = large_store();
  SmallDisk disk(1024 * 1024);  // the document is several MiB
  KELVORY_NEED_MOUNTED(disk);
  write_bytes(disk.path() / "data.json", "old");
  auto saved = save_store(disk.path() / "data.json", store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::regex_match(saved.error(), std::regex("No space left on device \\(os error 28\\) at path \"" +
                                                         disk.path().string() + "/\\.tmp[A-Za-z0-9]{6}\"")))
      << saved.error();
  EXPECT_EQ(read_bytes(disk.path() / "data.json"), "old");
  EXPECT_THAT(temp_files(disk.path()), IsEmpty());
}

TEST(EditItem, ALargeLogAnswersTheFoldOfTheSavedFile) {
  ScratchFolder folder;
  LocalStore local;
  local.path = folder / "data.json";
  local.store = large_store();
  auto answer = edit_item(local, "task", std::string("item7"), Patch{{"title", "Edited"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto saved = deserialize_store(read_bytes(local.path));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, local.store);
  EXPECT_EQ(json::into_text(std::move(*answer)), json::to_string(build_state_view(*saved, local.path)));
  const json::Value view = build_state_view(*saved, local.path);
  const json::Value* item = nullptr;
  for (const auto& task : view.find("tasks")->as_array()) {
    if (*task.find("id") == json::Value("item7")) item = &task;
  }
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item->find("title"), json::Value("Edited"));
}

}  // namespace
}  // namespace kelvory::store
