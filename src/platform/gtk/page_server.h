// How the page is served: the fixed origin, the content-security policy and
// the answer to each request of the web view for the page's custom scheme.
//
// Pure functions over the embedded file table; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/embedded_files.h"

namespace kelvory::platform {

// The page lives under one fixed origin, so what the web view keeps per
// origin (local storage) is found again at every start.
inline constexpr std::string_view kPageScheme = "kelvory";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "kelvory://app";
// The origin that connect-src admits beside "ipc:". The invoke bridge travels
// over a script message handler, which the policy does not govern, so nothing
// answers here: the policy names it and still admits no server.
inline constexpr std::string_view kIpcOrigin = "kelvory://ipc";

// The policy sent with every HTML answer: eight directives, script-src with
// the hash sources ('sha256-<base64>') of the scripts the shell injects.
std::string content_security_policy(std::span<const std::string> script_hash_sources);

// "'sha256-" + Base64(SHA-256(script)) + "'".
std::string script_hash_source(std::string_view script);

struct PageAnswer {
  int status = 200;
  std::string reason;  // "OK", "Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
  std::string body;
};

// The answer to a request for `host` and `path` of the page scheme: the
// embedded file with its Content-Type and X-Content-Type-Options: nosniff,
// the policy on HTML answers; 404 for any other host or unknown path, 500
// when a stream is damaged.
PageAnswer serve_page_request(std::span<const EmbeddedFile> files, std::string_view host,
                              std::string_view path, const std::string& csp);

}  // namespace kelvory::platform
