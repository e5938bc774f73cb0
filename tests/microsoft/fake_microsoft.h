// The fake Microsoft identity platform and Graph (tests/fakes/microsoft-cli.mjs)
// as a child process for the C++ tests: one command line in, one answer line out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "command/config.h"
#include "support/node_child.h"

namespace kelvory::testing_support {

class FakeMicrosoft {
 public:
  FakeMicrosoft() : child_("microsoft-cli.mjs", "10") {
    auto hello = read_line();
    if (hello && hello->find("origin")) {
      origin = hello->find("origin")->as_string();
      root_pem = hello->find("rootPem")->as_string();
      const json::Value& c = *hello->find("config");
      config.ms_client_id = c.find("ms_client_id")->as_string();
      config.ms_authorize_url = c.find("ms_authorize_url")->as_string();
      config.ms_token_url = c.find("ms_token_url")->as_string();
      config.graph_base = c.find("graph_base")->as_string();
      config.tls_roots = c.find("tls_roots")->as_string();
    }
  }

  bool started() const { return !origin.empty(); }

  // Sends one command (a JSON object text) and answers the fake's answer;
  // a refused command fails the test.
  json::Value command(std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');  // one command per line
    child_.write_line(line);
    auto answer = read_line();
    if (!answer) {
      ADD_FAILURE() << "the fake did not answer " << line.substr(0, 200);
      return json::Value();
    }
    const json::Value* ok = answer->find("ok");
    if (!ok || !ok->is_true()) ADD_FAILURE() << "the fake refused " << line.substr(0, 200) << ": " << json::to_string(*answer);
    return *answer;
  }

  std::string origin;
  std::string root_pem;
  Config config;

 private:
  std::optional<json::Value> read_line() {
    std::string line = child_.read_line();
    if (line.empty()) return std::nullopt;
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    return *value;
  }

  NodeChild child_;
};

}  // namespace kelvory::testing_support
