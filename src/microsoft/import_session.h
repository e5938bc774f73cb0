// The Microsoft import session (`session`): the lists that the last
// successful preview read, waiting for the commit, and the two controls of an
// import: the running flag, which admits one preview or commit at a time, and
// the cancelled flag, which the user's cancel sets and every checkpoint reads.
//
// Registered once at start-up (setup_app_state) with no pending preview and
// both flags clear; nothing of it is saved. The session mutex guards only
// `pending` (and `poisoned`); the flags are atomics, set, cleared and read
// from any thread without the mutex. The mutex is never taken while the store
// mutex is held (the commit takes this one first).
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "microsoft/imported.h"

namespace kelvory::microsoft {

inline constexpr std::string_view kImportRunning = "An import is already running.";
inline constexpr std::string_view kImportCancelled = "Import cancelled.";
inline constexpr std::string_view kSessionUnavailable = "Import session unavailable.";

struct ImportSession {
  std::mutex mutex;
  bool poisoned = false;                             // guarded by mutex; set when a holder ended abnormally
  std::optional<std::vector<ImportedList>> pending;  // guarded by mutex
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
};

// Held by one import operation from its first step to its end: releasing it
// (destruction, however the operation ends) clears the session's running flag.
class ImportGuard {
 public:
  explicit ImportGuard(std::atomic<bool>& running) : running_(&running) {}
  ImportGuard(ImportGuard&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
  ImportGuard& operator=(ImportGuard&&) = delete;
  ImportGuard(const ImportGuard&) = delete;
  ImportGuard& operator=(const ImportGuard&) = delete;
  ~ImportGuard() {
    if (running_) running_->store(false);
  }

 private:
  std::atomic<bool>* running_;
};

// Sets the running flag from clear to set in one atomic step and answers the
// guard that clears it again. No waiting: when the flag is already set,
// "An import is already running." and nothing changes.
std::expected<ImportGuard, std::string> begin_import(ImportSession& session);

// The cancellation checkpoint: "Import cancelled." when the cancelled flag is
// set (the flag stays set), otherwise nothing.
std::expected<void, std::string> check_cancelled(const ImportSession& session);

// The body of microsoft_cancel: sets the cancelled flag (always, first), then
// drops the pending preview under the session mutex. Waits for nothing else;
// a running operation notices the flag at its next checkpoint. Failure:
// "Import session unavailable." when the mutex is poisoned (the flag stays set).
std::expected<void, std::string> microsoft_cancel(ImportSession& session);

}  // namespace kelvory::microsoft
