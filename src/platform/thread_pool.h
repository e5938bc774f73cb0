// The async run time: one multi-threaded pool of worker threads for tasks,
// and a second, elastic set of threads for long blocking jobs.
//
// The dispatcher starts one task per asynchronous command with spawn(); a
// task that must wait a long time on something outside (the sign-in
// listener) hands that wait to spawn_blocking() and awaits its future, so
// the jobs that may take minutes never sit on one of the few workers.
//
// All member functions are thread-safe and may be called from any thread,
// tasks and blocking jobs included. The destructor first waits until every
// task and blocking job handed over has run to its end (work that they hand
// over meanwhile included), then stops and joins all threads: nothing handed
// to the pool is ever dropped. It must not run on one of the pool's own
// threads, and once it has begun only the pool's own work may hand over more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvory::platform {

class ThreadPool {
 public:
  // The most blocking threads that exist at once; later jobs wait their turn.
  static constexpr size_t kMaxBlockingThreads = 512;

  // `workers` task threads (0: one per hardware thread, at least 4: a task
  // blocked on a native dialog holds its worker until the user answers).
  explicit ThreadPool(size_t workers = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job` as a task; it runs on some worker thread, in start order
  // when a worker is free. An exception that leaves `job` is caught and
  // dropped, and the worker goes on with the next task: tasks answer their
  // caller themselves and have no one to rethrow to (a command's task
  // answers its call even then, see command/command.h).
  void spawn(std::function<void()> job);

  // Runs `job` on a blocking thread (a new one while fewer than
  // kMaxBlockingThreads exist and none is idle) and answers its result.
  // An exception of `job` is carried by the future.
  template <class F>
  auto spawn_blocking(F job) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> result = packaged->get_future();
    enqueue_blocking([packaged] { (*packaged)(); });
    return result;
  }

  size_t worker_count() const { return workers_.size(); }

  // Blocks until no task and no blocking job is queued or running.
  void wait_idle();

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    size_t running = 0;
  };

  void enqueue_blocking(std::function<void()> job);
  // One thread's loop: runs the jobs of `queue` until the pool stops and
  // `queue` is empty. `idle_threads`, where given, counts the threads of
  // this kind that wait for a job.
  void serve(Queue& queue, std::condition_variable& ready, size_t* idle_threads);
  bool idle_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;      // tasks queued, or stopping
  std::condition_variable blocking_ready_;  // blocking jobs queued, or stopping
  std::condition_variable idle_;            // something finished
  Queue tasks_;                             // guarded by mutex_
  Queue blocking_;                          // guarded by mutex_
  size_t idle_blocking_threads_ = 0;        // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;  // guarded by mutex_ (grows only)
};

}  // namespace kelvory::platform
