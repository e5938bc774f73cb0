// The interactive half of the Microsoft sign-in: a one-shot web listener on
// 127.0.0.1, the PKCE verifier and state, the user's browser sent to the
// authorization endpoint, and the wait for the browser's return with the
// authorization code.
//
// run_sign_in_listener blocks for up to the sign-in deadline (180 s), so it
// runs as one job on the run time's blocking threads
// (ThreadPool::spawn_blocking), never on a worker or the UI thread. It serves
// one connection at a time; the only state it shares is the import
// session's cancelled flag, read without a lock on every pass. It touches no
// file, no store and no pending preview.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command/shell.h"
#include "platform/url.h"

namespace kelvory::microsoft {

struct SignInResult {
  std::string code;           // the decoded value of the callback's first non-empty "code"
  std::string code_verifier;  // the PKCE verifier of this sign-in (64 hex digits)
  std::string redirect_uri;   // "http://localhost:PORT", as the authorization request carried it
};

// What one sign-in needs besides the cancelled flag and the opener.
struct SignInSettings {
  std::string authorize_url;  // the authorization endpoint (".../common/oauth2/v2.0/authorize")
  std::string client_id;      // the registered application's client id
  std::string graph_base;     // the Graph origin; the scope is this + "/Tasks.Read"
  std::chrono::milliseconds deadline{std::chrono::seconds(180)};
};

// Opens a URL in the user's default browser; any failure text.
using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Runs one sign-in: answers the code, the verifier and the redirect address,
// or one of the messages "Could not open the local sign-in callback.",
// "Could not prepare sign-in.", "Invalid sign-in configuration.",
// "Could not open your default browser.", "Microsoft sign-in timed out. Try
// again.", "Import cancelled.", "Local sign-in callback failed." and
// "Microsoft sign-in was declined or blocked by account policy.".
std::expected<SignInResult, std::string> run_sign_in_listener(const SignInSettings& settings, const Opener& opener,
                                                              const std::atomic<bool>& cancelled);

// The same for the running application: the settings from the shell's
// configuration (sign-in deadline included), its opener and the registered
// session's cancelled flag. The shell and the session outlive the call.
std::expected<SignInResult, std::string> run_sign_in_listener(Shell& shell);

// 64 lower-case hexadecimal digits: two random version-4 UUIDs without hyphens.
std::string new_random_token();

// The PKCE S256 challenge of a verifier: base64url (no padding) of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// The authorization endpoint with the nine sign-in parameters as its whole
// query. Failure: "Invalid sign-in configuration." when the endpoint does not parse.
std::expected<std::string, std::string> authorization_address(const SignInSettings& settings,
                                                              std::string_view redirect_uri, std::string_view state,
                                                              std::string_view challenge);

// The four tests on a callback's decoded query parameters (names and values
// compared byte for byte).
size_t count_state_params(const platform::FormPairs& pairs);
bool has_expected_state(const platform::FormPairs& pairs, std::string_view expected);
bool has_error_param(const platform::FormPairs& pairs);
// The first "code" with a non-empty value; empty ones are passed over.
std::optional<std::string> find_code_param(const platform::FormPairs& pairs);

// The whole HTTP reply for the browser: status line, the six headers and the
// page with `heading`, `text` and the script nonce put in.
std::string sign_in_reply(std::string_view status, std::string_view heading, std::string_view text,
                          std::string_view nonce);

}  // namespace kelvory::microsoft
