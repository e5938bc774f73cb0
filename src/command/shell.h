// What a command may ask of the shell around it: the registered states, the
// build-time configuration, the worker pool, the opener, the native file
// dialogs and the window "main". The GTK application (src/platform/gtk) and
// the line-protocol test host each implement it, so the same dispatcher and
// command bodies run under both.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "command/config.h"
#include "command/state_registry.h"

namespace kelvory {

class Shell {
 public:
  virtual ~Shell() = default;

  virtual StateRegistry& states() = 0;
  virtual const Config& config() const = 0;

  // Runs `job` as a task on the async run time's worker pool.
  virtual void spawn(std::function<void()> job) = 0;

  // Runs `job` on one of the async run time's blocking threads, for waits of
  // minutes (the sign-in listener) that must not hold a worker's place.
  virtual void spawn_blocking(std::function<void()> job) = 0;

  // Opens `url` in the user's default browser. Failure: any text. From a
  // worker it waits for the event loop, and fails at once when the loop has
  // ended or ends meanwhile.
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

}  // namespace kelvory
