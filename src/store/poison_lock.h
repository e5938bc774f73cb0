// The poisoned-mutex guard: a lock on a state's mutex that marks the state
// poisoned when its holder ends by an exception, so that nobody later trusts
// what a half-finished operation may have left behind.
#pragma once

#include <exception>
#include <mutex>

namespace kelvory::store {

// Holds the mutex of a state that carries a poisoned mark (LocalStore,
// ImportSession) for one operation. When the holder's scope is left by an
// exception, the destructor sets the mark before the mutex is released, so no
// later holder trusts data that a half-finished operation may have left
// behind. The mark is never cleared. Callers check poisoned() right after
// construction and answer their unavailability message when it is set.
class PoisonLock {
 public:
  PoisonLock(std::mutex& mutex, bool& poisoned)
      : lock_(mutex), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  template <class State>
  explicit PoisonLock(State& state) : PoisonLock(state.mutex, state.poisoned) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;
  // The body runs before lock_ is destroyed: the mark is set under the lock.
  ~PoisonLock() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }

  bool poisoned() const { return poisoned_; }
  // For a holder that finds the guarded data broken without an exception.
  void mark_poisoned() { poisoned_ = true; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_;
};

}  // namespace kelvory::store
