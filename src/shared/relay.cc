// The relay of the page's requests to the sharing server: the body of shared_request.
#include "shared/relay.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "command/failure.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/https_client.h"

namespace kelvory::shared {
namespace {

using namespace std::chrono_literals;

// Turns one page request into one HTTPS exchange, as a chain of steps that each end the call with
// a fixed message on failure. Path, token and body are judged by routable before a client is
// created, and the serialized body is measured before anything is sent. The answer must then stay
// within its byte budget, carry a 2xx status and parse as JSON.
constexpr std::string_view kInvalidRequest = "Invalid shared request.";
constexpr std::string_view kClientUnavailable = "Online sharing unavailable.";
constexpr std::string_view kTooLarge = "Shared request is too large.";
constexpr std::string_view kUnavailable = "Online sharing unavailable. Local edits are preserved.";
constexpr std::string_view kInvalidResponse = "Invalid shared response.";
constexpr std::string_view kInterrupted = "Connection interrupted. Changes remain saved locally.";

constexpr std::array<std::string_view, 6> kPaths = {
    "/v1/lists", "/v1/sync", "/v1/invite", "/v1/members", "/v1/join", "/v1/register-invite",
};
constexpr std::string_view kRegisterInvite = "/v1/register-invite";
constexpr std::string_view kLists = "/v1/lists";

// Accepts exactly 64 characters of 0-9 and a-f, so uppercase hex is refused. The token is later
// pasted into a header as it stands, and this check also keeps spaces and line breaks out of it.
bool valid_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The route table: every path needs a token except "/v1/register-invite",
// which may carry none; every row needs an object body except the GET of
// "/v1/lists", which has none.
bool routable(const SharedRequest& request) {
  bool known = false;
  for (std::string_view path : kPaths) known = known || request.path == path;
  if (!known) return false;
  if (request.path == kRegisterInvite) {
    // Even a well-formed token is refused here, so this route goes out without an Authorization
    // header.
    if (request.token) return false;
  } else if (!request.token || !valid_token(*request.token)) {
    return false;
  }
  // A missing body passes for "/v1/lists" alone and later selects GET; the same path with an
  // object body passes too and goes out as POST.
  if (!request.body) return request.path == kLists;
  return request.body->is_object();
}

// The returned views point at string literals and so stay valid after the call. Codes without a
// case, such as 404 or 500, share kUnavailable.
std::string_view status_message(int status) {
  switch (status) {
    case 401: return "Device access denied.";
    case 403: return "List access denied or sharing paused.";
    case 409: return "Invitation expired, already used, or pilot capacity reached.";
    case 429: return "Daily pilot limit reached. Changes remain saved locally.";
    default: return kUnavailable;
  }
}

}  // namespace

std::expected<json::Value, std::string> shared_request(const SharedRequest& request,
                                                       const SharingServer& server) {
  if (!routable(request)) return fail(kInvalidRequest);

  platform::HttpsClientSettings settings;
  settings.connect_timeout = 8s;
  settings.total_timeout = 20s;
  settings.extra_roots_file = server.extra_roots_file;
  auto client = platform::HttpsClient::create(settings);
  if (!client) return fail(kClientUnavailable);

  platform::HttpsRequest http;
  http.url = server.base + request.path;
  http.method = request.body ? platform::HttpsRequest::Method::Post : platform::HttpsRequest::Method::Get;
  http.body_budget = kMaxAnswerBytes;
  if (request.token) http.headers.push_back({"Authorization", "Bearer " + *request.token});
  if (request.body) {
    std::string text = json::to_string(*request.body);
    // The limit counts serialized bytes, not characters: 96,000 still pass, 96,001 are refused
    // unsent.
    if (text.size() > kMaxRequestBytes) return fail(kTooLarge);
    http.headers.push_back({"Content-Type", "application/json"});
    http.body = std::move(text);
  }

  auto answer = client->send(http);
  if (!answer) {
    const platform::HttpsFailure& failure = answer.error();
    // Tested before the kind, so a failure without an answer gets kUnavailable whatever its kind;
    // the two messages below apply only once the server has answered.
    if (!failure.answered) return fail(kUnavailable);
    if (failure.kind == platform::HttpsFailure::Kind::BudgetExceeded) return fail(kInvalidResponse);
    return fail(kInterrupted);
  }
  // The status is checked before parsing, so an error reply's body is never read. A 2xx reply with
  // an empty body passes here but fails the parse, as empty text is no JSON value.
  if (answer->status < 200 || answer->status > 299) return fail(status_message(answer->status));
  auto value = json::parse(answer->body);
  if (!value) return fail(kInvalidResponse);
  return std::move(*value);
}

}  // namespace kelvory::shared
