// The protected shared-workspace file: the bodies of shared_save and shared_load.
#include "shared/workspace_file.h"

#include <string_view>
#include <utility>

#include "command/failure.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/file.h"

namespace kelvory::shared {
namespace {

// Moves the workspace document between a JSON value and the protected bytes on disk. Saving goes
// from value to text to protected blob to file, and loading runs the same path backwards. Both
// take the PoisonLock before anything else and stop at the first failed step, and both need the
// keys that workspace_keys derives from the same disk path and app id.
constexpr std::string_view kSizeLimit = "Shared storage size limit reached.";
constexpr std::string_view kUnavailable = "Shared storage unavailable.";

bool version_is_one(const json::Value& state) {
  const json::Value* version = state.find("version");
  // The kind is tested before the value is read as an integer, so a missing version or the string
  // "1" is refused. The caller checks is_object first.
  return version && version->kind() == json::Value::Kind::Int && version->as_int() == 1;
}

std::string_view stage_message(platform::WriteStage stage) {
  switch (stage) {
    case platform::WriteStage::InvalidPath: return "Invalid shared path.";
    case platform::WriteStage::Create: return "Could not create shared storage.";
    case platform::WriteStage::Write:
    case platform::WriteStage::Flush: return "Could not save shared storage.";
    case platform::WriteStage::Replace: return "Could not replace shared storage; existing data was preserved.";
  }
  return "Could not save shared storage.";
}

}  // namespace

// For the path "/data/w.json" and the app id "app" this gives the folder "/data/keys" and the
// binding "app/w.json". A bare file name has no parent, and the folder is then left empty instead
// of becoming a "keys" in the working folder.
platform::WorkspaceKeys workspace_keys(const store::SharedStorage& disk, const std::string& app_id) {
  return platform::WorkspaceKeys{
      app_id,
      disk.path.has_parent_path() ? disk.path.parent_path() / "keys" : std::filesystem::path(),
      app_id + "/" + disk.path.filename().string(),
  };
}

std::expected<void, std::string> shared_save(store::SharedStorage& disk, const json::Value& state,
                                             const platform::WorkspaceKeys& keys) {
  store::PoisonLock lock(disk);
  if (lock.poisoned()) return fail(kUnavailable);
  if (!state.is_object() || !version_is_one(state)) return fail("Invalid shared workspace.");
  std::string text = json::to_string(state);
  if (text.size() > platform::kMaxWorkspaceBytes) return fail(kSizeLimit);
  // A new key only where no file would be lost to it: none exists, or the
  // one there opens with a key of its own.
  auto may_make_key = [&] {
    auto info = platform::file_info(disk.path);
    // Only NotFound proves that there is no file to lose. Any other failed look answers false,
    // since a file may still be there.
    if (!info) return info.error().kind == platform::FileError::Kind::NotFound;
    auto old = platform::read_file(disk.path, platform::kMaxWorkspaceBytes);
    // The old text is dropped; only whether it opens counts. A file that is unreadable, above the
    // limit or closed to these keys forbids a new key.
    return old && platform::protect_shared_workspace(*old, platform::Protection::Unprotect, keys).has_value();
  };
  auto blob = platform::protect_shared_workspace(text, platform::Protection::Protect, keys, may_make_key);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The blob is complete before the file is touched, so a failed protection returns above with the
  // old file in place.
  auto written = platform::atomic_write_staged(disk.path, [&](json::Sink& sink) { return sink.write(*blob); });
  if (!written) return fail(stage_message(written.error().stage));
  return {};
}

std::expected<json::Value, std::string> shared_load(store::SharedStorage& disk, const platform::WorkspaceKeys& keys) {
  store::PoisonLock lock(disk);
  if (lock.poisoned()) return fail(kUnavailable);
  auto info = platform::file_info(disk.path);
  if (!info) {
    if (info.error().kind == platform::FileError::Kind::NotFound) return json::Value(nullptr);
    return fail("Could not inspect shared storage.");
  }
  // Size is judged only for regular files. The file may still grow after this look, which is why
  // read_file gets the same limit and its TooLarge maps to the same message.
  if (info->is_regular && (info->size == 0 || info->size > platform::kMaxWorkspaceBytes)) return fail(kSizeLimit);
  auto bytes = platform::read_file(disk.path, platform::kMaxWorkspaceBytes);
  if (!bytes) {
    if (bytes.error().kind == platform::FileError::Kind::TooLarge) return fail(kSizeLimit);
    return fail("Could not read shared storage.");
  }
  auto plain = platform::protect_shared_workspace(*bytes, platform::Protection::Unprotect, keys);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto value = json::parse(*plain);
  if (!value) return fail("Invalid shared workspace. Existing data was preserved.");
  return std::move(*value);
}

}  // namespace kelvory::shared
