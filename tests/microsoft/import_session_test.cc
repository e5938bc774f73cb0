// The import session's controls: one import at a time, the cancellation
// checkpoint and the cancel command's body.
#include "microsoft/import_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/local_store.h"

namespace kelvory::microsoft {
namespace {

// A list without tasks is enough, since these tests only ask whether a pending preview is there.
std::vector<ImportedList> one_list() { return {ImportedList{"ms-list-1", "Groceries", {}}}; }

TEST(BeginImport, AdmitsOneOperationAndTheGuardClearsTheFlagHoweverItEnds) {
  ImportSession session;
  {
    auto first = begin_import(session);
    ASSERT_TRUE(first);
    EXPECT_TRUE(session.running.load());
    // The refusal must come without a guard. A guard made for the refused caller would clear the
    // first one's flag when it went out of scope.
    auto second = begin_import(session);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An import is already running.");
    EXPECT_TRUE(session.running.load()) << "a refused operation leaves the other's flag set";
  }
  EXPECT_FALSE(session.running.load());

  // An operation that ends by an exception releases its guard too.
  try {
    auto guard = begin_import(session);
    ASSERT_TRUE(guard);
    throw std::runtime_error("abnormal end");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(session.running.load());

  // A moved guard clears the flag once, when its last owner ends.
  std::optional<ImportGuard> kept;
  {
    auto guard = begin_import(session);
    ASSERT_TRUE(guard);
    // Leaves a moved-from guard behind in the inner scope. Its destructor runs at the closing
    // brace and must not clear the flag, which now belongs to kept.
    kept.emplace(std::move(*guard));
  }
  EXPECT_TRUE(session.running.load());
  kept.reset();
  EXPECT_FALSE(session.running.load());
}

TEST(BeginImport, OfManyThatStartTogetherExactlyOneIsAdmitted) {
  for (int round = 0; round < 50; ++round) {
    ImportSession session;
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    // Holds every admitted guard until the threads are joined; a guard released earlier would
    // rightly let a second thread in and spoil the count. Each thread writes only its own slot, so
    // no lock is needed. Being declared after the session, the guards are destroyed before it.
    std::vector<std::optional<ImportGuard>> guards(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (auto guard = begin_import(session)) {
          ++admitted;
          guards[i].emplace(std::move(*guard));
        }
      });
    }
    // Releases the waiting threads together, so that their calls to begin_import overlap as far as
    // possible.
    go.store(true);
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(admitted.load(), 1);
  }
}

TEST(CheckCancelled, AnswersTheMessageWhileTheFlagIsSetAndLeavesItSet) {
  ImportSession session;
  EXPECT_TRUE(check_cancelled(session));
  session.cancelled.store(true);
  auto checked = check_cancelled(session);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Import cancelled.");
  EXPECT_TRUE(session.cancelled.load());
  EXPECT_FALSE(check_cancelled(session));
}

TEST(MicrosoftCancel, SetsTheFlagAndDropsThePendingPreviewWhetherOrNotAnImportRuns) {
  ImportSession session;
  session.pending = one_list();
  ASSERT_TRUE(microsoft_cancel(session));
  EXPECT_TRUE(session.cancelled.load());
  EXPECT_FALSE(session.pending.has_value());
  EXPECT_FALSE(session.running.load());

  // With an import running: the flag is set, the running operation's guard untouched.
  session.cancelled.store(false);
  auto guard = begin_import(session);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(microsoft_cancel(session));
  EXPECT_TRUE(session.cancelled.load());
  EXPECT_TRUE(session.running.load());
  EXPECT_FALSE(check_cancelled(session));
}

TEST(MicrosoftCancel, APoisonedSessionAnswersUnavailableAndTheFlagStaysSet) {
  ImportSession session;
  session.pending = one_list();
  try {
    // The exception leaves the scope while the lock is held, and the lock's destructor then marks
    // the session as poisoned.
    store::PoisonLock lock(session);
    throw std::runtime_error("holder ended abnormally");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(session.poisoned);
  auto cancelled = microsoft_cancel(session);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Import session unavailable.");
  // The flag is set without needing the lock, so a running import can still be stopped when the
  // session is poisoned.
  EXPECT_TRUE(session.cancelled.load());
  EXPECT_TRUE(session.pending.has_value()) << "data behind a poisoned mutex is not touched";
}

}  // namespace
}  // namespace kelvory::microsoft
