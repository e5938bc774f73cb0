// Revision ids of imported items: the latest and resolved ids, and the index
// that must answer as the linear walks of the log do.
#include "microsoft/revision.h"

#include <gtest/gtest.h>

#include <random>

#include "store/state_view.h"
#include "support/store_fixtures.h"

namespace kelvory::microsoft {
namespace {

using json::Value;

// A log of device "dev" with one op per (kind, target, field), in that order.
store::Store store_with(const std::vector<std::tuple<std::string, std::string, std::string>>& ops) {
  store::Store s = testing_support::store_of("dev", 0, {});
  for (const auto& [kind, target, field] : ops) {
    // The current size of the log gives op0, op1 and so on, so no id repeats. A "deleted" op
    // carries true, which makes it a tombstone; the other fields get a plain "x".
    testing_support::append_op(s, "op" + std::to_string(s.ops.size()), "dev", kind, target, field,
                               field == "deleted" ? Value(true) : Value("x"));
  }
  return s;
}

// Each case asks about the base id B of kind "task". Here n is the number behind the latest id, 0
// for the base itself, and resolved is the id an import would write to. The walk goes up from r1
// and stops at the first absent id: with r1 and r3 in the log it ends at r1. A tombstoned id still
// counts as present, so a deleted B-r1 stays the latest while resolving moves on to B-r2.
struct RevisionCase {
  const char* name;
  std::vector<std::tuple<std::string, std::string, std::string>> ops;
  std::string latest;
  uint64_t n;
  std::string resolved;
};

TEST(Revision, LatestAndResolvedIds) {
  const RevisionCase cases[] = {
      {"nothing", {}, "B", 0, "B"},
      {"base only", {{"task", "B", "title"}}, "B", 0, "B"},
      {"base tombstoned", {{"task", "B", "title"}, {"task", "B", "deleted"}}, "B", 0, "B-r1"},
      {"r1 present", {{"task", "B", "title"}, {"task", "B-r1", "title"}}, "B-r1", 1, "B-r1"},
      {"gap after r1", {{"task", "B-r1", "title"}, {"task", "B-r3", "title"}}, "B-r1", 1, "B-r1"},
      {"r1 tombstoned, r3 present", {{"task", "B-r1", "deleted"}, {"task", "B-r3", "title"}}, "B-r1", 1, "B-r2"},
      {"r2 tombstoned", {{"task", "B-r1", "title"}, {"task", "B-r2", "deleted"}}, "B-r2", 2, "B-r3"},
      {"other kind ignored", {{"list", "B-r1", "title"}, {"list", "B", "deleted"}}, "B", 0, "B"},
      {"r without digits", {{"task", "B-r", "title"}, {"task", "B-r01", "title"}}, "B", 0, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Store s = store_with(c.ops);
    Revision latest = latest_revision_id(s, "task", "B");
    EXPECT_EQ(latest.id, c.latest);
    EXPECT_EQ(latest.n, c.n);
    EXPECT_EQ(resolve_import_id(s, "task", "B"), c.resolved);

    // The same expectations are put to the index as to the walks above. Only "task" is asked
    // about, and B is given in the last argument alone.
    RevisionIndex index(s, {}, {"B"});
    Revision indexed = latest_revision_id(index, "task", "B");
    EXPECT_EQ(indexed.id, c.latest);
    EXPECT_EQ(indexed.n, c.n);
    EXPECT_EQ(resolve_import_id(index, "task", "B"), c.resolved);
  }
}

// The suffix is "-r" in lower case followed by digits up to the end. Leading zeros pass here, as
// in B-r007, while the lookup above does not find B-r01, since it asks for the ids that the
// numbers 1, 2 and so on produce.
TEST(Revision, RevisionOfBase) {
  const std::pair<const char*, bool> cases[] = {
      {"B", true},    {"B-r1", true},  {"B-r12", true}, {"B-r007", true}, {"B-r", false},
      {"B-r1a", false}, {"B-ra", false}, {"Bx", false},  {"", false},      {"B-r-r1", false},
      {"A-r1", false}, {"B-R1", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_revision_of(id, "B"), expected) << id;
}

// The index must answer exactly what the linear walks answer, for every id
// an import can ask about, whatever the log holds around those ids.
TEST(Revision, IndexAnswersAsTheLinearWalks) {
  // The fixed seed makes every run build the same logs, so a failing round can be repeated.
  std::mt19937 rng(7);
  // ms-b-r1 is a base of its own and also the first revision of ms-b, so one op can matter to two
  // bases at once.
  const std::vector<std::string> bases = {"ms-a", "ms-b", "ms-b-r1", "x"};
  // Near misses: a suffix without digits, a letter after the digits, a longer name and a revision
  // of an id nobody asks about.
  const std::vector<std::string> noise = {"ms-a-r", "ms-a-r1a", "ms-ax", "ms-", "y-r1", "ms-b-r1-r2x"};
  const std::vector<std::string> fields = {"title", "list", "deleted", "done"};
  const std::vector<std::string> devices = {"d1", "d2", "D"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

  for (int round = 0; round < 200; ++round) {
    store::Store s = testing_support::store_of("d1", 0, {});
    std::vector<std::string> ids;
    for (const auto& b : bases) {
      ids.push_back(b);
      for (int r = 1; r <= 4; ++r) ids.push_back(revision_id(b, r));
    }
    ids.insert(ids.end(), noise.begin(), noise.end());
    int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      store::Op op;
      // The random part comes first, so the order of the op ids is not the order of creation. The
      // counter at the end keeps them unique.
      op.id = "op-" + std::to_string(rng() % 1000) + "-" + std::to_string(i);
      op.device = pick(devices);
      op.n = 1 + rng() % 5;  // many ties: the device and op id decide
      op.kind = rng() % 2 ? "task" : "list";
      op.target = pick(ids);
      op.field = pick(fields);
      op.value = op.field == "deleted" ? Value(true) : op.field == "list" ? Value(pick(ids)) : Value(1);
      s.ops.emplace(op.id, op);
    }
    // Half the rounds index part of the log at construction and add the rest.
    store::Store later;
    if (round % 2) {
      for (auto it = s.ops.begin(); it != s.ops.end();) {
        // The iterator moves on before extract takes the node out, because extracting invalidates
        // iterators to that element.
        if (rng() % 2) later.ops.insert(s.ops.extract(it++));
        else ++it;
      }
    }
    RevisionIndex index(s, bases, bases);
    // Must come before the merge, which moves the ops out of later and would leave nothing to add.
    // The merge then gives the linear walks the same full log that the index has seen.
    for (const auto& [id, op] : later.ops) index.add(op);
    s.ops.merge(later.ops);

    for (const char* kind : {"task", "list"}) {
      for (const auto& b : bases) {
        Revision linear = latest_revision_id(s, kind, b);
        Revision indexed = latest_revision_id(index, kind, b);
        ASSERT_EQ(linear.id, indexed.id);
        ASSERT_EQ(linear.n, indexed.n);
        ASSERT_EQ(resolve_import_id(s, kind, b), resolve_import_id(index, kind, b));
        // Zero stands for the base id itself, so each base is checked with its four possible
        // revisions.
        for (int r = 0; r <= 4; ++r) {
          std::string id = r ? revision_id(b, r) : b;
          ASSERT_EQ(store::item_exists(s, kind, id), index.exists(kind, id)) << kind << " " << id;
          ASSERT_EQ(store::item_deleted(s, kind, id), index.deleted(kind, id)) << kind << " " << id;
          // Kind is a plain character pointer; without the string_view the comparison would be
          // between addresses.
          if (std::string_view(kind) == "task") {
            ASSERT_EQ(task_list_winner(s, id), index.task_list_winner(id)) << id;
          }
        }
      }
    }
  }
}

// A log large enough that the index walks it on several threads.
TEST(Revision, IndexOfALargeLogAnswersAsTheLinearWalks) {
  std::mt19937 rng(3);
  store::Store s = store_with({});
  std::vector<std::string> bases;
  for (int i = 0; i < 20; ++i) bases.push_back("ms-task-" + std::to_string(i));
  for (int i = 0; i < 40000; ++i) {
    store::Op op;
    // These ids do not come from rng, so its seed does not fix them.
    op.id = store::new_uuid();
    op.device = i % 2 ? "d1" : "d2";
    op.n = 1 + rng() % 50000;
    op.kind = i % 7 ? "task" : "list";
    // Mostly other items; now and then a revision of a base id.
    const std::string& base = bases[rng() % bases.size()];
    // One op in 25, 1600 in all, aims at a base or one of its revisions. The steps 25, 7, 9 and 2
    // share no factor, so those ops still mix kinds and fields: i = 0 deletes a list, i = 25 sets
    // the "list" of a task and i = 50 a task's title.
    op.target = i % 25 ? store::new_uuid() : rng() % 3 ? revision_id(base, rng() % 3) : base;
    op.field = i % 9 == 0 ? "deleted" : i % 2 ? "list" : "title";
    op.value = Value(op.field == "deleted" ? Value(true) : Value(store::new_uuid()));
    s.ops.emplace(op.id, op);
  }
  RevisionIndex index(s, bases, bases);
  for (const char* kind : {"task", "list"}) {
    for (const auto& b : bases) {
      // Goes one past the highest revision generated above, so ids that are absent from the log
      // are asked about as well.
      for (int r = 0; r <= 3; ++r) {
        std::string id = r ? revision_id(b, r) : b;
        ASSERT_EQ(store::item_exists(s, kind, id), index.exists(kind, id)) << kind << " " << id;
        ASSERT_EQ(store::item_deleted(s, kind, id), index.deleted(kind, id)) << kind << " " << id;
      }
      ASSERT_EQ(task_list_winner(s, b), index.task_list_winner(b)) << b;
      ASSERT_EQ(latest_revision_id(s, kind, b).id, latest_revision_id(index, kind, b).id);
    }
  }
}

}  // namespace
}  // namespace kelvory::microsoft
