// Web addresses and form bodies, parsed and written as browsers do.
#include "platform/url.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "platform/paths.h"

namespace kelvory::platform {
namespace {

// Splits an absolute web address into parts, joins parts back into text, and converts form bodies
// to and from name/value pairs. parse_url cleans the input, reads the scheme, settles slashes and
// encoded dot segments, then lets curl split the authority and path. User info, path, query and
// fragment are escaped, each with its own set, before they are stored, and serialize relies on
// this because it joins them without escaping. Opaque addresses such as mailto: never reach curl.
// No state is kept between calls.
constexpr char kHex[] = "0123456789ABCDEF";

// The comparison is exact, so the scheme must already be in lower case; parse_url lowers it first.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special but has no port, so it gets none here, like an unknown scheme.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Takes an unsigned byte so that the shift yields an index from 0 to 15: "/" is 0x2F and becomes
// "%2F".
void append_escape(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xf]);
}

// The bytes that no part of an address may hold raw: C0 controls, space,
// DEL and every non-ASCII byte (the UTF-8 of a character, byte by byte).
bool always_escaped(unsigned char byte) { return byte <= 0x20 || byte >= 0x7f; }

// Percent-encodes, in an already written part, the characters of `set`
// (besides those always escaped); existing escapes stay as they are.
std::string escape_part(std::string_view part, std::string_view set) {
  std::string out;
  out.reserve(part.size());
  // "%" is in none of the sets, which is what keeps existing escapes from being encoded twice:
  // "a%20 b" becomes "a%20%20b".
  for (char c : part) {
    auto byte = static_cast<unsigned char>(c);
    if (always_escaped(byte) || set.find(c) != std::string_view::npos) append_escape(out, byte);
    else out.push_back(c);
  }
  return out;
}

// The sets browsers encode in each part.
constexpr std::string_view kPathSet = "\"#<>?`{}";
constexpr std::string_view kSpecialQuerySet = "\"#<>'";
constexpr std::string_view kQuerySet = "\"#<>";
constexpr std::string_view kFragmentSet = "\"<>`";
// Holds the path set plus the delimiters of the authority, so a ":" or "@" inside a name or
// password cannot be read as a separator once serialized.
constexpr std::string_view kUserinfoSet = "\"#<>?`{}/:;=@[\\]^|";

// Owns one curl URL object for the length of a parse. The handle is null when curl cannot allocate
// it, so it must be checked before use.
struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
};

// One part as curl holds it; none when the address has no such part.
std::optional<std::string> curl_part(CURLU* handle, CURLUPart what) {
  char* text = nullptr;
  // Without flags curl answers the part undecoded, and a port only if the address wrote one.
  if (curl_url_get(handle, what, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  // The text is curl's allocation, so it is copied first and released with curl's own function.
  curl_free(text);
  return value;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

// Decided by the first character alone. parse_url gives every address with an authority a path of
// at least "/", which keeps it out of this case.
bool Url::has_opaque_path() const { return path.empty() || path.front() != '/'; }

std::string Url::serialize() const {
  if (has_opaque_path()) {
    std::string text = scheme + ":" + path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
  }
  std::string text = scheme + "://";
  if (!username.empty() || password) {
    text += username;
    if (password) text += ":" + *password;
    text += "@";
  }
  text += host;
  if (port) text += ":" + std::to_string(*port);
  text += path;
  if (query) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  return text;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  // Leading and trailing controls and spaces go; tabs and line breaks inside go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  // The scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  size_t colon = text.find(':');
  // Relative addresses end here, as they have no scheme. "localhost:8080" passes, though: it reads
  // as the scheme "localhost" with the opaque path "8080".
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(std::string("no scheme"));
  }
  for (size_t i = 1; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::unexpected(std::string("no scheme"));
  }
  std::string scheme = lower_ascii(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  bool special = is_special(scheme);
  if (special) {
    // "https:host", "https:/host" and "https:///host" all name the host.
    size_t slashes = rest.find_first_not_of("/\\");
    rest = rest.substr(slashes == std::string::npos ? rest.size() : slashes);
  } else if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
  } else {
    // An opaque path (mailto:someone): no host, nothing to resolve.
    size_t hash = rest.find('#');
    size_t question = rest.find('?');
    // A "?" after the "#" belongs to the fragment: "a#b?c" has no query and the fragment "b?c".
    if (question > hash) question = std::string::npos;
    Url opaque;
    opaque.scheme = scheme;
    opaque.path = escape_part(rest.substr(0, std::min(question, hash)), "");
    if (question != std::string::npos) {
      // For "someone?subject=x#f" the marks are at 7 and 17, so the query is 17 - 7 - 1 = 9
      // characters long.
      opaque.query = escape_part(rest.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1),
                                 kQuerySet);
    }
    if (hash != std::string::npos) opaque.fragment = escape_part(rest.substr(hash + 1), kFragmentSet);
    return opaque;
  }

  // Where the query and the fragment begin (neither can occur in the host).
  size_t hash = rest.find('#');
  size_t question = rest.find('?');
  if (question != std::string::npos && hash != std::string::npos && question > hash) question = std::string::npos;
  // npos is the largest value, so the minimum is the earlier mark, or npos when there is neither.
  size_t before_query = std::min(question, hash);
  if (special) {
    // Stops at the query or fragment, where a backslash is plain data: "host\a?b\c" becomes
    // "host/a?b\c".
    for (size_t i = 0; i < std::min(before_query, rest.size()); ++i) {
      if (rest[i] == '\\') rest[i] = '/';
    }
  }

  // "%2e" counts as "." in a path segment that is a dot segment.
  size_t path_start = std::min(rest.find('/'), before_query);
  if (path_start < rest.size()) {
    std::string path = rest.substr(path_start, std::min(before_query, rest.size()) - path_start);
    std::string resolved;
    size_t start = 0;
    // The "<=" lets an empty last segment through, and start then passes the size and ends the
    // loop. Only the spelling changes here: "/a/%2E%2e/b" becomes "/a/../b", and curl removes the
    // dot segments later.
    while (start <= path.size()) {
      size_t end = std::min(path.find('/', start), path.size());
      std::string segment = path.substr(start, end - start);
      std::string lower = lower_ascii(segment);
      if (lower == "%2e") segment = ".";
      else if (lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") segment = "..";
      resolved += segment;
      if (end < path.size()) resolved.push_back('/');
      start = end + 1;
    }
    rest = rest.substr(0, path_start) + resolved + rest.substr(std::min(before_query, rest.size()));
    question = question == std::string::npos ? question : question - path.size() + resolved.size();
    hash = hash == std::string::npos ? hash : hash - path.size() + resolved.size();
  }

  // curl parses the authority and the path (it refuses raw controls and
  // spaces, so those go in escaped, as browsers would write them anyway).
  std::string for_curl = scheme + "://";
  for (char c : rest) {
    auto byte = static_cast<unsigned char>(c);
    if (always_escaped(byte)) append_escape(for_curl, byte);
    else for_curl.push_back(c);
  }
  UrlHandle url;
  if (!url.handle) return std::unexpected(std::string("out of memory"));
  // The flag admits schemes that curl itself cannot transfer; without it, an application's own
  // scheme would be refused.
  CURLUcode code = curl_url_set(url.handle, CURLUPART_URL, for_curl.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(code)));

  Url parsed;
  parsed.scheme = scheme;
  parsed.host = lower_ascii(curl_part(url.handle, CURLUPART_HOST).value_or(""));
  if (parsed.host.empty() && scheme != "file") return std::unexpected(std::string("no host"));
  // curl keeps the escapes in a host name; a browser decodes them and then
  // refuses the characters they stand for (spaces, controls, "%").
  if (parsed.host.find('%') != std::string::npos && parsed.host.front() != '[') {
    return std::unexpected(std::string("bad host"));
  }
  parsed.username = escape_part(curl_part(url.handle, CURLUPART_USER).value_or(""), kUserinfoSet);
  // An empty password counts as none, so "user:@host" is written back as "user@host".
  if (auto password = curl_part(url.handle, CURLUPART_PASSWORD); password && !password->empty()) {
    parsed.password = escape_part(*password, kUserinfoSet);
  }
  if (auto port = curl_part(url.handle, CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    // Checking the end refuses trailing characters, and the range check keeps the narrowing to 16
    // bits exact.
    if (error != std::errc() || end != port->data() + port->size() || value > 65535) {
      return std::unexpected(std::string("bad port"));
    }
    if (default_port(scheme) != value) parsed.port = static_cast<uint16_t>(value);
  }
  parsed.path = escape_part(curl_part(url.handle, CURLUPART_PATH).value_or("/"), kPathSet);
  if (parsed.path.empty()) parsed.path = "/";
  if (question != std::string::npos) {
    parsed.query = escape_part(curl_part(url.handle, CURLUPART_QUERY).value_or(""),
                               special ? kSpecialQuerySet : kQuerySet);
  }
  if (hash != std::string::npos) {
    parsed.fragment = escape_part(curl_part(url.handle, CURLUPART_FRAGMENT).value_or(""), kFragmentSet);
  }
  return parsed;
}

// A space becomes "+", so a real plus must be escaped: the pair "a b", "1+1&2" gives
// "a+b=1%2B1%262".
std::string form_encode(const FormPairs& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    for (char c : text) {
      auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(c);
      else if (c == ' ') out.push_back('+');
      else append_escape(out, byte);
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair writes its "=", so a non-empty output reliably means that a pair came
    // before.
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view piece) {
    std::string bytes;
    bytes.reserve(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
      char c = piece[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < piece.size() && hex(piece[i + 1]) >= 0 && hex(piece[i + 2]) >= 0) {
        // The decoded byte is not scanned again: "%2B" gives 2 * 16 + 11 = 43, a plus that stays a
        // plus, and "%2526" gives "%26". Incomplete or invalid escapes are kept literally, as in
        // "100%".
        bytes.push_back(static_cast<char>(hex(piece[i + 1]) * 16 + hex(piece[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    // Conversion waits for the whole piece, because one character may span several escapes, such
    // as "%C3%A9".
    return utf8_lossy(bytes);
  };
  FormPairs pairs;
  // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces add no pair: "a=1&&b=2" gives two.
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" has the value "b=c", and a piece without one is a name
    // with an empty value.
    size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace kelvory::platform
