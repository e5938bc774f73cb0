// The import session's running and cancelled flags: begin_import, check_cancelled, microsoft_cancel.
#include "microsoft/import_session.h"

#include "store/local_store.h"

namespace kelvory::microsoft {

// Admission is a single compare-and-exchange, so of two callers racing for a clear flag only one
// gets the guard, while cancelling is cooperative: it raises a flag that running work reads at its
// checkpoints.
std::expected<ImportGuard, std::string> begin_import(ImportSession& session) {
  bool expected = false;
  if (!session.running.compare_exchange_strong(expected, true)) return std::unexpected(std::string(kImportRunning));
  return ImportGuard(session.running);
}

std::expected<void, std::string> check_cancelled(const ImportSession& session) {
  if (session.cancelled.load()) return std::unexpected(std::string(kImportCancelled));
  return {};
}

std::expected<void, std::string> microsoft_cancel(ImportSession& session) {
  // Set before locking, because a commit holds the mutex while it works and must be able to notice
  // the flag meanwhile.
  session.cancelled.store(true);
  store::PoisonLock lock(session);
  if (lock.poisoned()) return std::unexpected(std::string(kSessionUnavailable));
  session.pending.reset();
  return {};
}

}  // namespace kelvory::microsoft
