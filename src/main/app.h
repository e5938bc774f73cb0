// The boundary between the shell and the program's commands.
//
// A Call is what the shell hands to dispatch_command: the command name, the
// JSON arguments and the Responder that settles the page's promise exactly
// once. Shell is what the commands need of the shell around them; the GTK
// application (src/platform/gtk) and the line-protocol test host
// (kelvory-ipc-host) each implement it, so the same dispatcher and command
// bodies run under both.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "main/config.h"
#include "platform/state_registry.h"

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

class Shell {
 public:
  virtual ~Shell() = default;

  virtual platform::StateRegistry& states() = 0;
  virtual const Config& config() const = 0;

  // Runs `job` as a task on the async run time's worker pool.
  virtual void spawn(std::function<void()> job) = 0;

  // Opens `url` in the user's default browser. Failure: any text.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // Native file dialogs, called from a task: they block the calling worker
  // (never the event loop) until the user answers. nullopt means cancelled.
  virtual std::optional<std::filesystem::path> save_dialog(const std::string& title,
                                                           const std::string& default_name) = 0;
  virtual std::optional<std::filesystem::path> open_dialog(const std::string& title) = 0;

  // The window "main": restore it from minimised (when asked) and focus it.
  // Outcomes are ignored; no window means nothing happens.
  virtual void focus_main_window(bool unminimize) = 0;
};

// Routes a call to one of the eleven commands. False (and the call untouched)
// when the name is none of them; the shell then refuses it with
// unknown_command_message().
bool dispatch_command(Shell& shell, Call& call);

// The shell's own refusal for a name that is no command.
std::string unknown_command_message(const std::string& name);

}  // namespace kelvory
