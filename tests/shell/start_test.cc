// The pieces of the start that run without a display: the folder lock, the
// context thread and thread naming (the single-instance guard has a file of
// its own).
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/context_thread.h"
#include "platform/shell.h"

namespace kelvory::platform {
namespace {

// The lock tests call InstanceLock::acquire on folders below a temporary one and tell its outcomes
// apart: taken, refused as Held, or Unavailable. The temporary folder takes its name from the
// run's seed and the running test, starts empty and is deleted with its object. The context tests
// give build_on_thread a stack size, a builder and a failure text, then check the context or the
// error it returns. The last test names a short-lived thread and reads the name back.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("kelvory-shell-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same seed and test name can come up again in a later run, so anything an aborted run
    // left here is cleared first.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(InstanceLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempFolder temp;
  // None of these three levels exists yet, so acquire has to make the parents too.
  auto folder = temp.path() / "not" / "yet" / "there";
  auto first = InstanceLock::acquire(folder);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(std::filesystem::exists(folder / "kelvory.lock"));

  // This attempt comes from the same process, so a lock that shut out other processes alone would
  // not pass.
  auto second = InstanceLock::acquire(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().failure, InstanceLock::Failure::Held);

  { InstanceLock released = std::move(*first); }
  // The lock was moved into a block that has ended, so it is released even though the moved-from
  // `first` is still in scope.
  auto third = InstanceLock::acquire(folder);
  EXPECT_TRUE(third);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsUnavailableNotHeld) {
  TempFolder temp;
  // The unnamed stream closes at the end of this statement. A regular file in the middle of a path
  // makes creating the folder below it fail.
  std::ofstream(temp.path() / "file") << "x";
  auto under_file = InstanceLock::acquire(temp.path() / "file" / "folder");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().failure, InstanceLock::Failure::Unavailable);

  // Here the folder itself is fine, but a directory sits where the lock file belongs.
  std::filesystem::create_directories(temp.path() / "dir" / "kelvory.lock");
  auto lock_is_folder = InstanceLock::acquire(temp.path() / "dir");
  ASSERT_FALSE(lock_is_folder);
  EXPECT_EQ(lock_is_folder.error().failure, InstanceLock::Failure::Unavailable);
}

TEST(ContextThread, BuildsOnAThreadWithTheRequestedStack) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  // The builder fills this and the thread id from its own thread. Reading them below relies on
  // build_on_thread returning after the builder is done.
  size_t stack_seen = 0;
  std::thread::id builder_thread;
  auto context = build_on_thread(
      kStack,
      [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack_seen);
          pthread_attr_destroy(&attr);
        }
        builder_thread = std::this_thread::get_id();
        return build_app_context();
      },
      "failed");
  ASSERT_TRUE(context) << context.error();
  EXPECT_GE(stack_seen, kStack);
  EXPECT_NE(builder_thread, std::this_thread::get_id());
  EXPECT_EQ(context->window.title, "Kelvory");
  EXPECT_EQ(context->files.size(), embedded_files().size());
  EXPECT_FALSE(context->icon_png.empty());
}

TEST(ContextThread, AnAbnormalEndGivesTheFixedText) {
  // The exception's own text, "boom", must not reach the caller.
  auto context = build_on_thread(
      8 * 1024 * 1024, []() -> AppContext { throw std::runtime_error("boom"); }, "the fixed line");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "the fixed line");
}

TEST(ContextThread, AThreadThatCannotStartNamesTheStackAndTheReason) {
  // No system gives a thread a stack of a petabyte.
  constexpr size_t kHuge = size_t{1} << 50;
  auto context = build_on_thread(kHuge, build_app_context, "failed");
  ASSERT_FALSE(context);
  // 2^50 bytes divided by 2^20 bytes per MiB is 2^30, which is the 1073741824 in the text.
  EXPECT_TRUE(context.error().starts_with("unable to create thread with 1073741824MiB stack: "))
      << context.error();
  // Something must follow the prefix, but the wording of the system's reason is left open.
  EXPECT_GT(context.error().size(), std::string("unable to create thread with 1073741824MiB stack: ").size());
}

TEST(ThreadName, TheSystemShowsTheGivenName) {
  // Linux thread names take at most 16 bytes with the closing zero.
  char name[16] = {};
  // A separate thread keeps the test runner's own name unchanged, and the join makes `name` ready
  // to read.
  std::thread([&] {
    name_this_thread("main");
    pthread_getname_np(pthread_self(), name, sizeof name);
  }).join();
  EXPECT_STREQ(name, "main");
}

}  // namespace
}  // namespace kelvory::platform
