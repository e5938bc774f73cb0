// The dispatcher and the command convention, over the real store bodies and
// a real data folder: which names route, where each command runs, how
// arguments are decoded and refused, and what reaches the body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/arguments.h"
#include "command/call.h"
#include "json/describe.h"
#include "json/writer.h"
#include "main/commands.h"
#include "main/dispatch.h"
#include "main/setup.h"
#include "main/test_shell.h"
#include "microsoft/import_session.h"
#include "support/state_answer.h"
#include "platform/test_folder.h"
#include "store/local_commands.h"

namespace kelvory {
namespace {

using testing_support::answer_tree;
using testing_support::make_call;
using testing_support::read_bytes;
using testing_support::RecordingResponder;
using testing_support::ScratchFolder;
using testing_support::TestShell;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// What one dispatch led to, with the moments before and after its tasks kept apart.
struct Outcome {
  bool routed = false;
  // Tells a command that ran in place, answered when dispatch_command returns, from one that left
  // its work to a task.
  bool answered_before_tasks_ran = false;
  size_t tasks = 0;
  size_t settles = 0;
  // Empty when no answer came.
  std::optional<CommandResult> result;

  // Gives a marker text when there is no error to read, so a comparison fails with a readable
  // message instead of reading an error that isn't there. value_text does the same for values.
  std::string error() const { return result && !*result ? result->error() : "<no error>"; }
  std::string value_text() const { return result && *result ? json::to_string(**result) : "<no value>"; }
};

// Gives each test its own data folder and a shell that holds started tasks until told to run them.
// That makes the order of events fixed: nothing runs in the background while a test looks at the
// state.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No browser comes back here: a routed microsoft_preview's sign-in ends at once instead of in 180 s.
    shell.configuration.signin_timeout_ms = 0;
    auto setup = setup_app_state(shell.registry, scratch.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
    // registered states being there.
    ASSERT_TRUE(setup.has_value()) << setup.error();
    // The file as setup left it, for tests that expect no command to write.
    data_before = read_bytes(data_json());
  }

  fs::path data_json() const { return scratch / "data.json"; }
  std::shared_ptr<store::LocalStore> local() { return shell.registry.try_state<store::LocalStore>(); }

  // Dispatches one call, then runs whatever task it started.
  Outcome dispatch(const std::string& name, std::string_view args = "{}") {
    auto responder = std::make_shared<RecordingResponder>();
    Call call = make_call(name, args, responder);
    Outcome outcome;
    outcome.routed = dispatch_command(shell, call);
    // Must be read between dispatching and running the tasks; one step later, commands in place
    // and commands in a task would look the same.
    outcome.answered_before_tasks_ran = responder->settle_count() > 0;
    // Runs the tasks on this thread and returns how many there were: 0 for a command served in
    // place.
    outcome.tasks = shell.run_held_tasks();
    outcome.settles = responder->settle_count();
    // Asked only once an answer exists, so a command that never answers leaves `result` empty for
    // the test to report.
    if (outcome.settles > 0) outcome.result = responder->wait();
    return outcome;
  }

  // Reads the store directly, past the dispatcher, and gives the JSON text that get_state and a
  // successful edit_item should answer with. An error comes back as its text, so it shows up in
  // the comparison.
  std::string state_view_text() {
    auto view = store::get_state(*local());
    return view ? json::to_string(*view) : view.error();
  }

  // Declared before `shell` so that it is destroyed after it: the folder is still there while the
  // shell and its registered states go away.
  ScratchFolder scratch;
  TestShell shell;
  std::string data_before;
};

// ---- names ----

struct Route {
  const char* name;
  // True if the command starts a task, false if it is answered before dispatch_command returns.
  bool task;
};

TEST_F(DispatchTest, EveryCommandNameIsRoutedAndAnsweredOnceWhereItRuns) {
  const Route routes[] = {
      {"get_state", false},        {"edit_item", false},         {"export_backup", true},
      {"import_backup", true},     {"open_support", false},      {"microsoft_preview", true},
      {"microsoft_commit", false}, {"microsoft_cancel", false},  {"shared_load", false},
      {"shared_save", false},      {"shared_request", true},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    // Sent without arguments on purpose. Commands that require some answer with a refusal, and a
    // refusal has to settle the call once, at the same moment as a success would.
    Outcome outcome = dispatch(route.name);
    EXPECT_TRUE(outcome.routed);
    EXPECT_EQ(outcome.tasks, route.task ? 1u : 0u);
    EXPECT_EQ(outcome.answered_before_tasks_ran, !route.task);
    EXPECT_EQ(outcome.settles, 1u);
  }
}

TEST_F(DispatchTest, NamesThatAreNotExactlyACommandAreLeftToTheShell) {
  // Near misses in case, spaces, underscores, length and a trailing line break. The one with a
  // zero byte is built with length 10, nine letters and the zero; read as a C string it would end
  // early and pass for get_state.
  const std::string names[] = {"Get_state",  "GET_STATE", "get_state ", " get_state", "getstate",
                               "edit_item\n", "edititem", "get_stat",   "get_state_x", "",
                               std::string("get_state\0", 10), "shared-request", "exportbackup"};
  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    auto responder = std::make_shared<RecordingResponder>();
    // The arguments would be valid for edit_item, so a near miss such as "edititem" that got
    // routed would create a task and change the data file compared at the end.
    Call call = make_call(name, R"({"kind":"task","patch":{"title":"x"}})", responder);
    EXPECT_FALSE(dispatch_command(shell, call));
    // A dispatcher that moved the name or the responder out before it had found a match would fail
    // here.
    EXPECT_EQ(call.name, name);  // the call is left untouched for the shell's refusal
    EXPECT_EQ(call.responder, responder);
    EXPECT_EQ(shell.run_held_tasks(), 0u);
    EXPECT_EQ(responder->settle_count(), 0u);
    EXPECT_TRUE(shell.opened.empty());
  }
  EXPECT_EQ(read_bytes(data_json()), data_before);
  EXPECT_EQ(unknown_command_message("Get_state"), "command `Get_state` not found");
}

// ---- get_state ----

TEST_F(DispatchTest, GetStateIgnoresKeysItDoesNotNameAndArgumentsThatAreNoObject) {
  // Puts a list into the store, so the expected view is more than that of an empty store.
  ASSERT_TRUE(dispatch("edit_item", R"({"kind":"list","patch":{"title":"Home"}})").result->has_value());
  std::string expected = state_view_text();
  // The second text gives `kind`, `id` and `patch` kinds that edit_item refuses; get_state has to
  // pass over them. The last three are valid JSON without any keys.
  for (const char* args : {"{}", R"({"kind":5,"id":[],"patch":null,"local":"x"})", "null", "[1,2]", "\"x\""}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(dispatch("get_state", args).value_text(), expected);
  }
}

// ---- edit_item ----

struct EditCase {
  const char* name;
  const char* args;
  // The full refusal text, which names the argument, the command, what was found and what was
  // expected.
  const char* error;  // nullptr: the call reaches the body and succeeds
};

TEST_F(DispatchTest, EditItemDecodesKindIdAndPatchInOrderWithoutConversion) {
  // Where several arguments are wrong, the message shows which was decoded first:
  // {"kind":7,"id":5,"patch":null} complains about `kind`, and with a good kind the same sort of
  // call complains about `id`. A missing `id` and a null one both mean a new item, while `patch`
  // may be neither missing nor null.
  const EditCase cases[] = {
      {"id missing creates", R"({"kind":"task","patch":{"title":"a"}})", nullptr},
      {"id null creates", R"({"kind":"task","id":null,"patch":{"title":"b"}})", nullptr},
      {"empty patch reaches the body", R"({"kind":"task","patch":{}})", nullptr},
      {"extra keys are ignored", R"({"kind":"task","patch":{"title":"c"},"extra":[1],"local":5})", nullptr},
      {"id 5", R"({"kind":"task","id":5,"patch":{"title":"x"}})",
       "invalid args `id` for command `edit_item`: invalid type: integer `5`, expected a string or null"},
      {"id true", R"({"kind":"task","id":true,"patch":{}})",
       "invalid args `id` for command `edit_item`: invalid type: boolean `true`, expected a string or null"},
      {"patch null", R"({"kind":"task","patch":null})",
       "invalid args `patch` for command `edit_item`: invalid type: null, expected a map"},
      {"patch array", R"({"kind":"task","patch":[["title","x"]]})",
       "invalid args `patch` for command `edit_item`: invalid type: sequence, expected a map"},
      {"patch string", R"({"kind":"task","patch":"{\"title\":\"x\"}"})",
       "invalid args `patch` for command `edit_item`: invalid type: string \"{\\\"title\\\":\\\"x\\\"}\", "
       "expected a map"},
      {"patch missing", R"({"kind":"task"})",
       "invalid args `patch` for command `edit_item`: missing required key `patch`"},
      {"kind missing", R"({"patch":{"title":"x"}})",
       "invalid args `kind` for command `edit_item`: missing required key `kind`"},
      {"kind null", R"({"kind":null,"patch":{"title":"x"}})",
       "invalid args `kind` for command `edit_item`: invalid type: null, expected a string"},
      {"kind number", R"({"kind":1.5,"patch":{"title":"x"}})",
       "invalid args `kind` for command `edit_item`: invalid type: floating point `1.5`, expected a string"},
      {"kind first, then id", R"({"kind":7,"id":5,"patch":null})",
       "invalid args `kind` for command `edit_item`: invalid type: integer `7`, expected a string"},
      {"id before patch", R"({"kind":"task","id":[],"patch":null})",
       "invalid args `id` for command `edit_item`: invalid type: sequence, expected a string or null"},
      {"arguments that are no object have no keys", R"(["task",null,{}])",
       "invalid args `kind` for command `edit_item`: missing required key `kind`"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the successful ones before it have changed the file and the
    // ops.
    std::string before = read_bytes(data_json());
    size_t ops_before = local()->store.ops.size();
    Outcome outcome = dispatch("edit_item", c.args);
    ASSERT_TRUE(outcome.result.has_value());
    if (c.error) {
      EXPECT_EQ(outcome.error(), c.error);
      // A refused call must leave both the file and the ops in memory as they were; checking one
      // alone would miss a change not yet saved, or saved but not kept.
      EXPECT_EQ(read_bytes(data_json()), before);
      EXPECT_EQ(local()->store.ops.size(), ops_before);
    } else {
      ASSERT_TRUE(outcome.result->has_value()) << outcome.error();
      // The answer to an edit is the whole state after it, not just the item touched.
      EXPECT_EQ(outcome.value_text(), state_view_text());
    }
  }
  // The three creating cases made three tasks, each under its own new id.
  auto view = store::get_state(*local());
  ASSERT_TRUE(view.has_value());
  // Four cases succeed, but the one with the empty patch adds no task, which leaves three.
  EXPECT_EQ(answer_tree(*view).find("tasks")->as_array().size(), 3u);
}

TEST_F(DispatchTest, EditItemHandsTheBodyThePatchInByteOrderOfItsKeys) {
  // The keys are sent as title, done, due, an order that differs from the sorted one, so passing
  // them on as sent would fail.
  Outcome outcome = dispatch("edit_item", R"({"kind":"task","patch":{"title":"T","done":true,"due":"2026-01-02"}})");
  ASSERT_TRUE(outcome.result && outcome.result->has_value()) << outcome.error();
  // The body makes one Op per entry with the next clock value, in the order it is handed the entries.
  std::vector<std::pair<uint64_t, std::string>> by_clock;
  // The ops are keyed by id, which says nothing about when they were made. Pairs compare by their
  // first member, so sorting on the clock value brings back the order of creation.
  for (const auto& [id, op] : local()->store.ops) by_clock.emplace_back(op.n, op.field);
  std::sort(by_clock.begin(), by_clock.end());
  std::vector<std::string> fields;
  for (const auto& entry : by_clock) fields.push_back(entry.second);
  EXPECT_EQ(fields, (std::vector<std::string>{"done", "due", "title"}));

  // Decoding alone needs no responder, hence nullptr. The keys sort by byte: the capital D (0x44)
  // comes before the lowercase letters, "d" before the longer "done", and the accented letter,
  // starting with 0xC3, last.
  Call call1 = make_call("edit_item", R"({"patch":{"title":1,"Due":2,"done":3,"é":4,"d":5}})", nullptr);
  commands::Args args(call1);
  auto patch = args.object("patch");
  ASSERT_TRUE(patch.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *patch) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Due", "d", "done", "title", "\xC3\xA9"}));
}

TEST_F(DispatchTest, EditItemWithAnExistingIdChangesThatItem) {
  // No item has this id yet; the edit creates it under the id given. The second edit then finds it
  // and changes its title.
  ASSERT_TRUE(dispatch("edit_item", R"({"kind":"task","id":"t-1","patch":{"title":"one"}})").result->has_value());
  Outcome outcome = dispatch("edit_item", R"({"kind":"task","id":"t-1","patch":{"title":"two"}})");
  EXPECT_EQ(outcome.value_text(), state_view_text());
  // The closing bracket is part of the match, so the changed task has to be the only one in the
  // list, not a second entry beside the old one.
  EXPECT_THAT(outcome.value_text(), HasSubstr(R"("tasks":[{"id":"t-1","title":"two"}])"));
}

// ---- microsoft_commit ----

struct ArgCase {
  const char* name;
  const char* args;
  // On nullptr the test expects the answer the body gives for a call it cannot carry out, not a
  // success.
  const char* error;  // nullptr: the arguments pass and the call reaches the body
};

TEST_F(DispatchTest, MicrosoftCommitDecodesSelectedThenRestoreDeletedTasks) {
  // The cases fix three rules: `selected` is decoded first, so two nulls are reported as a fault
  // of `selected`; a single wrong element refuses the entire sequence; and 1 or "true" is not
  // taken for a boolean. Repeated and empty strings pass.
  const ArgCase cases[] = {
      {"both valid", R"({"selected":["a","b"],"restoreDeletedTasks":false})", nullptr},
      {"duplicates and empty", R"({"selected":["a","a",""],"restoreDeletedTasks":true})", nullptr},
      {"empty selection", R"({"selected":[],"restoreDeletedTasks":true,"other":1})", nullptr},
      {"restore null", R"({"selected":["a"],"restoreDeletedTasks":null})",
       "invalid args `restoreDeletedTasks` for command `microsoft_commit`: invalid type: null, expected a boolean"},
      {"restore missing", R"({"selected":["a"]})",
       "invalid args `restoreDeletedTasks` for command `microsoft_commit`: missing required key "
       "`restoreDeletedTasks`"},
      {"restore as text", R"({"selected":["a"],"restoreDeletedTasks":"true"})",
       "invalid args `restoreDeletedTasks` for command `microsoft_commit`: invalid type: string \"true\", "
       "expected a boolean"},
      {"restore as number", R"({"selected":["a"],"restoreDeletedTasks":1})",
       "invalid args `restoreDeletedTasks` for command `microsoft_commit`: invalid type: integer `1`, expected "
       "a boolean"},
      {"a number in selected", R"({"selected":["a",2],"restoreDeletedTasks":true})",
       "invalid args `selected` for command `microsoft_commit`: invalid type: integer `2`, expected a string in "
       "the sequence"},
      {"null in selected", R"({"selected":[null],"restoreDeletedTasks":true})",
       "invalid args `selected` for command `microsoft_commit`: invalid type: null, expected a string in the "
       "sequence"},
      {"selected a string", R"({"selected":"a","restoreDeletedTasks":true})",
       "invalid args `selected` for command `microsoft_commit`: invalid type: string \"a\", expected a sequence "
       "of strings"},
      {"selected first", R"({"selected":null,"restoreDeletedTasks":null})",
       "invalid args `selected` for command `microsoft_commit`: invalid type: null, expected a sequence of "
       "strings"},
      {"selected missing", R"({"restoreDeletedTasks":true})",
       "invalid args `selected` for command `microsoft_commit`: missing required key `selected`"},
  };
  auto session = shell.registry.try_state<microsoft::ImportSession>();
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = dispatch("microsoft_commit", c.args);
    // Decoded arguments reach the body, which finds no preview to commit.
    EXPECT_EQ(outcome.error(), c.error ? c.error : "Preview expired. Start a new import.");
    // Neither a refused argument nor a commit without a preview may leave the session marked as
    // running.
    EXPECT_FALSE(session->running.load());
  }
  EXPECT_EQ(read_bytes(data_json()), data_before);

  // The strings keep their order and duplicates. The call lacks `restoreDeletedTasks`, which does
  // no harm here because a key is decoded only when asked for.
  Call call2 = make_call("microsoft_commit", R"({"selected":["b","a","b"]})", nullptr);
  commands::Args args(call2);
  EXPECT_EQ(args.string_array("selected").value(), (std::vector<std::string>{"b", "a", "b"}));
}

// ---- microsoft_cancel ----

TEST_F(DispatchTest, MicrosoftCancelAnswersNullSetsTheFlagAndDropsThePendingPreview) {
  auto session = shell.registry.try_state<microsoft::ImportSession>();
  // Gives the first round a preview to drop. The second round starts with none and with the flag
  // already set, so it also shows that cancelling twice gives the same answer.
  session->pending = std::vector<microsoft::ImportedList>{{"ms-list-a", "Groceries", {}}};
  // The page sends no arguments; anything it might send is not looked at.
  for (const char* args : {"{}", R"({"selected":5})"}) {
    SCOPED_TRACE(args);
    Outcome outcome = dispatch("microsoft_cancel", args);
    EXPECT_EQ(outcome.value_text(), "null");
    EXPECT_TRUE(session->cancelled.load());
    EXPECT_FALSE(session->pending.has_value());
    // Cancelling raises the flag without marking an import as running.
    EXPECT_FALSE(session->running.load());
  }
  EXPECT_EQ(read_bytes(data_json()), data_before);
}

// ---- sharing ----

TEST_F(DispatchTest, SharedRequestTakesAStringPathAnOptionalTokenAndAnyBody) {
  // Only `path` is required and has to be a string. `token` may be missing, null or a string.
  // `body` has no kind that is refused, so no case here expects an error about it.
  const ArgCase cases[] = {
      {"token and body missing", R"({"path":"/v1/lists"})", nullptr},
      {"token and body null", R"({"path":"/v1/lists","token":null,"body":null})", nullptr},
      {"token text, body object", R"({"path":"/v1/sync","token":"t","body":{"a":1}})", nullptr},
      {"body of any kind", R"({"path":"/v1/sync","body":[1,"x"]})", nullptr},
      {"body a string", R"({"path":"/v1/sync","body":"x"})", nullptr},
      {"path missing", R"({"token":"t"})",
       "invalid args `path` for command `shared_request`: missing required key `path`"},
      {"path null", R"({"path":null})",
       "invalid args `path` for command `shared_request`: invalid type: null, expected a string"},
      {"path a number", R"({"path":1})",
       "invalid args `path` for command `shared_request`: invalid type: integer `1`, expected a string"},
      {"token a number", R"({"path":"/v1/sync","token":42})",
       "invalid args `token` for command `shared_request`: invalid type: integer `42`, expected a string or null"},
      {"token an object", R"({"path":"/v1/sync","token":{}})",
       "invalid args `token` for command `shared_request`: invalid type: map, expected a string or null"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = dispatch("shared_request", c.args);
    // Holds for the badly formed calls too: dispatch_command returns before their arguments have
    // been looked at.
    EXPECT_FALSE(outcome.answered_before_tasks_ran);  // decoding happens in the task
    // Decoded requests reach the relay, whose route table refuses each of these before sending.
    EXPECT_EQ(outcome.error(), c.error ? c.error : "Invalid shared request.");
  }

  Call call3 = make_call("shared_request", R"({"token":null,"body":{"k":[1]}})", nullptr);
  commands::Args args(call3);
  // A null and a missing key both come out as no value, so a body that reads the token cannot tell
  // them apart.
  EXPECT_EQ(args.optional_string("token").value(), std::nullopt);
  EXPECT_EQ(args.optional_string("missing").value(), std::nullopt);
  // The first value() opens the decoding result, the second the optional inside it. A missing key
  // is not an error: it gives an empty optional, as the next line shows.
  EXPECT_EQ(json::to_string(args.optional_any("body").value().value()), R"({"k":[1]})");
  EXPECT_EQ(args.optional_any("missing").value(), std::nullopt);
}

TEST_F(DispatchTest, SharedSaveNeedsStateButAcceptsNull) {
  // A missing key is refused while decoding, with the message for arguments; the null below is
  // refused by the body with a message of its own. The difference tells how far each call got.
  EXPECT_EQ(dispatch("shared_save", "{}").error(),
            "invalid args `state` for command `shared_save`: missing required key `state`");
  // A decoded null reaches the body, which refuses it as no workspace document.
  EXPECT_EQ(dispatch("shared_save", R"({"state":null})").error(), "Invalid shared workspace.");
  Call call4 = make_call("shared_save", R"({"state":null})", nullptr);
  commands::Args args(call4);
  EXPECT_TRUE(args.any("state").value().is_null());
}

TEST_F(DispatchTest, SharedStorageLeftUnusableRefusesBothCommandsAndTouchesNoFile) {
  auto disk = shell.registry.try_state<store::SharedStorage>();
  ASSERT_TRUE(disk);
  disk->poisoned = true;  // as a holder that ended by an exception leaves it
  // The argument decodes, so the refusal comes from the state of the storage and not from the
  // document sent.
  EXPECT_EQ(dispatch("shared_save", R"({"state":{"version":1}})").error(), "Shared storage unavailable.");
  EXPECT_EQ(dispatch("shared_load").error(), "Shared storage unavailable.");
  // Setup creates no shared file, and neither refused command may create one.
  EXPECT_FALSE(fs::exists(disk->path));
  // Neither command clears the flag, so later calls are refused in the same way.
  EXPECT_TRUE(disk->poisoned);
}

// ---- registered states ----

TEST(DispatchStates, AMissingRegisteredStateIsRefusedBeforeAnyArgumentIsDecoded) {
  TestShell empty;  // setup never ran
  // Pairs a command with the state its refusal has to name. For microsoft_commit that is `local`,
  // although it needs `session` as well: the first one missing is reported.
  const std::pair<const char*, const char*> cases[] = {
      {"get_state", "local"},         {"edit_item", "local"},         {"export_backup", "local"},
      {"import_backup", "local"},     {"microsoft_preview", "local"}, {"microsoft_commit", "local"},
      {"microsoft_cancel", "session"}, {"shared_load", "disk"},       {"shared_save", "disk"},
  };
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    auto responder = std::make_shared<RecordingResponder>();
    // These kinds are wrong for edit_item and microsoft_commit. If arguments were decoded before
    // the states are fetched, the answer would be about `kind` or `selected` instead.
    Call call = make_call(name, R"({"kind":5,"patch":null,"selected":7})", responder);
    ASSERT_TRUE(dispatch_command(empty, call));
    // Needed for export_backup, import_backup and microsoft_preview, which answer from a task; for
    // the others there is nothing to run.
    empty.run_held_tasks();
    auto result = responder->wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error(), std::string("state `") + state + "` is not registered for command `" + name + "`");
    // A backup command has to find its state before it puts a dialog in front of the user.
    EXPECT_TRUE(empty.dialog_titles.empty());
  }

  // With `local` present, microsoft_commit still needs `session`, fetched next.
  empty.registry.manage(std::make_shared<store::LocalStore>());
  auto responder = std::make_shared<RecordingResponder>();
  Call call = make_call("microsoft_commit", "{}", responder);
  ASSERT_TRUE(dispatch_command(empty, call));
  // No tasks are run first, because this command answers in place.
  EXPECT_EQ(responder->wait()->error(), "state `session` is not registered for command `microsoft_commit`");
}

// ---- open_support ----

TEST_F(DispatchTest, OpenSupportOpensTheConfiguredAddressAndNamesItWhenTheOpenerFails) {
  ASSERT_TRUE(shell.configuration.set("support_url", "https://example.test/pay?x=1"));
  // The address in the arguments is ignored, so the page cannot choose what gets opened.
  Outcome opened = dispatch("open_support", R"({"url":"https://elsewhere.test"})");
  EXPECT_EQ(opened.value_text(), "null");
  EXPECT_EQ(shell.opened, (std::vector<std::string>{"https://example.test/pay?x=1"}));

  shell.opener_fails = true;
  Outcome failed = dispatch("open_support");
  EXPECT_EQ(failed.error(), "Could not open Revolut. Visit https://example.test/pay?x=1 in your browser.");
  // A failed attempt is recorded too: one entry from the call that worked and one from the call
  // that failed.
  EXPECT_EQ(shell.opened.size(), 2u);  // tried once, not retried
}

// ---- tasks ----

TEST_F(DispatchTest, BackupTasksUseTheShellsDialogs) {
  fs::path backup = scratch / "backup.json";
  // Gives the store something to export and keeps the view compared after the import from being
  // empty.
  ASSERT_TRUE(dispatch("edit_item", R"({"kind":"task","patch":{"title":"keep"}})").result->has_value());
  // Queues one dialog answer per command, in the order they run: a chosen path makes the export
  // answer true, an empty one means the user cancelled and makes it false.
  shell.answers.push_back(backup);
  EXPECT_EQ(dispatch("export_backup").value_text(), "true");
  EXPECT_THAT(read_bytes(backup), StartsWith(R"({"version":1,"ops":[)"));
  shell.answers.push_back(std::nullopt);
  EXPECT_EQ(dispatch("export_backup").value_text(), "false");
  shell.answers.push_back(backup);
  // The backup holds what the store already has, so importing it answers with the unchanged view.
  EXPECT_EQ(dispatch("import_backup").value_text(), state_view_text());
  EXPECT_EQ(shell.dialog_titles,
            (std::vector<std::string>{"Export Kelvory backup", "Export Kelvory backup", "Import Kelvory backup"}));
}

TEST(DispatchTasks, ATaskReturnsAtOnceAndAnotherCallIsServedWhileItWaits) {
  ScratchFolder scratch;
  TestShell shell(TestShell::Tasks::Pool);
  ASSERT_TRUE(setup_app_state(shell.registry, scratch.path()).has_value());
  // Has to come before the dispatch. Otherwise the worker could pass through its dialog before the
  // test has looked, and nothing would be left waiting.
  shell.hold_dialogs();

  auto import = std::make_shared<RecordingResponder>();
  Call import_call = make_call("import_backup", "{}", import);
  ASSERT_TRUE(dispatch_command(shell, import_call));
  // Waits until the worker has really reached its dialog; without this the count of 0 below could
  // just mean that the task had not started.
  ASSERT_TRUE(shell.wait_for_waiting_dialog());  // the task now sits in its dialog
  EXPECT_EQ(import->settle_count(), 0u);

  auto state = std::make_shared<RecordingResponder>();
  Call state_call = make_call("get_state", "{}", state);
  ASSERT_TRUE(dispatch_command(shell, state_call));
  // Asserted without waiting for an answer: if get_state needed the busy task or a lock held by
  // it, the count would still be 0 here.
  ASSERT_EQ(state->settle_count(), 1u);  // served in place while the task waits
  auto state_answer = state->wait();
  ASSERT_TRUE(state_answer->has_value());

  // Lets the task go on, and has to happen before its answer is waited for.
  shell.release_dialogs();  // no answer queued: the dialog is cancelled
  auto import_answer = import->wait();
  ASSERT_TRUE(import_answer.has_value()) << "the task never answered";
  ASSERT_TRUE(import_answer->has_value()) << import_answer->error();
  // A cancelled import still succeeds and answers with the current state, which is what get_state
  // gave while the task was waiting.
  EXPECT_EQ(json::to_string(**import_answer), json::to_string(**state_answer));
  EXPECT_EQ(import->settle_count(), 1u);
}

// ---- the refusal texts ----

TEST(CommandArgs, DescribeValueSaysWhatWasFound) {
  // Each text is parsed first, so the kinds are those the parser gives: 18446744073709551615 stays
  // an integer though it is beyond the signed range. A string is shown with its quote escaped, as
  // in JSON.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[]", "sequence"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& [text, described] : cases) {
    SCOPED_TRACE(text);
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json::describe(*value), described);
  }
}

TEST(CommandArgs, AnswerSettlesOnlyOnce) {
  auto responder = std::make_shared<RecordingResponder>();
  Call call{"get_state", json::Value(), responder};
  commands::answer(call, json::Value(1));
  // The responder has settled by now, so this answer is dropped, neither replacing the first nor
  // counted as a second.
  commands::answer(call, json::Value(2));
  EXPECT_EQ(responder->settle_count(), 1u);
  EXPECT_EQ(json::to_string(responder->wait()->value()), "1");
}

TEST(CommandArgs, ABodysOutcomeBecomesTheAnswer) {
  // A body that returns nothing on success answers null. A false is a successful value, not a
  // failure, and a CommandResult passes through as it is. Error texts reach the caller word for
  // word.
  EXPECT_EQ(json::to_string(commands::to_result(std::expected<void, std::string>()).value()), "null");
  EXPECT_EQ(json::to_string(commands::to_result(std::expected<bool, std::string>(false)).value()), "false");
  EXPECT_EQ(json::to_string(commands::to_result(CommandResult(json::Value("x"))).value()), "\"x\"");
  EXPECT_EQ(commands::to_result(std::expected<void, std::string>(std::unexpected("Full disk."))).error(),
            "Full disk.");
  EXPECT_EQ(commands::to_result(CommandResult(std::unexpected("Import cancelled."))).error(), "Import cancelled.");
}

// ---- configuration ----

TEST(ConfigSet, SetsEachValueByItsNameAndRefusesOthers) {
  // Pairs a name with a pointer to its member, so the loop reads back the very field the name
  // should have set; two names swapped inside `set` would fail.
  const std::pair<const char*, std::string Config::*> names[] = {
      {"app_id", &Config::app_id},
      {"support_url", &Config::support_url},
      {"ms_client_id", &Config::ms_client_id},
      {"ms_authorize_url", &Config::ms_authorize_url},
      {"ms_token_url", &Config::ms_token_url},
      {"graph_base", &Config::graph_base},
      {"sharing_base", &Config::sharing_base},
  };
  for (const auto& [name, member] : names) {
    SCOPED_TRACE(name);
    // A new Config each time, so the value found can only come from this one call.
    Config config;
    EXPECT_TRUE(config.set(name, "http://127.0.0.1:9/x"));
    EXPECT_EQ(config.*member, "http://127.0.0.1:9/x");
  }
  Config config;
  const Config defaults;
  // Names have to match exactly: a hyphen, a capital or a trailing space is enough for a refusal,
  // and so is the empty name.
  for (const char* name : {"", "support-url", "Support_url", "support_url ", "unknown"}) {
    EXPECT_FALSE(config.set(name, "x")) << name;
  }
  // `support_url` is the field the near misses resemble, so it is the one most likely to change if
  // a refused name were still applied.
  EXPECT_EQ(config.support_url, defaults.support_url);
  EXPECT_EQ(config.app_id, defaults.app_id);
}

}  // namespace
}  // namespace kelvory
