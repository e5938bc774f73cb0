// setup_app_state: the setup hook's work on the program folder, run once on
// the UI thread before any command.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "command/state_registry.h"

namespace kelvory {

// Creates `folder` (with parents), derives "data.json" and "shared-v1.dpapi"
// in it and registers, in this order, disk and local (store::set_up_store:
// the Store loaded, or made and saved when "data.json" is missing) and
// session (the Microsoft import session: no pending preview, both flags
// clear). `folder` is normally platform::app_data_folder(app id).
// Failure: the text for the start-up error report (set_up_store's); the
// session is then not registered.
std::expected<void, std::string> setup_app_state(StateRegistry& states, const std::filesystem::path& folder);

}  // namespace kelvory
