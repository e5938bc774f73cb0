// The per-user protection of the shared-workspace file: what turns the
// workspace's plaintext into the bytes on disk and back.
//
// AES-256-GCM (OpenSSL) with a fresh 96-bit nonce for every protect, under
// one 256-bit key of the user's that lives
//   - in the desktop's Secret Service (libsecret): one item in the default
//     collection, under a schema named by the application id with the
//     attribute purpose = "shared-workspace". It is looked up and stored
//     without ever prompting: a locked or missing default collection is a
//     failure, never a prompt and never a reason to make a new key;
//   - or, only where no Secret Service answers on the session bus (no bus,
//     or none running there and none activatable), in the key file
//     <key folder>/shared-workspace.key: 32 bytes, mode 0600, in a folder of
//     mode 0700, put in place with an exclusive link so that a key file that
//     exists is never replaced.
// A key is made only when protecting, its store holds none yet and the
// caller allows it (the caller refuses while a file exists that no key opens,
// so such a file is never replaced by one under a new key); unprotecting
// never makes one.
//
// The protected bytes (opaque to everyone else):
//   byte 0       format version, 1
//   byte 1       the store of the key: 1 the Secret Service, 2 the key file
//   bytes 2-13   the nonce
//   then         the ciphertext (as long as the plaintext), the 16-byte tag
// The additional data is the two header bytes followed by the binding text
// (the application id and the file's name), so a blob only opens as that
// file of that application, with its header unchanged.
//
// Thread-safe (no shared state); it blocks on D-Bus and the disk. All the
// D-Bus and Secret Service calls of one protect or unprotect end within 5 s
// together, so a Secret Service that holds its name but never answers costs
// the caller (the UI thread) a failure after 5 s, not D-Bus's 25 s per call.
// The callers hold the shared-storage mutex around it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelvory::platform {

enum class Protection { Protect, Unprotect };

struct WorkspaceKeys {
  std::string app_id;                  // the Secret Service schema's name
  std::filesystem::path key_folder;    // where the key file lives, when it is used
  std::string binding;                 // bound into the additional data
};

inline constexpr size_t kMaxWorkspaceBytes = 33'554'432;

// The message of every failure to find, make or use the key, or to open a blob.
inline constexpr std::string_view kProtectionFailed =
    "Could not unlock or protect the shared workspace. Existing data was preserved.";

// The transformed bytes. Failure: "Shared storage size limit reached." when
// `bytes` is empty or above kMaxWorkspaceBytes; otherwise kProtectionFailed
// (no key to be had, a locked keyring, a damaged blob or one made under
// another key, a result outside 1 to kMaxWorkspaceBytes bytes).
// `may_make_key` is asked only when protecting finds no key in its store;
// false (or none given) fails instead of making one.
std::expected<std::string, std::string> protect_shared_workspace(std::string_view bytes, Protection direction,
                                                                 const WorkspaceKeys& keys,
                                                                 const std::function<bool()>& may_make_key = {});

}  // namespace kelvory::platform
