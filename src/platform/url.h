// Web addresses and form bodies as browsers read and write them: absolute
// URLs parsed and written in their normalised form (libcurl's URL parser
// underneath, with the steps where it differs from browsers done here), and
// the application/x-www-form-urlencoded encoder and parser.
//
// Hierarchical addresses ("scheme://host/path") and those with an opaque
// path ("mailto:someone"); an address without a scheme does not parse. Host
// names are taken as ASCII (no international names). Plain functions:
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvory::platform {

// A parsed absolute address. Every text part is in its written form:
// percent-encoded where the address needs it, never decoded.
struct Url {
  std::string scheme;                 // lower case, without the ":"
  std::string username;               // empty when none
  std::optional<std::string> password;
  std::string host;                   // lower case; an IPv6 address in brackets
  std::optional<uint16_t> port;       // none when absent or the scheme's default
  std::string path;                   // begins with "/" (special schemes: never empty), unless opaque
  std::optional<std::string> query;   // without the "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without the "#"; "" for a bare "#"

  // The port written or implied by the scheme (https 443, http 80, ...);
  // none for a scheme without a default and no port written.
  std::optional<uint16_t> effective_port() const;
  // "mailto:someone": no host, and a path that takes no segments.
  bool has_opaque_path() const;
  // The normalised text form.
  std::string serialize() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute address; no base is applied. Leading and trailing
// control characters and spaces are dropped and tabs and line breaks removed,
// as browsers do; "\" counts as "/" before the query of http(s) addresses;
// characters an address may not hold are percent-encoded; "." and ".."
// segments are resolved; the default port is dropped.
// Failure: a short reason (the address does not parse).
std::expected<Url, std::string> parse_url(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": names and values with every byte but ASCII letters, digits,
// "*", "-", ".", "_" percent-encoded (upper-case hex), spaces as "+".
std::string form_encode(const FormPairs& pairs);

// The reverse: pairs split at "&" (empty pieces skipped), name and value at
// the first "=", "+" read as a space, percent escapes decoded (a "%" not
// followed by two hex digits stays as it is), invalid UTF-8 replaced by U+FFFD.
FormPairs form_decode(std::string_view text);

}  // namespace kelvory::platform
