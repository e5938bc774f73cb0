// Build-time configuration: the application identifier and the outside
// addresses the program talks to. There is no settings file; the test host
// (kelvory-ipc-host --config NAME=VALUE) may override a value for tests.
#pragma once

#include <string>
#include <string_view>

namespace kelvory {

struct Config {
  std::string app_id = KELVORY_APP_ID;
  // The support page (a payment page at Revolut) opened from the About box.
  std::string support_url = "https://revolut.me/kelvory";
  // Microsoft identity platform and Graph.
  std::string ms_client_id = "00000000-0000-0000-0000-000000000000";
  std::string ms_authorize_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string ms_token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  std::string graph_base = "https://graph.microsoft.com/v1.0";
  // The sharing server.
  std::string sharing_base = KELVORY_SHARING_BASE;
  // A PEM file of roots the HTTPS clients trust beside the built-in ones.
  // Empty in the application; only the test host sets it (--config tls_roots=FILE).
  std::string tls_roots;

  // Sets one value by name; false for an unknown name.
  bool set(std::string_view name, std::string value);
};

}  // namespace kelvory
