// Backups: export_backup and import_backup, and the merge of a backup into the log.
#include "store/backup.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "store/change.h"
#include "store/local_commands.h"
#include "store/state_view.h"
#include "store/store_file.h"

namespace kelvory::store {

namespace {

namespace fs = std::filesystem;

constexpr char kUnavailable[] = "Local storage is unavailable.";

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Absolute against the working folder (as the atomic write resolves it) and
// lexically normal, so "a//b", "a/./b" and "a/b" compare equal.
fs::path normal_form(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// The log as it is now, in key order. Taken under the store mutex and held
// only for the copy, so edits made while the dialog is open are neither
// blocked nor exported.
std::expected<std::vector<Op>, std::string> snapshot_log(LocalStore& local) {
  try {
    PoisonLock lock(local);
    if (lock.poisoned()) return failure(kUnavailable);
    std::vector<Op> ops;
    ops.reserve(local.store.ops.size());
    for (const auto& [id, op] : local.store.ops) ops.push_back(clone_op(op));
    return ops;
  } catch (...) {
    // The lock has marked the store poisoned on the way out.
    return failure(kUnavailable);
  }
}

// Copy, merge, save, swap: the in-memory Store changes only once the merged
// copy is safely in the store file.
std::expected<json::Value, std::string> merge_into_local(LocalStore& local, Backup backup) {
  // Declared before the lock so that the replaced log is freed after the
  // store mutex is released.
  Store copy;
  try {
    PoisonLock lock(local);
    if (lock.poisoned()) return failure(kUnavailable);
    copy = clone_store(local.store);
    if (auto merged = merge_backup_ops(copy, std::move(backup)); !merged) return std::unexpected(merged.error());
    if (auto saved = save_store(local.path, copy); !saved) return std::unexpected(saved.error());
    std::swap(local.store, copy);
    return json::Value(write_state_view(local.store, local.path));
  } catch (...) {
    return failure(kUnavailable);
  }
}

}  // namespace

bool is_store_file(const fs::path& chosen, const fs::path& store_path) {
  if (normal_form(chosen) == normal_form(store_path)) return true;
  // Only an existing file is resolved: a new name cannot be the store file
  // by any link.
  if (!platform::file_info(chosen)) return false;
  // Equal when both resolve to one file, and also when neither resolves: a
  // file whose identity cannot be told is not risked. One unresolved and one
  // resolved are told apart.
  return platform::canonical_path(chosen) == platform::canonical_path(store_path);
}

std::expected<Backup, std::string> read_backup(const fs::path& path) {
  auto info = platform::file_info(path);
  if (!info) return std::unexpected(std::move(info.error().message));
  if (info->size > kMaxBackupSize) return failure(kBackupTooLarge);

  auto bytes = platform::read_file(path, kMaxBackupSize);
  if (!bytes) {
    // A file that grew past the limit between the two looks is as large.
    if (bytes.error().kind == platform::FileError::Kind::TooLarge) return failure(kBackupTooLarge);
    return std::unexpected(std::move(bytes.error().message));
  }
  auto backup = deserialize_backup(*bytes);
  if (!backup) return std::unexpected(std::string(kInvalidBackupPrefix) + backup.error());
  return backup;
}

std::expected<void, std::string> persist_error_text(std::expected<void, platform::WriteError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return {};
}

std::expected<bool, std::string> export_backup(LocalStore& local, BackupDialogs& dialogs) {
  try {
    auto ops = snapshot_log(local);
    if (!ops) return std::unexpected(std::move(ops.error()));

    auto chosen = dialogs.save_dialog(kExportDialogTitle, kExportDefaultName);
    if (!chosen) return false;
    if (is_store_file(*chosen, local.path)) return failure(kChooseDifferentFile);

    // The text goes straight into the temporary file as it is produced; a
    // path without a folder is refused by the write with "Invalid save path.".
    auto written = platform::atomic_write_staged(
        *chosen, [&ops](json::Sink& sink) { return serialize_backup(*ops, sink); });
    if (auto persisted = persist_error_text(std::move(written)); !persisted) {
      return std::unexpected(std::move(persisted.error()));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return std::unexpected(platform::system_error_text(ENOMEM));
  }
}

std::expected<json::Value, std::string> import_backup(LocalStore& local, BackupDialogs& dialogs) {
  auto chosen = dialogs.open_dialog(kImportDialogTitle);
  if (!chosen) return get_state(local);
  try {
    auto backup = read_backup(*chosen);
    if (!backup) return std::unexpected(std::move(backup.error()));
    return merge_into_local(local, std::move(*backup));
  } catch (const std::bad_alloc&) {
    // Only the unlocked read and parse get here; the locked part answers for
    // itself.
    return std::unexpected(platform::system_error_text(ENOMEM));
  }
}

std::expected<void, std::string> merge_backup_ops(Store& store, Backup backup) {
  if (backup.version != 1) return failure(kInvalidKelvoryBackup);
  // All or nothing as far as the rules go: one bad operation merges none.
  if (!std::all_of(backup.ops.begin(), backup.ops.end(), [](const Op& op) { return validate_op(op); })) {
    return failure(kInvalidKelvoryBackup);
  }

  for (Op& op : backup.ops) {
    store.clock = std::max(store.clock, op.n);
    // An export lists its operations in key order, so into a log that holds
    // nothing later they all go on the end without a search.
    auto at = store.ops.end();
    if (!store.ops.empty() && !(store.ops.rbegin()->first < op.id)) {
      at = store.ops.lower_bound(op.id);
      if (at != store.ops.end() && at->first == op.id) {
        if (at->second == op) continue;  // the same operation again
        return failure(kConflictingOperation);
      }
    }
    std::string id = op.id;
    store.ops.emplace_hint(at, std::move(id), std::move(op));
  }
  return {};
}

}  // namespace kelvory::store
