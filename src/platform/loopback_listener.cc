// The loopback TCP listener of the sign-in and its accepted connections (POSIX sockets).
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvory::platform {
namespace {

std::string system_text(int error) { return std::strerror(error); }

std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

std::expected<void, std::string> set_timeout(int fd, int option, int milliseconds) {
  timeval tv{};
  // Splits the time into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
  // 500000. Zero gives a zero timeval, which sockets take as no time-out at all.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

// Takes the descriptor by reference and resets it to -1, so a later call, such as the destructor's
// after close(), does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool is_loopback_peer(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_is_loopback_(other.peer_is_loopback_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_is_loopback_ = other.peer_is_loopback_;
  }
  return *this;
}

Connection::~Connection() { close_fd(fd_); }

void Connection::close() { close_fd(fd_); }

std::expected<void, std::string> Connection::set_read_timeout(int milliseconds) {
  return set_timeout(fd_, SO_RCVTIMEO, milliseconds);
}

std::expected<void, std::string> Connection::set_write_timeout(int milliseconds) {
  return set_timeout(fd_, SO_SNDTIMEO, milliseconds);
}

std::expected<size_t, std::string> Connection::receive(std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal came before any data; the retry starts a fresh receive time-out.
    if (errno == EINTR) continue;
    return last_error();
  }
}

std::expected<void, std::string> Connection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Drops what the kernel took: if 4 of 10 bytes went out, the next round offers the remaining
    // 6.
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

std::expected<void, std::string> Connection::shutdown_send() {
  if (::shutdown(fd_, SHUT_WR) != 0) return last_error();
  return {};
}

std::expected<LoopbackListener, std::string> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  // Owns the descriptor from here on, so every early return below closes it. The error text is
  // built before that destructor runs, so its close() cannot disturb errno.
  LoopbackListener listener(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) return std::unexpected(std::string("bad address"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return last_error();
  if (::listen(fd, 128) != 0) return last_error();
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close_fd(fd_); }

std::expected<void, std::string> LoopbackListener::set_nonblocking() {
  int flags = ::fcntl(fd_, F_GETFL);
  // Reads the present flags first so that O_NONBLOCK is added to them and does not replace them.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return {};
}

std::expected<uint16_t, std::string> LoopbackListener::port() const {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return last_error();
  if (bound.sin_family != AF_INET) return std::unexpected(std::string("not an IPv4 socket"));
  return ntohs(bound.sin_port);
}

std::expected<LoopbackListener::AcceptResult, std::string> LoopbackListener::accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // accept4 without SOCK_NONBLOCK: the connection is blocking whatever the
    // listener's mode.
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    // sockaddr_storage is large enough for either address family; is_loopback_peer reads the
    // family to choose the real layout.
    if (fd >= 0) return AcceptResult(Connection(fd, is_loopback_peer(reinterpret_cast<const sockaddr&>(peer))));
    // Reached once the listener is non-blocking and its queue is empty, which is a normal result
    // and not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptResult(NothingWaiting{});
    // A connection that was reset before it was taken, or a signal: nothing to report.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return last_error();
  }
}

}  // namespace kelvory::platform
