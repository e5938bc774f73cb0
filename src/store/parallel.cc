// The store's worker threads and the walks split between them.
#include "store/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_pool.h"

namespace kelvory::store {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The store's worker threads, started on first use; none when no thread can
// be started (every walk then runs on its caller alone). As many as the
// widest walk wants at once (the fold: up to eight), with room for a walk of
// the import's beside it.
platform::ThreadPool* workers() {
  static const std::unique_ptr<platform::ThreadPool> pool = []() -> std::unique_ptr<platform::ThreadPool> {
    size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 12);
    try {
      return std::make_unique<platform::ThreadPool>(count);
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  return pool.get();
}

// One run_parallel: indices are claimed in order by whoever comes first, the
// caller or a worker. A worker that comes after the last index finds nothing
// to do; `fn` is reached only through a claimed index, so only while the
// caller waits.
class Walk {
 public:
  Walk(size_t count, const std::function<void(size_t)>& fn) : count_(count), fn_(fn) {}

  // Claims the next index and runs it; false when none is left.
  bool run_next() {
    size_t i = next_.fetch_add(1);
    if (i >= count_) return false;
    run(i);
    return true;
  }

  // Runs index `i`, which the caller has claimed.
  void run(size_t i) {
    std::exception_ptr failed;
    try {
      fn_(i);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed && !failure_) failure_ = failed;
    if (++ended_ == count_) all_ended_.notify_all();
  }

  // Waits for the indices that workers still run, then passes an exception on.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    all_ended_.wait(lock, [this] { return ended_ == count_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  const size_t count_;
  const std::function<void(size_t)>& fn_;
  std::atomic<size_t> next_{1};  // index 0 is the caller's
  std::mutex mutex_;
  std::condition_variable all_ended_;
  size_t ended_ = 0;            // guarded by mutex_
  std::exception_ptr failure_;  // guarded by mutex_
};

}  // namespace

OpSlices::OpSlices(const std::map<std::string, Op>& ops, size_t count)
    : ops_(ops), count_(std::clamp<size_t>(count, 1, 65536)) {}

OpSlices::Iterator OpSlices::bound(size_t i) const {
  if (i == 0) return ops_.begin();
  if (i >= count_) return ops_.end();
  // The i-th of `count` even steps through four hex digits. Increasing
  // steps give increasing texts, so the bounds never go backwards.
  size_t step = i * 65536 / count_;
  std::string pivot(4, '0');
  for (size_t d = 4; d-- > 0; step >>= 4) pivot[d] = kHexDigits[step & 15];
  return ops_.lower_bound(pivot);
}

size_t walk_threads(size_t ops, size_t limit) {
  // Below this a walk takes well under a millisecond: handing parts of it to
  // other threads would eat what it saves.
  constexpr size_t kOpsPerThread = 8192;
  if (ops < 2 * kOpsPerThread || limit < 2) return 1;
  size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(ops / kOpsPerThread, 1, std::min(limit, hardware));
}

void run_parallel(size_t count, const std::function<void(size_t)>& fn) {
  if (count == 0) return;
  auto walk = std::make_shared<Walk>(count, fn);
  if (count > 1) {
    if (platform::ThreadPool* pool = workers()) {
      try {
        for (size_t i = 1; i < count; ++i) pool->spawn([walk] { walk->run_next(); });
      } catch (const std::bad_alloc&) {
        // The indices not handed over run here below.
      }
    }
  }
  walk->run(0);
  while (walk->run_next()) {
  }
  walk->finish();
}

void run_chunks(size_t threads, size_t chunks, const std::function<void(size_t)>& fn) {
  if (chunks == 0) return;
  std::atomic<size_t> next{0};
  run_parallel(std::clamp<size_t>(threads, 1, chunks), [&](size_t) {
    for (size_t i; (i = next.fetch_add(1)) < chunks;) fn(i);
  });
}

}  // namespace kelvory::store
