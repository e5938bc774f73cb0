// What the back end does for one answer at 10,000 tasks (about 57,000 ops,
// 14 MB, the shape of the page's benchmarks): get_state and edit_item from
// the call to the answer's JSON text as the window hands it to the page, and
// their parts: the fold into a tree and its text (the old way of answering)
// against the fold straight into text, and the save alone.
//
// Prints `MS get_state_10k_tasks`, `MS edit_item_10k_tasks`,
// `MS fold_tree_text_10k_tasks`, `MS fold_text_10k_tasks` and
// `MS save_10k_tasks`, medians of 21 rounds.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "json/writer.h"
#include "store/local_commands.h"
#include "measure.h"
#include "support/store_fixtures.h"

namespace {

using namespace kelvory;
using namespace kelvory::bench;
namespace fs = std::filesystem;

}  // namespace

int main() {
  auto scratch = make_scratch_folder("bench-answer");
  if (!scratch) return 1;
  fs::path folder = *scratch;
  store::LocalStore local;
  local.path = folder / "data.json";
  auto loaded = testing_support::saved_and_loaded(local.path, testing_support::task_store(10000));
  if (!loaded) return 1;
  local.store = std::move(*loaded);

  constexpr int kRounds = 21;
  std::vector<double> tree, text, save, edit, state;
  for (int r = 0; r < kRounds; ++r) {
    // The tree, written and freed, as the answer used to be made.
    auto start = Clock::now();
    std::string from_tree;
    {
      json::Value view = store::build_state_view(local.store, local.path);
      from_tree = json::to_string(view);
    }
    tree.push_back(ms_since(start));
    start = Clock::now();
    std::string direct = store::write_state_view(local.store, local.path).text;
    text.push_back(ms_since(start));
    if (direct != from_tree) {
      std::fprintf(stderr, "the two folds differ\n");
      return 1;
    }

    start = Clock::now();
    if (!store::save_store(local.path, local.store)) return 1;
    save.push_back(ms_since(start));

    store::Patch patch{{"title", "Edited " + std::to_string(r)}};
    start = Clock::now();
    {
      auto answer = store::edit_item(local, "task", std::string("bench-task"), patch);
      if (!answer) return 1;
      std::string sent = json::into_text(std::move(*answer));
      edit.push_back(ms_since(start));
    }
    start = Clock::now();
    {
      auto answer = store::get_state(local);
      if (!answer) return 1;
      std::string sent = json::into_text(std::move(*answer));
      state.push_back(ms_since(start));
    }
  }
  std::printf("MS get_state_10k_tasks %.3f\n", median(state));
  std::printf("MS edit_item_10k_tasks %.3f\n", median(edit));
  std::printf("MS fold_tree_text_10k_tasks %.3f\n", median(tree));
  std::printf("MS fold_text_10k_tasks %.3f\n", median(text));
  std::printf("MS save_10k_tasks %.3f\n", median(save));
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
