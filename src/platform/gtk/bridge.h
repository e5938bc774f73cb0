// The page's side of the command channel and its checks on the native side.
//
// The shell injects bridge_script() at document start into the top frame of
// the application's page. It defines window.__KELVORY__ (frozen, not
// writable), whose only member is core.invoke(cmd, args):
//   - args omitted (undefined) is sent as {};
//   - it posts {cmd, args, key} to the script message handler "kelvory" and
//     returns a Promise;
//   - the Promise resolves with the back end's JSON answer, parsed;
//   - it rejects with the message as a plain string (not an Error), so
//     callers see the back end's text as it is.
// The key is made fresh at every launch; a message without it, or from a page
// of another origin, is refused before any command sees it.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kelvory::platform {

inline constexpr std::string_view kMessageHandlerName = "kelvory";

// Z85 (ZeroMQ RFC 32) text of `bytes`, whose length must be a multiple of 4:
// five characters per four bytes, none of them a quote or a backslash, so the
// text sits safely in a JavaScript string literal.
std::string z85_encode(std::span<const uint8_t> bytes);

// 16 bytes from the system's generator as 20 Z85 characters.
std::string make_invoke_key();

// The document-start script that defines window.__KELVORY__ with `key`.
std::string bridge_script(std::string_view key);

struct PageCall {
  std::string cmd;
  json::Value args;
};

// Checks one message of the bridge: `page_uri` is the URI the web view shows
// (the sender's page), `message_json` the message as JSON text. The page must
// be under the page origin, the message an object whose "key" is `key` and
// whose "cmd" is a string; a missing "args" becomes {}.
// Failure: the refusal text the page's promise is rejected with.
std::expected<PageCall, std::string> check_page_call(std::string_view page_uri,
                                                     std::string_view message_json,
                                                     std::string_view key);

}  // namespace kelvory::platform
