// The network half of an import preview: the token exchange at the
// Microsoft identity platform and the reading of the user's To Do lists,
// their tasks and the tasks' checklist items from Microsoft Graph.
//
// Runs inside the preview's task (a worker of the async run time) and
// blocks on the network; it takes no lock. The only shared state it reads is
// the session's cancelled flag, checked before every list and every page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "command/config.h"
#include "json/value.h"
#include "microsoft/import_session.h"
#include "microsoft/imported.h"
#include "microsoft/sign_in.h"
#include "platform/https_client.h"
#include "platform/url.h"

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

// The budget of one preview run for the bodies of all 2xx answers: 40 MiB.
inline constexpr uint64_t kResponseBudget = 41943040;

// The ceilings handed to fetch_graph_pages.
inline constexpr size_t kMaxLists = 500;
inline constexpr size_t kMaxTasks = 5000;  // all lists together
inline constexpr size_t kMaxChecklistItems = 1000;  // per task
inline constexpr size_t kMaxPages = 1000;  // per collection

// The token request, not yet sent: a POST to `token_url` with the form's
// content type; the caller adds the form body. An address that does not
// parse makes the request fail when it is sent.
platform::HttpsRequest post_token_endpoint(const std::string& token_url);

// What one collection read needs besides its first address and its limit.
struct GraphReading {
  platform::HttpsClient& client;
  std::string_view access_token;
  uint64_t& budget;  // what is left of the run's response budget; decreased
  const ImportSession& session;
  std::string_view graph_host;  // the only host page links may name
};

// Reads all pages of one collection: the "value" arrays concatenated, in
// the order received. Before every page: the cancellation checkpoint and the
// page-address check (https, the Graph host, port 443, no user or password,
// no fragment, the first address's path, never an address requested before
// in this call, at most 1000 pages). Failure: the message of the first
// check, request or page that fails (see read_microsoft_lists).
std::expected<json::Array, std::string> fetch_graph_pages(const platform::Url& first, GraphReading& reading,
                                                          size_t limit);

// One answer as JSON: a 2xx body (already read within `budget` by the
// client, whose length is then taken from `budget`), parsed; any other
// status its message ("Microsoft did not authorize read access. ...",
// "Microsoft is limiting requests. ...", "Microsoft request failed (HTTP N).
// No tasks were imported."). `sent` must hold an answer: a failure that
// came before any status is the caller's to report.
std::expected<json::Value, std::string> read_graph_response(
    const std::expected<platform::HttpsResponse, platform::HttpsFailure>& sent, uint64_t& budget);

}  // namespace kelvory::microsoft
