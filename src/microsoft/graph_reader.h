// The network half of an import preview: the token exchange at the
// Microsoft identity platform and the reading of the user's To Do lists,
// their tasks and the tasks' checklist items from Microsoft Graph.
//
// Runs inside the preview's task (a worker of the async run time) and
// blocks on the network; it takes no lock. The only shared state it reads is
// the session's cancelled flag, checked before every list and every page.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "command/config.h"
#include "microsoft/import_session.h"
#include "microsoft/imported.h"
#include "microsoft/sign_in.h"

namespace kelvory::microsoft {

// Exchanges the sign-in's code for an access token (config: ms_token_url,
// ms_client_id, graph_base; tls_roots only in the test host), then reads
// every list, its tasks and each task's checklist items, following Graph's
// page links, within one 40 MiB budget for all answers and the ceilings of
// 500 lists, 5000 tasks in all and 1000 checklist items per task. The token
// lives only inside this call. Failure: one message for the whole run
// (nothing read is kept), "Import cancelled." among them.
std::expected<std::vector<ImportedList>, std::string> read_microsoft_lists(const Config& config,
                                                                           const SignInResult& sign_in,
                                                                           const ImportSession& session);

}  // namespace kelvory::microsoft
