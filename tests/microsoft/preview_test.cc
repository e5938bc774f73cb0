// microsoft_preview with its outside steps played by the test: the order of
// its checkpoints, its locks and what each way of ending leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "json/writer.h"
#include "microsoft/import_preview.h"
#include "microsoft/list_preview.h"
#include "store/change.h"
#include "store/local_store.h"

namespace kelvory::microsoft {
namespace {

using Lists = std::vector<ImportedList>;

// The task id ms-task-1 is also the id PreviewRun puts in the local store, which is why the first
// test expects newTasks 0 although the list holds a task. The second list is empty, so a list
// without titles goes through the count too.
Lists read_lists() {
  return {{"ms-list-a", "Groceries", {ImportedTask{"ms-task-1", "Milk", "", "", {}, true, false}}},
          {"ms-list-b", "Work", {}}};
}

// A test replaces sign_in or read before it calls preview(), whose steps look the members up at
// the moment they run. Those steps hold this object's address and one runs on a detached thread,
// so the object has to stay alive and in place until preview() has returned.
struct PreviewRun {
  store::LocalStore local;
  ImportSession session;
  int focused = 0;
  // Written on the spawned thread without a lock. The test reads it only after preview() has given
  // an answer that needed the sign-in's result.
  std::thread::id sign_in_thread;
  std::function<std::expected<SignInResult, std::string>()> sign_in = [] { return SignInResult{"c", "v", "r"}; };
  std::function<std::expected<Lists, std::string>(const SignInResult&)> read = [](const SignInResult&) {
    return read_lists();
  };

  PreviewRun() {
    local.store.device = "dev";
    // EXPECT rather than ASSERT, because the fatal assertions of GoogleTest return from the
    // function and cannot be used in a constructor.
    EXPECT_TRUE(store::apply_change(local.store, "task", std::string("ms-task-1"), {{"title", "Milk"}}));
  }

  std::expected<json::Value, std::string> preview() {
    PreviewSteps steps;
    // Nobody joins this thread, and an exception leaving its function would end the whole process.
    // The job handed over therefore has to contain whatever sign_in throws; the "ends abnormally"
    // case below relies on that.
    steps.spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    steps.sign_in = [this] {
      sign_in_thread = std::this_thread::get_id();
      return sign_in();
    };
    steps.read = [this](const SignInResult& r) { return read(r); };
    steps.focus = [this] { ++focused; };
    return microsoft_preview(local, session, steps);
  }
};

TEST(MicrosoftPreview, SignsInOffThisThreadCountsKeepsTheListsAndFocuses) {
  PreviewRun run;
  run.session.cancelled = true;  // an earlier cancel does not stop a new preview
  // The leftover has another id than the lists read later, so the comparison with read_lists()
  // shows that the old preview is replaced and not added to.
  run.session.pending = Lists{{"old", "Old", {}}};
  auto answer = run.preview();
  ASSERT_TRUE(answer) << answer.error();
  // Milk exists locally and is live: neither new nor deleted.
  EXPECT_EQ(json::to_string(*answer),
            "[{\"completed\":1,\"deleted\":false,\"deletedTasks\":0,\"id\":\"ms-list-a\",\"newTasks\":0,"
            "\"title\":\"Groceries\",\"titles\":[\"Milk\"],\"total\":1},"
            "{\"completed\":0,\"deleted\":false,\"deletedTasks\":0,\"id\":\"ms-list-b\",\"newTasks\":0,"
            "\"title\":\"Work\",\"titles\":[],\"total\":0}]");
  EXPECT_EQ(run.session.pending, read_lists());
  EXPECT_FALSE(run.session.running.load());
  EXPECT_FALSE(run.session.cancelled.load());
  EXPECT_EQ(run.focused, 1);
  EXPECT_NE(run.sign_in_thread, std::this_thread::get_id());
}

TEST(MicrosoftPreview, NoListsAnswersAnEmptyArrayAndAnEmptyPreview) {
  PreviewRun run;
  run.read = [](const SignInResult&) { return Lists{}; };
  auto answer = run.preview();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_string(*answer), "[]");
  // An engaged optional holding no lists is a finished preview of an empty account, which differs
  // from the disengaged one that the failures below leave.
  ASSERT_TRUE(run.session.pending.has_value());
  EXPECT_TRUE(run.session.pending->empty());
}

TEST(MicrosoftPreview, EveryFailureLeavesNoPreviewAndTheStoreAlone) {
  struct Case {
    const char* name;
    // Runs on an already built PreviewRun, so a case can swap a step, set a flag from inside a
    // step, or spoil the store. The steps that capture r by reference are used only while that run
    // exists.
    std::function<void(PreviewRun&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"the sign-in's message", [](PreviewRun& r) { r.sign_in = [] { return std::unexpected(std::string("Microsoft sign-in timed out. Try again.")); }; },
       "Microsoft sign-in timed out. Try again."},
      {"the sign-in job ends abnormally", [](PreviewRun& r) { r.sign_in = []() -> std::expected<SignInResult, std::string> { throw std::runtime_error("x"); }; },
       "Sign-in could not be completed."},
      {"cancelled during the sign-in", [](PreviewRun& r) { r.sign_in = [&r] { r.session.cancelled = true; return SignInResult{}; }; },
       "Import cancelled."},
      {"the reading's message", [](PreviewRun& r) { r.read = [](const SignInResult&) { return std::unexpected(std::string("Microsoft sign-in expired. Try again.")); }; },
       "Microsoft sign-in expired. Try again."},
      {"cancelled during the reading", [](PreviewRun& r) { r.read = [&r](const SignInResult&) { r.session.cancelled = true; return read_lists(); }; },
       "Import cancelled."},
      {"store unusable", [](PreviewRun& r) { r.local.poisoned = true; }, "Local storage unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewRun run;
    // Without an old preview in place, the check for no pending lists would also pass if a failure
    // simply left the session as it was.
    run.session.pending = Lists{{"old", "Old", {}}};
    c.arrange(run);
    // Copied after arrange, so the comparison at the end covers only what preview() itself does to
    // the store.
    const store::Store before = run.local.store;
    auto answer = run.preview();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_FALSE(run.session.pending.has_value());
    EXPECT_FALSE(run.session.running.load());
    // In the "store unusable" case both the sign-in and the reading succeed, so a zero here also
    // shows that the focus step does not come before the counting.
    EXPECT_EQ(run.focused, 0);
    EXPECT_EQ(run.local.store, before);
  }
}

TEST(MicrosoftPreview, ARunningImportOrAnUnusableSessionRefuses) {
  PreviewRun running;
  running.session.running = true;
  // A preview that starts clears this flag, as the first test shows. Finding it still set means
  // the refusal came before anything in the session was touched.
  running.session.cancelled = true;
  running.session.pending = read_lists();
  auto refused = running.preview();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "An import is already running.");
  EXPECT_TRUE(running.session.running.load());  // still the other operation's
  EXPECT_TRUE(running.session.cancelled.load());
  EXPECT_EQ(running.session.pending, read_lists());

  PreviewRun broken;
  // The running flag must stay false after this refusal, or the session would look busy to the
  // next import.
  broken.session.poisoned = true;
  auto unavailable = broken.preview();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "Import session unavailable.");
  EXPECT_FALSE(broken.session.running.load());
}

// A cancel that comes after the last checkpoint does not stop the preview:
// its lists are kept when it stores them after the cancel; a cancel after
// the answer drops them. The flag stays set either way.
TEST(MicrosoftPreview, ACancelAfterTheLastCheckpoint) {
  PreviewRun run;
  // A promise takes one value only, so a second call of read in the same preview would throw here.
  std::promise<void> read_done;
  run.read = [&](const SignInResult&) {
    read_done.set_value();
    return read_lists();
  };
  std::unique_lock<std::mutex> store_held(run.local.mutex);  // the preview waits at the counting
  // The explicit policy matters: a deferred call would start only at get(), and the wait for
  // read_done would never end.
  auto answer = std::async(std::launch::async, [&] { return run.preview(); });
  read_done.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the checkpoint, waiting for the store
  ASSERT_TRUE(microsoft_cancel(run.session));
  // Has to come before get(), since the preview cannot finish its count while this thread holds
  // the store's mutex.
  store_held.unlock();
  auto previews = answer.get();
  ASSERT_TRUE(previews) << previews.error();
  EXPECT_EQ(previews->as_array().size(), 2u);
  EXPECT_EQ(run.session.pending, read_lists());
  EXPECT_TRUE(run.session.cancelled.load());

  // No preview is running any more, so this cancel meets lists that are already stored, and drops
  // them.
  ASSERT_TRUE(microsoft_cancel(run.session));
  EXPECT_FALSE(run.session.pending.has_value());
}

}  // namespace
}  // namespace kelvory::microsoft
