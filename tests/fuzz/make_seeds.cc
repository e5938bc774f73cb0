// Writes the generated part of the fuzz seed corpus into the folder given:
// a "data.json" such as the program writes (tasks and lists with every field,
// escapes, non-ASCII text, clock values up to the largest), the same log as
// a backup, and one Op document.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/sink.h"
#include "store/backup_document.h"
#include "store/store.h"
#include "support/store_fixtures.h"

using namespace kelvory;

namespace {

// Grows one store in memory op by op, then serializes it three ways and saves each result as a
// file. Nothing is saved until all three serializations have succeeded. The last op is kept in a
// variable of its own, because it goes both into the store and alone into "op.json". Exit code 2
// means wrong usage, 1 a failed serialization or save.
bool save(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);

  store::Store s = testing_support::store_of("8c1f0a52-3d4e-4b6f-9a7c-2e5d8f1b3c60", 0, {});
  const json::Value texts[] = {json::Value("Buy milk"), json::Value("quote \" slash \\ tab \t bell \x07"),
                               json::Value("caf\xC3\xA9 \xF0\x9F\x98\x80"), json::Value("")};
  // Every third op from another device.
  auto add = [&](std::string kind, std::string target, std::string field, json::Value value) {
    // Read before the append. The op ids come from this number, so they stay distinct only while
    // append_op moves s.clock forward. Clock values 3, 6, 9 get the other device.
    uint64_t n = s.clock + 1;
    testing_support::append_op(s, "op-" + std::to_string(n), n % 3 ? s.device : "other-device_2", std::move(kind),
                               std::move(target), std::move(field), std::move(value));
  };
  for (int i = 0; i < 4; ++i) {
    std::string task = "task-" + std::to_string(i);
    add("task", task, "title", texts[i]);
    // Shifted by one, so each text is a title once and notes once: task-3 has the empty title and
    // "Buy milk" as notes.
    add("task", task, "notes", texts[(i + 1) % 4]);
    add("task", task, "done", json::Value(i % 2 == 0));
    add("task", task, "important", json::Value(i % 2 == 1));
    add("task", task, "myDay", json::Value("2026-12-21"));
    add("task", task, "due", json::Value("2026-12-24"));
    add("task", task, "list", json::Value("list-0"));
    add("task", task, "steps", json::Value(json::Array{texts[0], texts[2]}));
  }
  add("task", "task-0", "steps", json::Value(json::Array{}));
  add("task", "task-3", "deleted", json::Value(true));
  add("list", "list-0", "title", json::Value("Groceries"));
  add("list", "list-0", "color", json::Value("#3366ff"));
  // list-1 gets no other op, so the corpus has a deletion of something never titled.
  add("list", "list-1", "deleted", json::Value(true));
  // Built and inserted by hand because append_op takes no clock value. s.clock is then raised to
  // match, so it is not behind the op.
  store::Op last =
      testing_support::make_op("op-last", s.device, store::kMaxClock, "task", "task-1", "repeat", json::Value("weekly"));
  s.ops.emplace(last.id, last);
  s.clock = store::kMaxClock;

  json::StringSink document, backup, one;
  std::vector<store::Op> ops;
  for (const auto& [id, op] : s.ops) ops.push_back(op);
  if (!store::serialize_store(s, document) || !store::serialize_backup(ops, backup) ||
      !store::serialize_op(last, one)) {
    return 1;
  }
  if (!save(folder / "data.json", document.out) || !save(folder / "backup.json", backup.out) ||
      !save(folder / "op.json", one.out)) {
    std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
