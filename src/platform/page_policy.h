// What the page is served under: the fixed origin, the content-security
// policy, the content type of each kind of page file and the header every
// answer carries. The window's page scheme (gtk/page_server.h) serves by
// these, and the test host shows them to the browser tests, so both give the
// page the same rules.
//
// Constants and pure functions; safe on any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvory::platform {

// The page lives under one fixed origin, so what the web view keeps per
// origin (local storage) is found again at every start.
inline constexpr std::string_view kPageScheme = "kelvory";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "kelvory://app";
// The origin that connect-src admits beside "ipc:". The invoke bridge's
// calls travel over a script message handler; their answers are fetched from
// here (gtk/bridge.h). It is the shell's own: the policy still admits no server.
inline constexpr std::string_view kIpcHost = "ipc";
inline constexpr std::string_view kIpcOrigin = "kelvory://ipc";

// Sent with every answer: no engine guesses another type than the one named.
inline constexpr std::pair<std::string_view, std::string_view> kNoSniff{"X-Content-Type-Options", "nosniff"};

// The content type of each extension; a script without one is refused by the web view.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".png", "image/png"},
}};

// The policy sent with every HTML answer: eight directives, script-src with
// the hash sources ('sha256-<base64>') of the scripts the shell injects.
std::string content_security_policy(std::span<const std::string> script_hash_sources);

// The Content-Type of a served path, by its extension. Unknown extensions
// answer application/octet-stream.
std::string_view content_type_for(std::string_view path);

}  // namespace kelvory::platform
