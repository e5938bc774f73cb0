// The token exchange and the paged reading of the user's To Do lists, tasks and checklists.
#include "microsoft/graph_reader.h"

#include <set>
#include <utility>

#include "command/failure.h"
#include "json/reader.h"
#include "microsoft/graph_items.h"

namespace kelvory::microsoft {
namespace {

using platform::HttpsFailure;

// Trades the sign-in's code for an access token, then walks Microsoft Graph from the outside in:
// all pages of the lists, then the tasks of each list, then the checklist items of each task.
// Every request, the token exchange included, uses one client and pays from one byte budget, which
// GraphReading carries by reference, so what one collection spends is gone for the next. Child
// addresses are built from the parent's address, and the ids for them come from the item just
// read. The first error ends the run.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kTotalTimeout{30};

constexpr std::string_view kClientFailed = "Could not prepare Microsoft connection.";
constexpr std::string_view kSignInUnreachable = "Could not connect to Microsoft sign-in.";
constexpr std::string_view kGraphUnreachable = "Could not connect to Microsoft Graph.";
constexpr std::string_view kReadFailed = "Could not read the Microsoft response.";
constexpr std::string_view kBudgetExceeded = "Import exceeds the 40 MB response limit.";
constexpr std::string_view kNotJson = "Invalid response from Microsoft.";
constexpr std::string_view kUnauthorized =
    "Microsoft did not authorize read access. Check account consent or organizational policy.";
constexpr std::string_view kThrottled = "Microsoft is limiting requests. Please try again later.";
constexpr std::string_view kBadConfiguration = "Invalid Graph configuration.";
constexpr std::string_view kNotAList = "Invalid Microsoft list response.";
constexpr std::string_view kTooMany = "Too many items to import in a single session.";
constexpr std::string_view kUnexpectedLink = "Unexpected Microsoft pagination link.";
constexpr std::string_view kInvalidLink = "Invalid Microsoft pagination link.";

// The answer of a request, or `unreachable` when it got no status at all.
std::expected<json::Value, std::string> send_and_read(platform::HttpsClient& client,
                                                      const platform::HttpsRequest& request, uint64_t& budget,
                                                      std::string_view unreachable) {
  auto sent = client.send(request);
  // A failure with `answered` set did get a status, so it goes on to read_graph_response, which
  // tells an exhausted budget from a body that broke off. The caller's text is used only when no
  // status came, which lets sign-in and Graph share this helper and still report different
  // messages.
  if (!sent && !sent.error().answered) return fail(unreachable);
  return read_graph_response(sent, budget);
}

}  // namespace

platform::HttpsRequest post_token_endpoint(const std::string& token_url) {
  platform::HttpsRequest request;
  request.method = platform::HttpsRequest::Method::Post;
  request.url = token_url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return request;
}

std::expected<json::Value, std::string> read_graph_response(
    const std::expected<platform::HttpsResponse, platform::HttpsFailure>& sent, uint64_t& budget) {
  if (!sent) {
    // An answer whose 2xx body could not be read whole.
    if (sent.error().kind == HttpsFailure::Kind::BudgetExceeded) return fail(kBudgetExceeded);
    return fail(kReadFailed);
  }
  int status = sent->status;
  if (status >= 200 && status <= 299) {
    // The client read the body within `budget`; the run's budget pays for it.
    if (sent->body.size() > budget) return fail(kBudgetExceeded);
    budget -= sent->body.size();
    auto value = json::parse(sent->body);
    if (!value) return fail(kNotJson);
    return std::move(*value);
  }
  // From here on only the status decides the message; the body of such an answer is neither parsed
  // nor charged to the budget.
  if (status == 401 || status == 403) return fail(kUnauthorized);
  if (status == 429) return fail(kThrottled);
  return std::unexpected("Microsoft request failed (HTTP " + std::to_string(status) + "). No tasks were imported.");
}

std::expected<json::Array, std::string> fetch_graph_pages(const platform::Url& first, GraphReading& reading,
                                                          size_t limit) {
  platform::Url current = first;
  json::Array result;
  std::set<std::string> requested;
  for (;;) {
    if (auto checked = check_cancelled(reading.session); !checked) return std::unexpected(std::move(checked.error()));

    // One serialized string serves as the key for spotting repeats and as the address sent, so the
    // request goes to exactly what was checked.
    const std::string address = current.serialize();
    // Runs before the bearer token is attached, so a page link cannot send the token to another
    // host. The first address passes through the same test, so a base that is not https fails here
    // too. The query is not compared, since it is where pages of one collection differ. The insert
    // comes late in the chain: it records only addresses that passed the tests before it, and its
    // false result on a repeat stops a link cycle. The 1000th address is accepted, the 1001st
    // refused.
    bool allowed = current.scheme == "https" && current.host == reading.graph_host &&
                   current.effective_port() == 443 && current.username.empty() && !current.password &&
                   !current.fragment && current.path == first.path && requested.insert(address).second &&
                   requested.size() <= kMaxPages;
    if (!allowed) return fail(kUnexpectedLink);

    platform::HttpsRequest request;
    request.url = address;
    request.headers = {{"Authorization", "Bearer " + std::string(reading.access_token)},
                       {"Prefer", "outlook.body-content-type=\"text\""}};
    // Taken afresh for each page, so the client's read limit shrinks as earlier pages are paid
    // for.
    request.body_budget = reading.budget;
    auto page = send_and_read(reading.client, request, reading.budget, kGraphUnreachable);
    if (!page) return std::unexpected(std::move(page.error()));

    const json::Value* value = page->find("value");
    if (!value || !value->is_array()) return fail(kNotAList);
    // Checked before anything is moved, and exceeding it fails the run instead of cutting the
    // collection short. With a limit of 500 and 480 items held, a page of 20 passes and a page of
    // 30 fails. A limit of 0 still accepts an empty collection.
    if (result.size() + value->as_array().size() > limit) return fail(kTooMany);
    for (json::Value& item : page->as_object()["value"].as_array()) result.push_back(std::move(item));

    const json::Value* next = page->find("@odata.nextLink");
    // A missing or null link marks the last page. An empty page that has a link does not end the
    // loop.
    if (!next || next->is_null()) return result;
    if (!next->is_string()) return fail(kInvalidLink);
    auto link = platform::parse_url(next->as_string());
    if (!link) return fail(kInvalidLink);
    current = std::move(*link);
  }
}

std::expected<std::vector<ImportedList>, std::string> read_microsoft_lists(const Config& config,
                                                                           const SignInResult& sign_in,
                                                                           const ImportSession& session) {
  platform::HttpsClientSettings settings;
  settings.connect_timeout = kConnectTimeout;
  settings.total_timeout = kTotalTimeout;
  settings.extra_roots_file = config.tls_roots;
  auto client = platform::HttpsClient::create(settings);
  if (!client) return fail(kClientFailed);

  platform::HttpsRequest token_request = post_token_endpoint(config.ms_token_url);
  // The scope is the Graph base with a suffix appended, as is the address of the lists below, so
  // the configured base must not end in a slash.
  token_request.body = platform::form_encode({
      {"client_id", config.ms_client_id},
      {"grant_type", "authorization_code"},
      {"code", sign_in.code},
      {"code_verifier", sign_in.code_verifier},
      {"redirect_uri", sign_in.redirect_uri},
      {"scope", config.graph_base + "/Tasks.Read"},
  });
  // Starts before the token exchange, so the token answer is charged to the same total as the
  // Graph pages.
  uint64_t budget = kResponseBudget;
  token_request.body_budget = budget;
  auto token_answer = send_and_read(*client, token_request, budget, kSignInUnreachable);
  if (!token_answer) return std::unexpected(std::move(token_answer.error()));
  auto access_token = graph_required_string(*token_answer, "access_token");
  if (!access_token) return std::unexpected(std::move(access_token.error()));

  auto lists_address = platform::parse_url(config.graph_base + "/v1.0/me/todo/lists");
  if (!lists_address) return fail(kBadConfiguration);
  auto graph_base = platform::parse_url(config.graph_base);
  if (!graph_base) return fail(kBadConfiguration);
  // Holds only references and views: the client, the token, the budget and the parsed base must
  // all stay alive and unmoved until the last fetch.
  GraphReading reading{*client, *access_token, budget, session, graph_base->host};

  auto lists = fetch_graph_pages(*lists_address, reading, kMaxLists);
  if (!lists) return std::unexpected(std::move(lists.error()));

  std::vector<ImportedList> imported;
  size_t task_count = 0;
  for (const json::Value& list : *lists) {
    if (auto checked = check_cancelled(session); !checked) return std::unexpected(std::move(checked.error()));
    auto list_id = graph_required_string(list, "id");
    if (!list_id) return std::unexpected(std::move(list_id.error()));
    auto title = graph_required_string(list, "displayName");
    if (!title) return std::unexpected(std::move(title.error()));
    auto tasks_address = graph_child_url(*lists_address, *list_id, "tasks");
    if (!tasks_address) return std::unexpected(std::move(tasks_address.error()));
    // The ceiling covers all lists together, so each list gets what is left: after 3200 tasks the
    // next list may hold 1800. The subtraction cannot wrap, because a fetch never returns more
    // than the limit it was given.
    auto tasks = fetch_graph_pages(*tasks_address, reading, kMaxTasks - task_count);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    task_count += tasks->size();

    // The entry's id is derived from the Microsoft id, while the raw `list_id` stays in use for
    // the task mapping below.
    ImportedList entry{stable_import_id("list", {*list_id}), std::move(*title), {}};
    entry.tasks.reserve(tasks->size());
    for (const json::Value& task : *tasks) {
      auto task_id = graph_required_string(task, "id");
      if (!task_id) return std::unexpected(std::move(task_id.error()));
      auto checklist_address = graph_child_url(*tasks_address, *task_id, "checklistItems");
      if (!checklist_address) return std::unexpected(std::move(checklist_address.error()));
      // Each task costs at least one request, even without checklist items, so 300 tasks mean 300
      // or more round trips. Unlike the task limit, this one starts anew for each task.
      auto items = fetch_graph_pages(*checklist_address, reading, kMaxChecklistItems);
      if (!items) return std::unexpected(std::move(items.error()));
      auto mapped = map_graph_task(task, *list_id, *task_id, *items);
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      entry.tasks.push_back(std::move(*mapped));
    }
    imported.push_back(std::move(entry));
  }
  return imported;
}

}  // namespace kelvory::microsoft
