// The async run time: tasks run on the workers, nothing handed over is
// dropped at shutdown, and blocking jobs get threads of their own.
#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace kelvory::platform {
namespace {

using namespace std::chrono_literals;

// Drives ThreadPool through its two ways in: spawn queues a task for a fixed set of workers,
// spawn_blocking runs a job elsewhere and answers a future. Counters and latches captured by
// reference show what ran, where and how much of it at once. Completion is observed by destroying
// the pool in an inner block, by wait_idle, or through a future. Here the counter, mutex and set
// are declared outside that block, so they outlive the tasks still queued when the destructor
// starts.
TEST(ThreadPool, RunsEveryTaskOnItsWorkersAndTheDestructorFinishesQueuedOnes) {
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  {
    ThreadPool pool(3);
    EXPECT_EQ(pool.worker_count(), 3u);
    for (int i = 0; i < 200; ++i) {
      pool.spawn([&] {
        // Slows the workers so that a backlog exists at destruction: 200 tasks of 100us on 3
        // workers need at least 6.7ms.
        std::this_thread::sleep_for(100us);
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        ++ran;
      });
    }
  }  // destroyed with most tasks still queued
  EXPECT_EQ(ran.load(), 200);
  // An upper bound, since a worker may get no task at all. Reading the set without the lock is
  // fine once the pool is gone.
  EXPECT_LE(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadPool, TasksStartedByTasksDuringShutdownStillRun) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(1);
    pool.spawn([&] {
      // Gives the test thread time to leave the block, so the calls below happen while the
      // destructor is already waiting.
      std::this_thread::sleep_for(20ms);
      pool.spawn([&] { ++ran; });
      auto blocking = pool.spawn_blocking([&] { ++ran; return 1; });
      // Waits on the only worker, which would deadlock if the blocking job needed that worker. The
      // total is 1 from the nested task, 1 from the job and 1 from its result: 3.
      ran += blocking.get();
    });
  }
  EXPECT_EQ(ran.load(), 3);
}

TEST(ThreadPool, TasksRunConcurrently) {
  ThreadPool pool(4);
  std::latch all_started(4);
  std::promise<void> done;
  std::atomic<int> passed{0};
  for (int i = 0; i < 4; ++i) {
    pool.spawn([&] {
      all_started.arrive_and_wait();  // only returns when four tasks run at once
      // Exactly one task sees the count reach 4, so the promise is set once; a second set_value
      // would throw.
      if (++passed == 4) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ThreadPool, BlockingJobsDoNotWaitForWorkersOrForEachOther) {
  ThreadPool pool(1);
  constexpr int kJobs = 16;
  std::latch all_started(kJobs);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(pool.spawn_blocking([&all_started, i] {
      all_started.arrive_and_wait();  // sixteen at once, with one worker
      return i * i;
    }));
  }
  // The only worker is free meanwhile.
  std::promise<void> task_ran;
  pool.spawn([&] { task_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), i * i);
  }
}

TEST(ThreadPool, ABlockingJobsExceptionReachesItsAwaiter) {
  ThreadPool pool(1);
  auto result = pool.spawn_blocking([]() -> int { throw std::runtime_error("listener failed"); });
  try {
    result.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "listener failed");
  }
  // The thread that ran it serves the next job.
  EXPECT_EQ(pool.spawn_blocking([] { return 7; }).get(), 7);
}

TEST(ThreadPool, ATaskThatThrowsEndsAloneAndItsWorkerServesTheNext) {
  ThreadPool pool(1);
  std::atomic<int> ran{0};
  pool.spawn([] { throw std::runtime_error("task failed"); });
  // An int is not a std::exception, so a worker that caught only that type would not survive this
  // task.
  pool.spawn([] { throw 1; });
  pool.spawn([&] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 1);
  pool.spawn([&] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadPool, WaitIdleReturnsOnlyAfterEverythingHandedOverHasEnded) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) pool.spawn([&] { std::this_thread::sleep_for(1ms); ++ran; });
  // At 30ms this outlasts the 20 short tasks, about 10ms on two workers, so a wait_idle that
  // ignored blocking jobs would see 20 instead of 21.
  pool.spawn_blocking([&] { std::this_thread::sleep_for(30ms); ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 21);
  pool.wait_idle();  // already idle: returns at once
}

}  // namespace
}  // namespace kelvory::platform
