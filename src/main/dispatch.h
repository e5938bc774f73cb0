// The dispatcher: the eleven command names and where each one runs.
//
// The shell calls dispatch_command on the UI thread, one call at a time. It
// keeps no state and takes no lock.
#pragma once

#include <string>

#include "command/call.h"
#include "command/command.h"
#include "command/shell.h"

namespace kelvory {

// Routes a call to one of the eleven commands. False (and the call untouched)
// when the name is none of them; the shell then refuses it with
// unknown_command_message(). An in-place command has answered when this
// returns; a task's call has been moved into the task.
bool dispatch_command(Shell& shell, Call& call);

// The shell's own refusal for a name that is no command.
std::string unknown_command_message(const std::string& name);

}  // namespace kelvory
