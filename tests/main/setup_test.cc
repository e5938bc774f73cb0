// The setup hook's registrations: the store's states, then the import session.
#include <gtest/gtest.h>

#include "main/setup.h"
#include "microsoft/import_session.h"
#include "platform/test_folder.h"
#include "store/local_store.h"

namespace kelvory {
namespace {

using testing_support::ScratchFolder;
using testing_support::write_bytes;

// Runs setup_app_state against a scratch folder and an empty StateRegistry, then looks up by type
// what was registered. A successful run must leave both store states and an idle import session. A
// run over a refused data.json must return an error and leave neither LocalStore nor ImportSession
// behind, so a failed setup cannot be mistaken for a usable one.
TEST(SetupAppState, RegistersDiskLocalAndAFreshImportSession) {
  ScratchFolder folder;
  StateRegistry states;
  auto result = setup_app_state(states, folder / "app");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(states.try_state<store::SharedStorage>());
  EXPECT_TRUE(states.try_state<store::LocalStore>());
  auto session = states.try_state<microsoft::ImportSession>();
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->pending.has_value());
  EXPECT_FALSE(session->running.load());
  EXPECT_FALSE(session->cancelled.load());
  EXPECT_FALSE(session->poisoned);
}

TEST(SetupAppState, AStoreThatCannotBeLoadedRegistersNoSession) {
  ScratchFolder folder;
  // Must be written before setup_app_state runs, directly in the folder passed to it. The text is
  // valid JSON, so it is refused for what it holds.
  write_bytes(folder / "data.json", R"({"version":2,"device":"d","clock":0,"ops":{}})");
  StateRegistry states;
  auto result = setup_app_state(states, folder.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid local database. Existing file was preserved.");
  EXPECT_FALSE(states.try_state<microsoft::ImportSession>());
  EXPECT_FALSE(states.try_state<store::LocalStore>());
}

}  // namespace
}  // namespace kelvory
