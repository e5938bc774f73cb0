// The file layer: system error texts, quoted paths, atomic writes and their
// failures, whole-file reads, file info, folder creation and canonical paths.
#include "platform/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/test_folder.h"

namespace kelvory::platform {
namespace {

using testing_support::read_bytes;
using testing_support::ScratchFolder;
using testing_support::SmallDisk;
using testing_support::temp_files;
using testing_support::write_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Builds the content writer most tests hand to atomic_write: it passes the whole text to the sink
// in one call and answers the sink's own result. The text is captured by value, so the writer
// stays usable after the argument is gone.
ContentWriter writes(std::string text) {
  return [text](json::Sink& sink) { return sink.write(text); };
}

// Restores the working folder whatever the test does.
class WorkingFolder {
 public:
  // saved_ is filled in the initializer list, before the body changes folder; the other way round
  // the destructor would return to the test's folder instead of the earlier one.
  explicit WorkingFolder(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(SystemErrorText, IsStrerrorWithTheNumber) {
  // The numbers in brackets are the Linux errno values, so ENOENT gives 2 and ENOSPC gives 28. The
  // failure tests below compare against this same form.
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(system_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(QuotePath, QuotesAndDoublesBackslashes) {
  // A space needs no escaping; the surrounding quotes are what keeps the path readable as one
  // piece.
  EXPECT_EQ(quote_path("/a/b c"), "\"/a/b c\"");
  // In memory the path holds one backslash and then two in a row. Each is doubled by itself, so
  // the result holds two and then four.
  EXPECT_EQ(quote_path("/a\\b\\\\c"), "\"/a\\\\b\\\\\\\\c\"");
  // The byte FF can never occur in UTF-8. It comes out as the three bytes EF BF BD, the
  // replacement character U+FFFD, so that a message with such a path is still valid UTF-8.
  EXPECT_EQ(quote_path("/bad\xFFname"), "\"/bad\xEF\xBF\xBDname\"");
}

TEST(AtomicWrite, CreatesAndReplacesTheTargetAndLeavesNoTemporaryFile) {
  ScratchFolder dir;
  fs::path target = dir / "data.json";
  ASSERT_TRUE(atomic_write(target, writes("first")).has_value());
  EXPECT_EQ(read_bytes(target), "first");
  ASSERT_TRUE(atomic_write(target, writes("second, longer")).has_value());
  EXPECT_EQ(read_bytes(target), "second, longer");
  // Empty content must still replace the file. After the longer second text, any old bytes left
  // behind would show in the next read.
  ASSERT_TRUE(atomic_write(target, writes("")).has_value());
  EXPECT_EQ(read_bytes(target), "");
  EXPECT_THAT(temp_files(dir.path()), IsEmpty());
}

TEST(AtomicWrite, StreamsManyPiecesLargerAndSmallerThanItsBuffer) {
  ScratchFolder dir;
  fs::path target = dir / "big.json";
  std::string expected;
  auto content = [&expected](json::Sink& sink) -> std::expected<void, std::string> {
    for (int i = 0; i < 2000; ++i) {
      // Every 97th piece, starting with the first, has 300,000 bytes; the others have 1 to 13. So
      // i = 0 gives 300,000 times 'a', i = 1 gives two 'b' and i = 2 three 'c'. The changing
      // letter makes a lost or swapped piece show up in the comparison.
      std::string piece(static_cast<size_t>(i % 97 == 0 ? 300000 : i % 13 + 1), static_cast<char>('a' + i % 26));
      // The expected text grows as the content is produced, so the final comparison also relies on
      // atomic_write running the content writer exactly once.
      expected += piece;
      if (auto ok = sink.write(piece); !ok) return ok;
    }
    return {};
  };
  ASSERT_TRUE(atomic_write(target, content).has_value());
  EXPECT_EQ(read_bytes(target), expected);
}

TEST(AtomicWrite, RelativeTargetIsTakenAgainstTheWorkingFolder) {
  ScratchFolder dir;
  fs::create_directory(dir / "sub");
  // Declared after dir and therefore destroyed before it: the process has left the scratch folder
  // by the time that folder's own destructor runs.
  WorkingFolder cwd(dir.path());
  // A bare file name has an empty parent path. It must be taken as a file in the working folder
  // and not be refused like the empty path in PathWithoutFolderIsRefused.
  ASSERT_TRUE(atomic_write("plain.json", writes("p")).has_value());
  ASSERT_TRUE(atomic_write("sub/nested.json", writes("n")).has_value());
  EXPECT_EQ(read_bytes(dir / "plain.json"), "p");
  EXPECT_EQ(read_bytes(dir / "sub" / "nested.json"), "n");
  // A temporary name in a failure message is absolute, in the working folder.
  auto failed = atomic_write("missing/x.json", writes("x"));
  ASSERT_FALSE(failed.has_value());
  // Only the start can be compared, because the characters after ".tmp" are drawn anew for each
  // write. The opening quote in the prefix shows that the path begins at the root.
  EXPECT_THAT(failed.error(), ::testing::StartsWith("No such file or directory (os error 2) at path \"" +
                                                    (dir / "missing" / ".tmp").string()));
}

TEST(AtomicWrite, PathWithoutFolderIsRefused) {
  for (const char* path : {"", "/"}) {
    // The staged form answers the failed step next to the message, which lets a test tell a
    // refused path from a failed system call. Here no system call is to blame, so the message has
    // neither an error number nor a path.
    auto written = atomic_write_staged(path, writes("x"));
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error().stage, WriteStage::InvalidPath);
    EXPECT_EQ(written.error().message, "Invalid save path.");
  }
}

// Each case breaks one step; the target must keep its content and no
// temporary file may stay behind.
struct FailureCase {
  const char* name;
  // Runs once in the case's own fresh folder, puts the obstacle in place and only then names the
  // target, so the cases cannot disturb each other.
  std::function<fs::path(const fs::path& dir)> arrange;  // answers the target
  // The step that has to report the failure. It tells apart cases where the temporary file could
  // not be made from those where it was written but could not take the target's place.
  WriteStage stage;
  std::string message_pattern;  // regex; TMP stands for the temporary file's quoted path
};

TEST(AtomicWrite, FailuresKeepTheTargetAndRemoveTheTemporaryFile) {
  // Matches a quoted path whose last part is .tmp and six letters or digits. Excluding quotes
  // inside keeps the match within a single quoted path.
  const std::string tmp = "\"[^\"]*/\\.tmp[A-Za-z0-9]{6}\"";
  std::vector<FailureCase> cases = {
      {"target is a folder",
       [](const fs::path& dir) {
         // A file cannot be renamed onto a folder, so everything up to the rename succeeds. This
         // is the case here in which a finished temporary file has to be cleaned up.
         fs::create_directory(dir / "data.json");
         write_bytes(dir / "data.json" / "inner", "kept");
         return dir / "data.json";
       },
       WriteStage::Replace, "Is a directory \\(os error 21\\)"},
      {"folder is missing",
       [](const fs::path& dir) { return dir / "gone" / "data.json"; },
       WriteStage::Create, "No such file or directory \\(os error 2\\) at path " + tmp},
      {"folder is a file",
       [](const fs::path& dir) {
         // The target's parent is a regular file, so the temporary file cannot be created beside
         // the target and the failure comes one step earlier than in the first case.
         write_bytes(dir / "file", "kept");
         return dir / "file" / "data.json";
       },
       WriteStage::Create, "Not a directory \\(os error 20\\) at path " + tmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    fs::path target = c.arrange(dir.path());
    auto written = atomic_write_staged(target, writes("new content"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().stage, c.stage);
    // regex_match has to cover the whole message. The folder case therefore also proves that a
    // failed replace adds no path, while the two create cases must end with one.
    EXPECT_TRUE(std::regex_match(written.error().message, std::regex(c.message_pattern)))
        << written.error().message;
    EXPECT_THAT(temp_files(dir.path()), IsEmpty());
  }
  // The folder case kept its content.
  ScratchFolder dir;
  // The loop's scratch folders are gone after each round, so the case is set up once more to look
  // at what is inside the folder afterwards.
  fs::create_directory(dir / "data.json");
  write_bytes(dir / "data.json" / "inner", "kept");
  ASSERT_FALSE(atomic_write(dir / "data.json", writes("x")).has_value());
  EXPECT_EQ(read_bytes(dir / "data.json" / "inner"), "kept");
}

// Content of `size` bytes in 64 KiB pieces. Sizes below 1 MiB are written
// on the caller's thread at the end; larger ones go through the writer
// thread while the content is still being produced: both paths are tried.
std::expected<void, std::string> write_pieces(json::Sink& sink, size_t size) {
  std::string piece(64 * 1024, 'p');
  // done moves on by a full piece even when the last one is cut short. For 100 KiB the pieces are
  // 65,536 and 36,864 bytes; done then stands at 131,072 and the loop ends. A size of zero writes
  // nothing.
  for (size_t done = 0; done < size; done += piece.size()) {
    // A refusal by the sink ends the production at once and is handed back unchanged, which is how
    // the full disk test notices an early failure.
    if (auto ok = sink.write(std::string_view(piece).substr(0, std::min(piece.size(), size - done))); !ok) {
      return ok;
    }
  }
  return {};
}

// One size on each side of the 1 MiB border, so that every check made through expect_target_kept
// covers both ways of writing.
constexpr size_t kSmallContent = 100 * 1024;
constexpr size_t kLargeContent = 5 * 1024 * 1024;

// Runs `attempt(target, size)` against a target holding "old" in a fresh
// folder, for a small and a large content; the target must still hold "old"
// and no temporary file may be left.
template <class Attempt>
void expect_target_kept(Attempt attempt) {
  for (size_t size : {kSmallContent, kLargeContent}) {
    SCOPED_TRACE(size);
    ScratchFolder dir;
    fs::path target = dir / "data.json";
    write_bytes(target, "old");
    // An ASSERT that fails inside attempt only leaves the lambda. The checks of the target and of
    // leftover files still run after it.
    attempt(target, size);
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_THAT(temp_files(dir.path()), IsEmpty());
  }
}

TEST(AtomicWrite, ContentWritersOwnRefusalIsPassedOnAndTheTargetKept) {
  expect_target_kept([](const fs::path& target, size_t size) {
    auto refusing = [size](json::Sink& sink) -> std::expected<void, std::string> {
      // The refusal comes after all the content has been accepted, so the temporary file already
      // has data to be thrown away. A failure of the sink itself would be passed on first.
      if (auto ok = write_pieces(sink, size); !ok) return ok;
      return std::unexpected(std::string("the writer gave up"));
    };
    auto written = atomic_write_staged(target, refusing);
    ASSERT_FALSE(written.has_value());
    // The writer's words must arrive as they are, without a path or system error text added to
    // them.
    EXPECT_EQ(written.error().message, "the writer gave up");
  });
}

TEST(AtomicWrite, AnExceptionFromTheContentWriterStillRemovesTheTemporaryFile) {
  expect_target_kept([](const fs::path& target, size_t size) {
    auto throwing = [size](json::Sink& sink) -> std::expected<void, std::string> {
      (void)write_pieces(sink, size);
      // Thrown once the content has been handed over, so clean-up cannot depend on the content
      // writer returning normally.
      throw std::runtime_error("boom");
    };
    // The exception has to reach the caller with its type intact; turning it into an error value
    // would fail here.
    EXPECT_THROW((void)atomic_write(target, throwing), std::runtime_error);
  });
}

TEST(AtomicWrite, FullDiskFailsTheWriteWithTheTemporaryPath) {
  // The large case is far larger than the disk and the writer's queue, so
  // the producer must hear of the failure while it still writes.
  constexpr size_t kHuge = 20 * 1024 * 1024;
  for (size_t size : {kSmallContent * 3, kHuge}) {
    SCOPED_TRACE(size);
    // Neither content fits: 20 MiB meets a disk of 1 MiB, and 300 KiB meets one of 150 KiB. The
    // small content stays below the size from which the writer thread is used.
    SmallDisk disk(size == kHuge ? 1024 * 1024 : size / 2);
    KELVORY_NEED_MOUNTED(disk);
    fs::path target = disk / "data.json";
    // The old file is written while there is still room, so that a failed replacement has
    // something to preserve.
    ASSERT_TRUE(atomic_write(target, writes("old")).has_value());
    bool refused_early = false;
    auto content = [&](json::Sink& sink) {
      auto written = write_pieces(sink, size);
      // Set only if the sink refused a piece while content was being produced. In the small case
      // the error may surface after the producer has ended, which is why the flag is checked for
      // the huge size alone.
      refused_early = !written.has_value();
      return written;
    };
    auto written = atomic_write_staged(target, content);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().stage, WriteStage::Write);
    EXPECT_TRUE(std::regex_match(written.error().message,
                                 std::regex("No space left on device \\(os error 28\\) at path \"" +
                                            disk.path().string() + "/\\.tmp[A-Za-z0-9]{6}\"")))
        << written.error().message;
    // With the writer thread, the producer hears of the failure before it ends.
    if (size == kHuge) {
      EXPECT_TRUE(refused_early);
    }
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_THAT(temp_files(disk.path()), IsEmpty());
    // The space is free again: the next write succeeds.
    EXPECT_TRUE(atomic_write(target, writes("new")).has_value());
    // The old file and the new temporary one have to fit side by side for this, which they would
    // not if the failed attempt still held its space.
    EXPECT_EQ(read_bytes(target), "new");
  }
}

TEST(AtomicWrite, TakenTemporaryNamesAreDrawnAgain) {
  ScratchFolder dir;
  write_bytes(dir / ".tmpAAAAAA", "someone else's");
  // The first two draws meet the existing file and the third is free, so next must end at 3.
  std::vector<std::string> names = {"AAAAAA", "AAAAAA", "BBBBBB"};
  size_t next = 0;
  // The last argument replaces the random source of names. at() throws if a fourth name is asked
  // for, so needless draws fail the test too.
  auto written = atomic_write_staged(dir / "data.json", writes("x"), [&] { return names.at(next++); });
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(read_bytes(dir / "data.json"), "x");
  // A file that was already there belongs to somebody else: it may be neither overwritten when the
  // name collides nor removed in the clean-up.
  EXPECT_EQ(read_bytes(dir / ".tmpAAAAAA"), "someone else's");
  EXPECT_THAT(temp_files(dir.path()), ElementsAre(".tmpAAAAAA"));
}

TEST(AtomicWrite, GivesUpAfter65536TakenNames) {
  ScratchFolder dir;
  write_bytes(dir / ".tmpAAAAAA", "taken");
  int draws = 0;
  // This source answers the same taken name for ever, so only the limit on attempts can end the
  // search.
  auto written = atomic_write_staged(dir / "data.json", writes("x"), [&] {
    ++draws;
    return std::string("AAAAAA");
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(draws, 65536);
  EXPECT_EQ(written.error().stage, WriteStage::Create);
  // No single temporary file is to blame, so the message names the folder in which all the draws
  // collided, and it has no system error number.
  EXPECT_EQ(written.error().message, "too many temporary files exist at path \"" + dir.path().string() + "\"");
  EXPECT_FALSE(fs::exists(dir / "data.json"));
}

TEST(AtomicWrite, TemporaryNamesAreSixLettersOrDigitsInTheTargetsFolder) {
  ScratchFolder dir;
  fs::create_directory(dir / "data.json");  // the rename fails, so the name shows in no message:
  std::string seen;                         // catch it while the content is written instead
  auto spy = [&](json::Sink& sink) -> std::expected<void, std::string> {
    auto names = temp_files(dir.path());
    // With no temporary file, or more than one, seen stays empty and the pattern below fails, so
    // the test cannot pass without having caught a name.
    if (names.size() == 1) seen = names[0];
    return sink.write("x");
  };
  (void)atomic_write(dir / "data.json", spy);
  EXPECT_TRUE(std::regex_match(seen, std::regex("\\.tmp[A-Za-z0-9]{6}"))) << seen;
}

TEST(ReadFile, ReadsWholeFilesAndChecksTheLimitBeforeReading) {
  ScratchFolder dir;
  write_bytes(dir / "f", std::string(1000, 'z'));
  EXPECT_EQ(read_file(dir / "f").value(), std::string(1000, 'z'));
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and are refused at 999.
  EXPECT_EQ(read_file(dir / "f", 1000).value().size(), 1000u);
  auto over = read_file(dir / "f", 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, FileError::Kind::TooLarge);
  // The refusal reports the file's real size and not the limit, so a caller can say how large the
  // file is.
  EXPECT_EQ(over.error().size, 1000u);
  write_bytes(dir / "empty", "");
  // A limit of zero is a real limit and does not mean "no limit", yet an empty file still fits it.
  EXPECT_EQ(read_file(dir / "empty", 0).value(), "");
}

TEST(ReadFile, FailuresCarryTheSystemText) {
  ScratchFolder dir;
  fs::create_directory(dir / "folder");
  write_bytes(dir / "file", "x");
  // Only a plain missing entry counts as NotFound. A path that leads through a regular file does
  // not exist either, but it is a different system error and must stay Other, so that callers do
  // not take it for simple absence.
  struct Case {
    fs::path path;
    FileError::Kind kind;
    std::string message;
  } cases[] = {
      {dir / "missing", FileError::Kind::NotFound, "No such file or directory (os error 2)"},
      {dir / "folder", FileError::Kind::Other, "Is a directory (os error 21)"},
      {dir / "file" / "below", FileError::Kind::Other, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto read = read_file(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path;
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(FileInfo, TellsAbsenceFromOtherFailures) {
  ScratchFolder dir;
  write_bytes(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  // The link's text is relative to its own folder, so it points at itself. Following it never ends
  // and the system gives up with error 40; information about the link itself would be answered
  // without error, so this shows that links are followed.
  fs::create_symlink("loop", dir / "loop");

  auto file = file_info(dir / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 5u);
  EXPECT_TRUE(file->is_regular);
  EXPECT_TRUE(file_info(dir / "folder")->is_directory);

  EXPECT_EQ(file_info(dir / "missing").error().kind, FileError::Kind::NotFound);
  auto through_file = file_info(dir / "file" / "x");
  EXPECT_EQ(through_file.error().kind, FileError::Kind::Other);
  EXPECT_EQ(through_file.error().message, "Not a directory (os error 20)");
  auto loop = file_info(dir / "loop");
  EXPECT_EQ(loop.error().kind, FileError::Kind::Other);
  EXPECT_EQ(loop.error().message, "Too many levels of symbolic links (os error 40)");
}

TEST(CreateFolders, CreatesParentsAcceptsExistingAndRefusesAFileInTheWay) {
  ScratchFolder dir;
  ASSERT_TRUE(create_folders(dir / "a" / "b" / "c").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // Asking for folders that already exist is a success, so callers need not check beforehand.
  EXPECT_TRUE(create_folders(dir / "a" / "b" / "c").has_value());
  // b exists by now, so the step back through ".." leads to a, and the new folder is a/d.
  EXPECT_TRUE(create_folders(dir / "a" / "b" / ".." / "d").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "d"));

  write_bytes(dir / "file", "x");
  // An existing entry is accepted only if it is a folder. A file in the last place gives the same
  // text as a file further up the path.
  EXPECT_EQ(create_folders(dir / "file").error(), "Not a directory (os error 20)");
  EXPECT_EQ(create_folders(dir / "file" / "sub").error(), "Not a directory (os error 20)");
}

TEST(CreateFolders, ARelativeFolderUnderAWorkingFolderThatIsGoneAnswersTheSystemText) {
  ScratchFolder dir;
  fs::create_directory(dir / "gone");
  WorkingFolder inside(dir / "gone");
  // Linux lets an empty folder be removed while a process stands in it. From then on a relative
  // path has nothing to start from, and that must come back as an error text and not as an
  // exception.
  fs::remove(dir / "gone");
  EXPECT_EQ(create_folders("sub").error(), "No such file or directory (os error 2)");
}

TEST(CanonicalPath, ResolvesLinksAndAnswersNothingForMissingFiles) {
  ScratchFolder dir;
  write_bytes(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "link");
  // The canonical form of the real file serves as the yardstick, because the scratch folder's own
  // path might itself lead through links.
  auto real = canonical_path(dir / "real");
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(canonical_path(dir / "link"), real);
  EXPECT_EQ(canonical_path(dir / "." / "real"), real);
  EXPECT_EQ(canonical_path(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kelvory::platform
