// The store document: reading its shapes, every refusal with its position,
// the compact byte-exact writing, the three rules, validation order, new ids
// and the backup document.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "store/backup_document.h"
#include "store/store.h"
#include "support/store_fixtures.h"

namespace kelvory::store {
namespace {

using namespace std::string_literals;
using json::Value;
using testing_support::make_op;
using testing_support::store_of;
using testing_support::store_text;
using testing_support::task_op;

// Every refused store in ValidateStoreRunsEveryCheck must give exactly this text, whichever check
// failed. It is compared in full, so a change of wording breaks those cases even when the checks
// still work.
constexpr std::string_view kInvalid = "Invalid local database. Existing file was preserved.";

// The reference text for compact_store(). It fixes the member order, the absence of spaces and the
// order of the ops, "a" before "b". The clock of 5 lies above both op numbers, 1 and 2, so the
// writer has to take it from the store and cannot derive it from the ops.
const std::string kCompact =
    R"({"version":1,"device":"dev","clock":5,"ops":{)"
    R"("a":{"id":"a","device":"dev","n":1,"kind":"task","target":"t1","field":"done","value":true},)"
    R"("b":{"id":"b","device":"dev","n":2,"kind":"task","target":"t1","field":"steps","value":["x",""]}}})";

// The same store as kCompact, in memory. The op "a" leans on the defaults of task_op, which give n
// 1, target "t1" and device "dev"; a change to those defaults breaks the comparison with kCompact.
// The empty second step checks that an empty string is kept in the list.
Store compact_store() {
  return store_of("dev", 5,
                  {task_op("a", "done", Value(true)), task_op("b", "steps", Value(json::Array{Value("x"), Value("")}), 2)});
}

TEST(StoreDocument, WritesTheCompactForm) {
  EXPECT_EQ(store_text(compact_store()), kCompact);
  // With no ops the member is still written, as an empty map. Leaving it out would give a text
  // that the reader refuses with "missing field `ops`".
  EXPECT_EQ(store_text(store_of("dev", 0, {})), R"({"version":1,"device":"dev","clock":0,"ops":{}})");
}

TEST(StoreDocument, ReadsEveryAcceptedShapeAndWritesItBackCompact) {
  // All four texts describe compact_store(). The shapes may be mixed: the second has an array op
  // inside an object store, the third an object op inside an array store. "ops2" shows that an
  // unknown name close to a real one is skipped. In the last text the first "b" has n 1 and a
  // title, and nothing of it may remain once the second "b" is read.
  const std::string cases[] = {
      kCompact,
      // members in another order, extra members of every shape, spaces and line breaks
      "\r\n {\"ops\" : {\n  \"b\": {\"value\":[\"x\",\"\"],\"field\":\"steps\",\"target\":\"t1\",\"kind\":\"task\","
      "\"n\":2,\"device\":\"dev\",\"id\":\"b\", \"extra\": {\"deep\": [1, {\"x\": null}]}},\n"
      "  \"a\": [\"a\", \"dev\", 1, \"task\", \"t1\", \"done\", true]\n },\n"
      " \"note\": [[], {}, \"s\", 1.5, -3, true, null],\n"
      " \"clock\": 5, \"device\": \"dev\", \"version\": 1, \"ops2\": {} }\t\n",
      // the array shape
      R"([1, "dev", 5, {"a": ["a","dev",1,"task","t1","done",true],)"
      R"( "b": {"id":"b","device":"dev","n":2,"kind":"task","target":"t1","field":"steps","value":["x",""]}}])",
      // the same id twice: the later entry replaces the earlier one
      R"({"version":1,"device":"dev","clock":5,"ops":{)"
      R"("b":{"id":"b","device":"dev","n":1,"kind":"task","target":"t1","field":"title","value":"old"},)"
      R"("a":{"id":"a","device":"dev","n":1,"kind":"task","target":"t1","field":"done","value":true},)"
      R"("b":{"id":"b","device":"dev","n":2,"kind":"task","target":"t1","field":"steps","value":["x",""]}}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto s = deserialize_store(text);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, compact_store());
    // Writing back shows that nothing of the input's form is kept: member order, spacing, array
    // shapes and extra members all disappear, and "a" comes first even where the input began with
    // "b".
    EXPECT_EQ(store_text(*s), kCompact);
  }
}

// One bad input with the full message expected for it, position included. The backup tests use it
// too.
struct Refusal {
  std::string input;
  std::string message;
};

// Reading stops at the first problem it meets. A bad value or a bad op is therefore reported
// before members that are missing from the store: {"version":-1} complains of the integer,
// although "device", "clock" and "ops" are absent as well.
TEST(StoreDocument, RefusalsNameWhatAndWhere) {
  // A complete op of 84 characters. The truncated case puts 12 characters before it and closes
  // nothing after it, so the input ends after 96 characters and the message says column 97. A
  // change to this text moves that column.
  const std::string good_op = R"({"id":"a","device":"d","n":1,"kind":"task","target":"t","field":"done","value":true})";
  // Most columns are one past the last character read: "data" with its quotes is 6 characters long
  // and is refused at column 7. Text after a finished document is reported at its own column
  // instead, as with the x at 47. When several members are missing, the first in the order
  // version, device, clock, ops is named. A repeated member is refused right after its second
  // name, before its value is read, while a repeated op id is accepted. Numbers with a point or an
  // exponent never count as integers, not even 1.0 or 1e3, and 18446744073709551616, one above the
  // u64 range, turns into a floating point number.
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"version\":1,\"clock\":1,\n\"clock\":2}", "duplicate field `clock` at line 2 column 8"},
      {R"({"version":1,"clock":1})", "missing field `device` at line 1 column 24"},
      {R"({"version":1,"device":"d","clock":1})", "missing field `ops` at line 1 column 37"},
      {R"({})", "missing field `version` at line 1 column 3"},
      {R"([1,"d",3])", "invalid length 3, expected struct Store with 4 elements at line 1 column 10"},
      {R"([])", "invalid length 0, expected struct Store with 4 elements at line 1 column 3"},
      {R"([1,"d",3,{},5])", "trailing characters at line 1 column 14"},
      {R"([1,"d",3,{},])", "trailing comma at line 1 column 13"},
      {R"({"version":1,"device":"d","clock":1,"ops":{}} x)", "trailing characters at line 1 column 47"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 15"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
      {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 16"},
      {R"({"version":1,"device":7})", "invalid type: integer `7`, expected a string at line 1 column 24"},
      {R"({"version":1,"device":["d"]})", "invalid type: sequence, expected a string at line 1 column 24"},
      {R"({"clock":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 12"},
      {R"({"clock":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
      {R"({"clock":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
      {R"({"clock":true})", "invalid type: boolean `true`, expected u64 at line 1 column 14"},
      {R"({"clock":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 30"},
      {R"({"ops":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"ops":"x"})", "invalid type: string \"x\", expected a map at line 1 column 11"},
      {R"("data")", "invalid type: string \"data\", expected struct Store at line 1 column 7"},
      {R"(null)", "invalid type: null, expected struct Store at line 1 column 5"},
      {R"(12)", "invalid type: integer `12`, expected struct Store at line 1 column 3"},
      {R"({"ops":{"a":5}})", "invalid type: integer `5`, expected struct Op at line 1 column 14"},
      {R"({"ops":{"a":{"id":"a"}}})", "missing field `device` at line 1 column 23"},
      {R"({"ops":{"a":{"id":"a","id":"b"}}})", "duplicate field `id` at line 1 column 27"},
      {R"({"ops":{"a":["a","d",1,"task","t","done"]}})",
       "invalid length 6, expected struct Op with 7 elements at line 1 column 42"},
      {R"({"ops":{"a":["a","d",1,"task","t","done",true,8]}})", "trailing characters at line 1 column 48"},
      {R"({"ops":{"a":{"n":"1"}}})", "invalid type: string \"1\", expected u64 at line 1 column 21"},
      {R"({"ops":{"a":{"kind":{}}}})", "invalid type: map, expected a string at line 1 column 22"},
      {R"({"ops":{"a":)" + good_op, "EOF while parsing an object at line 1 column 97"},
      {"{\"device\":\"\\uDC00\"}", "unpaired surrogate in string escape at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = deserialize_store(c.input);
    // This has to stop the test, because error() may only be called on a result that holds no
    // value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(StoreDocument, NestingInsideAnOpValueCountsFromTheDocument) {
  // store, ops and the Op are three levels; the value may add 124 more.
  auto with_value = [](int levels) {
    // The value is a run of opening brackets followed by as many closing ones, so the argument is
    // exactly the depth that the value adds.
    return R"({"version":1,"device":"d","clock":1,"ops":{"a":{"id":"a","device":"d","n":1,"kind":"task",)"
           R"("target":"t","field":"steps","value":)" +
           std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + "}}}";
  };
  // 3 levels of the document and 124 of the value make 127, the deepest nesting that is read.
  auto ok = deserialize_store(with_value(124));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // One bracket more makes 128 levels, which is refused. A limit counted afresh for each op value
  // would let this one through.
  auto refused = deserialize_store(with_value(125));
  ASSERT_FALSE(refused.has_value());
  // Only the start of the message is compared, so the exact column is left open here.
  EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded at line 1 column ")) << refused.error();
}

TEST(StoreDocument, WritesStringsWithExactEscaping) {
  // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it. The value holds a quote, a backslash, a tab, a control
  // character, a two-byte UTF-8 letter and a slash.
  Store s = store_of("dev", 5, {task_op("a", "title", Value("q\"b\\t\tu\x1f" "e\xC3\xA9/"s), 1, "t1")});
  s.device = "d\x7f";
  EXPECT_EQ(store_text(s),
            "{\"version\":1,\"device\":\"d\x7f\",\"clock\":5,\"ops\":{\"a\":{\"id\":\"a\",\"device\":\"dev\",\"n\":1,"
            "\"kind\":\"task\",\"target\":\"t1\",\"field\":\"title\",\"value\":\"q\\\"b\\\\t\\tu\\u001fe\xC3\xA9/\"}}}");
}

// A sink that refuses every write and counts the attempts, so that a test can see whether the
// writer goes on after a failure.
class FailingSink final : public json::Sink {
 public:
  std::expected<void, std::string> write(std::string_view) override {
    ++calls;
    return std::unexpected("Input/output error (os error 5)"s);
  }
  int calls = 0;
};

TEST(StoreDocument, WriterFailsOnlyWithTheSinksError) {
  Store s;
  s.device = "dev";
  // 5000 titles of 100 characters are 500,000 bytes before any other member is counted. That gives
  // a writer which ignored the first failure plenty of output left to try, even if it wrote in
  // large pieces.
  for (int i = 0; i < 5000; ++i) {
    std::string id = "op" + std::to_string(100000 + i);
    s.ops.emplace(id, task_op(id, "title", Value(std::string(100, 'x'))));
  }
  FailingSink sink;
  auto result = serialize_store(s, sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Input/output error (os error 5)");
  // The writer must give up at the first failed write. This check has to come before serialize_op
  // below, which uses the same sink and raises the count.
  EXPECT_EQ(sink.calls, 1);
  // A single op must pass the sink's error on unchanged as well, though it is far smaller than the
  // store.
  EXPECT_EQ(serialize_op(s.ops.begin()->second, sink).error(), "Input/output error (os error 5)");
}

TEST(OpDocument, ReadsBothShapesAndWritesTheSevenMembersInOrder) {
  const std::string compact =
      R"({"id":"o","device":"d","n":9007199254740991,"kind":"list","target":"l","field":"color","value":null})";
  // The "s" suffixes are needed: a braced list in a range-for must have elements of one type, and
  // the first is a std::string. The third text lists the members in reverse order with an unknown
  // "x" whose own "id" must not be taken for the op's.
  for (std::string text : {compact,
                           R"( ["o","d",9007199254740991,"list","l","color",null] )"s,
                           R"({"value":null,"x":{"id":1},"field":"color","target":"l","kind":"list","n":9007199254740991,"device":"d","id":"o"})"s}) {
    SCOPED_TRACE(text);
    auto o = deserialize_op(text);
    ASSERT_TRUE(o.has_value()) << o.error();
    // This also ties kMaxClock to 9007199254740991, the number in the texts, and shows that it is
    // read without loss of precision.
    EXPECT_EQ(*o, make_op("o", "d", kMaxClock, "list", "l", "color", Value()));
    json::StringSink sink;
    ASSERT_TRUE(serialize_op(*o, sink).has_value());
    EXPECT_EQ(sink.out, compact);
  }
  // An absent value is refused, while the explicit null above is read as a value. The two must
  // stay distinct.
  EXPECT_EQ(deserialize_op(R"({"id":"o","device":"d","n":1,"kind":"task","target":"t","field":"done"})").error(),
            "missing field `value` at line 1 column 72");
  EXPECT_EQ(deserialize_op("[]").error(), "invalid length 0, expected struct Op with 7 elements at line 1 column 3");
  EXPECT_EQ(deserialize_op("true").error(), "invalid type: boolean `true`, expected struct Op at line 1 column 5");
}

TEST(Rules, ValidateId) {
  struct Case {
    std::string id;
    bool ok;
  };
  // An id has 1 to 100 characters out of letters, digits, "-" and "_". Three names are refused,
  // but only as an exact match: "prototypes" and "Prototype" pass. The suffix on "a\0b"s matters,
  // since without it the string would end at the zero byte and become the valid id "a".
  const Case cases[] = {
      {"a", true},
      {std::string(100, 'z'), true},
      {std::string(101, 'z'), false},
      {"", false},
      {"Az09-_", true},
      {"a.b", false},
      {"a b", false},
      {"\xC3\xA9", false},
      {"a\0b"s, false},
      {"a/b", false},
      {"prototype", false},
      {"constructor", false},
      {"__proto__", false},
      {"prototypes", true},
      {"Prototype", true},
      {"CONSTRUCTOR", true},
      {"0dd6b522-b6d9-4aa4-8f25-535ec53ca311", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_id(c.id), c.ok) << c.id;
}

TEST(Rules, ValidateField) {
  Value steps_ok(json::Array{Value("a"), Value("")});
  // The first element is fine and the second is not, so a check that looks only at the first would
  // wrongly accept this list.
  Value steps_bad(json::Array{Value("a"), Value(1)});
  struct Case {
    std::string kind, field;
    Value value;
    bool ok;
  };
  // The kind decides which fields exist: "notes", "done" and "steps" belong to tasks, "color" to
  // lists, "title" and "deleted" to both. "deleted" takes only true, so a deletion cannot be
  // written as undone. Text fields are checked for type, not content: "remind" accepts "x" and
  // "due" accepts an empty string. The kind is checked even for "deleted", as the row with an
  // empty kind shows. Names are case-sensitive.
  const Case cases[] = {
      {"task", "deleted", Value(true), true},
      {"list", "deleted", Value(true), true},
      {"task", "deleted", Value(false), false},
      {"task", "deleted", Value(), false},
      {"task", "title", Value(""), true},
      {"task", "notes", Value("n"), true},
      {"task", "myDay", Value("2026-12-21"), true},
      {"task", "due", Value(""), true},
      {"task", "list", Value("l1"), true},
      {"task", "repeat", Value("daily"), true},
      {"task", "remind", Value("x"), true},
      {"task", "title", Value(1), false},
      {"task", "title", Value(), false},
      {"task", "done", Value(false), true},
      {"task", "important", Value(true), true},
      {"task", "done", Value("true"), false},
      {"task", "steps", Value(json::Array{}), true},
      {"task", "steps", steps_ok, true},
      {"task", "steps", steps_bad, false},
      {"task", "steps", Value("a"), false},
      {"task", "color", Value("red"), false},
      {"task", "Title", Value("x"), false},
      {"task", "extra", Value("x"), false},
      {"list", "title", Value("Work"), true},
      {"list", "color", Value(""), true},
      {"list", "notes", Value("x"), false},
      {"list", "done", Value(true), false},
      {"list", "steps", Value(json::Array{}), false},
      {"list", "title", Value(json::Object{}), false},
      {"Task", "title", Value("x"), false},
      {"item", "title", Value("x"), false},
      {"", "deleted", Value(true), false},
      {"task", "title", Value(1.5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_field(c.kind, c.field, c.value), c.ok) << c.kind << " " << c.field;
}

TEST(Rules, ValidateOpChecksIdsRangeAndField) {
  struct Case {
    std::string name;
    Op op;
    bool ok;
  };
  // Each refused row has one thing wrong. The number must lie between 1 and kMaxClock, both
  // included. The last row uses make_op because task_op builds tasks only, and "notes" is a valid
  // field there.
  const Case cases[] = {
      {"plain", task_op("o", "done", Value(true)), true},
      {"n 0", task_op("o", "done", Value(true), 0), false},
      {"n max", task_op("o", "done", Value(true), kMaxClock), true},
      {"n max + 1", task_op("o", "done", Value(true), kMaxClock + 1), false},
      {"bad id", task_op("o.1", "done", Value(true)), false},
      {"bad target", task_op("o", "done", Value(true), 1, "__proto__"), false},
      {"bad device", task_op("o", "done", Value(true), 1, "t", ""), false},
      {"null value", task_op("o", "title", Value()), false},
      {"list notes", make_op("o", "dev", 1, "list", "t1", "notes", Value("x")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_op(c.op), c.ok) << c.name;
}

TEST(Rules, ValidateStoreRunsEveryCheck) {
  // Builds a fresh valid store for each row and applies one change to it, so a refusal can come
  // only from that change.
  auto with = [](auto change) {
    // The op "b" has n 5, equal to the clock, which is the highest number allowed. Lowering the
    // clock to 4 is then enough to make the store invalid.
    Store s = store_of("dev", 5, {task_op("a", "done", Value(true), 1), task_op("b", "title", Value("x"), 5)});
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    Store store;
    bool ok;
  };
  // Only version 1 passes; 0 and 2 are both refused. The key of each op must equal its id exactly,
  // and in both key rows the altered id is itself a valid one, so it is the mismatch that is
  // caught. The rows that change a field or value show that the op rules run on the ops inside a
  // store.
  const Case cases[] = {
      {"valid", with([](Store&) {}), true},
      {"empty log, clock 0", store_of("dev", 0, {}), true},
      {"version 2", with([](Store& s) { s.version = 2; }), false},
      {"version 0", with([](Store& s) { s.version = 0; }), false},
      {"bad device", with([](Store& s) { s.device = "constructor"; }), false},
      {"clock max", with([](Store& s) { s.clock = kMaxClock; }), true},
      {"clock max + 1", with([](Store& s) { s.clock = kMaxClock + 1; }), false},
      {"n above clock", with([](Store& s) { s.clock = 4; }), false},
      {"n 0", with([](Store& s) { s.ops["a"].n = 0; }), false},
      {"key differs in case", with([](Store& s) { s.ops["a"].id = "A"; }), false},
      {"key differs", with([](Store& s) { s.ops["b"].id = "c"; }), false},
      {"null value", with([](Store& s) { s.ops["b"].value = Value(); }), false},
      {"deleted false", with([](Store& s) { s.ops["b"].field = "deleted"; s.ops["b"].value = Value(false); }), false},
      {"capital kind", with([](Store& s) { s.ops["a"].kind = "Task"; }), false},
      {"empty steps", with([](Store& s) { s.ops["b"].field = "steps"; s.ops["b"].value = Value(json::Array{}); }), true},
      {"steps with a number",
       with([](Store& s) { s.ops["b"].field = "steps"; s.ops["b"].value = Value(json::Array{Value(1)}); }), false},
  };
  for (const auto& c : cases) {
    auto result = validate_store(c.store);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), kInvalid) << c.name;
    }
  }
}

// Reading checks only syntax and types, so a caller that needs a usable store has to run
// validate_store after deserialize_store. The texts break, in turn, the version, the upper limit
// of the clock, the match of key and id, and the type of a title.
TEST(Rules, ReadDocumentsThatFailTheCheck) {
  // Read fine, refused only by the check.
  const std::string cases[] = {
      R"({"version":2,"device":"d","clock":0,"ops":{}})",
      R"({"version":1,"device":"d","clock":9007199254740992,"ops":{}})",
      R"({"version":1,"device":"d","clock":3,"ops":{"A":{"id":"a","device":"d","n":1,"kind":"task","target":"t","field":"done","value":true}}})",
      R"({"version":1,"device":"d","clock":3,"ops":{"a":{"id":"a","device":"d","n":1,"kind":"task","target":"t","field":"title","value":null}}})",
  };
  for (const auto& text : cases) {
    auto s = deserialize_store(text);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_FALSE(validate_store(*s).has_value()) << text;
  }
  // The clock one below the refused 9007199254740992 must pass, which pins the limit from both
  // sides.
  auto max = deserialize_store(R"({"version":1,"device":"d","clock":9007199254740991,"ops":{}})");
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(validate_store(*max).has_value());
}

TEST(NewUuid, IsAVersionFourUuidThatPassesTheIdRule) {
  // regex_match compares the whole string. The third group must begin with the version digit 4 and
  // the fourth with 8, 9, a or b, the variant digit; upper-case hex digits are refused.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_uuid();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(validate_id(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 2000 means that no id came twice.
  EXPECT_EQ(seen.size(), 2000u);
}

// The backup document.

TEST(BackupDocument, WritesVersionOneAndTheOpsAsASequence) {
  json::StringSink sink;
  ASSERT_TRUE(serialize_backup({}, sink).has_value());
  EXPECT_EQ(sink.out, R"({"version":1,"ops":[]})");
  json::StringSink two;
  Store s = compact_store();
  std::vector<Op> ops;
  // A backup holds a plain list, so the map keys are dropped. Nothing is lost, because each op
  // carries its own id.
  for (const auto& [id, o] : s.ops) ops.push_back(o);
  ASSERT_TRUE(serialize_backup(ops, two).has_value());
  EXPECT_EQ(two.out,
            R"({"version":1,"ops":[{"id":"a","device":"dev","n":1,"kind":"task","target":"t1","field":"done","value":true},)"
            R"({"id":"b","device":"dev","n":2,"kind":"task","target":"t1","field":"steps","value":["x",""]}]})");
  auto back = deserialize_backup(two.out);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->ops, ops);
}

TEST(BackupDocument, ReadsBothShapesKeepingTheFileOrder) {
  const std::string a = R"({"id":"a","device":"d","n":1,"kind":"task","target":"t","field":"done","value":true})";
  const std::string b = R"(["b","d",2,"list","l","title","x"])";
  // Version 7 is read without complaint, so the reader leaves the judgement of the version to its
  // caller. The "version" inside "more" must not count as a duplicate or replace the outer one.
  for (std::string text : {R"({"version":7,"ops":[)" + b + "," + a + "]}",
                           R"( {"ops":[)" + b + "," + a + R"(],"more":{"version":1},"version":7} )",
                           "[7,[" + b + "," + a + "]]\n"}) {
    SCOPED_TRACE(text);
    auto backup = deserialize_backup(text);
    ASSERT_TRUE(backup.has_value()) << backup.error();
    EXPECT_EQ(backup->version, 7u);
    // The size is asserted first because the next lines index into the vector.
    ASSERT_EQ(backup->ops.size(), 2u);
    // "b" comes first in every text. Sorting the ops by id, as the store's writer does, would put
    // "a" here.
    EXPECT_EQ(backup->ops[0].id, "b");
    EXPECT_EQ(backup->ops[1], task_op("a", "done", Value(true), 1, "t", "d"));
  }
}

TEST(BackupDocument, RefusalsNameStructBackup) {
  // These follow the store's refusals, but the struct has 2 elements and "ops" must be a sequence.
  // In the last row "device" and "clock" are unknown members and are skipped, so the refusal comes
  // only at the opening brace of "ops", character 43, reported as column 44.
  const Refusal cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{}", "missing field `version` at line 1 column 3"},
      {R"({"version":1})", "missing field `ops` at line 1 column 14"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 23"},
      {"[1]", "invalid length 1, expected struct Backup with 2 elements at line 1 column 4"},
      {"[1,[],3]", "trailing characters at line 1 column 8"},
      {R"("x")", "invalid type: string \"x\", expected struct Backup at line 1 column 4"},
      {R"({"version":"1","ops":[]})", "invalid type: string \"1\", expected u32 at line 1 column 15"},
      {R"({"version":-1,"ops":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version":1,"ops":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"version":1,"ops":[1]})", "invalid type: integer `1`, expected struct Op at line 1 column 22"},
      {R"({"version":1,"ops":[]}x)", "trailing characters at line 1 column 23"},
      // The store file is no backup: its "ops" is a map.
      {R"({"version":1,"device":"d","clock":0,"ops":{}})", "invalid type: map, expected a sequence at line 1 column 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = deserialize_backup(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
  // Whitespace after the document is allowed, in contrast to the trailing "x" refused above.
  EXPECT_TRUE(deserialize_backup("{\"version\":1,\"ops\":[]} \n\t\r").has_value());
}

}  // namespace
}  // namespace kelvory::store
