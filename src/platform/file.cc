// POSIX files. Every system call's failure is turned into the message form of
// file.h where it happens; nothing here throws on an I/O failure.
#include "platform/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/random.h"

namespace kelvory::platform {

namespace {

namespace fs = std::filesystem;

int close_keeping_errno(int fd) {
  int saved = errno;
  int rc = ::close(fd);
  errno = saved;
  return rc;
}

FileError system_failure(int errnum) {
  FileError error;
  error.kind = errnum == ENOENT ? FileError::Kind::NotFound : FileError::Kind::Other;
  error.code = errnum;
  error.message = system_error_text(errnum);
  return error;
}

// Writes all of `bytes`, across short writes and signals. False with errno set.
bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, bytes, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// The sink of an atomic write. Pieces are gathered into 1 MiB buffers. The
// first buffer is written on the caller's thread when the content ends
// there (small files need no thread); once a second one is needed, a writer
// thread takes full buffers off a short queue and writes them while the
// content is still being produced, and asks the disk to start on each one
// at once (sync_file_range), so that the final fsync waits for the tail
// only. The first failure is kept and answered on every later call, so a
// content writer that ignores one refusal cannot make a file with a hole.
class FileSink final : public json::Sink {
 public:
  FileSink(int fd, std::string failure_suffix) : fd_(fd), suffix_(std::move(failure_suffix)) {
    current_.reserve(kBuffer);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() { stop_writer(); }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (auto failed = error(); !failed.empty()) return std::unexpected(failed);
    while (!bytes.empty()) {
      size_t room = kBuffer - current_.size();
      size_t take = std::min(room, bytes.size());
      current_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (current_.size() == kBuffer) {
        if (auto handed = hand_over(); !handed) return handed;
      }
    }
    return {};
  }

  // Writes what is left and waits for the writer. Failure: the first one.
  std::expected<void, std::string> finish() {
    if (writer_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_.empty()) full_.push_back(std::move(current_));
        done_ = true;
      }
      changed_.notify_all();
      writer_.join();
    } else if (error_.empty() && !current_.empty()) {
      put(current_.data(), current_.size(), /*start_writeback=*/false);  // fsync follows at once
    }
    current_.clear();
    if (auto failed = error(); !failed.empty()) return std::unexpected(failed);
    return {};
  }

 private:
  static constexpr size_t kBuffer = 1024 * 1024;
  static constexpr size_t kQueued = 3;

  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // A full buffer: to the writer thread, started on first need. Without a
  // thread (none could be started) the buffer is written here.
  std::expected<void, std::string> hand_over() {
    if (!writer_.joinable() && !no_thread_) {
      try {
        writer_ = std::thread([this] { run_writer(); });
      } catch (const std::system_error&) {
        no_thread_ = true;
      }
    }
    if (!writer_.joinable()) {
      put(current_.data(), current_.size());
      current_.clear();
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return full_.size() < kQueued || !error_.empty(); });
      full_.push_back(std::move(current_));
      current_ = free_.empty() ? std::string() : std::move(free_.back());
      if (!free_.empty()) free_.pop_back();
      lock.unlock();
      changed_.notify_all();
      current_.clear();
      current_.reserve(kBuffer);
    }
    if (auto failed = error(); !failed.empty()) return std::unexpected(failed);
    return {};
  }

  void run_writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !full_.empty() || done_ || stop_; });
      if (stop_ || (full_.empty() && done_)) return;
      std::string buffer = std::move(full_.front());
      full_.pop_front();
      bool failed = !error_.empty();
      lock.unlock();
      if (!failed) put(buffer.data(), buffer.size());
      buffer.clear();
      lock.lock();
      free_.push_back(std::move(buffer));
      changed_.notify_all();
    }
  }

  // Only one thread writes at a time: the caller's before the writer starts
  // and after it is joined, the writer's in between.
  void put(const char* bytes, size_t size, bool start_writeback = true) {
    if (!write_all(fd_, bytes, size)) {
      std::string message = system_error_text(errno) + suffix_;
      std::lock_guard<std::mutex> lock(mutex_);
      if (error_.empty()) error_ = std::move(message);
      changed_.notify_all();
      return;
    }
    // A hint: its failure changes nothing (fsync reports real write errors).
    if (start_writeback) {
      ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
    written_ += size;
  }

  // On the way out without finish() (the content writer failed or threw).
  void stop_writer() {
    if (!writer_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }

  int fd_;
  std::string suffix_;
  std::string current_;  // the caller's buffer being filled
  uint64_t written_ = 0;
  bool no_thread_ = false;
  std::thread writer_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<std::string> full_;
  std::vector<std::string> free_;
  std::string error_;
  bool done_ = false;
  bool stop_ = false;
};

// Owns the temporary file until it has been renamed: closes and removes it on
// every other way out, an exception unwinding through included.
class TemporaryFile {
 public:
  TemporaryFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) close_keeping_errno(fd_);
    if (!renamed_) {
      int saved = errno;
      ::unlink(path_.c_str());  // a failure to remove it is ignored: the caller's failure matters
      errno = saved;
    }
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void mark_renamed() { renamed_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool renamed_ = false;
};

std::unexpected<WriteError> failure(WriteStage stage, std::string message) {
  return std::unexpected(WriteError{stage, std::move(message)});
}

}  // namespace

std::string system_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string message = text ? text : "Unknown error";
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(errnum) + ")";
}

std::string quote_path(const fs::path& path) {
  std::string text = path_text(path);
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char c : text) {
    if (c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::expected<FileInfo, FileError> file_info(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_failure(errno));
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  return info;
}

std::expected<std::string, FileError> read_file(const fs::path& path, std::optional<uint64_t> max_size) {
  // Opened without blocking, so that a FIFO without a writer (or a device
  // that waits for one) cannot hold the caller: such a file reads as what it
  // holds at that moment.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_failure(errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close_keeping_errno(*f); });

  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_failure(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto too_large = [&](uint64_t found) {
    FileError error;
    error.kind = FileError::Kind::TooLarge;
    error.size = found;
    return std::unexpected(error);
  };
  if (max_size && size > *max_size) return too_large(size);

  std::string content;
  // The size is a hint (a folder reports one too, and a file may change);
  // reading goes on to the end of the file either way.
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<size_t>(size));
  char chunk[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // nothing more there now
      return std::unexpected(system_failure(errno));
    }
    if (got == 0) break;
    content.append(chunk, static_cast<size_t>(got));
    if (max_size && content.size() > *max_size) return too_large(content.size());
  }
  return content;
}

std::expected<void, std::string> create_folders(const fs::path& folder) {
  fs::path absolute = folder;
  if (!folder.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(system_error_text(ec.value()));
    absolute = cwd / folder;
  }
  fs::path walked;
  for (const auto& part : absolute.lexically_normal()) {
    walked /= part;
    if (part.empty() || walked == walked.root_path()) continue;
    if (::mkdir(walked.c_str(), 0777) == 0) continue;  // the umask decides, as for mkdir -p
    int err = errno;
    if (err != EEXIST) return std::unexpected(system_error_text(err));
    struct stat st{};
    if (::stat(walked.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
  }
  return {};
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

std::expected<void, std::string> atomic_write(const fs::path& target, const ContentWriter& content) {
  auto written = atomic_write_staged(target, content);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

std::expected<void, WriteError> atomic_write_staged(const fs::path& target, const ContentWriter& content) {
  return atomic_write_staged(target, content, [] { return random_letters_digits(6); });
}

std::expected<void, WriteError> atomic_write_staged(const fs::path& target, const ContentWriter& content,
                                                    const std::function<std::string()>& draw_name) {
  // A root or the empty path has no folder; a bare file name has the working
  // folder.
  if (target.empty() || !target.has_relative_path()) {
    return failure(WriteStage::InvalidPath, "Invalid save path.");
  }
  fs::path folder = target.parent_path();
  if (folder.empty() || !folder.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return failure(WriteStage::Create, system_error_text(ec.value()));
    folder = folder.empty() ? cwd : cwd / folder;
  }

  // Windows marks the file temporary and resets the mark before the move;
  // Linux files have no such attribute, so there is no such step here.
  constexpr int kAttempts = 65536;
  int fd = -1;
  fs::path temp_path;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    temp_path = folder / (".tmp" + draw_name());
    fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EINTR) {
      --attempt;
      continue;
    }
    if (errno != EEXIST) {
      return failure(WriteStage::Create, system_error_text(errno) + " at path " + quote_path(temp_path));
    }
  }
  if (fd < 0) {
    return failure(WriteStage::Create, "too many temporary files exist at path " + quote_path(folder));
  }
  TemporaryFile temp(fd, temp_path);

  FileSink sink(temp.fd(), " at path " + quote_path(temp.path()));
  auto produced = content(sink);
  if (produced) produced = sink.finish();
  if (!produced) {
    // A refusal the sink made is a write failure; anything else is the
    // content writer's own and keeps its message as it is.
    return failure(WriteStage::Write, std::move(produced.error()));
  }

  while (::fsync(temp.fd()) != 0) {
    if (errno != EINTR) return failure(WriteStage::Flush, system_error_text(errno));
  }

  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return failure(WriteStage::Replace, system_error_text(errno));
  }
  temp.mark_renamed();

  // Makes the new directory entry itself durable. Best effort: the target
  // already holds the new content, so answering a failure here would tell the
  // caller that the old content survived when it did not.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    while (::fsync(dir) != 0 && errno == EINTR) {
    }
    ::close(dir);
  }
  return {};
}

}  // namespace kelvory::platform
