// How the page is served: the answer to each request of the web view for the
// page's custom scheme, under the rules of platform/page_policy.h.
//
// Pure functions over the embedded file table; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/embedded_files.h"
#include "platform/page_policy.h"

namespace kelvory::platform {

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
