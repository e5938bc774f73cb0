// edit_item (clone, apply, save with fsync, fold) against its floor: writing
// the same document bytes, already serialized, to a temporary file, fsync and
// rename over the target. Also the fold (build_state_view) alone.
//
// Prints `RATIO edit_<size> <edit / floor>` and `MS state_view_<size> <ms>`
// (plus `MS edit_<size>` and `MS edit_floor_<size>`), medians of repeated runs
// that alternate the two sides so that disk noise hits both alike.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "json/sink.h"
#include "store/local_commands.h"
#include "measure.h"
#include "support/store_fixtures.h"

namespace {

using namespace kelvory;
using namespace kelvory::bench;
namespace fs = std::filesystem;

// The floor: the bytes exist already; only the file work remains.
void write_fsync_rename(const fs::path& folder, const fs::path& target, const std::string& bytes) {
  fs::path temp = folder / ".floor-temp";
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) std::abort();
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  ::close(fd);
}

void run(size_t ops, const char* label, int rounds, const fs::path& folder) {
  store::LocalStore local;
  local.path = folder / "data.json";
  auto loaded = testing_support::saved_and_loaded(local.path, ops);
  if (!loaded) std::abort();
  local.store = std::move(*loaded);

  std::vector<double> edit_ms, floor_ms, view_ms;
  fs::path floor_target = folder / "floor.json";
  for (int r = 0; r < rounds; ++r) {
    store::Patch patch{{"title", "Edited " + std::to_string(r)}};
    auto start = Clock::now();
    auto answer = store::edit_item(local, "task", std::string("bench-task"), patch);
    edit_ms.push_back(ms_since(start));
    if (!answer) {
      std::fprintf(stderr, "edit_item failed: %s\n", answer.error().c_str());
      std::exit(1);
    }

    json::StringSink bytes;
    if (!store::serialize_store(local.store, bytes)) std::abort();
    start = Clock::now();
    write_fsync_rename(folder, floor_target, bytes.out);
    floor_ms.push_back(ms_since(start));

    start = Clock::now();
    auto view = store::build_state_view(local.store, local.path);
    view_ms.push_back(ms_since(start));
    if (!view.is_object()) std::abort();
  }
  double edit = median(edit_ms), floor = median(floor_ms);
  std::printf("MS edit_%s %.3f\n", label, edit);
  std::printf("MS edit_floor_%s %.3f\n", label, floor);
  std::printf("RATIO edit_%s %.3f\n", label, edit / floor);
  std::printf("MS state_view_%s %.3f\n", label, median(view_ms));
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto scratch = make_scratch_folder("bench-edit");
  if (!scratch) return 1;
  fs::path folder = *scratch;

  run(1000, "1k", 61, folder);
  run(10000, "10k", 31, folder);
  run(100000, "100k", 15, folder);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
