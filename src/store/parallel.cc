#include "store/parallel.h"

#include <algorithm>
#include <thread>

namespace kelvory::store {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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
  // Below this a walk takes well under a millisecond: a thread's start-up
  // would eat what it saves.
  constexpr size_t kOpsPerThread = 8192;
  if (ops < 2 * kOpsPerThread || limit < 2) return 1;
  size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(ops / kOpsPerThread, 1, std::min(limit, hardware));
}

}  // namespace kelvory::store
