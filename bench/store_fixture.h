// Helpers of the store benchmarks: a scratch folder, timing, medians and a log
// shaped like real use, loaded from its file.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/store.h"
#include "store/store_file.h"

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

// A log shaped like real use: about eight ops per item, one list per twenty
// tasks, every field kind present, a few items deleted.
inline store::Store make_store(size_t ops) {
  store::Store s;
  s.device = store::new_uuid();
  std::vector<std::string> lists, tasks;
  static const char* kTaskFields[] = {"title", "notes", "done", "important", "due", "myDay", "list", "steps"};
  size_t items = std::max<size_t>(ops / 8, 1);
  for (size_t i = 0; i < items; ++i) (i % 21 == 0 ? lists : tasks).push_back(store::new_uuid());
  if (tasks.empty()) tasks.push_back(store::new_uuid());
  for (size_t i = 0; i < ops; ++i) {
    store::Op op;
    op.id = store::new_uuid();
    op.device = i % 3 == 0 ? std::string("f0e1d2c3-b4a5-4968-8776-655443322110") : s.device;
    op.n = ++s.clock;
    if (i % 25 == 0 && !lists.empty()) {
      op.kind = "list";
      op.target = lists[i % lists.size()];
      op.field = i % 50 == 0 ? "title" : "color";
      op.value = std::string("List number ") + std::to_string(i);
    } else {
      op.kind = "task";
      op.target = tasks[i % tasks.size()];
      op.field = i % 997 == 0 ? "deleted" : kTaskFields[(i / tasks.size()) % 8];
      if (op.field == "deleted") op.value = true;
      else if (op.field == "done" || op.field == "important") op.value = i % 2 == 0;
      else if (op.field == "steps") op.value = json::Array{"first step", "second step"};
      else if (op.field == "due" || op.field == "myDay") op.value = "2025-03-14";
      else if (op.field == "list") op.value = lists.empty() ? std::string() : lists[i % lists.size()];
      else if (op.field == "notes") op.value = "Some notes about this task, long enough to look real.";
      else op.value = "Task title " + std::to_string(i);
    }
    std::string key = op.id;
    s.ops.emplace(std::move(key), std::move(op));
  }
  return s;
}

// make_store(ops) saved to `path` and loaded back from that file, as the
// program does at start-up (the log's nodes then sit in memory in key order,
// as they do in the running program); nothing when a step fails.
inline std::optional<store::Store> saved_and_loaded(const std::filesystem::path& path, size_t ops) {
  if (!store::save_store(path, make_store(ops))) return std::nullopt;
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  auto loaded = store::deserialize_store(*bytes);
  if (!loaded || !store::validate_store(*loaded)) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace kelvory::bench
