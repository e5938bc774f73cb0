// Where the program keeps its files, and how a path becomes text.
//
// Thread-safe (reads the environment only).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvory::platform {

// The per-user data folder of the application: $XDG_DATA_HOME/<app_id>, or
// ~/.local/share/<app_id> when XDG_DATA_HOME is unset, empty or relative (the
// XDG rule). The folder is not created. Failure: a sentence saying that no
// home folder could be found.
std::expected<std::filesystem::path, std::string> app_data_folder(std::string_view app_id);

// The path as UTF-8 text: every byte sequence that is not UTF-8 becomes one
// U+FFFD, so the text can always go into JSON.
std::string path_text(const std::filesystem::path& path);

// The same repair for any byte string.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvory::platform
