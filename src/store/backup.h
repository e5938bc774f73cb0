// Backups: the whole operation log written to a file the user chooses, and
// such a file merged back into the local log.
//
// export_backup and import_backup are the bodies of the two task commands.
// They run on a worker thread and ask the user for a file through
// BackupDialogs, which blocks that worker (never the event loop) and is
// always called without any lock held. Locking:
//   - export takes the store mutex only while it copies the log; the dialog,
//     the checks and the whole file write run without it;
//   - import reads and parses the chosen file before it takes the store
//     mutex, then holds it through copy, merge, save, swap and the new view.
// A failed import leaves memory and "data.json" as they were: the merge runs
// on a copy that becomes the in-memory Store only after it has been saved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/file.h"
#include "store/backup_document.h"
#include "store/local_store.h"
#include "store/store.h"

namespace kelvory::store {

// The largest backup file that is read: 50 MiB.
inline constexpr uint64_t kMaxBackupSize = 52428800;

inline constexpr std::string_view kExportDialogTitle = "Export Kelvory backup";
inline constexpr std::string_view kExportDefaultName = "kelvory-backup.json";
inline constexpr std::string_view kImportDialogTitle = "Import Kelvory backup";

inline constexpr std::string_view kBackupTooLarge = "Backup is larger than 50 MB.";
inline constexpr std::string_view kInvalidBackupPrefix = "Invalid backup: ";
inline constexpr std::string_view kInvalidKelvoryBackup = "Invalid Kelvory backup.";
inline constexpr std::string_view kConflictingOperation = "Conflicting operation in backup.";
inline constexpr std::string_view kChooseDifferentFile = "Choose a different file for your backup.";

// The native file dialogs the two commands need; the shell provides them
// (a GTK file chooser with one "JSON" filter, or the test host's script).
// Both block the calling thread until the user answers; nullopt = cancelled.
class BackupDialogs {
 public:
  virtual ~BackupDialogs() = default;
  virtual std::optional<std::filesystem::path> save_dialog(std::string_view title,
                                                           std::string_view default_name) = 0;
  virtual std::optional<std::filesystem::path> open_dialog(std::string_view title) = 0;
};

// Writes the log as it is at the moment of the call to a file chosen in the
// save dialog. Answers true when the file was written, false when the dialog
// was cancelled.
// Failure: "Local storage is unavailable." (poisoned store mutex, no dialog
// shown), kChooseDifferentFile (the chosen file is the store file, by path
// or by canonical file), "Invalid save path.", or the atomic write's message;
// the chosen file then keeps its previous content.
std::expected<bool, std::string> export_backup(LocalStore& local, BackupDialogs& dialogs);

// Merges a backup chosen in the open dialog into the store and answers the
// new StateView (cancelled: the current one, as get_state answers it).
// Failure: the system's error text for a file that cannot be inspected or
// read, kBackupTooLarge, kInvalidBackupPrefix + the reader's message,
// merge_backup_ops's message, save_store's message, or "Local storage is
// unavailable."; memory and "data.json" are then unchanged.
std::expected<json::Value, std::string> import_backup(LocalStore& local, BackupDialogs& dialogs);

// Steps of the import that take no lock: the size check, the whole-file read
// and the parse. Failure: the system's error text, kBackupTooLarge or
// kInvalidBackupPrefix + the reader's message.
std::expected<Backup, std::string> read_backup(const std::filesystem::path& path);

// Merges the backup's operations into `store`, consuming them. Every
// operation is checked before any is merged; the clock is raised to the
// greatest merged n; an operation whose id is already present must be
// identical to it and is then dropped. Nothing already in the log changes.
// Failure: kInvalidKelvoryBackup (version other than 1 or an operation that
// breaks the operation rule; `store` untouched) or kConflictingOperation
// (`store` may be partly merged: merge into a copy).
std::expected<void, std::string> merge_backup_ops(Store& store, Backup backup);

// The outcome of an atomic write as the export answers it. The write itself
// has already removed its temporary file on any failure, and the written
// file is closed by then; what is left is the message of the failed step.
std::expected<void, std::string> persist_error_text(std::expected<void, platform::WriteError> outcome);

// True when writing to `chosen` would replace the store file at `store_path`:
// the same path after lexical normalisation (both made absolute against the
// working folder), or, when `chosen` exists, the same canonical file or two
// canonical paths that both cannot be determined.
bool is_store_file(const std::filesystem::path& chosen, const std::filesystem::path& store_path);

}  // namespace kelvory::store
