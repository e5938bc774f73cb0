// Splitting walks over the log between threads: the save's writer and the
// fold both use it on logs large enough to be worth it.
//
// A walk over the log (a tree of 100k nodes) is bound by memory latency, not
// by arithmetic: every node followed is a likely cache miss. Several threads,
// each walking its own consecutive range, hide that latency. Nothing here
// takes a lock on the Store: callers hold the store mutex or own the Store,
// and the threads only read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <vector>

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

// Runs fn(0) .. fn(count - 1): fn(0) on this thread, the others on helper
// threads; an index that gets no thread (none could be started) runs here
// after fn(0). Returns when all have ended; then an exception thrown by any
// of them is passed on (one of them, if several threw).
template <class Fn>
void run_parallel(size_t count, Fn&& fn) {
  std::vector<std::future<void>> helpers;
  size_t started = 1;
  std::exception_ptr failure;
  try {
    for (; started < count; ++started) {
      helpers.push_back(std::async(std::launch::async, [&fn, i = started] { fn(i); }));
    }
  } catch (const std::system_error&) {
    // No more threads to be had: the rest run below.
  }
  try {
    fn(0);
    for (size_t i = started; i < count; ++i) fn(i);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& helper : helpers) {
    try {
      helper.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvory::store
