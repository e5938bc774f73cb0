// The running program's store: where "data.json" lives, how it is loaded at
// start-up and saved after every change, and the registered states.
//
// setup_app_state runs once on the UI thread before any command; save_store
// takes no lock itself: its callers hold the store mutex (or run before any
// command can).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/state_registry.h"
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
};

// `session`: the Microsoft import session. The pending preview is filled in
// by the import (its type grows with that code); the flags are atomics.
struct ImportSession {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<json::Value> pending;  // guarded by mutex
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
};

// Creates `folder` (with parents), derives "data.json" and "shared-v1.dpapi"
// in it, loads or creates the Store and registers disk, local and session.
// Failure: the text for the start-up error report.
std::expected<void, std::string> setup_app_state(platform::StateRegistry& states,
                                                 const std::filesystem::path& folder);

// Writes the store document to `path` by the atomic file write.
std::expected<void, std::string> save_store(const std::filesystem::path& path, const Store& store);

}  // namespace kelvory::store
