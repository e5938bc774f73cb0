// The worker pool and the blocking threads of the async run time.
#include "platform/thread_pool.h"

#include <algorithm>
#include <utility>

namespace kelvory::platform {

namespace {

// Runs one job and lets go of what it captured, before the pool counts it
// done. Nothing it throws leaves the pool's thread: an escaping exception
// would end the process.
void run_guarded(std::function<void()>& job) {
  try {
    job();
  } catch (...) {
  }
  job = nullptr;
}

}  // namespace

ThreadPool::ThreadPool(size_t workers) {
  if (workers == 0) workers = std::max<size_t>(4, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { serve(tasks_, work_ready_, nullptr); });
  } catch (...) {
    // A thread that cannot be started: the ones that were stop again, so the
    // failure reaches the caller instead of ending the process.
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  wait_idle();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  blocking_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
  // No new blocking thread can appear now: every job has ended and nothing
  // is left to hand over more.
  for (auto& thread : blocking_threads_) thread.join();
}

void ThreadPool::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    tasks_.jobs.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

void ThreadPool::enqueue_blocking(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  blocking_.jobs.push_back(std::move(job));
  // Queued jobs beyond the idle threads each get a new thread while the cap allows.
  if (blocking_.jobs.size() > idle_blocking_threads_ && blocking_threads_.size() < kMaxBlockingThreads) {
    blocking_threads_.emplace_back([this] { serve(blocking_, blocking_ready_, &idle_blocking_threads_); });
  } else {
    blocking_ready_.notify_one();
  }
}

void ThreadPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return idle_locked(); });
}

bool ThreadPool::idle_locked() const {
  return tasks_.jobs.empty() && tasks_.running == 0 && blocking_.jobs.empty() && blocking_.running == 0;
}

void ThreadPool::serve(Queue& queue, std::condition_variable& ready, size_t* idle_threads) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (idle_threads) ++*idle_threads;
    ready.wait(lock, [&] { return stopping_ || !queue.jobs.empty(); });
    if (idle_threads) --*idle_threads;
    if (queue.jobs.empty()) return;  // stopping, and nothing is left
    std::function<void()> job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    ++queue.running;
    lock.unlock();
    run_guarded(job);
    lock.lock();
    --queue.running;
    if (idle_locked()) idle_.notify_all();
  }
}

}  // namespace kelvory::platform
