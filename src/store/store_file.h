// The store file "data.json": finding, loading or creating it at start-up
// (with the registration of the states), and saving a Store to it.
//
// set_up_store runs once on the UI thread before any command; save_store
// takes no lock itself: its callers hold the store mutex (or run before any
// command can).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "command/state_registry.h"
#include "store/local_store.h"
#include "store/store.h"

namespace kelvory::store {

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
// (platform/file.h), serialize_store's pieces streamed into the temporary
// file. Failure: that write's message; `path` keeps its content.
// May throw std::bad_alloc (the writer's buffers); atomic_write then removes
// its temporary file and `path` keeps its content. A caller that holds the
// store mutex through a PoisonLock leaves the Store marked poisoned when this
// throws.
std::expected<void, std::string> save_store(const std::filesystem::path& path, const Store& store);

}  // namespace kelvory::store
