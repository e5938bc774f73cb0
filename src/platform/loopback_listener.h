// A TCP listener on 127.0.0.1 for the browser's return from the Microsoft
// sign-in, and the connections it accepts (POSIX sockets).
//
// The listener is opened in steps so its caller can tell which one failed:
// open() creates, binds (port 0: the system chooses) and listens with a
// backlog of 128; set_nonblocking() makes accept() answer at once; port()
// reads the bound port back. An accepted connection is in blocking mode: a
// receive waits for data up to its receive time-out.
//
// Not thread-safe: one thread owns a listener and the connections it
// accepts. Both close their socket when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct sockaddr;

namespace kelvory::platform {

// An IPv4 address whose first octet is 127, or the IPv6 address ::1.
bool is_loopback_peer(const sockaddr& address);

// One accepted TCP connection.
class Connection {
 public:
  Connection(int fd, bool peer_is_loopback) : fd_(fd), peer_is_loopback_(peer_is_loopback) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The peer's address is a loopback address (is_loopback_peer).
  bool peer_is_loopback() const { return peer_is_loopback_; }

  // SO_RCVTIMEO / SO_SNDTIMEO. Failure: the system's error text.
  std::expected<void, std::string> set_read_timeout(int milliseconds);
  std::expected<void, std::string> set_write_timeout(int milliseconds);

  // Receives at most buffer.size() bytes: the count received, 0 at the end
  // of the stream (also once the receiving side was shut down). Failure
  // (the receive time-out included): the system's error text.
  std::expected<size_t, std::string> receive(std::span<char> buffer);

  // Sends all of `bytes`, going on after partial sends. Failure (the send
  // time-out included): the system's error text; what was sent stays sent.
  std::expected<void, std::string> send_all(std::string_view bytes);

  // Shuts down the sending side (the peer sees the end of the stream).
  std::expected<void, std::string> shutdown_send();

  // Closes the socket now (the destructor then does nothing).
  void close();

 private:
  int fd_;
  bool peer_is_loopback_;
};

class LoopbackListener {
 public:
  // No connection was waiting (the accept would have blocked).
  struct NothingWaiting {};
  using AcceptResult = std::variant<Connection, NothingWaiting>;

  // A TCP socket bound to the literal 127.0.0.1, port 0, listening with a
  // backlog of 128. Failure: the system's error text.
  static std::expected<LoopbackListener, std::string> open();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // Makes accept() answer at once. Failure: the system's error text.
  std::expected<void, std::string> set_nonblocking();
  // The port the system chose (getsockname). Failure: the system's error text.
  std::expected<uint16_t, std::string> port() const;

  // Takes one waiting connection, in blocking mode whatever the listener's
  // mode. Failure (any error but "nothing waiting"): the system's error text.
  std::expected<AcceptResult, std::string> accept();

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kelvory::platform
