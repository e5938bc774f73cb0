// The relay to the sharing server: the body of the command shared_request.
//
// The page's shared-workspace engine sends every request for the sharing
// server through here. The relay checks the request against the fixed route
// table, the token's form and the body's shape and size, sends it over HTTPS
// (a new client per call) and answers the server's JSON value or one fixed
// message. It keeps nothing between calls and touches no file or store.
//
// Called from the shared_request task on a worker thread of the async run
// time; it blocks that worker for up to the total time-out (20 s). It takes
// no lock and shares nothing, so calls may run at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "json/value.h"

namespace kelvory::shared {

// The arguments of shared_request, as the page sends them.
struct SharedRequest {
  std::string path;
  std::optional<std::string> token;  // none: null or missing
  std::optional<json::Value> body;   // none: null or missing
};

// Where requests go: the base address (https, no trailing slash) and, for
// the test host only, a PEM file of extra trusted roots.
struct SharingServer {
  std::string base;
  std::filesystem::path extra_roots_file;
};

inline constexpr size_t kMaxRequestBytes = 96'000;
inline constexpr size_t kMaxAnswerBytes = 524'288;

// Sends `request` and answers the server's body as a JSON value (objects'
// keys in byte order), or one of the relay's messages: "Invalid shared
// request.", "Online sharing unavailable.", "Shared request is too large.",
// "Online sharing unavailable. Local edits are preserved.", "Device access
// denied.", "List access denied or sharing paused.", "Invitation expired,
// already used, or pilot capacity reached.", "Daily pilot limit reached.
// Changes remain saved locally.", "Invalid shared response.", "Connection
// interrupted. Changes remain saved locally.".
std::expected<json::Value, std::string> shared_request(const SharedRequest& request,
                                                       const SharingServer& server);

}  // namespace kelvory::shared
