// The per-user protection of the shared-workspace file: what turns the
// workspace's plaintext into the bytes on disk and back.
//
// AES-256-GCM (OpenSSL) with a fresh 96-bit nonce for every protect, under
// the user's workspace key (workspace_key.h: in the Secret Service, or in the
// key file where none answers). A key is made only when protecting finds
// none in its store and the caller allows it (the caller refuses while a
// file exists that no key opens, so such a file is never replaced by one
// under a new key); unprotecting never makes one.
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
// Thread-safe (no shared state); it blocks on D-Bus (the key lookup ends
// within 5 s, see workspace_key.h) and the disk. The callers hold the
// shared-storage mutex around it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/workspace_key.h"

namespace kelvory::platform {

enum class Protection { Protect, Unprotect };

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
