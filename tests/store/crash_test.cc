// A process killed at a random moment of a save must leave a "data.json"
// that loads whole: the old document or the new one, never a mixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/test_folder.h"
#include "store/change.h"
#include "store/store_file.h"
#include "support/store_fixtures.h"

namespace kelvory::store {
namespace {

using testing_support::read_bytes;
using testing_support::ScratchFolder;
using testing_support::store_of;
using testing_support::temp_files;
namespace fs = std::filesystem;

// The child: saves forever, one new op per save, so that a document's clock
// always equals its number of ops. Never returns.
[[noreturn]] void save_forever(const fs::path& path, Store store) {
  for (;;) {
    Patch patch{{"title", std::string(static_cast<size_t>(store.clock % 50), 'x')}};
    if (!apply_change(store, "task", std::string("t") + std::to_string(store.clock % 100), patch)) _exit(2);
    if (!save_store(path, store)) _exit(3);
  }
}

TEST(CrashDuringSave, DataJsonAlwaysLoadsAfterSigkill) {
  ScratchFolder folder;
  fs::path path = folder / "data.json";
  Store store = store_of("crash-test-device", 0, {});
  // A few thousand ops make each save long enough (a few hundred KiB plus an
  // fsync) for most kills to land inside one.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(apply_change(store, "task", "seed" + std::to_string(i % 300), Patch{{"notes", "seed"}}).has_value());
  }
  ASSERT_TRUE(save_store(path, store).has_value());

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(500, 40000);
  uint64_t first_clock = store.clock, last_clock = store.clock;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every round starts from what the last one left on disk.
    auto bytes = read_bytes(path);
    auto loaded = deserialize_store(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(path, std::move(*loaded));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << WEXITSTATUS(status);

    auto after = deserialize_store(read_bytes(path));
    ASSERT_TRUE(after.has_value()) << after.error();
    ASSERT_TRUE(validate_store(*after).has_value());
    EXPECT_EQ(after->ops.size(), after->clock);
    EXPECT_GE(after->clock, last_clock);
    last_clock = after->clock;
  }
  EXPECT_GT(last_clock, first_clock) << "no save ever completed: the test proved nothing";
  // Leftover temporary files are allowed; they never take part in loading.
  RecordProperty("leftover_temp_files", static_cast<int>(temp_files(folder.path()).size()));
}

}  // namespace
}  // namespace kelvory::store
