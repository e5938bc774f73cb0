// Online sharing's three commands as the dispatcher reads them.
#pragma once

#include "command/command.h"

namespace kelvory::shared {

extern const commands::CommandSpec load_command;     // shared_load, in place
extern const commands::CommandSpec save_command;     // shared_save, in place
extern const commands::CommandSpec request_command;  // shared_request, a task

}  // namespace kelvory::shared
