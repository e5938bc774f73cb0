// The exception boundary of the commands: whatever a body or the shell under
// it throws, the call is answered once with a failure message, in place and
// as a task, and nothing is left changed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "command/command.h"
#include "json/writer.h"
#include "main/dispatch.h"
#include "main/setup.h"
#include "main/test_shell.h"
#include "microsoft/import_session.h"
#include "platform/test_folder.h"
#include "platform/thread_pool.h"
#include "store/local_store.h"

namespace kelvory {
namespace {

using commands::Arg;
using commands::ArgSpec;
using commands::CommandInput;
using commands::CommandSpec;
using commands::Runs;
using commands::StateSpec;
using testing_support::make_call;
using testing_support::read_bytes;
using testing_support::RecordingResponder;
using testing_support::ScratchFolder;
using testing_support::TestShell;

// Held as a std::string so it compares directly with the error text of an answer.
const std::string kFailure(commands::kUnexpectedFailure);

TEST(CommandBoundary, ACommandWhoseShellThrowsAnswersTheFailureAndChangesNothing) {
  ScratchFolder scratch;
  // Tasks run on real worker threads here, so an answer may come after dispatch_command has
  // returned and has to be waited for.
  TestShell shell(TestShell::Tasks::Pool);
  ASSERT_TRUE(setup_app_state(shell.registry, scratch.path()).has_value());
  auto local = shell.registry.try_state<store::LocalStore>();
  // Taken after setup, which leaves the data file in place; the failing commands must leave these
  // bytes as they are.
  const std::string before = read_bytes(scratch / "data.json");
  shell.shell_throws = true;

  for (const char* name : {"export_backup", "import_backup", "open_support"}) {
    SCOPED_TRACE(name);
    auto responder = std::make_shared<RecordingResponder>();
    Call call = make_call(name, "{}", responder);
    // Routing succeeds even though the command fails: the exception shows up in the answer, not in
    // the return value or as a throw out of dispatch_command.
    ASSERT_TRUE(dispatch_command(shell, call));
    auto answer = responder->wait();
    // Two layers: the outer optional says whether an answer came at all, the inner expected
    // whether the command succeeded.
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), kFailure);
  }
  // Two titles for three commands: export and import reach a dialog, which notes its title before
  // it throws, while open_support uses the opener.
  EXPECT_EQ(shell.dialog_titles.size(), 2u);
  EXPECT_EQ(read_bytes(scratch / "data.json"), before);
  EXPECT_FALSE(local->poisoned);  // the dialogs run without the store mutex

  // The workers and the store go on serving.
  shell.shell_throws = false;
  auto responder = std::make_shared<RecordingResponder>();
  Call call = make_call("export_backup", "{}", responder);
  ASSERT_TRUE(dispatch_command(shell, call));
  auto answer = responder->wait();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  // Cancelling is a success whose value is false, not an error.
  EXPECT_EQ(json::to_string(**answer), "false");  // no dialog answer queued: cancelled
}

// Bodies with faults of their own, run through the same convention.
struct Probe {
  int value = 7;
};

CommandResult throws_runtime_error(Shell&, const CommandInput&) { throw std::runtime_error("boom"); }
// An int is not a std::exception, so a handler for that type alone would let this one through.
CommandResult throws_a_non_exception(Shell&, const CommandInput&) { throw 42; }
CommandResult reads_an_undeclared_key(Shell&, const CommandInput& in) { return json::Value(in.string("other")); }
CommandResult reads_a_key_as_another_kind(Shell&, const CommandInput& in) { return json::Value(in.boolean("name")); }
// LocalStore is missing from kProbe, so the lookup itself has to fail before `clock` is read.
CommandResult reads_an_unfetched_state(Shell&, const CommandInput& in) {
  return json::Value(static_cast<int64_t>(in.state<store::LocalStore>().store.clock));
}
// The control case: it reads just what the tables declare and yields "x 7" from the argument and
// the default Probe value.
CommandResult answers(Shell&, const CommandInput& in) {
  return json::Value(in.string("name") + " " + std::to_string(in.state<Probe>().value));
}

constexpr StateSpec kProbe[] = {commands::state<Probe>("probe")};
constexpr ArgSpec kName[] = {{"name", Arg::RequiredString}};

TEST(CommandBoundary, ABodyThatThrowsOrMisreadsItsInputAnswersTheFailureOnce) {
  struct Case {
    const char* what;
    commands::Body body;
    const char* answer;  // nullptr: the failure message
  };
  const Case cases[] = {
      {"a runtime_error", throws_runtime_error, nullptr},
      {"not an exception type", throws_a_non_exception, nullptr},
      {"a key the table does not declare", reads_an_undeclared_key, nullptr},
      {"a key read as another kind", reads_a_key_as_another_kind, nullptr},
      {"a state the table does not fetch", reads_an_unfetched_state, nullptr},
      {"a sound body", answers, "\"x 7\""},
  };
  TestShell shell;
  // Without this the missing state would be refused with a message of its own and no body would
  // run.
  shell.registry.manage(std::make_shared<Probe>());
  platform::ThreadPool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (Runs runs : {Runs::InPlace, Runs::Task}) {
      const CommandSpec spec{"probe", runs, kProbe, kName, c.body};
      auto responder = std::make_shared<RecordingResponder>();
      Call call = make_call("probe", R"({"name":"x"})", responder);
      if (runs == Runs::InPlace) {
        commands::run_command(spec, shell, call);
      } else {
        // `spec` and `shell` are captured by reference and outlive the task only because wait_idle
        // runs before this scope ends. The call is moved in, and `mutable` lets run_command take
        // it as a changeable object.
        pool.spawn([&spec, &shell, task_call = std::move(call)]() mutable {
          commands::run_command(spec, shell, task_call);
        });
        pool.wait_idle();
      }
      // Checked after the task has ended, so a second answer given late in the run would be
      // counted too.
      ASSERT_EQ(responder->settle_count(), 1u);
      auto answer = responder->wait();
      if (c.answer) {
        ASSERT_TRUE(answer->has_value()) << answer->error();
        EXPECT_EQ(json::to_string(**answer), c.answer);
      } else {
        ASSERT_FALSE(answer->has_value());
        EXPECT_EQ(answer->error(), kFailure);
      }
    }
  }
}

}  // namespace
}  // namespace kelvory
