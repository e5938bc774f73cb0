// One call of the page as the program sees it: the command name, the JSON
// arguments and the Responder that settles the page's promise exactly once;
// and CommandResult, the outcome of every command.
//
// Both sides of the boundary use these: the shells (the window in
// src/platform/gtk, the line-protocol test host) make calls, the dispatcher
// (src/main) and the commands of every subsystem answer them.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "json/value.h"

namespace kelvory {

// Every command answers its JSON result or one message string.
using CommandResult = std::expected<json::Value, std::string>;

// Settles the page's promise. settle() is called exactly once, from any thread;
// an implementation carries the answer to wherever the page is served.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void settle(CommandResult result) = 0;
};

struct Call {
  std::string name;
  json::Value args;  // the page always sends an object; anything else has no keys
  std::shared_ptr<Responder> responder;
};

}  // namespace kelvory
