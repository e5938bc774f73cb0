// Config::set, by which the test host overrides one value for a test.
#include "command/config.h"

#include <charconv>
#include <utility>

namespace kelvory {

// Tries the one numeric setting first, then matches the name to a string member; a false return
// leaves the configuration unchanged. Strings are stored as given, even empty.
bool Config::set(std::string_view name, std::string value) {
  if (name == "signin_timeout_ms") {
    long long ms = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // Parsing stops at the first non-digit, so "500ms" leaves `end` short and is refused, as are
    // "", "-1" and overflow; "0" passes.
    if (error != std::errc() || end != value.data() + value.size() || ms < 0) return false;
    signin_timeout_ms = ms;
    return true;
  }
  // Stays null when no name matches, which marks the name as unknown below.
  std::string Config::*member = nullptr;
  if (name == "app_id") member = &Config::app_id;
  else if (name == "support_url") member = &Config::support_url;
  else if (name == "ms_client_id") member = &Config::ms_client_id;
  else if (name == "ms_authorize_url") member = &Config::ms_authorize_url;
  else if (name == "ms_token_url") member = &Config::ms_token_url;
  else if (name == "graph_base") member = &Config::graph_base;
  else if (name == "sharing_base") member = &Config::sharing_base;
  else if (name == "tls_roots") member = &Config::tls_roots;
  if (!member) return false;
  this->*member = std::move(value);
  return true;
}

}  // namespace kelvory
