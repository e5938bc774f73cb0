// The backup commands: export_backup and import_backup run against a real
// store folder made by set_up_store, with the file dialogs answered from a
// script. The merge rules on their own are in backup_merge_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "platform/test_folder.h"
#include "store/backup.h"
#include "store/backup_document.h"
#include "store/local_commands.h"
#include "store/store.h"
#include "store/store_file.h"
#include "support/state_answer.h"
#include "support/store_fixtures.h"

namespace kelvory::store {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing_support::answer_tree;
using testing_support::backup_text;
using testing_support::make_op;
using testing_support::read_bytes;
using testing_support::ScratchFolder;
using testing_support::start_store;
using testing_support::StartedStore;
using testing_support::store_of;
using testing_support::task_op;
using testing_support::temp_files;
using testing_support::write_bytes;

// The fixture starts a real store in a scratch folder for each test. A test usually seeds the log,
// queues the path a dialog will return, runs export_backup or import_backup, and compares the
// command's answer, the LocalStore in memory and the bytes on disk. The run_export and run_import
// helpers queue one answer just before the command asks for it, so a command that stops before its
// dialog leaves that answer for the next one. Failed imports must leave both memory and
// "data.json" as they were.
constexpr std::string_view kUnavailable = "Local storage is unavailable.";


// Answers each dialog with the next scripted answer; none left = cancelled.
class ScriptedDialogs final : public BackupDialogs {
 public:
  // Answers are taken from the front, in the order they were queued.
  std::vector<std::optional<fs::path>> answers;
  // Both dialogs append here, so the list also records the order in which they were opened.
  std::vector<std::string> titles;
  std::vector<std::string> default_names;

  std::optional<fs::path> save_dialog(std::string_view title, std::string_view default_name) override {
    titles.emplace_back(title);
    default_names.emplace_back(default_name);
    return next();
  }
  std::optional<fs::path> open_dialog(std::string_view title) override {
    titles.emplace_back(title);
    return next();
  }
  void answer(std::optional<fs::path> path) { answers.push_back(std::move(path)); }

 private:
  std::optional<fs::path> next() {
    if (answers.empty()) return std::nullopt;
    // This is a copy, since erasing the front element would leave a reference to it pointing at
    // something else.
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
};

class BackupCommands : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use local_ without
  // checking it again.
  void SetUp() override {
    started_ = start_store(folder_ / "app");
    ASSERT_TRUE(started_->result.has_value()) << started_->result.error();
    local_ = started_->local();
    ASSERT_NE(local_, nullptr);
  }

  // Puts operations into the log the way the program does: copy, save, swap.
  void seed(std::vector<Op> ops) {
    // All changes go into a copy. If the save fails, the helper returns and the live store is
    // still the one that matches the disk.
    Store copy = local_->store;
    for (Op& o : ops) {
      // The clock must not fall behind an operation in the log, or a later edit could get an n
      // that loses to an older one.
      copy.clock = std::max(copy.clock, o.n);
      // The id is copied out first because the same operation is moved into the map in the next
      // statement.
      std::string id = o.id;
      copy.ops.insert_or_assign(std::move(id), std::move(o));
    }
    ASSERT_TRUE(save_store(local_->path, copy).has_value());
    local_->store = std::move(copy);
  }

  // A failure is recorded without ending the test, and a null value is returned in place of the
  // view.
  json::Value state() {
    auto view = get_state(*local_);
    EXPECT_TRUE(view.has_value());
    return view.value_or(Value());
  }

  const fs::path& store_path() const { return local_->path; }

  // Passing nullopt stands for a cancelled dialog. The command answers true when the file was
  // written and false when the user cancelled.
  std::expected<bool, std::string> run_export(std::optional<fs::path> answer) {
    dialogs_.answer(std::move(answer));
    return export_backup(*local_, dialogs_);
  }
  // The answer is the state view, also after a cancelled dialog, where it shows the unchanged
  // store.
  std::expected<json::Value, std::string> run_import(std::optional<fs::path> answer) {
    dialogs_.answer(std::move(answer));
    return import_backup(*local_, dialogs_);
  }

  // An import that must fail and leave memory and "data.json" as they were.
  void expect_import_refused(const fs::path& file, std::string_view message) {
    // Both copies are taken before the import runs. Memory and disk are checked separately,
    // because a command could change one and fail before reaching the other.
    const Store memory = local_->store;
    const std::string on_disk = read_bytes(store_path());
    auto result = run_import(file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
    EXPECT_EQ(local_->store, memory);
    EXPECT_EQ(read_bytes(store_path()), on_disk);
  }

  // Declared first and therefore destroyed last, after the store objects that work inside this
  // folder.
  ScratchFolder folder_;
  std::unique_ptr<StartedStore> started_;
  std::shared_ptr<LocalStore> local_;
  ScriptedDialogs dialogs_;
};

TEST_F(BackupCommands, ExportOfAnEmptyLogWritesAnEmptySequence) {
  auto result = run_export(folder_ / "empty.json");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(*result);
  // The comparison is on exact bytes, so a trailing newline or a space between members would fail
  // it.
  EXPECT_EQ(read_bytes(folder_ / "empty.json"), R"({"version":1,"ops":[]})");
  EXPECT_EQ(dialogs_.titles, std::vector<std::string>{"Export Kelvory backup"});
  EXPECT_EQ(dialogs_.default_names, std::vector<std::string>{"kelvory-backup.json"});
  // The export writes to a temporary file beside the target, and none may be left once it is done.
  EXPECT_TRUE(temp_files(folder_.path()).empty());
}

TEST_F(BackupCommands, ExportWritesTheWholeLogInKeyOrderCompact) {
  // Seeded as b, a, c but expected as a, b, c: the log is a map ordered by id, and the export
  // follows that order, not n or the order of insertion.
  seed({task_op("b", "title", Value("Buy \"milk\""), 2, "t1", "other-device"),
        task_op("a", "done", Value(true), 1, "t1", "other-device"),
        task_op("c", "deleted", Value(true), 3, "t1", "my-device")});
  // With value_or(false), an error and a cancelled dialog both fail this one check.
  ASSERT_TRUE(run_export(folder_ / "b.json").value_or(false));
  EXPECT_EQ(read_bytes(folder_ / "b.json"),
            R"({"version":1,"ops":[)"
            R"({"id":"a","device":"other-device","n":1,"kind":"task","target":"t1","field":"done","value":true},)"
            R"({"id":"b","device":"other-device","n":2,"kind":"task","target":"t1","field":"title","value":"Buy \"milk\""},)"
            R"({"id":"c","device":"my-device","n":3,"kind":"task","target":"t1","field":"deleted","value":true}]})");
}

TEST_F(BackupCommands, CancelledDialogsChangeNothing) {
  seed({task_op("a", "title", Value("x"), 1)});
  const std::string on_disk = read_bytes(store_path());

  auto exported = run_export(std::nullopt);
  ASSERT_TRUE(exported.has_value());
  EXPECT_FALSE(*exported);

  auto imported = run_import(std::nullopt);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(*imported, state());
  EXPECT_EQ(dialogs_.titles, (std::vector<std::string>{"Export Kelvory backup", "Import Kelvory backup"}));

  EXPECT_EQ(read_bytes(store_path()), on_disk);
  std::vector<fs::path> entries;
  // The store's own folder must be the only entry, which shows that a cancelled export created
  // nothing beside it.
  for (const auto& e : fs::directory_iterator(folder_.path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"app"});
}

TEST_F(BackupCommands, ExportThenImportChangesNothingVisible) {
  // Task t2 has a title and a later deletion. Both must survive the round trip, because the whole
  // log is compared and not just the view.
  seed({task_op("a", "title", Value("One"), 1), task_op("b", "title", Value("Two"), 2, "t2"),
        task_op("c", "deleted", Value(true), 3, "t2")});
  const json::Value before = state();
  const Store memory = local_->store;
  const std::string on_disk = read_bytes(store_path());

  ASSERT_TRUE(run_export(folder_ / "round.json").value_or(false));
  auto imported = run_import(folder_ / "round.json");
  ASSERT_TRUE(imported.has_value()) << imported.error();

  EXPECT_EQ(*imported, before);
  EXPECT_EQ(local_->store, memory);
  // The imported operations are all in the log already and the clock stays at 3, so the store file
  // has the same bytes as before.
  EXPECT_EQ(read_bytes(store_path()), on_disk);
}

TEST_F(BackupCommands, ExportRefusesTheStoreFileUnderAnyFormOfItsPath) {
  seed({task_op("a", "title", Value("keep me"), 1)});
  const fs::path app = store_path().parent_path();
  // One link leads to the file and one to its folder, so the store can be reached by names that
  // share no text with its real path.
  fs::create_symlink(store_path(), folder_ / "link.json");
  fs::create_directory_symlink(app, folder_ / "app-link");
  fs::create_directory(folder_ / "sub");

  // The / operator does not tidy up dots, so they reach the command as written. The double slash
  // is joined as a string because the operator would add a single one.
  const fs::path forms[] = {
      store_path(),
      app / "." / "data.json",
      fs::path(app.string() + "//data.json"),
      app / ".." / "app" / "data.json",
      folder_ / "link.json",
      folder_ / "app-link" / "data.json",
      folder_ / "sub" / ".." / "link.json",
  };
  const std::string on_disk = read_bytes(store_path());
  for (const fs::path& chosen : forms) {
    SCOPED_TRACE(chosen.string());
    auto result = run_export(chosen);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kChooseDifferentFile);
    EXPECT_EQ(read_bytes(store_path()), on_disk);
    // Renaming a file onto a link replaces the link and leaves its target alone. The store's bytes
    // alone would not reveal that, so the link is checked too.
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.json"));
    EXPECT_TRUE(temp_files(app).empty());
  }
}

TEST_F(BackupCommands, ExportRefusesTheStorePathEvenWhileTheStoreFileIsMissing) {
  // Nothing to resolve: only the path itself can tell.
  const fs::path app = store_path().parent_path();
  // With the file gone, a check that only compared resolved files would let the export through and
  // put a backup where the store belongs.
  fs::remove(store_path());
  for (const fs::path& chosen : {store_path(), app / "." / "data.json", fs::path(app.string() + "//data.json"),
                                 app / ".." / "app" / "data.json"}) {
    SCOPED_TRACE(chosen.string());
    auto result = run_export(chosen);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kChooseDifferentFile);
    EXPECT_FALSE(fs::exists(store_path()));
  }
}

TEST_F(BackupCommands, StoreFileCheckComparesCanonicalFilesOnlyWhenTheChoiceExists) {
  write_bytes(folder_ / "other.json", "x");
  fs::create_symlink(folder_ / "missing", folder_ / "dangling.json");
  // Both files exist here and resolve to different places. The next check has a choice that does
  // not exist and whose path differs.
  EXPECT_FALSE(is_store_file(folder_ / "other.json", store_path()));
  EXPECT_FALSE(is_store_file(folder_ / "new.json", store_path()));
  // Neither exists, neither resolves: still no metadata for the choice, so
  // no canonical comparison is made.
  EXPECT_FALSE(is_store_file(folder_ / "dangling.json", folder_ / "nothing" / "data.json"));
  // The choice exists but the store's path cannot be resolved: one side only.
  EXPECT_FALSE(is_store_file(folder_ / "other.json", folder_ / "nothing" / "data.json"));
  // Relative choices are taken against the working folder.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so the result is kept in a variable and the
  // old folder restored before anything is checked.
  fs::current_path(store_path().parent_path());
  const bool relative = is_store_file("data.json", store_path());
  fs::current_path(cwd);
  EXPECT_TRUE(relative);
}

TEST_F(BackupCommands, ExportReplacesAnotherExistingFile) {
  seed({task_op("a", "title", Value("x"), 1)});
  write_bytes(folder_ / "old.json", "previous content");
  ASSERT_TRUE(run_export(folder_ / "old.json").value_or(false));
  // The new file holds the backup and nothing of the longer or shorter text that stood there
  // before.
  EXPECT_EQ(read_bytes(folder_ / "old.json"), backup_text({local_->store.ops.at("a")}));
}

TEST_F(BackupCommands, ExportWithoutAFolderIsAnInvalidSavePath) {
  // An empty path is still an answer from the dialog, not a cancelled one, so it must give an
  // error and not false.
  for (const fs::path& chosen : {fs::path("/"), fs::path("")}) {
    SCOPED_TRACE(chosen.string());
    auto result = run_export(chosen);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Invalid save path.");
  }
}

TEST_F(BackupCommands, AFailedExportKeepsTheTargetAndLeavesNoTemporaryFile) {
  // A folder where the file should go: the final replace is refused.
  fs::create_directory(folder_ / "taken.json");
  // The file inside makes the folder non-empty and shows afterwards that the failed export did not
  // clear it away.
  write_bytes(folder_ / "taken.json" / "inside", "kept");
  auto result = run_export(folder_ / "taken.json");
  ASSERT_FALSE(result.has_value());
  // The whole message is compared: a failed replace gives the system's text alone, while a failed
  // temporary file, tested next, also names a path.
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_bytes(folder_ / "taken.json" / "inside"), "kept");
  EXPECT_TRUE(temp_files(folder_.path()).empty());

  // A chosen folder that does not exist: the temporary file cannot be made.
  result = run_export(folder_ / "missing" / "b.json");
  ASSERT_FALSE(result.has_value());
  // Only the start of the temporary name is compared, since what follows ".tmp" is not fixed. The
  // path also shows that the temporary file goes into the chosen folder.
  EXPECT_TRUE(result.error().starts_with("No such file or directory (os error 2) at path \"" +
                                         (folder_ / "missing" / ".tmp").string()))
      << result.error();
}

TEST_F(BackupCommands, AnExportThatFillsTheDiskKeepsThePreviousBackup) {
  // The disk holds 65536 bytes. An exported operation takes more than 80, so 2000 of them need
  // over 160000 and the write must run out of room.
  testing_support::SmallDisk disk(64 * 1024);
  KELVORY_NEED_MOUNTED(disk);
  std::vector<Op> ops;
  for (int i = 0; i < 2000; ++i) ops.push_back(task_op("op" + std::to_string(i), "title", Value("task"), i + 1));
  // This saves into the store's own folder, not onto the small disk, so that the export is the
  // step that fails.
  seed(std::move(ops));
  write_bytes(disk / "backup.json", "the previous backup");

  auto result = run_export(disk / "backup.json");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No space left on device (os error 28) at path \"" +
                                         (disk / ".tmp").string()))
      << result.error();
  // The write fails in the temporary file, before the replace, so the old backup is never opened
  // for writing.
  EXPECT_EQ(read_bytes(disk / "backup.json"), "the previous backup");
  EXPECT_TRUE(temp_files(disk.path()).empty());
}

TEST_F(BackupCommands, ExportSnapshotsTheLogBeforeTheDialog) {
  // An edit made while the dialog is open is not exported.
  class EditingDialogs final : public BackupDialogs {
   public:
    // The store is held by reference because the edit has to reach the very store that is being
    // exported.
    EditingDialogs(LocalStore& local, fs::path target) : local_(local), target_(std::move(target)) {}
    std::optional<fs::path> save_dialog(std::string_view, std::string_view) override {
      // The store mutex must be free while the dialog is open; asked from
      // another thread so that a held lock fails the test instead of hanging it.
      bool free = false;
      // Calling try_lock on a std::mutex that the same thread already holds is undefined, which is
      // another reason for a separate thread. The join comes before `free` is read.
      std::thread([&] {
        if (local_.mutex.try_lock()) {
          free = true;
          local_.mutex.unlock();
        }
      }).join();
      EXPECT_TRUE(free);
      if (free) {
        EXPECT_TRUE(edit_item(local_, "task", std::nullopt, Patch{{"title", Value("late")}}).has_value());
      }
      return target_;
    }
    std::optional<fs::path> open_dialog(std::string_view) override { return std::nullopt; }

   private:
    LocalStore& local_;
    fs::path target_;
  } dialogs(*local_, folder_ / "snap.json");

  ASSERT_TRUE(export_backup(*local_, dialogs).value_or(false));
  EXPECT_EQ(read_bytes(folder_ / "snap.json"), R"({"version":1,"ops":[]})");
  // The edit did reach the live log, so the empty export above can only come from a snapshot taken
  // earlier.
  EXPECT_EQ(local_->store.ops.size(), 1u);
}

TEST_F(BackupCommands, ImportReadsTheFileBeforeItTakesTheStoreMutex) {
  // This thread holds the store mutex while the import runs: the import must
  // still read the whole file (a FIFO, so that its reading can be seen: the
  // pipe drains) and only then wait for the mutex.
  const fs::path pipe = folder_ / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // On Linux, opening a FIFO for both reading and writing returns at once, without waiting for the
  // other side.
  int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never blocks
  ASSERT_GE(writer, 0);
  // Closes the descriptor on every way out, including a failed ASSERT. It points at the local
  // `writer`, which is declared earlier and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&writer, [](int* fd) { ::close(*fd); });
  const std::string text = backup_text({task_op("a", "title", Value("through a pipe"), 3)});
  // The short text fits into the pipe's buffer, so the write finishes although nobody is reading
  // yet.
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));

  // The answer is queued before the thread starts, because the scripted dialogs have no lock of
  // their own.
  dialogs_.answer(pipe);
  std::expected<json::Value, std::string> result = std::unexpected("not run");
  std::atomic<bool> finished{false};
  // Declared outside the block so that it can be joined after the mutex is released. Joining while
  // the mutex is held would deadlock, as the import waits for it.
  std::thread importer;
  {
    std::lock_guard<std::mutex> held(local_->mutex);
    importer = std::thread([&] {
      // The plain `result` is read only after the join. `finished` is atomic because this thread
      // looks at it while the import is still running.
      result = import_backup(*local_, dialogs_);
      finished = true;
    });
    // Starting from the full size makes the loop run at least once. FIONREAD then reports how many
    // bytes are still in the pipe, and 10000 waits of a millisecond bound the test to roughly ten
    // seconds.
    int unread = static_cast<int>(text.size());
    for (int waited = 0; unread > 0 && waited < 10000; ++waited) {
      ASSERT_EQ(::ioctl(writer, FIONREAD, &unread), 0);
      if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(unread, 0) << "the import did not read the file while the store mutex was held";
    EXPECT_FALSE(finished) << "the import merged without the store mutex";
  }
  importer.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(local_->store.ops.at("a").value, Value("through a pipe"));
}

TEST_F(BackupCommands, ImportRefusesFilesItCannotReadOrParse) {
  const fs::path f = folder_.path();
  fs::create_directory(f / "folder.json");
  write_bytes(f / "empty.json", "");
  write_bytes(f / "text-version.json", R"({"version":"1","ops":[]})");
  write_bytes(f / "negative-version.json", R"({"version":-1,"ops":[]})");
  write_bytes(f / "trailing-text.json", R"({"version":1,"ops":[]} x)");
  write_bytes(f / "ops-object.json", R"({"version":1,"ops":{}})");
  // The message expected for this one speaks of a struct with 2 elements, so the array is faulted
  // for its length. The next file has one element too many.
  write_bytes(f / "one-element.json", R"([1])");
  write_bytes(f / "three-elements.json", R"([1,[],0])");
  // FIFOs read as what they hold (here nothing) instead of blocking the import:
  // one without a writer, and one whose writer (this test) holds it open.
  ASSERT_EQ(::mkfifo((f / "fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((f / "held-fifo.json").c_str(), 0600), 0);
  // This end stays open during the import, so a reader waiting for the end of the file would never
  // get there.
  int writer = ::open((f / "held-fifo.json").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::unique_ptr<int, void (*)(int*)> closer(&writer, [](int* fd) { ::close(*fd); });

  struct Case {
    const char* file;
    std::string message;  // a prefix for the reader's messages
    // The empty default is found in every string, so rows without a special text pass that check.
    const char* mentions = "";
    // The test cannot simply read a FIFO for comparison, as that could block. An empty file gives
    // the same reader message.
    const char* reads_as = nullptr;  // the file whose bytes give the reader's message, if not `file`
  } cases[] = {
      {"missing.json", "No such file or directory (os error 2)"},
      {"folder.json", "Is a directory (os error 21)"},
      {"empty.json", "Invalid backup: "},
      {"text-version.json", "Invalid backup: "},
      {"negative-version.json", "Invalid backup: "},
      {"trailing-text.json", "Invalid backup: "},
      {"ops-object.json", "Invalid backup: ", "a sequence"},
      {"one-element.json", "Invalid backup: ", "struct Backup with 2 elements"},
      {"three-elements.json", "Invalid backup: "},
      {"fifo.json", "Invalid backup: ", "EOF while parsing a value", "empty.json"},
      {"held-fifo.json", "Invalid backup: ", "EOF while parsing a value", "empty.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string expected = c.message;
    // Rows that give just the prefix get the rest of the message from the reader itself. The two
    // system errors are already complete and are compared as they stand.
    if (expected == kInvalidBackupPrefix) {
      // The reader's own message follows the prefix, position and all.
      auto read = deserialize_backup(read_bytes(f / (c.reads_as ? c.reads_as : c.file)));
      ASSERT_FALSE(read.has_value());
      expected += read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos);
      EXPECT_NE(read.error().find(c.mentions), std::string::npos) << read.error();
    }
    expect_import_refused(f / c.file, expected);
  }
}

TEST_F(BackupCommands, ImportingTheStoreFileIsRefusedByTheReader) {
  seed({task_op("a", "title", Value("x"), 1)});
  const Store memory = local_->store;
  // The export refuses this path by comparing files. The import gets as far as the parser, which
  // rejects the content.
  auto result = run_import(store_path());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Invalid backup: ")) << result.error();
  // The same complaint as for "ops-object.json" above: in the store file, the operations are not a
  // sequence.
  EXPECT_NE(result.error().find("a sequence"), std::string::npos) << result.error();
  EXPECT_EQ(local_->store, memory);
}

TEST_F(BackupCommands, ImportAcceptsWhiteSpaceAroundTheDocument) {
  const Op a = task_op("a", "title", Value("x"), 1);
  // The white space includes a carriage return and stands on both sides, so neither end of the
  // document may be strict about it.
  write_bytes(folder_ / "spaced.json", " \n\t" + backup_text({a}) + "\r\n ");
  auto result = run_import(folder_ / "spaced.json");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(local_->store.ops.at("a"), a);
}

TEST_F(BackupCommands, ImportReadsFiftyMebibytesAndRefusesOneByteMore) {
  const Op a = task_op("a", "title", Value("at the limit"), 1);
  std::string text = backup_text({a});
  // Padding with spaces keeps the document valid at exactly the limit, 50 * 1024 * 1024 = 52428800
  // bytes.
  text.resize(kMaxBackupSize, ' ');
  write_bytes(folder_ / "limit.json", text);
  ASSERT_EQ(fs::file_size(folder_ / "limit.json"), 52428800u);

  auto result = run_import(folder_ / "limit.json");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(local_->store.ops.at("a"), a);

  // One more byte is refused on its size alone: a sparse file of zeros would
  // otherwise fail to parse with another message.
  write_bytes(folder_ / "over.json", "");
  // The file becomes 52428801 bytes long without that much being written.
  fs::resize_file(folder_ / "over.json", kMaxBackupSize + 1);
  expect_import_refused(folder_ / "over.json", kBackupTooLarge);
}

TEST_F(BackupCommands, ImportRefusesInvalidOrConflictingBackupsAndMergesNothing) {
  // In both conflict cases a new operation with n 9 comes before the clash. A merge made directly
  // in the live store would leave "b" and a clock of 9 behind.
  seed({task_op("a", "title", Value("mine"), 1)});
  struct Case {
    const char* name;
    std::string text;
    std::string_view message;
  } cases[] = {
      {"version 2", R"({"version":2,"ops":[]})", kInvalidKelvoryBackup},
      {"n 0", backup_text({task_op("b", "title", Value("x"), 5), task_op("c", "title", Value("x"), 0)}),
       kInvalidKelvoryBackup},
      {"kind note", backup_text({make_op("b", "d", 5, "note", "t1", "title", Value("x"))}), kInvalidKelvoryBackup},
      {"conflict with the log",
       backup_text({task_op("b", "title", Value("x"), 9), task_op("a", "title", Value("theirs"), 1)}),
       kConflictingOperation},
      {"conflict inside the backup",
       backup_text({task_op("b", "title", Value("x"), 9), task_op("b", "title", Value("y"), 9)}),
       kConflictingOperation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(folder_ / "bad.json", c.text);
    expect_import_refused(folder_ / "bad.json", c.message);
  }
}

TEST_F(BackupCommands, ImportAcceptsTheSameOperationTwice) {
  const Op b = task_op("b", "title", Value("x"), 4);
  write_bytes(folder_ / "twice.json", backup_text({b, b}));
  auto result = run_import(folder_ / "twice.json");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(local_->store.ops.size(), 1u);
  // The merge raises the clock to the greatest n itself, not one past it. That step belongs to the
  // next edit.
  EXPECT_EQ(local_->store.clock, 4u);
}

TEST_F(BackupCommands, ImportSavesBeforeItSwapsAndAnswersTheNewView) {
  const Op a = task_op("a", "title", Value("From backup"), 50, "t7");
  write_bytes(folder_ / "b.json", backup_text({a}));
  auto result = run_import(folder_ / "b.json");
  ASSERT_TRUE(result.has_value()) << result.error();

  // This proves that the answer describes the merged store, not the one from before the import.
  EXPECT_EQ(json::to_string(*result), json::to_string(build_state_view(local_->store, store_path())));
  const Value view = answer_tree(*result);
  const Value* tasks = view.find("tasks");
  ASSERT_NE(tasks, nullptr);
  ASSERT_EQ(tasks->as_array().size(), 1u);
  EXPECT_EQ(*tasks->as_array()[0].find("title"), Value("From backup"));
  // Reading the file back shows that the save held the same merged store, clock included, that was
  // then put into memory.
  auto on_disk = deserialize_store(read_bytes(store_path()));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, local_->store);
  EXPECT_EQ(on_disk->clock, 50u);
}

TEST_F(BackupCommands, AFailedSaveLeavesMemoryAsItWas) {
  // A store whose folder has gone: the merged copy cannot be saved.
  LocalStore gone;
  gone.path = folder_ / "vanished" / "data.json";
  gone.store = store_of("my-device", 1, {task_op("a", "title", Value("x"), 1)});
  const Store memory = gone.store;
  write_bytes(folder_ / "b.json", backup_text({task_op("b", "title", Value("y"), 2)}));
  dialogs_.answer(folder_ / "b.json");

  auto result = import_backup(gone, dialogs_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No such file or directory (os error 2) at path ")) << result.error();
  // The merged "b" must not appear in memory: the live store may change only once the save has
  // succeeded.
  EXPECT_EQ(gone.store, memory);
}

TEST_F(BackupCommands, MergedClockMakesTheNextLocalEditWin) {
  // The local title has n 2 and the imported one n 1000 for the same task, so after the import the
  // imported title wins.
  seed({task_op("mine", "title", Value("Local"), 2, "t1", local_->store.device)});
  // Another device's later title for the same task.
  write_bytes(folder_ / "b.json", backup_text({task_op("theirs", "title", Value("Imported"), 1000, "t1")}));
  auto imported = run_import(folder_ / "b.json");
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(*answer_tree(*imported).find("tasks")->as_array()[0].find("title"), Value("Imported"));

  // The edit must get 1001, one above the merged clock. Had the clock stayed at 2, the edit would
  // get 3 and lose to the imported title.
  auto edited = edit_item(*local_, "task", std::string("t1"), Patch{{"title", Value("Edited after")}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(*answer_tree(*edited).find("tasks")->as_array()[0].find("title"), Value("Edited after"));
  EXPECT_EQ(local_->store.clock, 1001u);
}

TEST_F(BackupCommands, APoisonedStoreIsUnavailableToBoth) {
  // The backup is valid, so the refusals below can only come from the poisoned store.
  write_bytes(folder_ / "b.json", backup_text({}));
  local_->poisoned = true;

  auto exported = run_export(folder_ / "never.json");
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error(), kUnavailable);
  EXPECT_TRUE(dialogs_.titles.empty());  // no dialog is shown
  EXPECT_FALSE(fs::exists(folder_ / "never.json"));
  // The refused export never took its queued path. Left in place, it would be handed to the import
  // below instead of that loop's own answer.
  dialogs_.answers.clear();

  // Even a cancelled import must fail here, because its answer would be the state view of a store
  // that is unavailable.
  for (std::optional<fs::path> answer : {std::optional<fs::path>(folder_ / "b.json"), std::optional<fs::path>()}) {
    auto imported = run_import(answer);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), kUnavailable);
  }
}

}  // namespace
}  // namespace kelvory::store
