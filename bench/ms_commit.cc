// microsoft_commit (the whole command body and its answer) of one preview of 500 lists and 5000 tasks into
// a store of 100k ops, against one edit_item on the same store: both end in
// one save of (nearly) the same file with its flush to disk, which is the
// floor of any commit.
//
// Prints `RATIO commit_5000 <commit / edit>` and the two times
// (`MS commit_5000`, `MS commit_edit_100k`), medians of alternating runs.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "microsoft/import_commit.h"
#include "store/local_commands.h"
#include "measure.h"
#include "support/store_fixtures.h"

namespace {

using namespace kelvory;
using namespace kelvory::bench;
namespace fs = std::filesystem;

std::string import_id(std::mt19937_64& rng, const char* kind) {
  static const char* hex = "0123456789abcdef";
  std::string id = std::string("ms-") + kind + "-";
  for (int i = 0; i < 64; ++i) id += hex[rng() % 16];
  return id;
}

std::vector<microsoft::ImportedList> make_preview(std::mt19937_64& rng, size_t lists, size_t tasks_per_list) {
  std::vector<microsoft::ImportedList> preview;
  for (size_t l = 0; l < lists; ++l) {
    microsoft::ImportedList list{import_id(rng, "list"), "Imported list " + std::to_string(l), {}};
    for (size_t t = 0; t < tasks_per_list; ++t) {
      microsoft::ImportedTask task;
      task.id = import_id(rng, "task");
      task.title = "Imported task " + std::to_string(l) + "." + std::to_string(t);
      task.due = t % 3 ? "" : "2025-05-01";
      task.notes = t % 2 ? "" : "Notes that came with the task from Microsoft.";
      task.steps = {"[x] first step", "second step"};
      task.done = t % 4 == 0;
      task.important = t % 5 == 0;
      list.tasks.push_back(std::move(task));
    }
    preview.push_back(std::move(list));
  }
  return preview;
}

}  // namespace

int main() {
  auto scratch = make_scratch_folder("bench-ms-commit");
  if (!scratch) return 1;
  fs::path folder = *scratch;

  store::LocalStore local;
  local.path = folder / "data.json";
  auto loaded = testing_support::saved_and_loaded(local.path, 100000);
  if (!loaded) return 1;
  const store::Store original = std::move(*loaded);

  std::mt19937_64 rng(11);
  std::vector<double> commit_ms, edit_ms;
  for (int round = 0; round < 7; ++round) {
    auto preview = make_preview(rng, 500, 10);
    std::vector<std::string> selected;
    for (const auto& list : preview) selected.push_back(list.id);

    local.store = original;
    microsoft::ImportSession session;
    session.pending = preview;
    auto start = Clock::now();
    auto committed = microsoft::microsoft_commit(local, session, selected, false);
    auto answer = committed ? microsoft::serialize_commit_result(*committed) : json::Value();
    commit_ms.push_back(ms_since(start));
    if (!committed || committed->counts.new_tasks != 5000) {
      std::fprintf(stderr, "commit failed: %s\n", committed ? "wrong counts" : committed.error().c_str());
      return 1;
    }

    local.store = original;
    start = Clock::now();
    auto edited = store::edit_item(local, "task", std::string("bench-task"), {{"title", "Edited"}});
    edit_ms.push_back(ms_since(start));
    if (!edited) return 1;
  }
  double commit = median(commit_ms), edit = median(edit_ms);
  std::printf("MS commit_5000 %.3f\n", commit);
  std::printf("MS commit_edit_100k %.3f\n", edit);
  std::printf("RATIO commit_5000 %.3f\n", commit / edit);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
