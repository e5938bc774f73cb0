// The single-instance guard without a display: who claims the folder, what a
// later launch hands over, and that it never waits long on an instance that
// does not answer or has closed its door.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "../platform/test_folder.h"

namespace kelvory::platform {
namespace {

using testing_support::ScratchFolder;
using namespace std::chrono_literals;

const KnockTimes kQuick{3, 1ms, 2000ms};

// The door's address in a folder short enough for one.
sockaddr_un door_address(const std::filesystem::path& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = door_path(folder).string();
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  return address;
}

// Serves the door on a thread of its own as the UI thread does: reads each
// knock to its end, notes the message and answers (unless told not to).
class DoorKeeper {
 public:
  explicit DoorKeeper(InstanceDoor& door, bool answer = true)
      : thread_([this, &door, answer] {
          while (!stop_) {
            auto knock = door.accept();
            if (!knock) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            Knock::Progress progress;
            while ((progress = knock->read_available()) == Knock::Progress::More && !stop_) {
              std::this_thread::sleep_for(1ms);
            }
            if (progress == Knock::Progress::Complete) {
              if (answer) knock->answer();
              received_.set_value(knock->bytes());
              return;
            }
          }
        }) {}
  ~DoorKeeper() {
    stop_ = true;
    thread_.join();
  }
  std::future<std::string> received() { return received_.get_future(); }

 private:
  std::atomic<bool> stop_{false};
  std::promise<std::string> received_;
  std::thread thread_;
};

TEST(LaunchMessage, RoundTrips) {
  const std::vector<LaunchMessage> cases = {
      {"/home/u", {"/usr/bin/kelvory"}},
      {"/home/u", {"/usr/bin/kelvory", "--some-argument", "file.txt"}},
      {"", {"kelvory", "", "x"}},            // empty folder and an empty argument
      {"/tmp/Grüße", {"kelvory", "ä b"}},    // UTF-8 and spaces
      {"/", {}},
  };
  for (const LaunchMessage& message : cases) {
    auto decoded = decode_launch(encode_launch(message));
    ASSERT_TRUE(decoded) << message.cwd;
    EXPECT_EQ(decoded->cwd, message.cwd);
    EXPECT_EQ(decoded->args, message.args);
  }
  EXPECT_EQ(encode_launch({"/w", {"a", "b"}}), std::string("/w\0a\0b", 6));
  EXPECT_FALSE(decode_launch(""));
}

TEST(SingleInstance, TheFirstClaimsTheFolderALaterLaunchHandsItsCommandLineOver) {
  ScratchFolder temp;
  auto folder = temp.path() / "app";
  auto first = claim_instance(folder, {"/", {"kelvory"}});
  ASSERT_TRUE(first) << first.error();
  auto* claimed = std::get_if<Claimed>(&*first);
  ASSERT_NE(claimed, nullptr);
  ASSERT_TRUE(claimed->door);
  struct stat st{};
  ASSERT_EQ(::lstat(door_path(folder).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DoorKeeper keeper(*claimed->door);
  auto received = keeper.received();
  const LaunchMessage later{"/home/u/elsewhere", {"/usr/bin/kelvory", "--some-argument", "file.txt"}};
  auto outcome = claim_instance(folder, later, kQuick);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<Forwarded>(*outcome));
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::Answered);
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(received.get(), encode_launch(later));
}

TEST(SingleInstance, AnInstanceThatTakesTheMessageButNeverAnswersIsGivenUpOn) {
  ScratchFolder temp;
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto& claimed = std::get<Claimed>(*first);
  DoorKeeper silent(*claimed.door, /*answer=*/false);
  auto outcome = claim_instance(temp.path(), {"/", {"kelvory"}}, KnockTimes{3, 1ms, 200ms});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::NoAnswer);

  // The keeper has gone after its one knock: nobody reads now (a stopped instance), the same.
  auto unread = claim_instance(temp.path(), {"/", {"kelvory"}}, KnockTimes{3, 1ms, 200ms});
  ASSERT_TRUE(unread);
  EXPECT_EQ(std::get<Forwarded>(*unread), Forwarded::NoAnswer);
}

TEST(SingleInstance, WhileTheLockIsHeldWithoutADoorALaterLaunchTriesAndEndsWithoutBecomingASecondInstance) {
  ScratchFolder temp;
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto& claimed = std::get<Claimed>(*first);
  claimed.door.reset();  // closing: the door goes first, the lock stays until the process ends
  EXPECT_FALSE(std::filesystem::exists(door_path(temp.path())));

  auto outcome = claim_instance(temp.path(), {"/", {"kelvory"}}, kQuick);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<Forwarded>(*outcome));
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::NoDoor);
}

TEST(SingleInstance, ALaterLaunchBecomesTheInstanceWhenTheLockComesFreeWhileItTries) {
  ScratchFolder temp;
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto claimed = std::make_unique<Claimed>(std::move(std::get<Claimed>(*first)));
  claimed->door.reset();
  auto later = std::async(std::launch::async, [&] {
    return claim_instance(temp.path(), {"/", {"kelvory"}}, KnockTimes{2000, 1ms, 2000ms});
  });
  std::this_thread::sleep_for(20ms);  // let it knock on the closed door a few times
  claimed.reset();                    // the first instance ends
  auto outcome = later.get();
  ASSERT_TRUE(outcome) << outcome.error();
  auto* now_first = std::get_if<Claimed>(&*outcome);
  ASSERT_NE(now_first, nullptr);
  EXPECT_TRUE(now_first->door);
}

TEST(SingleInstance, ASocketFileLeftByAnEndedInstanceIsReplaced) {
  ScratchFolder temp;
  {
    // An instance that ended without removing its door.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = door_address(temp.path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto& claimed = std::get<Claimed>(*first);
  ASSERT_TRUE(claimed.door);
  DoorKeeper keeper(*claimed.door);
  auto outcome = claim_instance(temp.path(), {"/", {"kelvory"}}, kQuick);
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::Answered);
}

TEST(SingleInstance, AFolderDeeperThanASocketAddressStillHasItsDoor) {
  ScratchFolder temp;
  auto folder = temp.path() / std::string(60, 'a') / std::string(60, 'b') / "app.kelvory.Kelvory";
  ASSERT_GT(door_path(folder).string().size(), sizeof(sockaddr_un::sun_path));
  auto first = claim_instance(folder, {"/", {"kelvory"}});
  ASSERT_TRUE(first) << first.error();
  auto& claimed = std::get<Claimed>(*first);
  ASSERT_TRUE(claimed.door);
  EXPECT_TRUE(std::filesystem::exists(door_path(folder)));
  DoorKeeper keeper(*claimed.door);
  auto outcome = claim_instance(folder, {"/", {"kelvory", "deep"}}, kQuick);
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::Answered);
  claimed.door.reset();
  EXPECT_FALSE(std::filesystem::exists(door_path(folder)));
}

TEST(SingleInstance, AFolderThatCannotBeMadeIsAFailureNotALaterLaunch) {
  ScratchFolder temp;
  std::ofstream(temp.path() / "file") << "x";
  auto outcome = claim_instance(temp.path() / "file" / "app", {"/", {"kelvory"}}, kQuick);
  EXPECT_FALSE(outcome);
}

TEST(SingleInstance, AnotherUserCannotKnock) {
  ScratchFolder temp;
  ::chmod(temp.path().c_str(), 0755);
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto& claimed = std::get<Claimed>(*first);
  pid_t child = ::fork();  // before the keeper's thread exists
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user (nobody) knocking: refused by the door's mode, or closed unread.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto outcome = claim_instance(temp.path(), {"/", {"intruder"}}, KnockTimes{1, 1ms, 500ms});
    bool answered = outcome && std::holds_alternative<Forwarded>(*outcome) &&
                    std::get<Forwarded>(*outcome) == Forwarded::Answered;
    ::_exit(answered ? 1 : 0);
  }
  DoorKeeper keeper(*claimed.door);
  auto received = keeper.received();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not become another user; 1: the knock was answered";
  EXPECT_EQ(received.wait_for(100ms), std::future_status::timeout);
}

TEST(SingleInstance, AMessageTooLongIsDroppedUnanswered) {
  ScratchFolder temp;
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto& claimed = std::get<Claimed>(*first);
  DoorKeeper keeper(*claimed.door);
  auto received = keeper.received();
  std::string huge(kMaxLaunchMessage, 'x');
  auto outcome = claim_instance(temp.path(), {"/", {"kelvory", huge}}, KnockTimes{1, 1ms, 2000ms});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::NoAnswer);
  EXPECT_EQ(received.wait_for(100ms), std::future_status::timeout);
}

TEST(SingleInstance, AKnockWhileNoDescriptorIsFreeIsTurnedAwayNotLeftWaiting) {
  ScratchFolder temp;
  auto first = claim_instance(temp.path(), {"/", {"kelvory"}});
  ASSERT_TRUE(first);
  auto& claimed = std::get<Claimed>(*first);
  ASSERT_TRUE(claimed.door);

  // A later launch at the door: connected, its message sent.
  int launch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(launch, 0);
  sockaddr_un address = door_address(temp.path());
  ASSERT_EQ(::connect(launch, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string message = encode_launch({"/", {"kelvory"}});
  ASSERT_EQ(::send(launch, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::shutdown(launch, SHUT_WR);

  // Every descriptor of the process in use.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(launch)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  std::optional<Knock> knock = claimed.door->accept();
  pollfd door{claimed.door->fd(), POLLIN, 0};
  int still_waiting = ::poll(&door, 1, 0);

  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(knock);
  // Left in the queue, the launch would keep the door readable and the
  // running instance's loop would wake for it again and again.
  EXPECT_EQ(still_waiting, 0) << "the launch is still waiting at the door";
  // The launch finds its connection closed (ended or reset) with no answer byte, and ends.
  pollfd answer{launch, POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 2000), 1);
  char byte;
  EXPECT_LE(::recv(launch, &byte, 1, 0), 0);
  ::close(launch);

  // With descriptors free again the door takes launches as before.
  DoorKeeper keeper(*claimed.door);
  auto outcome = claim_instance(temp.path(), {"/", {"kelvory"}}, kQuick);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<Forwarded>(*outcome), Forwarded::Answered);
}

}  // namespace
}  // namespace kelvory::platform
