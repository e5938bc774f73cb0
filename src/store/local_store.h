// The running program's store: where "data.json" lives, how it is loaded at
// start-up and saved after every change, and the registered states.
//
// set_up_store runs once on the UI thread before any command; save_store
// takes no lock itself: its callers hold the store mutex (or run before any
// command can).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "command/state_registry.h"
#include "store/store.h"

namespace kelvory::store {

// `local`: the store file's path and the in-memory Store behind the store mutex.
struct LocalStore {
  std::filesystem::path path;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; set when a holder ended abnormally, never cleared
  Store store;            // guarded by mutex
};

// Holds the mutex of a state that carries a poisoned mark (LocalStore,
// SharedStorage, ImportSession) for one operation. When the holder's scope is left by an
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

// `disk`: the shared-workspace file's path and its mutex (guards the file only).
struct SharedStorage {
  std::filesystem::path path;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; set when a holder ended abnormally, never cleared
};

// The store's part of the setup hook (setup_app_state in main/setup.h, which
// registers the import session after these two): creates `folder` (with
// parents), derives "data.json" and "shared-v1.dpapi" in it, registers disk,
// loads or creates the Store and registers local.
// `folder` is normally platform::app_data_folder(app id). Only a missing
// "data.json" makes a new Store (saved at once); a present one is read,
// parsed and validated and never rewritten here.
// Failure: the text for the start-up error report (the system's error text,
// the JSON reader's message, validate_store's message or save_store's).
std::expected<void, std::string> set_up_store(StateRegistry& states, const std::filesystem::path& folder);

// Writes the store document to `path` by the atomic file write
// (platform/file.h): the bytes of serialize_store, the ops of a large log
// turned into text by several threads. Failure: that write's message; `path`
// keeps its content.
// May throw std::bad_alloc (the document's text is built in memory), from
// this thread or from a helper, whose exception is carried here once every
// helper has ended; atomic_write then removes its temporary file and `path`
// keeps its content. A helper that cannot be started is no failure: its
// share is written on this thread. A caller that holds the store mutex
// through a PoisonLock leaves the Store marked poisoned when this throws.
std::expected<void, std::string> save_store(const std::filesystem::path& path, const Store& store);

}  // namespace kelvory::store
