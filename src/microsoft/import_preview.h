// The body of microsoft_preview: the sign-in, the reading from Microsoft and
// the comparison with the local store, ending in one ListPreview per list
// and the lists kept as the session's pending preview.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "json/value.h"
#include "microsoft/import_session.h"
#include "microsoft/imported.h"
#include "microsoft/sign_in.h"
#include "store/local_store.h"

namespace kelvory::microsoft {

// The steps of a preview that reach outside the program.
struct PreviewSteps {
  // Runs `job` on one of the run time's blocking threads.
  std::function<void(std::function<void()> job)> spawn_blocking;
  // The sign-in; runs on a blocking thread and may take minutes.
  std::function<std::expected<SignInResult, std::string>()> sign_in;
  // The token exchange and the reading; runs on the preview's own thread.
  std::function<std::expected<std::vector<ImportedList>, std::string>(const SignInResult&)> read;
  // Gives the window "main" the keyboard focus (not restored from minimised).
  std::function<void()> focus;
};

// Admits itself as the one import running, clears the cancelled flag, drops
// the pending preview, signs in (on a blocking thread, awaited without any
// lock), reads, counts the previews under the store mutex, keeps the lists
// as the pending preview under the session mutex (never both mutexes at
// once), focuses the window and answers serialize_list_previews. The running
// flag is clear again before it returns. A failure keeps no pending preview
// and writes nothing.
// Failure: "An import is already running.", "Import session unavailable.",
// "Sign-in could not be completed." (the sign-in job ended abnormally),
// "Import cancelled." (at the checkpoints after the sign-in and after the
// reading), "Local storage unavailable.", or the sign-in's or the reading's
// message unchanged.
std::expected<json::Value, std::string> microsoft_preview(store::LocalStore& local, ImportSession& session,
                                                          const PreviewSteps& steps);

}  // namespace kelvory::microsoft
