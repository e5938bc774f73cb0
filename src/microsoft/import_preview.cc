// The body of microsoft_preview: sign-in, reading, comparison and the pending preview.
#include "microsoft/import_preview.h"

#include <future>
#include <memory>
#include <optional>

#include "microsoft/list_preview.h"

namespace kelvory::microsoft {
namespace {

// Carries a preview through a fixed sequence: admission, clearing the old state, sign-in, reading,
// comparison with the store, and keeping the lists for a later commit. PreviewSteps supplies the
// outside actions as callables, and the result of each step feeds the next. Locks are held only
// around the short accesses to shared data, not during the sign-in or the reading.
constexpr char kSignInFailed[] = "Sign-in could not be completed.";
constexpr char kStoreUnavailable[] = "Local storage unavailable.";

using SignIn = std::expected<SignInResult, std::string>;

// The sign-in on a blocking thread; an abnormal end of the job (or no
// thread for it) is a failed sign-in.
SignIn sign_in_blocking(const PreviewSteps& steps) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<SignIn>>();
  std::future<SignIn> result = done->get_future();
  try {
    steps.spawn_blocking([done, sign_in = steps.sign_in] {
      try {
        done->set_value(sign_in());
      } catch (...) {
        done->set_value(std::unexpected(std::string(kSignInFailed)));
      }
    });
  } catch (...) {
    return std::unexpected(std::string(kSignInFailed));
  }
  try {
    return result.get();
  } catch (...) {  // the job was dropped without running
    return std::unexpected(std::string(kSignInFailed));
  }
}

// Takes the session mutex and runs `fn` on the pending preview.
template <class Fn>
std::expected<void, std::string> with_pending(ImportSession& session, Fn fn) {
  try {
    store::PoisonLock lock(session);
    if (lock.poisoned()) return std::unexpected(std::string(kSessionUnavailable));
    // `fn` runs with the mutex held, so it must not lock the session again; an exception from it
    // becomes the session error.
    fn(session.pending);
    return {};
  } catch (...) {
    return std::unexpected(std::string(kSessionUnavailable));
  }
}

}  // namespace

std::expected<json::Value, std::string> microsoft_preview(store::LocalStore& local, ImportSession& session,
                                                          const PreviewSteps& steps) {
  auto guard = begin_import(session);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Cleared only after admission, so a refused second preview cannot erase a cancel meant for the
  // running import.
  session.cancelled = false;
  if (auto dropped = with_pending(session, [](auto& pending) { pending.reset(); }); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }

  SignIn signed_in = sign_in_blocking(steps);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  if (auto go = check_cancelled(session); !go) return std::unexpected(std::move(go.error()));

  auto lists = steps.read(*signed_in);
  if (!lists) return std::unexpected(std::move(lists.error()));
  if (auto go = check_cancelled(session); !go) return std::unexpected(std::move(go.error()));

  std::vector<ListPreview> previews;
  // This block ends, and releases the store mutex, before the session mutex is taken below. A
  // commit locks the session first and then the store, so holding both here in the opposite order
  // could deadlock.
  try {
    store::PoisonLock lock(local);
    if (lock.poisoned()) return std::unexpected(std::string(kStoreUnavailable));
    previews = build_list_previews(*lists, local.store);
  } catch (...) {
    return std::unexpected(std::string(kStoreUnavailable));
  }

  if (auto kept = with_pending(session, [&](auto& pending) { pending = std::move(*lists); }); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  steps.focus();
  return serialize_list_previews(previews);
}

}  // namespace kelvory::microsoft
