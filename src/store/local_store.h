// The registered states of the running program's store: `local` (the
// store file's path and the in-memory Store behind the store mutex) and
// `disk` (the shared-workspace file). set_up_store (store_file.h) registers
// both; a holder of the store mutex locks it with PoisonLock.
#pragma once

#include <filesystem>
#include <mutex>

#include "store/poison_lock.h"
#include "store/store.h"

namespace kelvory::store {

// `local`: the store file's path and the in-memory Store behind the store mutex.
struct LocalStore {
  std::filesystem::path path;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; set when a holder ended abnormally, never cleared
  Store store;            // guarded by mutex
};

// `disk`: the shared-workspace file's path and its mutex (guards the file only).
struct SharedStorage {
  std::filesystem::path path;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; set when a holder ended abnormally, never cleared
};

}  // namespace kelvory::store
