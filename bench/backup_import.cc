// Import of a backup just under the 50 MiB limit (read, parse, merge into a
// copy of a fresh store, save with its flush to disk) against reading and
// parsing the same file with RapidJSON's SAX reader and a handler that keeps
// nothing: the floor for any strict reader with error positions. The whole
// command, which also folds the new log into a state view, is printed beside.
//
// Prints the best of a few runs of each, and the ratio of the first two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "measure.h"
#include "platform/file.h"
#include "store/backup.h"
#include "store/change.h"
#include "store/store_file.h"
#include "support/store_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvory;
using namespace kelvory::bench;

constexpr int kRuns = 5;

class FixedDialog final : public store::BackupDialogs {
 public:
  explicit FixedDialog(fs::path path) : path_(std::move(path)) {}
  std::optional<fs::path> save_dialog(std::string_view, std::string_view) override { return path_; }
  std::optional<fs::path> open_dialog(std::string_view) override { return path_; }

 private:
  fs::path path_;
};

// A backup of many tasks, every task carrying the usual fields, in key order
// as an export writes it, as close under the size limit as whole ops allow.
std::string make_backup() {
  auto uuid = [](uint64_t i) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(i >> 20),
                  static_cast<unsigned long long>(i));
    return std::string(buffer);
  };
  const std::string devices[] = {uuid(0xd1), uuid(0xd2), uuid(0xd3)};
  std::vector<store::Op> ops;
  uint64_t n = 0;
  size_t bytes = std::string_view(R"({"version":1,"ops":[]})").size();
  bool full = false;
  for (uint64_t item = 0; !full; ++item) {
    const std::string target = uuid(item);
    auto add = [&](std::string field, json::Value value) {
      if (full) return;
      store::Op op{uuid(1'000'000'000 + n + 1), devices[n % 3], n + 1, "task", target, std::move(field),
                   std::move(value)};
      json::StringSink one;
      if (!store::serialize_op(op, one)) std::abort();
      size_t more = one.out.size() + (ops.empty() ? 0 : 1);
      if (bytes + more > store::kMaxBackupSize) {
        full = true;
        return;
      }
      bytes += more;
      ++n;
      ops.push_back(std::move(op));
    };
    add("title", json::Value("Task number " + std::to_string(item) + " with a plain title"));
    add("notes", json::Value("Some notes \"quoted\" and caf\xC3\xA9 \xE2\x9C\x93 for item " + std::to_string(item)));
    add("done", json::Value(item % 3 == 0));
    add("list", json::Value(uuid(item / 50)));
    add("steps", json::Value(json::Array{json::Value("first step"), json::Value("second step")}));
    if (item % 7 == 0) add("deleted", json::Value(true));
  }
  std::sort(ops.begin(), ops.end(), [](const store::Op& a, const store::Op& b) { return a.id < b.id; });
  json::StringSink sink;
  if (!store::serialize_backup(ops, sink) || sink.out.size() != bytes) std::abort();
  return sink.out;
}

// A fresh store folder, as a first start makes it.
std::unique_ptr<testing_support::StartedStore> fresh_store(const fs::path& folder) {
  auto made = testing_support::start_store(folder);
  if (!made->result) {
    std::fprintf(stderr, "setup: %s\n", made->result.error().c_str());
    std::exit(1);
  }
  return made;
}

// Read, parse, merge into a copy of the store, save: the import's own work.
double pipeline_once(const fs::path& folder, const fs::path& backup) {
  auto made = fresh_store(folder);
  store::LocalStore& local = *made->local();
  auto start = Clock::now();
  auto read = store::read_backup(backup);
  if (!read) std::exit(1);
  store::Store copy = store::clone_store(local.store);
  if (!store::merge_backup_ops(copy, std::move(*read))) std::exit(1);
  if (!store::save_store(local.path, copy)) std::exit(1);
  std::swap(local.store, copy);
  double ms = ms_since(start);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ms;
}

// The whole command, the new state view of every task included.
double command_once(const fs::path& folder, const fs::path& backup) {
  auto made = fresh_store(folder);
  FixedDialog dialog(backup);
  auto start = Clock::now();
  auto imported = store::import_backup(*made->local(), dialog);
  double ms = ms_since(start);
  if (!imported) {
    std::fprintf(stderr, "import: %s\n", imported.error().c_str());
    std::exit(1);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ms;
}

double sax_once(const fs::path& backup) {
  auto start = Clock::now();
  auto bytes = platform::read_file(backup, store::kMaxBackupSize);
  if (!bytes) std::exit(1);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(bytes->c_str());
  rapidjson::BaseReaderHandler<> handler;
  auto parsed = reader.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseIterativeFlag>(stream, handler);
  double ms = ms_since(start);
  if (parsed.IsError()) {
    std::fprintf(stderr, "sax: %s at %zu\n", rapidjson::GetParseError_En(parsed.Code()), parsed.Offset());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main() {
  const fs::path scratch = fs::temp_directory_path() / ("kelvory-bench-backup-" + store::new_uuid());
  fs::create_directories(scratch);
  const fs::path backup = scratch / "backup.json";
  {
    std::string text = make_backup();
    std::ofstream(backup, std::ios::binary) << text;
  }

  double sax = 1e300, pipeline = 1e300, command = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    sax = std::min(sax, sax_once(backup));
    pipeline = std::min(pipeline, pipeline_once(scratch / "pipeline", backup));
    command = std::min(command, command_once(scratch / "command", backup));
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  std::printf("MS backup_import_50mib_sax %.1f\n", sax);
  std::printf("MS backup_import_50mib %.1f\n", pipeline);
  std::printf("MS backup_import_50mib_command %.1f\n", command);
  std::printf("RATIO backup_import_50mib %.2f\n", pipeline / sax);
  return 0;
}
