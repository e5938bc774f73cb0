// The Microsoft To Do import's three commands as the dispatcher reads them.
#pragma once

#include "command/command.h"

namespace kelvory::microsoft {

extern const commands::CommandSpec preview_command;  // microsoft_preview, a task
extern const commands::CommandSpec commit_command;   // microsoft_commit, in place
extern const commands::CommandSpec cancel_command;   // microsoft_cancel, in place

}  // namespace kelvory::microsoft
