// The invoke key, the injected bridge script and the checks on each page call.
#include "platform/gtk/bridge.h"

#include <array>

#include "json/reader.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/page_server.h"
#include "platform/random.h"

namespace kelvory::platform {

// Ties page calls to the program's own page and carries answers back to it. make_invoke_key draws
// a key, bridge_script places a key in the page's script, and check_page_call accepts a message
// only if the page's address and the key both match. Answers wait in an AnswerStore under a
// ticket: put files a text and returns its ticket, and serve_answer_request hands the text out
// once for a path ending in that ticket. The waiting list is shared state, so put and take hold
// its mutex.
std::string z85_encode(std::span<const uint8_t> bytes) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // Only whole groups of four are encoded and leftover bytes are dropped: 16 bytes give 20
  // characters, but 18 bytes give the same 20.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t value = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) |
                     (uint32_t{bytes[i + 2]} << 8) | uint32_t{bytes[i + 3]};
    char group[5];
    // Division yields the lowest digit first, so the group fills from its end: the value 86
    // becomes 00011. Five digits suffice because 85^5 exceeds 2^32.
    for (int j = 4; j >= 0; --j) {
      group[j] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::string make_invoke_key() {
  std::array<uint8_t, 16> bytes{};
  random_bytes(bytes);
  return z85_encode(bytes);
}

std::string AnswerStore::put(std::string text) {
  std::array<uint8_t, 16> bytes{};
  random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string ticket;
  for (uint8_t b : bytes) {
    ticket.push_back(kHex[b >> 4]);
    ticket.push_back(kHex[b & 15]);
  }
  std::lock_guard lock(mutex_);
  // Each call adds one entry under the lock, so testing for equality is enough to keep the bound.
  // The oldest answer gives way, and its ticket then finds nothing.
  if (waiting_.size() == kKept) waiting_.pop_front();
  waiting_.emplace_back(ticket, std::move(text));
  return ticket;
}

std::optional<std::string> AnswerStore::take(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first != ticket) continue;
    std::string text = std::move(it->second);
    waiting_.erase(it);
    return text;
  }
  return std::nullopt;
}

PageAnswer serve_answer_request(AnswerStore& answers, std::string_view path) {
  PageAnswer answer;
  std::optional<std::string> text;
  // Everything after the prefix counts as the ticket, so any extra text in the path leads to the
  // 404 below, as does a ticket already used.
  if (path.starts_with(kAnswerPath)) text = answers.take(path.substr(kAnswerPath.size()));
  if (!text) {
    answer.status = 404;
    answer.reason = "Not Found";
    answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {std::string(kNoSniff.first), std::string(kNoSniff.second)}};
    answer.body = "Not found";
    return answer;
  }
  answer.reason = "OK";
  answer.headers = {{"Content-Type", std::string(content_type_for(".json"))},
                    {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                    {"Cache-Control", "no-store"},
                    {std::string(kNoSniff.first), std::string(kNoSniff.second)}};
  answer.body = std::move(*text);
  return answer;
}

std::string bridge_script(std::string_view key) {
  // The script's text is bridge.js, embedded by the build; the key and the
  // answers' address replace its two markers.
  std::string script(kBridgeScript);
  size_t at = script.find(kKeyMarker);
  if (at != std::string::npos) script.replace(at, kKeyMarker.size(), key);
  at = script.find(kAnswersMarker);
  if (at != std::string::npos) script.replace(at, kAnswersMarker.size(), std::string(kIpcOrigin) + std::string(kAnswerPath));
  return script;
}

std::expected<PageCall, std::string> check_page_call(std::string_view page_uri,
                                                     std::string_view message_json,
                                                     std::string_view key) {
  const std::string refused = "The call was refused: it did not come from the application's page.";
  // The closing slash keeps out an address whose host merely begins with the origin's text.
  std::string origin_prefix = std::string(kPageOrigin) + "/";
  if (!page_uri.starts_with(origin_prefix)) return std::unexpected(refused);

  auto message = json::parse(message_json);
  if (!message || !message->is_object()) return std::unexpected(refused);
  const json::Object& members = message->as_object();
  auto key_it = members.find("key");
  if (key_it == members.end() || !key_it->second.is_string() ||
      key_it->second.as_string() != key) {
    return std::unexpected(refused);
  }
  auto cmd_it = members.find("cmd");
  if (cmd_it == members.end() || !cmd_it->second.is_string()) {
    return std::unexpected(std::string("The call names no command."));
  }
  PageCall call;
  call.cmd = cmd_it->second.as_string();
  auto args_it = members.find("args");
  // Absent arguments become an empty object; present ones pass through with their type unchecked.
  call.args = args_it == members.end() ? json::Value(json::Object{}) : args_it->second;
  return call;
}

}  // namespace kelvory::platform
