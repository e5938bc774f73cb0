// A lock of our own on the program folder, so two instances never write
// "data.json" at once: the single-instance guard (single_instance.h) takes it.
//
// The lock is an flock() on a file in the folder, held for the life of the
// object (and so of the process); the kernel drops it when the process ends,
// however it ends. Not thread-safe; made once on the UI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kelvory::platform {

class InstanceLock {
 public:
  enum class Failure {
    Held,         // another process (or open) holds the lock
    Unavailable,  // the folder or the lock file cannot be made or opened
  };
  struct Error {
    Failure failure;
    std::string text;
  };

  // Creates `folder` when it is missing and takes the lock on folder/name
  // without waiting.
  static std::expected<InstanceLock, Error> acquire(const std::filesystem::path& folder,
                                                    const std::string& name = "kelvory.lock");

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kelvory::platform
