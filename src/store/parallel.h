// Splitting walks over the log between the store's worker threads: the fold
// and the import's index use it on logs large enough to be worth it, and an
// edit runs its save and its fold side by side with it.
//
// A walk over the log (a tree of 100k nodes) is bound by memory latency, not
// by arithmetic: every node followed is a likely cache miss. Several threads,
// each walking its own consecutive range, hide that latency. Nothing here
// takes a lock on the Store: callers hold the store mutex or own the Store,
// and the threads only read it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "store/store.h"

namespace kelvory::store {

// Consecutive ranges of a log, in key order, that together hold every op
// exactly once. They are cut at even steps through the hex digits, found by
// lower_bound, so cutting costs a few tree descents and no walk: op ids are
// random UUIDs in lower-case hex, which fill the ranges evenly. Other ids
// only make some ranges larger or empty, never wrong. The log must not change
// while an OpSlices is in use.
class OpSlices {
 public:
  using Iterator = std::map<std::string, Op>::const_iterator;

  // `count` is at most 65,536.
  OpSlices(const std::map<std::string, Op>& ops, size_t count);

  size_t size() const { return count_; }
  // The first op of range `i` (the log's end for i == size()); range i is
  // [bound(i), bound(i + 1)). Thread-safe: it only reads the log.
  Iterator bound(size_t i) const;

 private:
  const std::map<std::string, Op>& ops_;
  size_t count_;
};

// How many threads a walk over `ops` ops should use: 1 below the size where
// starting threads costs more than it saves, at most `limit`.
size_t walk_threads(size_t ops, size_t limit);

// Runs fn(0) .. fn(count - 1) and returns when all have ended: fn(0) on
// this thread, the others on the store's worker threads, or here after fn(0)
// when no worker has taken them yet (so a walk never waits for a free
// worker, and walks may nest). Then an exception thrown by any of them is
// passed on (one of them, if several threw).
//
// The workers are one set for the whole process, started by the first walk
// that wants them: no thread is started per walk.
void run_parallel(size_t count, const std::function<void(size_t)>& fn);

// Runs fn(0) .. fn(chunks - 1) on up to `threads` threads, this one among
// them, and returns when all have ended. Each thread takes the next chunk
// nobody has taken yet whenever it is free, so a worker that starts late
// (or a slow chunk) shifts only small pieces of work onto the others
// instead of leaving one thread a whole share. Exceptions as run_parallel.
void run_chunks(size_t threads, size_t chunks, const std::function<void(size_t)>& fn);

}  // namespace kelvory::store
