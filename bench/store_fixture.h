// Helpers of the store benchmarks: timing, medians and a log shaped like real use.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "store/store.h"

namespace kelvory::bench {

using Clock = std::chrono::steady_clock;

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

}  // namespace kelvory::bench
