// Where the shared workspace's key lives, and how it is found or made.
//
// One 256-bit key of the user's, in one of two stores:
//   - the desktop's Secret Service (libsecret): one item in the default
//     collection, under a schema named by the application id with the
//     attribute purpose = "shared-workspace". It is looked up and stored
//     without ever prompting: a locked or missing default collection is a
//     failure, never a prompt and never a reason to make a new key;
//   - or, only where no Secret Service answers on the session bus (no bus,
//     or none running there and none activatable), the key file
//     <key folder>/shared-workspace.key: 32 bytes, mode 0600, in a folder of
//     mode 0700, put in place with an exclusive link so that a key file that
//     exists is never replaced.
// A key is made only for protecting, when its store holds none yet and the
// caller allows it; a lookup for unprotecting never makes one.
//
// Every D-Bus and Secret Service call of one lookup ends within 5 s
// together, so a Secret Service that holds its name but never answers costs
// the caller (the UI thread) a failure after 5 s, not D-Bus's 25 s per call.
//
// Thread-safe (no shared state); it blocks on D-Bus and the disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelvory::platform {

// Where the keys of one workspace file live and what its blobs are bound to.
struct WorkspaceKeys {
  std::string app_id;                  // the Secret Service schema's name
  std::filesystem::path key_folder;    // where the key file lives, when it is used
  std::string binding;                 // bound into the blob's additional data
};

// Which store holds a blob's key (its number is written into the blob).
enum class KeyStore : std::uint8_t { SecretService = 1, KeyFile = 2 };

inline constexpr std::size_t kWorkspaceKeyBytes = 32;

// A key that is wiped when it goes.
struct WorkspaceKey {
  std::array<std::uint8_t, kWorkspaceKeyBytes> bytes{};
  WorkspaceKey() = default;
  WorkspaceKey(const WorkspaceKey&) = delete;
  WorkspaceKey& operator=(const WorkspaceKey&) = delete;
  ~WorkspaceKey();
};

// The key for protecting, in the store in use now: the Secret Service when
// one answers on the session bus, otherwise the key file. When that store
// holds no key, `may_make_key` (none given: false) is asked before one is
// made there. Answers the store, or nullopt on any failure (the bus did not
// tell in time, a locked keyring, no key and none to be made, an unusable
// key file).
std::optional<KeyStore> key_for_protecting(const WorkspaceKeys& keys, const std::function<bool()>& may_make_key,
                                           WorkspaceKey& key);

// The key that `store` holds for unprotecting; never makes one. False on
// any failure.
bool key_for_unprotecting(KeyStore store, const WorkspaceKeys& keys, WorkspaceKey& key);

}  // namespace kelvory::platform
