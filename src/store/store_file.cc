// The store file: "data.json" found, loaded or created at start-up, and
// every save of a Store to it.
#include "store/store_file.h"

#include <memory>
#include <system_error>
#include <utility>

#include "platform/file.h"

namespace kelvory::store {

std::expected<void, std::string> save_store(const std::filesystem::path& path, const Store& store) {
  return platform::atomic_write(path, [&store](json::Sink& sink) { return serialize_store(store, sink); });
}

std::expected<void, std::string> set_up_store(StateRegistry& states, const std::filesystem::path& folder) {
  if (auto created = platform::create_folders(folder); !created) return std::unexpected(created.error());

  // Held absolute: the path is answered as "path" in every state view and
  // must not change meaning if the working folder does.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(folder, ec);
  if (ec) return std::unexpected(platform::system_error_text(ec.value()));
  std::filesystem::path store_path = base / "data.json";
  std::filesystem::path shared_path = base / "shared-v1.dpapi";

  auto disk = std::make_shared<SharedStorage>();
  disk->path = shared_path;
  states.manage(disk);

  Store store;
  auto info = platform::file_info(store_path);
  if (!info) {
    // Only absence makes a new store: a file that exists but cannot be
    // inspected must never be replaced by an empty one.
    if (info.error().kind != platform::FileError::Kind::NotFound) return std::unexpected(info.error().message);
    store.version = 1;
    store.device = new_uuid();
    store.clock = 0;
    if (auto saved = save_store(store_path, store); !saved) return std::unexpected(saved.error());
  } else {
    auto bytes = platform::read_file(store_path);
    if (!bytes) return std::unexpected(bytes.error().message);
    auto parsed = deserialize_store(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto valid = validate_store(*parsed); !valid) return std::unexpected(valid.error());
    store = std::move(*parsed);
  }

  auto local = std::make_shared<LocalStore>();
  local->path = store_path;
  local->store = std::move(store);
  states.manage(local);
  return {};
}

}  // namespace kelvory::store
