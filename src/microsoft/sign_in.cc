// The sign-in listener: PKCE, the browser sent to the authorization page, the callback awaited.
#include "microsoft/sign_in.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "command/failure.h"
#include "microsoft/import_session.h"
#include "platform/loopback_listener.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "store/store.h"

namespace kelvory::microsoft {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pause between two looks for a connection, and so roughly how late a cancel is noticed while
// none is waiting.
constexpr milliseconds kPollInterval{100};
constexpr int kSocketTimeoutMs = 2000;
// Tested only before a receive. One that starts just under 3000 ms can still wait out its 2000 ms
// timeout, so a slow connection may hold the listener for about 5 seconds.
constexpr milliseconds kReadingLimit{3000};
constexpr size_t kReceiveSize = 2048;
// A receive that starts at 32767 bytes can add 2048 more and bring the total to 34815, which is
// why the end of the header section has a limit of its own.
constexpr size_t kMaxGathered = 32767;   // no further receive beyond this
constexpr size_t kMaxHeaderEnd = 32768;  // the header section's end offset
constexpr size_t kMaxRequestLine = 8192;

constexpr std::string_view kOpenFailed = "Could not open the local sign-in callback.";
constexpr std::string_view kPrepareFailed = "Could not prepare sign-in.";
constexpr std::string_view kBadConfiguration = "Invalid sign-in configuration.";
constexpr std::string_view kBrowserFailed = "Could not open your default browser.";
constexpr std::string_view kTimedOut = "Microsoft sign-in timed out. Try again.";
constexpr std::string_view kAcceptFailed = "Local sign-in callback failed.";
constexpr std::string_view kDeclined = "Microsoft sign-in was declined or blocked by account policy.";

// The code point at `i` of UTF-8 text (already repaired, so always valid)
// and its length in bytes.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i) {
  // There is no bounds check: a lead byte is trusted to have its continuation bytes, which holds
  // only for text that went through utf8_lossy.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char b = byte(0);
  if (b < 0x80) return {b, 1};
  // The bytes C2 A0 give 2 << 6 | 0x20 = 0xA0, the no-break space, with length 2.
  if (b < 0xE0) return {char32_t(b & 0x1f) << 6 | (byte(1) & 0x3f), 2};
  if (b < 0xF0) return {char32_t(b & 0x0f) << 12 | char32_t(byte(1) & 0x3f) << 6 | (byte(2) & 0x3f), 3};
  return {char32_t(b & 0x07) << 18 | char32_t(byte(1) & 0x3f) << 12 | char32_t(byte(2) & 0x3f) << 6 |
              (byte(3) & 0x3f),
          4};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The first two pieces of a line split at runs of white space; a missing
// piece is empty.
std::pair<std::string, std::string> method_and_target(std::string_view line) {
  std::vector<std::string> pieces;
  std::string current;
  // Stops at the second piece, so the HTTP version is never looked at. "GET /?a=b HTTP/1.1" gives
  // "GET" and "/?a=b".
  for (size_t i = 0; i < line.size() && pieces.size() < 2;) {
    auto [c, length] = code_point_at(line, i);
    if (is_white_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has no specified content, so it must be emptied before the next piece.
      current.clear();
    } else {
      current.append(line.substr(i, length));
    }
    i += length;
  }
  // Takes a piece that runs to the end of the line with no white space after it.
  if (!current.empty() && pieces.size() < 2) pieces.push_back(std::move(current));
  pieces.resize(2);
  return {pieces[0], pieces[1]};
}

// Reads one request's header section within the connection's limits; none
// when the connection is to be closed without a reply.
std::optional<std::string> read_request_line(platform::Connection& connection) {
  (void)connection.set_read_timeout(kSocketTimeoutMs);  // failures do not matter: the reading limit holds
  (void)connection.set_write_timeout(kSocketTimeoutMs);
  const auto limit = Clock::now() + kReadingLimit;
  std::string gathered;
  std::array<char, kReceiveSize> chunk;
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    if (gathered.size() > kMaxGathered) return std::nullopt;
    if (Clock::now() >= limit) return std::nullopt;
    auto got = connection.receive(chunk);
    // An error, a timeout or a peer that closed early: the header section can no longer be
    // completed.
    if (!got || *got == 0) return std::nullopt;
    gathered.append(chunk.data(), *got);
    if (gathered.size() >= 4) {
      // Searches from the start each time, so a blank line split over two receives is still found.
      size_t found = gathered.find("\r\n\r\n");
      if (found != std::string::npos) header_end = found + 4;
    }
  }
  if (header_end > kMaxHeaderEnd) return std::nullopt;
  // The carriage return before it stays in the line and counts towards the limit. It does no harm
  // later, as method_and_target treats it as white space.
  size_t line_end = gathered.find('\n');  // inside the header section, which ends in one
  if (line_end > kMaxRequestLine) return std::nullopt;
  return platform::utf8_lossy(std::string_view(gathered).substr(0, line_end));
}

struct Page {
  std::string_view status, heading, text;
};
constexpr Page kBadCallbackPage{"400 Bad Request", "Invalid sign-in callback.",
                                "Return to Kelvory and start a new sign-in."};
constexpr Page kDeclinedPage{"200 OK", "Sign-in was not completed.", "Return to Kelvory to try again."};
constexpr Page kSignedInPage{"200 OK", "You're signed in.",
                             "Return to Kelvory to review and import your lists. You can close this tab."};

void reply(platform::Connection& connection, const Page& page) {
  // A reply that cannot be sent only ends this connection.
  (void)connection.send_all(sign_in_reply(page.status, page.heading, page.text, new_random_token()));
  (void)connection.shutdown_send();
  connection.close();
}

// What one classified request means for the run.
struct Outcome {
  // Points to one of the constant pages above, so it stays valid after classify returns.
  const Page* page;
  std::optional<std::expected<SignInResult, std::string>> ending;  // none: wait on
};

Outcome classify(std::string_view request_line, std::string_view redirect_uri, std::string_view state,
                 std::string_view verifier) {
  auto [method, target] = method_and_target(request_line);
  // rfind with position 0 is a prefix test. A request for "/favicon.ico" ends here with a 400
  // page, and the run waits on.
  if (method != "GET" || target.size() < 2 || target.rfind("/?", 0) != 0) return {&kBadCallbackPage, {}};
  auto address = platform::parse_url(std::string(redirect_uri) + target);
  if (!address) return {&kBadCallbackPage, {}};
  platform::FormPairs pairs = platform::form_decode(address->query.value_or(""));
  // Comes before the tests for error and code, so a request that lacks this run's state can't end
  // the run, neither as a sign-in nor as a refusal. Two state parameters are refused even if one
  // of them matches.
  if (count_state_params(pairs) != 1 || !has_expected_state(pairs, state)) return {&kBadCallbackPage, {}};
  // An error wins over a code in the same callback.
  if (has_error_param(pairs)) return {&kDeclinedPage, fail(kDeclined)};
  if (auto code = find_code_param(pairs)) {
    return {&kSignedInPage, SignInResult{std::move(*code), std::string(verifier), std::string(redirect_uri)}};
  }
  return {&kBadCallbackPage, {}};
}

}  // namespace

std::string new_random_token() {
  std::string token;
  // One UUID gives 32 digits once its four hyphens are gone, two give 64.
  for (int half = 0; half < 2; ++half) {
    std::string uuid = store::new_uuid();
    std::erase(uuid, '-');
    token += uuid;
  }
  return token;
}

std::string pkce_challenge(std::string_view verifier) {
  platform::Sha256Digest digest = platform::sha256(verifier);
  // Encodes the 32 raw bytes of the digest, not their hexadecimal form, which makes 43 characters.
  return platform::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<std::string, std::string> authorization_address(const SignInSettings& settings,
                                                              std::string_view redirect_uri, std::string_view state,
                                                              std::string_view challenge) {
  auto endpoint = platform::parse_url(settings.authorize_url);
  if (!endpoint) return fail(kBadConfiguration);
  // Replaces any query that the configured address had. The redirect address sent here is also
  // handed on in SignInResult, because OAuth expects the same value again when the code is
  // exchanged.
  endpoint->query = platform::form_encode({
      {"client_id", settings.client_id},
      {"response_type", "code"},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_mode", "query"},
      {"scope", settings.graph_base + "/Tasks.Read"},
      {"state", std::string(state)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
  });
  return endpoint->serialize();
}

size_t count_state_params(const platform::FormPairs& pairs) {
  return static_cast<size_t>(std::count_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "state"; }));
}

bool has_expected_state(const platform::FormPairs& pairs, std::string_view expected) {
  // True if any one state matches, so it proves nothing about duplicates; classify pairs it with
  // the count.
  return std::any_of(pairs.begin(), pairs.end(),
                     [&](const auto& p) { return p.first == "state" && p.second == expected; });
}

bool has_error_param(const platform::FormPairs& pairs) {
  // The name alone decides, even when the value is empty.
  return std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "error"; });
}

std::optional<std::string> find_code_param(const platform::FormPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    if (name == "code" && !value.empty()) return value;
  }
  return std::nullopt;
}

std::string sign_in_reply(std::string_view status, std::string_view heading, std::string_view text,
                          std::string_view nonce) {
  // The body is built first because Content-Length needs its size in bytes. Heading and text go in
  // as HTML without escaping; classify picks them from the fixed pages.
  std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Kelvory \xC2\xB7 Microsoft sign-in</title><style>"
      ":root{color-scheme:light dark;font:16px/1.6 'Segoe UI',system-ui,sans-serif}"
      "body{margin:0;min-height:100vh;display:grid;place-items:center;background:Canvas;color:CanvasText}"
      "main{box-sizing:border-box;max-width:480px;width:calc(100% - 32px);padding:36px 28px;"
      "border:1px solid #879bb044;border-radius:20px;text-align:center;box-shadow:0 12px 40px #0001}"
      ".logo{width:64px;height:64px;margin:0 auto 12px;display:grid;place-items:center;background:#2768bc;"
      "color:white;border-radius:15px}"
      ".brand{font-size:23px;font-weight:700;letter-spacing:-.5px}"
      "h1{font-size:25px;margin:24px 0 8px;line-height:1.3}"
      "p{margin:0;opacity:.8}"
      "</style></head><body><main><div class=\"logo\">"
      "<svg width=\"48\" height=\"48\" viewBox=\"0 0 64 64\" aria-hidden=\"true\">"
      "<g fill=\"none\" stroke=\"#fff\" stroke-width=\"4.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
      "<path d=\"m13 33 11 11 25-26\"></path><path d=\"m34 44 17-18\"></path></g></svg></div>"
      "<div class=\"brand\">Kelvory</div><h1>";
  body += heading;
  body += "</h1><p>";
  body += text;
  body += "</p></main><script nonce=\"";
  body += nonce;
  // Swaps the address in the tab and its history entry for "/", so that the code and state no
  // longer show there. The catch keeps the page usable if the browser refuses.
  body += "\">try{history.replaceState(null,\"\",\"/\")}catch(e){}</script></body></html>";

  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: text/html; charset=utf-8\r\n";
  // Blocks everything but the inline style and the one script. The nonce must be the same as in
  // the script tag, or the browser won't run it.
  reply += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-";
  reply += nonce;
  reply += "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
  // Keeps the browser from storing a reply whose address carried the authorization code.
  reply += "Cache-Control: no-store\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "Connection: close\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

std::expected<SignInResult, std::string> run_sign_in_listener(const SignInSettings& settings, const Opener& opener,
                                                              const std::atomic<bool>& cancelled) {
  // The listener comes first, since its port is part of the redirect address, and the browser may
  // return as soon as it has been opened.
  auto listener = platform::LoopbackListener::open();
  if (!listener) return fail(kOpenFailed);
  // Without this, accept would block and the loop could test neither the deadline nor the
  // cancelled flag.
  if (!listener->set_nonblocking()) return fail(kPrepareFailed);
  auto port = listener->port();
  if (!port) return fail(kPrepareFailed);
  const std::string redirect_uri = "http://localhost:" + std::to_string(*port);
  // Stays in this process until the result is returned; the browser is given only its challenge.
  const std::string verifier = new_random_token();
  const std::string state = new_random_token();
  auto address = authorization_address(settings, redirect_uri, state, pkce_challenge(verifier));
  if (!address) return std::unexpected(std::move(address.error()));
  if (!opener(*address)) return fail(kBrowserFailed);
  // Counted from the moment the browser was opened, on a steady clock that changes to the system
  // time don't move.
  const auto deadline = Clock::now() + settings.deadline;

  for (;;) {
    // Both tests run between connections only, so a request being read is finished before a
    // timeout or a cancel takes effect.
    if (Clock::now() >= deadline) return fail(kTimedOut);
    if (cancelled.load()) return fail(kImportCancelled);
    auto accepted = listener->accept();
    if (!accepted) return fail(kAcceptFailed);
    if (std::holds_alternative<platform::LoopbackListener::NothingWaiting>(*accepted)) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // Refers into accepted, which is destroyed at the end of each pass and takes the connection
    // with it.
    auto& connection = std::get<platform::Connection>(*accepted);
    if (!connection.peer_is_loopback()) continue;  // closed without a reply
    auto request_line = read_request_line(connection);
    // An unreadable request costs only its own connection; the sign-in goes on waiting.
    if (!request_line) continue;  // closed without a reply
    Outcome outcome = classify(*request_line, redirect_uri, state, verifier);
    // Sent before the run ends, so that the browser has its page before the listener goes away.
    reply(connection, *outcome.page);
    // A bad callback leaves this empty, and a later correct one can still succeed.
    if (outcome.ending) return std::move(*outcome.ending);
  }
}

std::expected<SignInResult, std::string> run_sign_in_listener(Shell& shell) {
  auto session = shell.states().try_state<ImportSession>();
  // Held in a local for the whole call, because the loop reads its cancelled flag by reference.
  if (!session) return fail(kSessionUnavailable);
  const Config& config = shell.config();
  SignInSettings settings{config.ms_authorize_url, config.ms_client_id, config.graph_base,
                          milliseconds(config.signin_timeout_ms)};
  return run_sign_in_listener(
      settings, [&shell](const std::string& url) { return shell.open_url(url); }, session->cancelled);
}

}  // namespace kelvory::microsoft
