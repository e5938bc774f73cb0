// The single-instance guard: one running instance per program folder, and a
// later launch that hands its command line over to it and ends.
//
// The first launch holds the folder's InstanceLock (so it alone ever writes
// "data.json") and listens on a Unix socket in the same folder, its door.
// A later launch finds the lock taken and knocks: it connects to the door
// (up to 40 tries, 25 ms apart, while the running instance may still be
// opening it), sends its working folder and arguments, waits at most 10 s
// for the answer, and ends with exit code 0 whatever happens. The running
// instance closes its door when its event loop ends, so a launch while it is
// closing (window gone, tasks still running) finds no door, never waits on an
// instance that no longer answers, and never becomes a second writer while
// the lock is held. If the lock comes free during the tries (the closing
// instance has ended) the later launch becomes the running instance instead.
//
// The message: the working folder, then for every argument (the program's
// path first) one zero byte and the argument; the answer is one byte.
//
// Threads: claim_instance runs on the launching thread and blocks for at most
// the tries and the answer's time-out; InstanceDoor is used on one thread
// (the UI thread), Knock on one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/instance_lock.h"

namespace kelvory::platform {

// A later launch's command line (program path first) and working folder.
struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
};

std::string encode_launch(const LaunchMessage& message);
// Failure: the bytes are not a message (no working folder).
std::expected<LaunchMessage, std::string> decode_launch(std::string_view bytes);

// The largest message a door reads; a longer one is dropped unanswered.
inline constexpr size_t kMaxLaunchMessage = 1 << 20;

// One later launch that knocked: its connection, read without blocking.
class Knock {
 public:
  explicit Knock(int fd) : fd_(fd) {}
  Knock(Knock&& other) noexcept : fd_(other.fd_), bytes_(std::move(other.bytes_)) { other.fd_ = -1; }
  Knock& operator=(Knock&&) = delete;
  Knock(const Knock&) = delete;
  ~Knock();

  int fd() const { return fd_; }
  enum class Progress { More, Complete, Broken };
  // Reads what has arrived. Complete once the launch has sent all of its
  // message (it shuts its side down); Broken for a read error or a message
  // longer than kMaxLaunchMessage.
  Progress read_available();
  const std::string& bytes() const { return bytes_; }
  // Tells the launch its message was handled (one byte; a failure is ignored).
  void answer();

 private:
  int fd_;
  std::string bytes_;
};

// The running instance's end: a listening socket in the program folder.
// Closing it (the destructor) removes the socket file.
class InstanceDoor {
 public:
  // Opens the door in `folder`, replacing a socket file a process that no
  // longer runs left behind: the caller holds the folder's lock.
  static std::expected<InstanceDoor, std::string> open(const std::filesystem::path& folder);

  InstanceDoor(InstanceDoor&& other) noexcept;
  InstanceDoor& operator=(InstanceDoor&&) = delete;
  InstanceDoor(const InstanceDoor&) = delete;
  ~InstanceDoor();

  // The listening socket, to watch for readability; it never blocks.
  int fd() const { return fd_; }
  // The next launch waiting at the door, or none. A connection from another
  // user is closed unread. While the process has no descriptor free, the
  // launches waiting are closed unread too (they end unanswered): left in
  // the queue they would keep the door readable, and its watcher busy.
  std::optional<Knock> accept();

 private:
  InstanceDoor(int fd, std::filesystem::path path, int spare)
      : fd_(fd), path_(std::move(path)), spare_(spare) {}
  int fd_;
  std::filesystem::path path_;
  // A descriptor kept in reserve, given up for a moment to turn a launch
  // away when no other is free (-1 when none could be kept).
  int spare_;
};

struct KnockTimes {
  int tries = 40;
  std::chrono::milliseconds pause{25};
  std::chrono::milliseconds answer{10000};
};

// What a later launch did: the running instance answered, or did not answer
// in time, or no door was found in all the tries (the instance is starting
// or closing).
enum class Forwarded { Answered, NoAnswer, NoDoor };

// This launch is the running instance: it holds the lock and, when the door
// could be opened, the door (without one, later launches find none and end).
struct Claimed {
  InstanceLock lock;
  std::optional<InstanceDoor> door;
};

// Takes the folder's lock, or knocks on the running instance's door with
// `message`. Failure: the lock cannot be taken for another reason than a
// running instance (the folder cannot be made or opened); its text.
std::expected<std::variant<Claimed, Forwarded>, std::string> claim_instance(
    const std::filesystem::path& folder, const LaunchMessage& message, const KnockTimes& times = {});

// The door's socket file in `folder`.
std::filesystem::path door_path(const std::filesystem::path& folder);

}  // namespace kelvory::platform
