// The one set of store fixtures for the C++ tests, the fuzz targets and the
// benchmarks: operations, stores, the documents they are written as, a store
// folder as a first start makes it, and a large log shaped like real use.
//
// Nothing here hides a value a test asserts on: an op's device is "dev" and
// its item "t1" only where the caller leaves them out, and a store's device
// and clock are always given. Plain functions over the store's own types;
// no GoogleTest, so that the benchmarks can use them too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "command/state_registry.h"
#include "json/sink.h"
#include "json/value.h"
#include "platform/file.h"
#include "store/backup_document.h"
#include "store/local_store.h"
#include "store/store.h"
#include "store/store_file.h"

namespace kelvory::testing_support {

// An operation with all seven members given, in the order Op declares them.
inline store::Op make_op(std::string id, std::string device, uint64_t n, std::string kind, std::string target,
                         std::string field, json::Value value) {
  return store::Op{std::move(id),     std::move(device), n, std::move(kind), std::move(target), std::move(field),
                   std::move(value)};
}

// A task operation: id, field and value first, then the step and the item
// and device most tests leave at n 1, task "t1" and device "dev".
inline store::Op task_op(std::string id, std::string field, json::Value value, uint64_t n = 1,
                         std::string target = "t1", std::string device = "dev") {
  return make_op(std::move(id), std::move(device), n, "task", std::move(target), std::move(field), std::move(value));
}

// A Store of `device` at `clock` holding `ops` under their ids; a later op
// with an id already there replaces the earlier one.
inline store::Store store_of(std::string device, uint64_t clock, std::vector<store::Op> ops) {
  store::Store s;
  s.device = std::move(device);
  s.clock = clock;
  for (store::Op& op : ops) {
    std::string id = op.id;
    s.ops.insert_or_assign(std::move(id), std::move(op));
  }
  return s;
}

// Adds an op at the store's next clock value, as a stream of edits would.
inline const store::Op& append_op(store::Store& s, std::string id, std::string device, std::string kind,
                                  std::string target, std::string field, json::Value value) {
  store::Op op = make_op(std::move(id), std::move(device), s.clock + 1, std::move(kind), std::move(target),
                         std::move(field), std::move(value));
  s.clock = op.n;
  std::string key = op.id;
  return s.ops.insert_or_assign(std::move(key), std::move(op)).first->second;
}

// Ends the process with `what` and `error` on standard error: a writer into a
// string that fails leaves no document to test against.
[[noreturn]] inline void fixture_failed(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s failed: %s\n", what, error.c_str());
  std::abort();
}

// The compact document serialize_store writes for `s`.
inline std::string store_text(const store::Store& s) {
  json::StringSink sink;
  if (auto written = store::serialize_store(s, sink); !written) fixture_failed("serialize_store", written.error());
  return sink.out;
}

// The backup document serialize_backup writes for `ops`.
inline std::string backup_text(const std::vector<store::Op>& ops) {
  json::StringSink sink;
  if (auto written = store::serialize_backup(ops, sink); !written) fixture_failed("serialize_backup", written.error());
  return sink.out;
}

// A store folder set up by set_up_store as at a start: the registered states,
// what the setup answered, and the `local` state it registered (null when it
// failed).
struct StartedStore {
  StateRegistry states;
  std::expected<void, std::string> result;
  std::shared_ptr<store::LocalStore> local() const { return states.try_state<store::LocalStore>(); }
};

inline std::unique_ptr<StartedStore> start_store(const std::filesystem::path& folder) {
  auto started = std::make_unique<StartedStore>();
  started->result = store::set_up_store(started->states, folder);
  return started;
}

// A log shaped like real use: about eight ops per item, one list per twenty
// tasks, every field kind present, a few items deleted; a third of the ops
// from another device. Random ids, so two calls never give the same log.
inline store::Store realistic_store(size_t ops) {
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

// A store of `tasks` tasks over 20 lists shaped like years of use, the shape
// tests/support/large-store.mjs writes for the page's benchmarks: about 5.7
// ops per task (titles edited again, ticks undone, notes, due dates,
// subtasks), 10,000 tasks giving about 57,000 ops and 14 MB. Deterministic
// content; only the ids are random.
inline store::Store task_store(size_t tasks) {
  store::Store s;
  s.device = store::new_uuid();
  const std::string other = store::new_uuid();
  auto op = [&](const char* kind, const std::string& target, const char* field, json::Value value,
                const std::string& by) {
    append_op(s, store::new_uuid(), by, kind, target, field, std::move(value));
  };
  std::vector<std::string> lists;
  for (int i = 0; i < 20; ++i) {
    lists.push_back(store::new_uuid());
    op("list", lists.back(), "title", "List number " + std::to_string(i + 1), s.device);
  }
  auto pad = [](size_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  for (size_t i = 0; i < tasks; ++i) {
    const std::string id = store::new_uuid();
    const std::string& by = i % 3 == 0 ? other : s.device;
    const std::string n = std::to_string(i);
    op("task", id, "title", "Task " + n + " written a while ago", by);
    op("task", id, "list", i % 4 == 0 ? std::string() : lists[i % 20], by);
    op("task", id, "done", i % 3 == 0, by);
    op("task", id, "important", i % 9 == 0, by);
    if (i % 5 < 2) {
      op("task", id, "due", "20" + std::to_string(25 + i % 3) + "-" + pad(1 + i % 12) + "-" + pad(1 + i % 28), by);
    }
    if (i % 10 < 3) op("task", id, "notes", "Notes on task " + n + ": what to bring, whom to call, where it stands.", by);
    if (i % 10 == 0) op("task", id, "steps", json::Array{"first step", "second step"}, by);
    if (i % 10 == 5) op("task", id, "myDay", "2025-03-14", by);
    if (i % 5 == 0) op("task", id, "title", "Task " + n + " with a title edited later on", by);
    if (i % 10 == 1) op("task", id, "done", i % 3 != 0, by);
    if (i % 4 == 3) op("task", id, "list", lists[(i + 7) % 20], by);
    if (i % 4 == 1) op("task", id, "important", i % 8 == 1, by);
  }
  return s;
}

// `made` (realistic_store(ops) for a count) saved to `path` and loaded back
// from that file, as the program does at start-up (the log's nodes then sit
// in memory in key order, as they do in the running program); nothing when a
// step fails.
inline std::optional<store::Store> saved_and_loaded(const std::filesystem::path& path, const store::Store& made) {
  if (!store::save_store(path, made)) return std::nullopt;
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  auto loaded = store::deserialize_store(*bytes);
  if (!loaded || !store::validate_store(*loaded)) return std::nullopt;
  return std::move(*loaded);
}

inline std::optional<store::Store> saved_and_loaded(const std::filesystem::path& path, size_t ops) {
  return saved_and_loaded(path, realistic_store(ops));
}

// A log of `count` ops with varied text (words of several scripts, quotes,
// tabs, emoji), from a few devices over tasks and lists, every field kind
// present: what a reader of the document meets. The same `random` state gives
// the same content; the ids are random.
inline store::Store varied_text_store(size_t count, std::mt19937_64& random) {
  store::Store s;
  s.device = store::new_uuid();
  std::vector<std::string> devices = {s.device, store::new_uuid(), store::new_uuid()};
  std::vector<std::string> lists, tasks;
  for (size_t i = 0; i < std::max<size_t>(2, count / 200); ++i) lists.push_back(store::new_uuid());
  for (size_t i = 0; i < std::max<size_t>(4, count / 6); ++i) tasks.push_back(store::new_uuid());
  const char* words[] = {"buy", "milk", "call", "Ana", "about", "the", "report", "café", "déjà", "vu",
                         "\"quoted\"", "tab\there", "review", "PR", "#42", "→", "plan", "trip", "😀", "tax"};
  auto text = [&](size_t min, size_t max) {
    std::string t;
    size_t n = min + random() % (max - min + 1);
    for (size_t i = 0; i < n; ++i) {
      if (i) t += ' ';
      t += words[random() % std::size(words)];
    }
    return t;
  };
  for (size_t i = 0; i < count; ++i) {
    store::Op op;
    op.id = store::new_uuid();
    op.device = devices[random() % devices.size()];
    op.n = i + 1;
    unsigned pick = static_cast<unsigned>(random() % 100);
    if (pick < 8) {
      op.kind = "list";
      op.target = lists[random() % lists.size()];
      op.field = pick < 6 ? "title" : "color";
      op.value = json::Value(pick < 6 ? text(1, 3) : std::string("#3a7bd5"));
    } else {
      op.kind = "task";
      op.target = tasks[random() % tasks.size()];
      if (pick < 40) {
        op.field = "title";
        op.value = json::Value(text(2, 8));
      } else if (pick < 55) {
        op.field = pick % 2 ? "done" : "important";
        op.value = json::Value(random() % 2 == 0);
      } else if (pick < 65) {
        op.field = "notes";
        op.value = json::Value(text(5, 30));
      } else if (pick < 75) {
        op.field = pick % 2 ? "due" : "myDay";
        op.value = json::Value("2026-12-" + std::to_string(10 + random() % 20));
      } else if (pick < 82) {
        op.field = "list";
        op.value = json::Value(lists[random() % lists.size()]);
      } else if (pick < 92) {
        op.field = "steps";
        json::Array steps;
        for (size_t k = random() % 5; k > 0; --k) steps.emplace_back(text(1, 4));
        op.value = json::Value(std::move(steps));
      } else {
        op.field = "deleted";
        op.value = json::Value(true);
      }
    }
    std::string key = op.id;
    s.ops.emplace(std::move(key), std::move(op));
  }
  s.clock = count;
  return s;
}

}  // namespace kelvory::testing_support
