// The program folder's lock file, taken with flock().
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvory::platform {

// Creates the folder, opens the lock file and tries an exclusive flock() without waiting. On
// success the descriptor moves into the InstanceLock, and closing it, in the destructor or on move
// assignment, is what gives the lock up. The file itself stays on disk.
std::expected<InstanceLock, InstanceLock::Error> InstanceLock::acquire(
    const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(Error{Failure::Unavailable, ec.message()});
  std::filesystem::path path = folder / name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error{Failure::Unavailable, std::strerror(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may overwrite errno, which both the choice of failure and its
    // text need.
    int err = errno;
    ::close(fd);
    Failure failure = err == EWOULDBLOCK ? Failure::Held : Failure::Unavailable;
    return std::unexpected(Error{failure, std::strerror(err)});
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // With -1 the source's destructor closes nothing.
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvory::platform
