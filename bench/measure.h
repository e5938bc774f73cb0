// Helpers of the store benchmarks: a scratch folder, timing and medians. The
// stores they measure come from the tests' fixtures (support/store_fixtures.h).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


namespace kelvory::bench {

using Clock = std::chrono::steady_clock;

// A new folder <name>-XXXXXX for one run's files, or nothing when it cannot be
// made. Beside the build when run from `make bench`, so the disk is the one the
// program's data lives on in practice; the system's temporary folder otherwise.
inline std::optional<std::filesystem::path> make_scratch_folder(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path();
  if (const char* build = std::getenv("KELVORY_BUILD_DIR"); build && fs::is_directory(build)) base = build;
  std::string pattern = (base / (name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kelvory::bench
