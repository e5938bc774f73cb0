// Build-time configuration: the application identifier and the outside
// addresses the program talks to. There is no settings file; the test host
// (kelvory-ipc-host --config NAME=VALUE) may override a value for tests.
#pragma once

#include <string>
#include <string_view>

#include "command/build_info.h"

namespace kelvory {

struct Config {
  std::string app_id{build_info::kAppId};
  // The support page (a payment page at Revolut) opened from the About box.
  std::string support_url = "https://revolut.me/kelvory";
  // Microsoft identity platform and Graph (CMake options KELVORY_MS_CLIENT_ID,
  // KELVORY_MS_AUTHORIZE_URL, KELVORY_MS_TOKEN_URL, KELVORY_GRAPH_BASE). The
  // Graph base is an origin without a path.
  std::string ms_client_id{build_info::kMsClientId};
  std::string ms_authorize_url{build_info::kMsAuthorizeUrl};
  std::string ms_token_url{build_info::kMsTokenUrl};
  std::string graph_base{build_info::kGraphBase};
  // How long the sign-in listener waits for the browser (tests shorten it).
  long long signin_timeout_ms = 180000;
  // The sharing server.
  std::string sharing_base{build_info::kSharingBase};
  // A PEM file of roots the HTTPS clients trust beside the built-in ones.
  // Empty in the application; only the test host sets it (--config tls_roots=FILE).
  std::string tls_roots;

  // Sets one value by name; false for an unknown name (or a number that is none).
  bool set(std::string_view name, std::string value);
};

}  // namespace kelvory
