// The page's side of the command channel and its checks on the native side.
//
// The shell injects bridge_script() at document start into the top frame of
// the application's page. It defines window.__KELVORY__ (frozen, not
// writable), whose only member is core.invoke(cmd, args):
//   - args omitted (undefined) is sent as {};
//   - it posts {cmd, args, key} to the script message handler "kelvory" and
//     returns a Promise;
//   - a successful call's reply is a ticket: the answer's JSON text waits in
//     the AnswerStore until the page fetches it from kIpcOrigin + kAnswerPath
//     + ticket, and the Promise resolves with it, parsed once;
//   - it rejects with the message as a plain string (not an Error), so
//     callers see the back end's text as it is.
// The answer's text travels as the bytes of a response, not as a script
// value of the reply: WebKitGTK's reply corrupts its heap and ends the
// program when such a value is large (from a few hundred kilobytes on, a
// store of some 2,000 tasks), and bytes cost less to carry in any case.
// The key is made fresh at every launch; a message without it, or from a page
// of another origin, is refused before any command sees it.
//
// Pure functions and AnswerStore, which is thread-safe; safe on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/gtk/page_server.h"

namespace kelvory::platform {

inline constexpr std::string_view kMessageHandlerName = "kelvory";

// Where the page fetches an answer: kIpcOrigin + kAnswerPath + ticket.
inline constexpr std::string_view kAnswerPath = "/answer/";

// Answers waiting for the page to fetch them, each under a fresh random
// ticket (32 lower-case hex digits) and given out once. A page that never
// fetches (it was reloaded meanwhile) leaves its answer behind: only the
// newest kKept stay.
class AnswerStore {
 public:
  static constexpr size_t kKept = 32;
  // Keeps `text`; answers its ticket.
  std::string put(std::string text);
  // The text under `ticket`, removed; nullopt for a ticket given out already or never.
  std::optional<std::string> take(std::string_view ticket);

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> waiting_;  // (ticket, text), oldest first
};

// The answer to the page's request for `path` under kIpcOrigin: the JSON text
// under the ticket the path names, given out once (application/json, readable
// by the page's origin, never cached); 404 for any other path or ticket.
PageAnswer serve_answer_request(AnswerStore& answers, std::string_view path);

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
