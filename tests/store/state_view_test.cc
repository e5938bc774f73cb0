// The fold of the log into the state view (last writer wins, the order of
// items and fields, deleted items left out, checked against a plain fold on
// random logs), the item queries, clone_store and apply_change.
#include "store/change.h"
#include "store/state_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "json/writer.h"
#include "support/store_fixtures.h"

namespace kelvory::store {
namespace {

using json::Value;
using testing_support::make_op;
using testing_support::store_of;

// The answer's text, which both forms of the fold must give byte for byte.
std::string view_text(const Store& store, const std::filesystem::path& path = "/p/data.json") {
  // The tree is turned into text first and the directly written text must equal it, so each test
  // that calls this checks both forms of the fold.
  std::string text = json::to_string(build_state_view(store, path));
  EXPECT_EQ(write_state_view(store, path).text, text);
  return text;
}

// C2 B7 are the two UTF-8 bytes of the middle dot, U+00B7; the writer leaves them unescaped.
const std::string kStatus = "\"status\":\"Local only \xC2\xB7 saved\"";

TEST(StateView, EmptyLogAnswersEmptyArraysWithPathAndStatus) {
  EXPECT_EQ(view_text(store_of("this-device", 1000, {})),
            "{\"lists\":[],\"path\":\"/p/data.json\"," + kStatus + ",\"tasks\":[]}");
  // Counts bytes, not characters: 11 for the first two words and their spaces, 2 for the dot and 6
  // for the rest.
  EXPECT_EQ(std::string(kSavedStatus).size(), 19u);
}

TEST(StateView, PathThatIsNotUtf8IsRepaired) {
  // FF can occur nowhere in UTF-8, so it is replaced with U+FFFD, the bytes EF BF BD.
  Value view = build_state_view(store_of("this-device", 1000, {}), "/p/\xFF/data.json");
  EXPECT_EQ(view.find("path")->as_string(), "/p/\xEF\xBF\xBD/data.json");
  // The direct writer must do both jobs on a path: replace the bad byte and escape the quotes.
  EXPECT_EQ(write_state_view(store_of("this-device", 1000, {}), "/p/\xFF/\"q\"/data.json").text,
            "{\"lists\":[],\"path\":\"/p/\xEF\xBF\xBD/\\\"q\\\"/data.json\"," + kStatus + ",\"tasks\":[]}");
}

// Two ops on the same field of the same task; the fold must pick the same
// winner whatever the walk order (the log walks in op-id order, so each case
// is also tried with the op ids swapped where the rule allows it).
struct TieCase {
  const char* name;
  uint64_t n_a;
  std::string device_a;
  uint64_t n_b;
  std::string device_b;
  const char* winner;  // "a" or "b"
};

TEST(StateView, LastWriterWinsByNThenDeviceThenOpId) {
  // Devices compare byte by byte: 9 is 0x39, A 0x41, Z 0x5A, the underscore 0x5F and a 0x61, and a
  // prefix sorts before the longer text. The winner is a in all cases, so trying both walk orders
  // below matters.
  std::vector<TieCase> cases = {
      {"greater n wins", 5, "dev", 4, "dev", "a"},
      {"greater n wins over a greater device", 5, "AAA", 4, "zzz", "a"},
      {"equal n: greater device wins", 7, "beta", 7, "alpha", "a"},
      {"equal n: lower case beats upper case", 7, "a", 7, "Z", "a"},
      {"equal n: a longer device beats its prefix", 7, "dev1", 7, "dev", "a"},
      {"equal n: digits sort before letters", 7, "devA", 7, "dev9", "a"},
      {"equal n: '_' sorts after upper case, before lower case", 7, "dev_", 7, "devZ", "a"},
  };
  for (const auto& c : cases) {
    for (bool a_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (a_first ? " (a has the smaller op id)" : " (a has the greater op id)"));
      // The log is walked in id order, so a is met first in one round and second in the other. Op
      // ids may decide only when n and device are both equal, which no case here has.
      std::string id_a = a_first ? "op1" : "op2", id_b = a_first ? "op2" : "op1";
      Store store = store_of("this-device", 1000,
                             {make_op(id_a, c.device_a, c.n_a, "task", "t", "title", "a"),
                              make_op(id_b, c.device_b, c.n_b, "task", "t", "title", "b")});
      Value view = build_state_view(store, "/p");
      ASSERT_EQ(view.find("tasks")->as_array().size(), 1u);
      EXPECT_EQ(view.find("tasks")->as_array()[0].find("title")->as_string(), c.winner);
    }
  }
}

TEST(StateView, EqualNAndDeviceTheGreaterOpIdWins) {
  struct Case {
    // Each pair is in byte order: A before a, a prefix before the longer id, 9 before A, and the
    // hyphen (0x2D) before the underscore (0x5F).
    std::string smaller, greater;
  } cases[] = {{"A", "a"}, {"op", "op0"}, {"op9", "opA"}, {"x-1", "x_1"}};
  for (const auto& c : cases) {
    Store store = store_of("this-device", 1000,
                           {make_op(c.smaller, "d", 3, "task", "t", "title", "smaller"),
                            make_op(c.greater, "d", 3, "task", "t", "title", "greater")});
    EXPECT_EQ(build_state_view(store, "/p").find("tasks")->as_array()[0].find("title")->as_string(), "greater")
        << c.smaller << " vs " << c.greater;
  }
}

TEST(StateView, ItemsInIdOrderFieldsInByteOrderDeletedItemsLeftOut) {
  Store store = store_of("this-device", 1000, {
      make_op("o01", "d", 1, "task", "t2", "title", "second"),
      make_op("o02", "d", 2, "task", "t1", "title", "first"),
      make_op("o03", "d", 3, "task", "t1", "important", false),
      make_op("o04", "d", 4, "task", "t1", "due", "2024-05-01"),
      make_op("o05", "d", 5, "task", "t1", "done", true),
      make_op("o06", "d", 6, "task", "t1", "steps", json::Array{"s1", "s2"}),
      make_op("o07", "d", 7, "list", "L", "title", "Groceries"),
      make_op("o08", "d", 8, "list", "L", "color", "#fff"),
      // Deleted at n=9, retitled later at n=20: still left out.
      make_op("o09", "d", 9, "task", "gone", "deleted", true),
      make_op("o10", "d", 20, "task", "gone", "title", "after deletion"),
      // A task and a list sharing the id "same"; only the list is deleted.
      make_op("o11", "d", 11, "task", "same", "title", "task named same"),
      make_op("o12", "d", 12, "list", "same", "title", "list named same"),
      make_op("o13", "d", 13, "list", "same", "deleted", true),
      make_op("o14", "d", 14, "task", "T0", "title", "upper-case id sorts first"),
  });
  // Ids sort as bytes, so T0 (T is 0x54) comes before same, t1 and t2. The item's id is sorted in
  // among the fields, between due and important for t1, and is not put first.
  EXPECT_EQ(view_text(store),
            "{\"lists\":[{\"color\":\"#fff\",\"id\":\"L\",\"title\":\"Groceries\"}],"
            "\"path\":\"/p/data.json\"," + kStatus + ","
            "\"tasks\":[{\"id\":\"T0\",\"title\":\"upper-case id sorts first\"},"
            "{\"id\":\"same\",\"title\":\"task named same\"},"
            "{\"done\":true,\"due\":\"2024-05-01\",\"id\":\"t1\",\"important\":false,"
            "\"steps\":[\"s1\",\"s2\"],\"title\":\"first\"},"
            "{\"id\":\"t2\",\"title\":\"second\"}]}");
}

TEST(StateView, DeletingTheTaskDoesNotHideTheListOfTheSameId) {
  Store store = store_of("this-device", 1000,
                         {make_op("a", "d", 1, "task", "x", "deleted", true),
                          make_op("b", "d", 2, "list", "x", "title", "kept")});
  EXPECT_EQ(view_text(store), "{\"lists\":[{\"id\":\"x\",\"title\":\"kept\"}],\"path\":\"/p/data.json\"," +
                                  kStatus + ",\"tasks\":[]}");
}

TEST(ItemQueries, ExistsAndDeletedMatchKindAndTargetExactly) {
  Store store = store_of("this-device", 1000,
                         {make_op("a", "d", 1, "task", "t", "title", "x"),
                          make_op("b", "d", 2, "list", "l", "deleted", true)});
  // A deleted item still counts as existing, as the case of list l shows: item_exists asks whether
  // the log knows the item and not whether the view shows it.
  struct Case {
    const char* kind;
    const char* id;
    bool exists, deleted;
  } cases[] = {
      {"task", "t", true, false}, {"list", "t", false, false}, {"task", "T", false, false},
      {"list", "l", true, true},  {"task", "l", false, false}, {"list", "l2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_exists(store, c.kind, c.id), c.exists) << c.kind << " " << c.id;
    EXPECT_EQ(item_deleted(store, c.kind, c.id), c.deleted) << c.kind << " " << c.id;
  }
}

TEST(CloneStore, IsADeepIndependentCopy) {
  Store store = store_of("this-device", 1000, {make_op("a", "d", 1, "task", "t", "steps", json::Array{"one"})});
  Store copy = clone_store(store);
  EXPECT_EQ(copy, store);
  // Changes a nested array inside the copy, where a value shared between the two stores would show
  // up in the original.
  copy.ops.at("a").value.as_array().push_back("two");
  copy.clock = 5;
  EXPECT_EQ(store.ops.at("a").value, Value(json::Array{"one"}));
  EXPECT_EQ(store.clock, 1000u);
  Op op = clone_op(store.ops.at("a"));
  EXPECT_EQ(op, store.ops.at("a"));
}

TEST(ApplyChange, OneOpPerFieldInFieldOrderWithConsecutiveClockValues) {
  Store store = store_of("this-device", 41, {});
  // The patch is written as title, done, due, but its fields are taken in name order. From clock
  // 41 that gives done 42, due 43 and title 44.
  Patch patch{{"title", "Buy milk"}, {"done", false}, {"due", "2024-02-03"}};
  ASSERT_TRUE(apply_change(store, "task", std::string("t1"), patch).has_value());
  EXPECT_EQ(store.clock, 44u);
  ASSERT_EQ(store.ops.size(), 3u);
  std::map<uint64_t, const Op*> by_n;
  std::set<std::string> ids;
  for (const auto& [key, op] : store.ops) {
    EXPECT_EQ(key, op.id);
    EXPECT_TRUE(validate_op(op));
    EXPECT_EQ(op.device, "this-device");
    EXPECT_EQ(op.kind, "task");
    EXPECT_EQ(op.target, "t1");
    EXPECT_EQ(op.id.size(), 36u);
    by_n[op.n] = &op;
    ids.insert(op.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  ASSERT_EQ(by_n.size(), 3u);
  EXPECT_EQ(by_n.at(42)->field, "done");
  EXPECT_EQ(by_n.at(43)->field, "due");
  EXPECT_EQ(by_n.at(44)->field, "title");
  EXPECT_EQ(by_n.at(44)->value, Value("Buy milk"));
}

TEST(ApplyChange, NoIdCreatesANewUuidItemAndAnEmptyPatchChangesNothing) {
  Store store = store_of("this-device", 0, {});
  ASSERT_TRUE(apply_change(store, "list", std::nullopt, Patch{{"title", "Work"}}).has_value());
  ASSERT_EQ(store.ops.size(), 1u);
  const Op& op = store.ops.begin()->second;
  EXPECT_EQ(op.n, 1u);
  EXPECT_EQ(op.target.size(), 36u);
  EXPECT_NE(op.target, op.id);
  EXPECT_TRUE(validate_id(op.target));

  Store before = store;
  // An item exists only through its ops, so an empty patch for a new item stores nothing and uses
  // no clock value.
  ASSERT_TRUE(apply_change(store, "task", std::nullopt, Patch{}).has_value());
  EXPECT_EQ(store, before);
}

TEST(ApplyChange, InvalidChangesAreRefusedBeforeAnyOp) {
  // Entries are checked before the first op is made. In the case with done and title, done is
  // valid and comes first, so a check made field by field would leave its op behind. The last case
  // shows that the kind is checked even when no op would follow.
  struct Case {
    const char* name;
    std::string kind;
    std::optional<std::string> id;
    Patch patch;
  } cases[] = {
      {"capitalised kind", "Task", "t", {{"title", "x"}}},
      {"unknown kind", "note", "t", {{"title", "x"}}},
      {"empty id", "task", "", {{"title", "x"}}},
      {"101-byte id", "task", std::string(101, 'a'), {{"title", "x"}}},
      {"__proto__ id", "task", "__proto__", {{"title", "x"}}},
      {"deleted false", "task", "t", {{"deleted", false}}},
      {"valid entry then invalid one", "task", "t", {{"done", true}, {"title", 5}}},
      {"list has no notes", "list", "l", {{"notes", "x"}}},
      {"null value", "task", "t", {{"title", nullptr}}},
      {"invalid kind with empty patch", "Task", "t", {}},
  };
  for (const auto& c : cases) {
    Store store = store_of("this-device", 10, {make_op("a", "d", 1, "task", "t", "title", "x")});
    Store before = store;
    auto applied = apply_change(store, c.kind, c.id, c.patch);
    ASSERT_FALSE(applied.has_value()) << c.name;
    EXPECT_EQ(applied.error(), "Invalid task or list data.") << c.name;
    EXPECT_EQ(store, before) << c.name;
  }
}

TEST(ApplyChange, AcceptsBoundaryIdsAndUnknownItems) {
  Store store = store_of("this-device", 0, {});
  EXPECT_TRUE(apply_change(store, "task", std::string(100, 'z'), Patch{{"title", ""}}).has_value());
  EXPECT_TRUE(apply_change(store, "task", std::string("prototypes"), Patch{{"steps", json::Array{}}}).has_value());
  // Nothing asks whether the item exists, so even a delete may be the first op on it.
  EXPECT_TRUE(apply_change(store, "list", std::string("never-seen"), Patch{{"deleted", true}}).has_value());
  EXPECT_EQ(store.clock, 3u);
}

TEST(ApplyChange, StopsAtTheClockLimit) {
  constexpr uint64_t kMax = 9007199254740991ULL;
  // From 2^53-2 the first field takes 2^53-1, the last value that can be used. With two fields,
  // done is already in the store when title is refused, so that case ends with one op and the
  // clock at the limit.
  struct Case {
    const char* name;
    uint64_t clock;
    Patch patch;
    bool ok;
    uint64_t clock_after;
    size_t ops_after;
  } cases[] = {
      {"one field just fits", kMax - 1, {{"title", "x"}}, true, kMax, 1},
      {"second field hits the limit", kMax - 1, {{"done", true}, {"title", "x"}}, false, kMax, 1},
      {"at the limit", kMax, {{"title", "x"}}, false, kMax, 0},
      {"empty patch at the limit", kMax, {}, true, kMax, 0},
  };
  for (const auto& c : cases) {
    Store store = store_of("this-device", c.clock, {});
    auto applied = apply_change(store, "task", std::string("t"), c.patch);
    EXPECT_EQ(applied.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(applied.error(), "Operation limit reached.") << c.name;
    }
    // A refused change may leave earlier entries in the store it was given:
    // that is why every caller applies it to a copy.
    EXPECT_EQ(store.clock, c.clock_after) << c.name;
    EXPECT_EQ(store.ops.size(), c.ops_after) << c.name;
  }
}

TEST(ApplyChange, ANewOpBeatsEveryOpAlreadyOnTheField) {
  // An op from another device with a greater device id at the store's clock.
  Store store = store_of("this-device", 50, {make_op("zzz", "zzzz-other", 50, "task", "t", "title", "theirs")});
  // The new op gets n 51, one above the store's clock, so the devices are not compared. With n 50
  // the tie would go to zzzz-other, as z sorts after t, and the edit would be lost.
  ASSERT_TRUE(apply_change(store, "task", std::string("t"), Patch{{"title", "mine"}}).has_value());
  EXPECT_EQ(build_state_view(store, "/p").find("tasks")->as_array()[0].find("title")->as_string(), "mine");
}

}  // namespace
}  // namespace kelvory::store

namespace kelvory::store {
namespace {

// The fold as plainly as it can be written: a map from (kind, id) to a map
// from field to winner. The fast fold must give exactly the same answer.
json::Value reference_view(const Store& store, const std::filesystem::path& path) {
  // Sorted by kind and then id, so items of one kind come out in id order without a further sort.
  std::map<std::pair<std::string, std::string>, std::map<std::string, const Op*>> items;
  for (const auto& [id, op] : store.ops) {
    // A reference to the map's own pointer, made null on first use, so setting winner updates the
    // map.
    const Op*& winner = items[{op.kind, op.target}][op.field];
    // The rule in one comparison: greater n, then device, then op id. The log is keyed by op id,
    // so two ops cannot tie completely.
    if (!winner || std::tie(op.n, op.device, op.id) > std::tie(winner->n, winner->device, winner->id)) {
      winner = &op;
    }
  }
  // Any kind other than task lands in lists, so with odd kinds that array is ordered by kind first
  // and id second.
  json::Array lists, tasks;
  for (const auto& [key, fields] : items) {
    // Asks whether the field is there at all, whatever its value or n, so a later op on another
    // field does not bring the item back.
    if (fields.contains("deleted")) continue;
    json::Object view{{"id", key.second}};
    // emplace keeps a member that is already there, so a field named id cannot replace the item's
    // id set above.
    for (const auto& [field, op] : fields) view.emplace(field, op->value);
    (key.first == "task" ? tasks : lists).push_back(std::move(view));
  }
  // The path goes in unrepaired, so this reference suits only paths that are valid UTF-8.
  return json::Object{{"lists", std::move(lists)}, {"path", path.string()},
                      {"status", std::string(kSavedStatus)}, {"tasks", std::move(tasks)}};
}

TEST(StateView, MatchesThePlainFoldOnRandomLogs) {
  std::mt19937_64 random(7);
  auto pick = [&](auto const& options) { return options[random() % std::size(options)]; };
  const std::string devices[] = {"a", "A", "ab", "b", "dev_1", "dev-1", "Z"};
  const std::string task_fields[] = {"title", "notes", "myDay", "due", "list", "repeat", "remind",
                                     "done",  "important", "steps", "deleted"};
  const std::string list_fields[] = {"title", "color", "deleted"};
  // What a store that never passed the checks may hold: other kinds (before
  // and after "task"), field names outside the known set, one named "id"
  // (the item id wins), values of every type with text to escape.
  const std::string odd_kinds[] = {"Task", "a", "tasks", "zz", "longer-than-eight"};
  const std::string odd_fields[] = {"id", "zeta", "Title", "a"};
  const Value odd_values[] = {Value(nullptr), Value(int64_t{-3}), Value(2.5), Value("q\"\\\n\x01\xC3\xA9"),
                              Value(json::Array{Value(1), Value("s")}), Value(json::Object{{"k", Value(false)}})};
  // Small logs with many ties, and one large enough for table growth and the
  // answer being built by several threads.
  for (size_t size : {20u, 300u, 3000u, 60000u}) {
    Store store;
    store.device = "a";
    // Gives about six ops per number: 20 ops draw from 3 numbers, 60000 from 10000. The two
    // spellings item and Item below double the possible targets.
    size_t items = std::max<size_t>(size / 6, 2);
    for (size_t i = 0; i < size; ++i) {
      Op op;
      // Drawn from four times as many numbers as there are ops, so some ids can repeat; the later
      // op then replaces the earlier and the log ends up a little smaller than size.
      op.id = "op" + std::to_string(random() % (size * 4));
      op.device = pick(devices);
      op.n = 1 + random() % (size / 2 + 2);  // many equal n
      op.kind = random() % 4 == 0 ? "list" : "task";
      op.target = (random() % 2 ? "item" : "Item") + std::to_string(random() % items);
      op.field = op.kind == "task" ? pick(task_fields) : pick(list_fields);
      // Deletions rare enough that most items stay visible.
      if (op.field == "deleted" && random() % 8 != 0) op.field = "title";
      op.value = op.field == "deleted" ? Value(true) : Value("v" + std::to_string(i));
      // The kind changes after the field was chosen, so an odd kind can also carry deleted and
      // fields that belong to tasks.
      if (random() % 50 == 0) op.kind = pick(odd_kinds);
      if (random() % 50 == 0) op.field = pick(odd_fields);
      if (random() % 20 == 0 && op.field != "deleted") op.value = pick(odd_values);
      store.clock = std::max(store.clock, op.n);
      // The key is its own copy because op is moved into the map in the same call.
      std::string key = op.id;
      store.ops.insert_or_assign(std::move(key), std::move(op));
    }
    const Value reference = reference_view(store, "/p/data.json");
    EXPECT_EQ(build_state_view(store, "/p/data.json"), reference) << size;
    EXPECT_EQ(write_state_view(store, "/p/data.json").text, json::to_string(reference)) << size;
  }
}

TEST(StateView, MatchesThePlainFoldOnALargeLogOfUuidOps) {
  // UUID op ids spread the walk over many threads; few items and few n
  // values give every item ops from several threads, with ties.
  std::mt19937_64 random(11);
  const std::string devices[] = {"a", "b", "dev-1"};
  const std::string fields[] = {"title", "notes", "done", "due", "deleted"};
  Store store;
  store.device = "a";
  for (size_t i = 0; i < 50000; ++i) {
    Op op;
    op.id = new_uuid();
    op.device = devices[random() % 3];
    // 50000 ops share 2000 values of n, about 25 to each, and 3000 targets in each of two kinds.
    op.n = 1 + random() % 2000;
    op.kind = random() % 5 == 0 ? "list" : "task";
    op.target = "item" + std::to_string(random() % 3000);
    op.field = fields[random() % 5];
    // One op in five draws deleted and one in sixteen of those keeps it, about 625 of 50000, so
    // most items stay in view.
    if (op.field == "deleted" && random() % 16 != 0) op.field = "due";
    // Must come before the value is chosen: a list op that drew done becomes a title and gets text
    // instead of a boolean.
    if (op.kind == "list" && op.field != "deleted") op.field = "title";
    op.value = op.field == "deleted" ? Value(true) : op.field == "done" ? Value(i % 2 == 0) : Value("v" + std::to_string(i));
    store.clock = std::max(store.clock, op.n);
    std::string key = op.id;
    store.ops.emplace(std::move(key), std::move(op));
  }
  // The plain fold runs in one loop on this thread and so does not depend on how the walk is
  // split.
  const Value reference = reference_view(store, "/p/data.json");
  EXPECT_EQ(build_state_view(store, "/p/data.json"), reference);
  EXPECT_EQ(write_state_view(store, "/p/data.json").text, json::to_string(reference));
}

}  // namespace
}  // namespace kelvory::store
