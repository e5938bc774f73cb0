// The protected shared-workspace file: the bodies of shared_save and
// shared_load.
//
// The page's shared-workspace engine hands its whole workspace document
// here after every change and reads it back when it opens the workspace.
// The document is opaque: saving checks only that its "version" is the
// integer 1, loading only that the unprotected bytes are JSON. The bytes on
// disk are the output of protect_shared_workspace (src/platform), written by
// the atomic file write.
//
// Both run in place on the UI thread and hold the shared-storage mutex for
// their whole work (loading: until the plaintext has been parsed), so a read
// and a write of the file never overlap. A holder that ends by an exception
// leaves the mutex marked unusable: every later call then answers "Shared
// storage unavailable." and touches no file.
#pragma once

#include <expected>
#include <string>

#include "json/value.h"
#include "platform/workspace_protection.h"
#include "store/local_store.h"

namespace kelvory::shared {

// Where the workspace key lives for the file of `disk`: in the Secret
// Service under the schema `app_id`, or in the key file of the folder
// "keys" beside the workspace file; bound to the application and file name.
platform::WorkspaceKeys workspace_keys(const store::SharedStorage& disk, const std::string& app_id);

// Replaces the file with `state`, compact with keys in byte order, protected.
// A new key is made only while no file exists or the one there opens, so a
// file whose key is lost is kept, never replaced under a new key.
// Failure: "Shared storage unavailable.", "Invalid shared workspace." (no object, or "version" not the
// integer 1), "Shared storage size limit reached.", the protection's
// message, "Invalid shared path.", "Could not create shared storage.",
// "Could not save shared storage.", "Could not replace shared storage;
// existing data was preserved."; the file then keeps its previous content.
std::expected<void, std::string> shared_save(store::SharedStorage& disk, const json::Value& state,
                                             const platform::WorkspaceKeys& keys);

// The stored document, or null when there is no file (or it holds the JSON
// text null). Failure: "Shared storage unavailable.", "Could not inspect
// shared storage.", "Shared storage size limit reached." (0 bytes, or above
// 33,554,432, refused unread), "Could not read shared storage.", the
// protection's message, "Invalid shared workspace. Existing data was
// preserved."; nothing is written.
std::expected<json::Value, std::string> shared_load(store::SharedStorage& disk, const platform::WorkspaceKeys& keys);

}  // namespace kelvory::shared
