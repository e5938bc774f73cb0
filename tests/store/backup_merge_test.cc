// Merging a backup into a store: new operations join the log and raise the
// clock, identical ones are dropped, any other difference under one id is a
// conflict, and a bad version or operation refuses the whole backup.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "store/backup.h"
#include "store/backup_document.h"
#include "store/store.h"
#include "support/store_fixtures.h"

namespace kelvory::store {
namespace {

using json::Value;
using testing_support::make_op;
using testing_support::store_of;
using testing_support::task_op;

// The tests build a Store from a device name, a clock and a list of operations, pass it with a
// Backup to merge_backup_ops, and then look at the log, the clock and the error. The first group
// covers merges that succeed, including repeats that collapse into one entry. The second covers
// the two refusals: a conflict, where one id stands for two different operations, and an invalid
// backup, which is found before anything merges and leaves the store as it was. Tables of small
// cases vary one thing at a time.
TEST(MergeBackupOps, AddsNewOperationsAndRaisesTheClockToTheGreatestN) {
  Store store = store_of("my-device", 5, {task_op("a", "title", Value("mine"), 3, "t1", "my-device")});
  // The greatest n, 9, comes first and 2 comes last, so a clock that just took over each n in turn
  // would end at 2. The right result is the maximum of 5, 9 and 2.
  Backup backup{1, {task_op("c", "done", Value(true), 9, "t2", "other-device"),
                    task_op("b", "title", Value("x"), 2, "t3")}};

  ASSERT_TRUE(merge_backup_ops(store, backup).has_value());

  EXPECT_EQ(store.clock, 9u);
  EXPECT_EQ(store.device, "my-device");
  ASSERT_EQ(store.ops.size(), 3u);
  EXPECT_EQ(store.ops.at("a").value, Value("mine"));
  EXPECT_EQ(store.ops.at("b"), backup.ops[1]);
  EXPECT_EQ(store.ops.at("c"), backup.ops[0]);
  EXPECT_EQ(store.ops.at("c").device, "other-device");  // a merged op keeps its own device
}

TEST(MergeBackupOps, NeverLowersTheClock) {
  Store store = store_of("my-device", 20, {});
  ASSERT_TRUE(merge_backup_ops(store, Backup{1, {task_op("a", "done", Value(false), 4)}}).has_value());
  // The maximum of 20 and 4 is 20, although the operation itself is new and joins the log.
  EXPECT_EQ(store.clock, 20u);
  EXPECT_EQ(store.ops.size(), 1u);
}

TEST(MergeBackupOps, AcceptsTheGreatestN) {
  Store store = store_of("my-device", 0, {});
  // This is the upper edge of the valid range: the refusal table below uses kMaxClock + 1 for its
  // "n 2^53" case.
  ASSERT_TRUE(merge_backup_ops(store, Backup{1, {task_op("a", "done", Value(true), kMaxClock)}}).has_value());
  EXPECT_EQ(store.clock, kMaxClock);
}

TEST(MergeBackupOps, IdenticalOperationsAreDroppedWhereverTheyRepeat) {
  const Op a = task_op("a", "steps", Value(json::Array{Value("x"), Value("y")}), 3);
  const Op b = task_op("b", "title", Value("b"), 4);
  struct Case {
    const char* name;
    std::vector<Op> log;
    std::vector<Op> backup;
  } cases[] = {
      {"already in the log", {a}, {a}},
      {"twice in the backup", {}, {a, a}},
      {"in the log and twice in the backup", {a}, {a, b, a}},
      {"backup out of key order", {b}, {b, a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store = store_of("my-device", 4, c.log);
    ASSERT_TRUE(merge_backup_ops(store, Backup{1, c.backup}).has_value());
    // The expected log is keyed by id, so order and repeats drop out. For the log {a} and the
    // backup {a, b, a} it holds a and b, once each.
    std::map<std::string, Op> expected;
    for (const Op& o : c.log) expected.insert_or_assign(o.id, o);
    for (const Op& o : c.backup) expected.insert_or_assign(o.id, o);
    EXPECT_EQ(store.ops, expected);
  }
}

// One id, two operations that differ in exactly one member: never the same.
TEST(MergeBackupOps, AnyDifferenceUnderOneIdIsAConflict) {
  // The value is an array of two elements so that its content, its order and its length can each
  // be changed alone.
  const Op base = task_op("a", "steps", Value(json::Array{Value("x"), Value("y")}), 3);
  struct Case {
    const char* name;
    void (*change)(Op&);
  } cases[] = {
      {"device", [](Op& o) { o.device = "third-device"; }},
      {"n", [](Op& o) { o.n = 4; }},
      {"kind", [](Op& o) {
         // Field and value change along with the kind so that the operation still passes
         // validate_op below.
         o.kind = "list";
         o.field = "title";
         o.value = Value("x");
       }},
      {"target", [](Op& o) { o.target = "t9"; }},
      {"field", [](Op& o) {
         o.field = "title";
         o.value = Value("x");
       }},
      {"value content", [](Op& o) { o.value = Value(json::Array{Value("x"), Value("z")}); }},
      {"value order", [](Op& o) { o.value = Value(json::Array{Value("y"), Value("x")}); }},
      {"value length", [](Op& o) { o.value = Value(json::Array{Value("x")}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Op other = base;
    c.change(other);
    // An invalid operation would be refused as a bad backup before conflicts count, and the case
    // would then test the wrong error.
    ASSERT_TRUE(validate_op(other));

    // The clash is tried in both places it can arise: first between the backup and the log, then
    // between two entries of one backup with an empty log.
    Store against_log = store_of("my-device", 3, {base});
    auto result = merge_backup_ops(against_log, Backup{1, {other}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kConflictingOperation);
    EXPECT_EQ(against_log.ops.at("a"), base);  // the log's own operation is never altered

    Store inside_backup = store_of("my-device", 0, {});
    result = merge_backup_ops(inside_backup, Backup{1, {base, other}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kConflictingOperation);
  }
}

TEST(MergeBackupOps, RefusesTheWholeBackupForABadVersionOrOperation) {
  // Its n of 7 is above the store's clock of 3, so merging it by mistake would show in the clock
  // as well as in the log.
  const Op good = task_op("a", "done", Value(true), 7);
  struct Case {
    const char* name;
    Backup backup;
  } cases[] = {
      {"version 2", {2, {good}}},
      {"version 0", {0, {good}}},
      {"n 0", {1, {good, task_op("b", "done", Value(true), 0)}}},
      {"n 2^53", {1, {good, task_op("b", "done", Value(true), kMaxClock + 1)}}},
      {"kind note", {1, {good, make_op("b", "d", 2, "note", "t1", "title", Value("x"))}}},
      {"field unknown", {1, {good, task_op("b", "colour", Value("x"), 2)}}},
      {"value of the wrong type", {1, {good, task_op("b", "done", Value("yes"), 2)}}},
      {"empty id", {1, {good, task_op("", "done", Value(true), 2)}}},
      {"bad device", {1, {good, task_op("b", "done", Value(true), 2, "t1", "")}}},
      {"bad target", {1, {good, task_op("b", "done", Value(true), 2, "__proto__")}}},
      // Checked before anything merges: a conflict later on must not hide it.
      {"bad op after a conflict", {1, {task_op("x", "done", Value(false), 1), task_op("b", "done", Value(true), 0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case carries "x" with another value and the same n, a conflict, followed by an
    // operation with n 0. The error must still be the one for an invalid backup.
    Store store = store_of("my-device", 3, {task_op("x", "done", Value(true), 1)});
    // Comparing whole stores catches a change to any part, not just to the operations a case
    // names.
    const Store before = store;
    auto result = merge_backup_ops(store, c.backup);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kInvalidKelvoryBackup);
    EXPECT_EQ(store, before);  // not one operation merged, clock untouched
  }
}

}  // namespace
}  // namespace kelvory::store
