// Test helpers shared by the platform and store tests: a scratch folder that
// removes itself, a small full-able tmpfs, and whole-file helpers.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvory::testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelvory-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) std::abort();
    path_ = buffer.data();
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A tmpfs of `bytes` mounted on a scratch folder, for real "disk full"
// failures. mounted() is false where mounting is not allowed (a container
// without the capability): tests then skip, except under CI (CI=true), where
// a skipped full-disk test would hide that it never ran. Use
// KELVORY_NEED_MOUNTED(disk) at the top of such a test.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return folder_.path(); }
  fs::path operator/(const fs::path& name) const { return folder_.path() / name; }

 private:
  ScratchFolder folder_;
  bool mounted_ = false;
};

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

#define KELVORY_NEED_MOUNTED(disk)                              \
  do {                                                          \
    if (!(disk).mounted()) {                                    \
      if (::kelvory::testing_support::running_in_ci())          \
        FAIL() << "CI=true but a tmpfs cannot be mounted here"; \
      GTEST_SKIP() << "mounting a tmpfs is not allowed here";   \
    }                                                           \
  } while (false)

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names in `folder` that start with ".tmp" (leftovers of atomic writes).
inline std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace kelvory::testing_support
