// The single-instance guard: the folder lock, the door (a Unix socket beside
// it) and the later launch's knock.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

namespace kelvory::platform {

namespace {

constexpr const char* kDoorName = "kelvory.socket";

std::string errno_text(int err) { return std::strerror(err); }

// The address of the door. A folder too deep for a socket address is reached
// through an open handle of it (/proc/self/fd/N/...), which `folder_fd` then
// holds until the caller has bound or connected.
struct DoorAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  int folder_fd = -1;
  ~DoorAddress() {
    if (folder_fd >= 0) ::close(folder_fd);
  }
};

bool make_address(const std::filesystem::path& folder, DoorAddress& out) {
  std::string path = door_path(folder).string();
  if (path.size() >= sizeof out.address.sun_path) {
    out.folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.folder_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(out.folder_fd) + "/" + kDoorName;
  }
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Knocks once: the door's answer, or none when there is no door to knock on
// (no socket file, nobody listening, or a full queue).
std::optional<Forwarded> knock(const std::filesystem::path& folder, const std::string& message,
                               std::chrono::milliseconds patience) {
  DoorAddress door;
  if (!make_address(folder, door)) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&door.address), door.length) != 0) return std::nullopt;

  // From here on the running instance has the message or it does not answer:
  // either way the launch ends once the answer is in or the time is up.
  const auto deadline = Clock::now() + patience;
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, millis_left(deadline)) > 0) continue;
    }
    return Forwarded::NoAnswer;
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Forwarded::NoAnswer;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 ? Forwarded::Answered : Forwarded::NoAnswer;
  }
}

}  // namespace

std::filesystem::path door_path(const std::filesystem::path& folder) { return folder / kDoorName; }

std::string encode_launch(const LaunchMessage& message) {
  std::string bytes = message.cwd;
  for (const std::string& arg : message.args) {
    bytes.push_back('\0');
    bytes += arg;
  }
  return bytes;
}

std::expected<LaunchMessage, std::string> decode_launch(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no working folder"));
  LaunchMessage message;
  size_t end = bytes.find('\0');
  message.cwd = std::string(bytes.substr(0, end));
  while (end != std::string_view::npos) {
    size_t start = end + 1;
    end = bytes.find('\0', start);
    message.args.emplace_back(bytes.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return message;
}

Knock::~Knock() {
  if (fd_ >= 0) ::close(fd_);
}

Knock::Progress Knock::read_available() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      bytes_.append(chunk, static_cast<size_t>(n));
      if (bytes_.size() > kMaxLaunchMessage) return Progress::Broken;
      continue;
    }
    if (n == 0) return Progress::Complete;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::More;
    return Progress::Broken;
  }
}

void Knock::answer() {
  const char byte = 1;
  (void)::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::expected<InstanceDoor, std::string> InstanceDoor::open(const std::filesystem::path& folder) {
  DoorAddress door;
  if (!make_address(folder, door)) return std::unexpected(errno_text(errno));
  std::filesystem::path path = door_path(folder);
  // Only the lock's holder opens the door, so a socket file here was left by
  // a process that has ended.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&door.address), door.length) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  // The door is the user's own: nobody else may knock (accept checks the
  // peer as well).
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(errno_text(err));
  }
  return InstanceDoor(fd, std::move(path), open_spare());
}

InstanceDoor::InstanceDoor(InstanceDoor&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), spare_(other.spare_) {
  other.fd_ = -1;
  other.spare_ = -1;
}

InstanceDoor::~InstanceDoor() {
  if (spare_ >= 0) ::close(spare_);
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<Knock> InstanceDoor::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
        // No descriptor for the launch: the spare one takes it, to close it.
        ::close(spare_);
        int turned_away = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (turned_away >= 0) ::close(turned_away);
        spare_ = open_spare();
        if (turned_away >= 0) continue;
      }
      return std::nullopt;  // none waiting (or the queue cannot be read now)
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    return Knock(fd);
  }
}

std::expected<std::variant<Claimed, Forwarded>, std::string> claim_instance(const std::filesystem::path& folder,
                                                                            const LaunchMessage& message,
                                                                            const KnockTimes& times) {
  const std::string bytes = encode_launch(message);
  for (int attempt = 1;; ++attempt) {
    auto lock = InstanceLock::acquire(folder);
    if (lock) {
      Claimed claimed{std::move(*lock), std::nullopt};
      // Without a door the instance runs all the same; later launches then
      // find none and end.
      if (auto door = InstanceDoor::open(folder)) claimed.door.emplace(std::move(*door));
      return claimed;
    }
    if (lock.error().failure != InstanceLock::Failure::Held) return std::unexpected(lock.error().text);
    if (auto forwarded = knock(folder, bytes, times.answer)) return *forwarded;
    if (attempt >= times.tries) return Forwarded::NoDoor;
    std::this_thread::sleep_for(times.pause);
  }
}

}  // namespace kelvory::platform
