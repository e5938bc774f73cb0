// Files on disk: whole-file reads, metadata, folder creation and the atomic
// file write through which every file the program writes reaches the disk.
//
// Messages follow one form: the system's error text is strerror's text plus
// " (os error N)"; a path inside a message is shown between double quotes
// with its backslashes doubled. All functions are thread-safe: they share no
// state, and two atomic writes never share a temporary file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "json/sink.h"

namespace kelvory::platform {

// "No such file or directory (os error 2)" for errno 2.
std::string system_error_text(int errnum);

// The path between double quotes, backslashes doubled, as UTF-8 text.
std::string quote_path(const std::filesystem::path& path);

// Why a file could not be inspected or read. `message` is the system's error
// text for NotFound and Other; TooLarge carries the size found (its message
// belongs to the caller).
struct FileError {
  enum class Kind { NotFound, TooLarge, Other };
  Kind kind = Kind::Other;
  int code = 0;       // errno, 0 for TooLarge
  uint64_t size = 0;  // the file's size, for TooLarge
  std::string message;
};

struct FileInfo {
  uint64_t size = 0;
  bool is_directory = false;
  bool is_regular = false;
};

// Metadata of `path` (links followed). NotFound only when the system answers
// that the file or a folder on its way does not exist (ENOENT).
std::expected<FileInfo, FileError> file_info(const std::filesystem::path& path);

// The whole content of `path`. With `max_size`, the size is checked before
// anything is read and a larger file answers TooLarge (a file that grows
// while it is read is refused the same way). A folder answers the system's
// error text for reading it. Never blocks waiting for a writer: a FIFO or
// other non-regular file reads as what it holds when it is read (a FIFO
// without a writer: nothing).
std::expected<std::string, FileError> read_file(const std::filesystem::path& path,
                                                std::optional<uint64_t> max_size = std::nullopt);

// Creates `folder` and every missing parent; an existing folder is fine.
// Failure: the system's error text (a file in the way gives ENOTDIR's).
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// The system's final path of an existing file (links resolved), or nullopt
// when it cannot be determined.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Produces a file's content into the sink. Failure: its message, passed on
// unchanged (a sink's own refusal included).
using ContentWriter = std::function<std::expected<void, std::string>(json::Sink&)>;

// Which step of an atomic write failed, for callers that answer a message of
// their own per step (the shared workspace does).
enum class WriteStage { InvalidPath, Create, Write, Flush, Replace };

struct WriteError {
  WriteStage stage = WriteStage::Create;
  std::string message;  // the message atomic_write answers
};

// Replaces `target` with what `content` writes, so that the target holds the
// old or the new content, never a mixture:
//   1. the folder of `target` (relative: against the working folder); no
//      folder (the root, the empty path): "Invalid save path.";
//   2. a new temporary file ".tmp" + six random letters/digits in it, created
//      exclusively; a name that exists is drawn again, 65,536 attempts in all,
//      then "too many temporary files exist at path \"<folder>\""; another
//      failure: system text + " at path " + the quoted temporary path;
//   3. content streamed in through a buffer; a failed write: system text +
//      " at path " + the quoted temporary path; a refusal of the content
//      writer's own: its message;
//   4. fsync of the file (failure: plain system text);
//   5. rename over the target (failure: plain system text);
//   6. fsync of the folder, so that the rename itself survives a power cut.
// Any failure after step 2 closes and removes the temporary file.
// May throw: std::bad_alloc (paths, messages and the write buffer), and
// whatever `content` throws, which passes through unchanged. Either way the
// temporary file is closed and removed first and the target keeps its
// content; nothing else of the write has happened.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target,
                                              const ContentWriter& content);

// The same, telling which step failed.
std::expected<void, WriteError> atomic_write_staged(const std::filesystem::path& target,
                                                    const ContentWriter& content);

// The same with the six-character name drawer replaced (tests exhaust or
// collide the names with it).
std::expected<void, WriteError> atomic_write_staged(const std::filesystem::path& target,
                                                    const ContentWriter& content,
                                                    const std::function<std::string()>& draw_name);

}  // namespace kelvory::platform
