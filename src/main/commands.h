// The commands whose wrappers live in the application core: the local
// store's four (bodies in src/store) and open_support (wrapper and body in
// one). The Microsoft import's are in src/microsoft/commands.h, sharing's in
// src/shared/commands.h; the dispatcher reads all eleven.
#pragma once

#include <string>
#include <string_view>

#include "command/command.h"

namespace kelvory::commands {

extern const CommandSpec get_state_command;
extern const CommandSpec edit_item_command;
extern const CommandSpec export_backup_command;
extern const CommandSpec import_backup_command;
extern const CommandSpec open_support_command;

// The answer of open_support when the browser cannot be launched.
std::string support_failure_message(std::string_view support_url);

}  // namespace kelvory::commands
