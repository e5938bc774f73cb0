// The fake Microsoft identity platform and Graph (tests/fakes/microsoft-cli.mjs)
// as a child process for the C++ tests: one command line in, one answer line out.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "command/config.h"

namespace kelvory::testing_support {

class FakeMicrosoft {
 public:
  FakeMicrosoft() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = std::string(KELVORY_SOURCE_DIR) + "/tests/fakes/microsoft-cli.mjs";
      ::execlp("node", "node", script.c_str(), "10", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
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
  ~FakeMicrosoft() {
    if (to_) std::fclose(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (from_) std::fclose(from_);
  }
  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

  bool started() const { return !origin.empty(); }

  // Sends one command (a JSON object text) and answers the fake's answer;
  // a refused command fails the test.
  json::Value command(std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');  // one command per line
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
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
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, from_);
    std::string line = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    std::free(buffer);
    if (line.empty()) return std::nullopt;
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    return *value;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace kelvory::testing_support
