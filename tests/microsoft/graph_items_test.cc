// Stable ids, Graph addresses, member readers and the mapping of one Graph
// task to an imported task.
#include "microsoft/graph_items.h"

#include <gtest/gtest.h>

#include <regex>

#include "json/reader.h"

namespace kelvory::microsoft {
namespace {

// Checks the pure steps that turn Graph JSON into import data: hashing Graph ids into stable ones,
// building child addresses, reading string members, walking checklist items and mapping a whole
// task. The tests go from the small helpers to map_graph_task, whose results show the same ids,
// checklist lines and error texts as the helpers. Inputs are literal JSON passed through parse,
// which records a test failure for a malformed fixture and goes on with a default value. Errors
// come back as values, so each refusal is compared by its exact message.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << "fixture does not parse: " << value.error() << "\n" << text;
  return value ? *value : json::Value();
}

TEST(StableImportId, GivesTheKnownIdsAndSeparatesThePartsByTheirLengths) {
  // These literals pin the exact hash input. Any change to how the parts are fed in would give the
  // same Graph item a different id.
  EXPECT_EQ(stable_import_id("list", {"abc"}), "ms-list-c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
  EXPECT_EQ(stable_import_id("task", {"abc", "abc"}),
            "ms-task-f8483a336b76af01dde7d9c3b7738c23d406e8a81ffce56a6499b5db8ee3d59f");
  // The kind is not hashed; the lengths keep "ab"+"c" apart from "a"+"bc".
  EXPECT_EQ(stable_import_id("task", {"abc"}).substr(8), stable_import_id("list", {"abc"}).substr(8));
  // Both pairs join to "abc", so hashing the bare concatenation would make them collide.
  EXPECT_NE(stable_import_id("task", {"ab", "c"}), stable_import_id("task", {"a", "bc"}));
  // A Graph id with "=", "+", "/" and non-ASCII text still gives a valid 72-character id.
  std::string id = stable_import_id("task", {"AAMkADU3=+/x", "é\x01"});
  // The 8 characters of "ms-task-" plus 64 hex digits make 72, whatever the length or bytes of the
  // Graph id.
  EXPECT_EQ(id.size(), 72u);
  EXPECT_TRUE(std::regex_match(id, std::regex("ms-task-[0-9a-f]{64}")));
}

TEST(GraphChildUrl, EncodesEachSegmentByteByByteAndKeepsItOneSegment) {
  struct Case {
    const char* base;
    std::string first, second;
    const char* expected;
  };
  // A "/" inside an id becomes %2F, so "a/b+c=" stays one segment, while "+" and "=" pass
  // unchanged. Non-ASCII text is escaped per byte: C3 A9 gives %C3%A9. A segment of "." or ".." is
  // dropped and does not climb, so two ".." leave the base as it was; "..." is an ordinary name.
  // New segments go before an existing query and fragment. A base ending in "/" keeps its empty
  // last segment, hence "/a//x/tasks", but a bare host gets no doubled slash.
  const Case cases[] = {
      {"https://graph.microsoft.com/v1.0/me/todo/lists", "AAMkAGI2=", "tasks",
       "https://graph.microsoft.com/v1.0/me/todo/lists/AAMkAGI2=/tasks"},
      {"https://graph.microsoft.com/v1.0/me/todo/lists", "a/b+c=", "tasks",
       "https://graph.microsoft.com/v1.0/me/todo/lists/a%2Fb+c=/tasks"},
      {"https://graph.microsoft.com/v1.0/me/todo/lists", std::string("\x01 \"#<>?`{}%\\\x7f\xC3\xA9!$&'()*,;:@[]|^~"),
       "checklistItems",
       "https://graph.microsoft.com/v1.0/me/todo/lists/"
       "%01%20%22%23%3C%3E%3F%60%7B%7D%25%5C%7F%C3%A9!$&'()*,;:@[]|^~/checklistItems"},
      {"https://graph.microsoft.com/v1.0/me/todo/lists", ".", "tasks",
       "https://graph.microsoft.com/v1.0/me/todo/lists/tasks"},
      {"https://graph.microsoft.com/v1.0/me/todo/lists", "..", "..", "https://graph.microsoft.com/v1.0/me/todo/lists"},
      {"https://graph.microsoft.com/v1.0/me/todo/lists", "...", "tasks",
       "https://graph.microsoft.com/v1.0/me/todo/lists/.../tasks"},
      {"https://graph.microsoft.com/v1.0/lists?$top=5#frag", "x", "tasks",
       "https://graph.microsoft.com/v1.0/lists/x/tasks?$top=5#frag"},
      {"https://graph.microsoft.com", "x", "tasks", "https://graph.microsoft.com/x/tasks"},
      {"https://graph.microsoft.com/a/", "x", "tasks", "https://graph.microsoft.com/a//x/tasks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto base = platform::parse_url(c.base);
    ASSERT_TRUE(base) << base.error();
    // Taken before the call, because comparing afterwards needs the text of the base as it was.
    const std::string before = base->serialize();
    auto child = graph_child_url(*base, c.first, c.second);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->serialize(), c.expected);
    EXPECT_EQ(base->serialize(), before) << "the base address is not changed";
  }
  // This parses as a URL but has no hierarchical path to append segments to, so the refusal has to
  // come from graph_child_url itself.
  auto opaque = platform::parse_url("mailto:someone");
  ASSERT_TRUE(opaque);
  auto refused = graph_child_url(*opaque, "a", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid Graph URL.");
}

TEST(GraphStrings, RequiredNeedsANonEmptyStringOptionalNeverFails) {
  json::Value item = parse(R"({"id":"x","empty":"","number":5,"null":null,"object":{}})");
  EXPECT_EQ(graph_required_string(item, "id").value(), "x");
  // Empty, wrongly typed, null and absent members all give the same error, which names only the
  // key.
  for (const char* key : {"empty", "number", "null", "object", "missing"}) {
    auto missing = graph_required_string(item, key);
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error(), std::string("Microsoft returned an item without ") + key + ".");
  }
  // An array holding the text "id" is not an object with that member; a non-object is reported
  // like a missing key.
  auto not_object = graph_required_string(parse(R"(["id"])"), "access_token");
  EXPECT_EQ(not_object.error(), "Microsoft returned an item without access_token.");

  EXPECT_EQ(graph_optional_string(item, "id"), "x");
  // The optional reader folds the same five cases into "", so its caller cannot tell an absent
  // member from an empty one.
  for (const char* key : {"empty", "number", "null", "object", "missing"}) EXPECT_EQ(graph_optional_string(item, key), "");
  EXPECT_EQ(graph_optional_string(parse("7"), "id"), "");
}

TEST(NextChecklistLine, YieldsLinesUntilTheFirstFailureAndThenNothing) {
  // Only the boolean true earns the "[x] " prefix; the string "true" on Jam counts as unchecked.
  // The fifth item has an empty name and fails, so the sixth is never reached.
  json::Value items = parse(R"([{"displayName":"Milk","isChecked":true},{"displayName":"Eggs","isChecked":false},
      {"displayName":"Tea"},{"displayName":"Jam","isChecked":"true"},{"displayName":"","isChecked":true},
      {"displayName":"Never"}])");
  ChecklistCursor cursor{items.as_array()};
  std::optional<std::string> failure;
  std::vector<std::string> lines;
  while (auto line = next_checklist_line(cursor, failure)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[x] Milk", "Eggs", "Tea", "Jam"}));
  // The loop ends on nullopt both at the end of the items and on an error, so failure must be
  // looked at afterwards to tell a complete list from a broken one.
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Microsoft returned an item without displayName.");
  EXPECT_FALSE(next_checklist_line(cursor, failure)) << "nothing after a failure";
}

TEST(MapGraphTask, TakesEachFieldByItsRule) {
  struct Case {
    const char* name;
    const char* task;
    const char* due;
    const char* notes;
    bool done, important;
  };
  // Status and importance match by exact case, yet an upper-case "HTML" content type is
  // recognised. The due date is the first ten characters when they have the shape of four, two and
  // two digits: "2024-05-17T00:00:00.0000000" gives "2024-05-17", "2024-13-45" passes, and
  // "2024-5-17" gives "". A malformed optional member leaves its default instead of failing the
  // task. The HTML heading is added only when there is content to put under it.
  const Case cases[] = {
      {"a full task", R"({"title":"T","status":"completed","importance":"high",
          "dueDateTime":{"dateTime":"2024-05-17T00:00:00.0000000","timeZone":"UTC"},
          "body":{"content":"Bring two","contentType":"text"}})",
       "2024-05-17", "Bring two", true, true},
      {"nothing optional", R"({"title":"T"})", "", "", false, false},
      {"letter case counts", R"({"title":"T","status":"Completed","importance":"High"})", "", "", false, false},
      {"other words", R"({"title":"T","status":"inProgress","importance":"normal"})", "", "", false, false},
      {"date without zero padding", R"({"title":"T","dueDateTime":{"dateTime":"2024-5-17","timeZone":"UTC"}})", "",
       "", false, false},
      {"date not checked as a calendar date", R"({"title":"T","dueDateTime":{"dateTime":"2024-13-45"}})",
       "2024-13-45", "", false, false},
      {"date too short", R"({"title":"T","dueDateTime":{"dateTime":"2024-05-1"}})", "", "", false, false},
      {"date with a letter", R"({"title":"T","dueDateTime":{"dateTime":"2024-O5-17"}})", "", "", false, false},
      {"dueDateTime not an object", R"({"title":"T","dueDateTime":"2024-05-17"})", "", "", false, false},
      {"dateTime not a string", R"({"title":"T","dueDateTime":{"dateTime":20240517}})", "", "", false, false},
      {"HTML in upper case", R"({"title":"T","body":{"content":"<p>Hi</p>","contentType":"HTML"}})", "",
       "Original Microsoft note (HTML source):\n<p>Hi</p>", false, false},
      {"html with empty content", R"({"title":"T","body":{"content":"","contentType":"html"}})", "", "", false,
       false},
      {"body not an object", R"({"title":"T","body":"text"})", "", "", false, false},
      {"content not a string", R"({"title":"T","body":{"content":5,"contentType":"html"}})", "", "", false, false},
  };
  json::Array no_items;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = map_graph_task(parse(c.task), "L1", "T1", no_items);
    ASSERT_TRUE(task) << task.error();
    // The list id is hashed before the task id, so the same task id under another list gives a
    // different import id.
    EXPECT_EQ(task->id, stable_import_id("task", {"L1", "T1"}));
    EXPECT_EQ(task->title, "T");
    EXPECT_EQ(task->due, c.due);
    EXPECT_EQ(task->notes, c.notes);
    EXPECT_EQ(task->done, c.done);
    EXPECT_EQ(task->important, c.important);
    EXPECT_TRUE(task->steps.empty());
  }

  // Steps come from the separately passed checklist array, not from the task's own JSON, and have
  // the form next_checklist_line yields.
  json::Value items = parse(R"([{"displayName":"One","isChecked":true},{"displayName":"Two"}])");
  auto with_steps = map_graph_task(parse(R"({"title":"T"})"), "L1", "T1", items.as_array());
  ASSERT_TRUE(with_steps);
  EXPECT_EQ(with_steps->steps, (std::vector<std::string>{"[x] One", "Two"}));

  // The title is required, and an empty one is refused just like an absent one.
  auto untitled = map_graph_task(parse(R"({"title":""})"), "L1", "T1", no_items);
  EXPECT_EQ(untitled.error(), "Microsoft returned an item without title.");
  // The first item is good and the second has no name: the whole task fails, so no task with only
  // part of its steps is answered.
  json::Value bad_items = parse(R"([{"displayName":"One"},{"isChecked":true}])");
  auto bad_step = map_graph_task(parse(R"({"title":"T"})"), "L1", "T1", bad_items.as_array());
  EXPECT_EQ(bad_step.error(), "Microsoft returned an item without displayName.");
}

}  // namespace
}  // namespace kelvory::microsoft
