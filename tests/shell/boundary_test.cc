// The shell's side of the exception boundary, without a display: a setup
// hook that throws gives the start-up failure instead of unwinding into the
// event loop, and an open waiting for an event loop that has ended fails
// instead of blocking its worker for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/gtk/gtk_shell.h"
#include "platform/shell.h"

namespace kelvory::platform {
namespace {

using namespace std::chrono_literals;

TEST(SetupHook, AThrowingHookGivesTheStartupFailureOthersAnswerAsTheyAre) {
  GtkShell shell(Config{}, false);
  struct Case {
    const char* what;
    SetupHook hook;
    std::optional<std::string> error;  // nullopt: success
  };
  const Case cases[] = {
      {"none", nullptr, std::nullopt},
      {"succeeds", [](Shell&) -> std::expected<void, std::string> { return {}; }, std::nullopt},
      {"fails", [](Shell&) -> std::expected<void, std::string> { return std::unexpected("Invalid local database."); },
       "Invalid local database."},
      {"throws", [](Shell&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); },
       std::string(kSetupThrew)},
      {"throws bad_alloc", [](Shell&) -> std::expected<void, std::string> { throw std::bad_alloc(); },
       std::string(kSetupThrew)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = run_setup_hook(c.hook, shell);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(Opener, AWorkersOpenFailsWhenTheEventLoopEndsInsteadOfWaitingForIt) {
  // This thread stands in for the UI thread: it owns the default main context
  // and never runs its loop, so the open stays queued until the shell shuts
  // down. The scheme is one no program handles, so nothing is launched even
  // if the job ran.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const std::string url = "kelvory-test-unhandled:nothing";
  GtkShell shell(Config{}, true);
  auto outcome = std::async(std::launch::async, [&] { return shell.open_url(url); });
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(shell.shut_down(5s));
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the open still waits for the ended loop";
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the application is closing");

  // After the end, a worker's open fails at once.
  auto later = std::async(std::launch::async, [&] { return shell.open_url(url); });
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  auto refused = later.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the application is closing");
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace kelvory::platform
