// The per-user data folder of the application id (XDG base directories).
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  auto in = [&](size_t at, unsigned lo, unsigned hi) { return at < n && p[at] >= lo && p[at] <= hi; };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in
    // (the narrowed ranges refuse overlong forms, surrogates and code points
    // above U+10FFFF).
    size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, lo = 0xA0;
    else if (b == 0xED) length = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, hi = 0x8F;
    size_t good = 1;  // bytes of a valid prefix seen so far
    if (length > 0 && in(i + 1, lo, hi)) {
      good = 2;
      while (good < length && in(i + good, 0x80, 0xBF)) ++good;
    }
    if (length > 0 && good == length) {
      out.append(bytes.substr(i, length));
    } else {
      // One replacement for the longest valid-looking prefix (the maximal
      // subpart), so the next byte gets its own chance to start a sequence.
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace kelvory::platform
