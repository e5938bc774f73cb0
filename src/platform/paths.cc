// The per-user data folder of the application id (XDG base directories).
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "json/utf8.h"

namespace kelvory::platform {

namespace {

// HOME first (what the user's session says), then the password database, as
// a shell would.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_folder(std::string_view app_id) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    std::string home = home_folder();
    if (home.empty() || home[0] != '/') {
      return std::unexpected(std::string(
          "Could not find the local data folder: neither XDG_DATA_HOME nor a home folder is set."));
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(app_id);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    json::Utf8Sequence sequence = json::utf8_sequence_at(bytes, i);
    // One replacement for the maximal subpart of a bad sequence, so the next
    // byte gets its own chance to start one.
    if (sequence.valid) out.append(bytes.substr(i, sequence.length));
    else out.append(kReplacement);
    i += sequence.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace kelvory::platform
