// The eleven commands as the dispatcher calls them.
//
// Each function is one command's wrapper: it fetches the registered states
// and decodes the page arguments by the command convention
// (main/command_args.h), runs the body and answers through the call's
// responder exactly once. The dispatcher calls the in-place ones on the UI
// thread and the task ones (export_backup, import_backup, microsoft_preview,
// shared_request) on a worker of the async run time, where the call then
// belongs to the task. A body that is not part of this build yet answers
// not_available_message() after its arguments were decoded.
#pragma once

#include <string>
#include <string_view>

#include "main/app.h"

namespace kelvory::commands {

// Local store (bodies in src/store).
void get_state_command(Shell& shell, Call& call);
void edit_item_command(Shell& shell, Call& call);
void export_backup_command(Shell& shell, Call& call);
void import_backup_command(Shell& shell, Call& call);

// The About box's support page.
void open_support(Shell& shell, Call& call);

// Microsoft To Do import.
void microsoft_preview_command(Shell& shell, Call& call);
void microsoft_commit_command(Shell& shell, Call& call);
void microsoft_cancel_command(Shell& shell, Call& call);

// Online sharing.
void shared_load_command(Shell& shell, Call& call);
void shared_save_command(Shell& shell, Call& call);
void shared_request_command(Shell& shell, Call& call);

// "Microsoft To Do import is not available in this build." and the like:
// the answer of a command whose body this build does not have.
std::string not_available_message(std::string_view feature);

// The answer of open_support when the browser cannot be launched.
std::string support_failure_message(std::string_view support_url);

}  // namespace kelvory::commands
