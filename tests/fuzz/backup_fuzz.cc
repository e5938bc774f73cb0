// Fuzz target: any bytes through the backup reader; a backup that reads is
// written and must read back with the same operations, then is merged into
// a small store, where a merge either succeeds with every operation in the
// log and the clock raised, or refuses with one of its two messages.
#include <algorithm>
#include <cstdint>

#include "check.h"
#include "json/sink.h"
#include "store/backup.h"
#include "store/backup_document.h"
#include "support/store_fixtures.h"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto backup = fuzz::read_and_round_trip(
      fuzz::as_text(data, size), store::deserialize_backup,
      [](const store::Backup& read, json::Sink& sink) { return store::serialize_backup(read.ops, sink); },
      // The writer always writes version 1: what must survive is the operations.
      [](const store::Backup& again, const store::Backup& read) {
        return again.version == 1 && again.ops == read.ops;
      });
  if (!backup) return 0;

  store::Store target = testing_support::store_of(
      "fuzz-device", 3, {testing_support::make_op("op-1", "fuzz-device", 3, "task", "t1", "title", json::Value("x"))});
  const store::Store before = target;
  const std::vector<store::Op> ops = backup->ops;
  auto merged = store::merge_backup_ops(target, std::move(*backup));
  if (!merged) {
    fuzz::check(merged.error() == store::kInvalidKelvoryBackup || merged.error() == store::kConflictingOperation,
                "a refused merge answers one of its messages");
    if (merged.error() == store::kInvalidKelvoryBackup) {
      fuzz::check(target == before, "an invalid backup merges nothing");
    }
    return 0;
  }
  for (const store::Op& op : ops) {
    auto found = target.ops.find(op.id);
    fuzz::check(found != target.ops.end() && found->second == op, "every merged operation is in the log");
    fuzz::check(target.clock >= op.n, "the clock is raised to every merged n");
  }
  for (const auto& [id, op] : before.ops) fuzz::check(target.ops.at(id) == op, "a merge changes no operation");
  fuzz::check(target.device == before.device, "a merge keeps the store's device");
  return 0;
}
