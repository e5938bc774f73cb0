// The store folder at start (set_up_store: a first start, an existing file
// read as it is, every refusal leaving the folder as it was) and the local
// commands over it: edit_item's save and its refused and failed saves, and a
// store poisoned by a holder that ended with an exception.
#include "store/local_commands.h"
#include "store/store_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "json/writer.h"
#include "support/state_answer.h"
#include "platform/test_folder.h"
#include "support/store_fixtures.h"

namespace kelvory::store {
namespace {

using testing_support::answer_tree;
using testing_support::read_bytes;
using testing_support::ScratchFolder;
using testing_support::SmallDisk;
using testing_support::start_store;
using testing_support::store_text;
using testing_support::temp_files;
using testing_support::write_bytes;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Starts stores in scratch folders, edits them, and compares the answer, the store in memory and
// data.json with one another or with copies taken beforehand. The usual path is to arrange
// data.json, call start_store, check result, and then use the LocalStore behind local(), which is
// null after a refused start. Files are compared byte for byte, so the expected text has to match
// the store's own compact writer. The failure tests take copies, provoke the error, then require
// unchanged data and no temporary files.
constexpr uint64_t kMax = 9007199254740991ULL;
const char kDevice[] = "0b7c2a9e-5f43-4d1a-9c3e-2f6b8a1d4e70";

// Serves both as an input file and as the expected compact text, so member order and the lack of
// spaces matter. The op's n is fixed at 3: the default clock of 5 covers it, while a clock of 2
// gives valid JSON that the check refuses.
std::string one_op_document(uint64_t clock = 5) {
  return std::string("{\"version\":1,\"device\":\"") + kDevice + "\",\"clock\":" + std::to_string(clock) +
         ",\"ops\":{\"op1\":{\"id\":\"op1\",\"device\":\"" + kDevice +
         "\",\"n\":3,\"kind\":\"task\",\"target\":\"t1\",\"field\":\"title\",\"value\":\"Milk\"}}}";
}

TEST(SetupAppState, FirstStartCreatesTheFolderAndAFreshDocument) {
  ScratchFolder scratch;
  fs::path folder = scratch / "deep" / "er" / "app.test.Id";
  auto started = start_store(folder);
  ASSERT_TRUE(started->result.has_value()) << started->result.error();

  std::string bytes = read_bytes(folder / "data.json");
  // match keeps iterators into bytes, so bytes must stay alive and unchanged until match[1] is
  // read below.
  std::smatch match;
  // regex_match needs the whole file to fit, so a space or a final line break would fail. The
  // group captures the device id, a version 4 UUID in lower-case hex.
  ASSERT_TRUE(std::regex_match(bytes, match,
                               std::regex("\\{\"version\":1,\"device\":\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                          "[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\"clock\":0,\"ops\":\\{\\}\\}")))
      << bytes;
  EXPECT_FALSE(fs::exists(folder / "shared-v1.dpapi"));
  EXPECT_THAT(temp_files(folder), IsEmpty());

  auto local = started->local();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->path, folder / "data.json");
  EXPECT_EQ(local->store.device, match[1].str());
  EXPECT_EQ(local->store.clock, 0u);
  EXPECT_TRUE(local->store.ops.empty());
  EXPECT_FALSE(local->poisoned);

  auto disk = started->states.try_state<SharedStorage>();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->path, folder / "shared-v1.dpapi");
}

TEST(SetupAppState, ASpacedDocumentIsLoadedAsItIsAndNotRewritten) {
  ScratchFolder folder;
  // Members out of order, an extra member, spaces and line breaks.
  std::string spaced = std::string("{\n  \"clock\" : 5,\n  \"extra\": [1, {\"x\": null}],\n  \"device\": \"") +
                       kDevice +
                       "\",\n  \"ops\": {\"op1\": {\"value\": \"Milk\", \"id\": \"op1\", \"device\": \"" + kDevice +
                       "\", \"n\": 3, \"kind\": \"task\", \"target\": \"t1\", \"field\": \"title\"}},\n"
                       "  \"version\": 1\n}\n";
  write_bytes(folder / "data.json", spaced);
  auto started = start_store(folder.path());
  ASSERT_TRUE(started->result.has_value()) << started->result.error();
  EXPECT_EQ(read_bytes(folder / "data.json"), spaced);
  // In memory the extra member is gone and the order is the writer's, so the text equals the
  // compact document with its default clock of 5.
  EXPECT_EQ(store_text(started->local()->store), one_op_document());

  // The first change (even an empty one) writes it back compact.
  auto edited = edit_item(*started->local(), "task", std::string("t1"), Patch{});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  // An empty patch adds no op and leaves the clock at 5, yet it still saves; this is where the
  // extra member disappears from the file.
  EXPECT_EQ(read_bytes(folder / "data.json"), one_op_document());
}

struct StartFailure {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> arrange;  // answers the folder to start in
  std::function<std::string(const fs::path& folder)> expected;
};

TEST(SetupAppState, StartFailuresGiveTheirMessageAndTouchNothing) {
  // Takes the message from deserialize_store itself, so the cases check that the start passes it
  // on unchanged. It suits only bytes the reader refuses, as error() is read without a check.
  auto reader_message = [](std::string bytes) {
    return [bytes](const fs::path&) { return deserialize_store(bytes).error(); };
  };
  auto fixed = [](std::string message) { return [message](const fs::path&) { return message; }; };
  // The first 60 bytes are 23 up to the opening quote of the device, its 36 characters and the
  // closing quote, so the text ends inside an unclosed object.
  std::string truncated = one_op_document().substr(0, 60);
  std::vector<StartFailure> cases = {
      {"data.json is a folder",
       [](const fs::path& s) {
         fs::create_directories(s / "data.json");
         write_bytes(s / "data.json" / "inside", "kept");
         return s;
       },
       fixed("Is a directory (os error 21)")},
      {"truncated data.json",
       [truncated](const fs::path& s) {
         write_bytes(s / "data.json", truncated);
         return s;
       },
       reader_message(truncated)},
      {"empty data.json",
       [](const fs::path& s) {
         // An empty file is not a first start: it exists, so it is read and refused rather than
         // replaced by a fresh document.
         write_bytes(s / "data.json", "");
         return s;
       },
       reader_message("")},
      {"data.json with a byte-order mark",
       [](const fs::path& s) {
         write_bytes(s / "data.json", "\xEF\xBB\xBF" + one_op_document());
         return s;
       },
       reader_message("\xEF\xBB\xBF" + one_op_document())},
      {"valid JSON that fails the check (op above the clock)",
       [](const fs::path& s) {
         // Clock 2 is below the op's n of 3, so the text parses and the refusal comes from the
         // check after it.
         write_bytes(s / "data.json", one_op_document(2));
         return s;
       },
       fixed("Invalid local database. Existing file was preserved.")},
      {"data.json that cannot be inspected (a link loop)",
       [](const fs::path& s) {
         // The target is relative and names the link itself, so following it never reaches a file
         // and the system gives up with error 40.
         fs::create_symlink("data.json", s / "data.json");
         return s;
       },
       fixed("Too many levels of symbolic links (os error 40)")},
      {"the folder is a file",
       [](const fs::path& s) {
         write_bytes(s / "app", "not a folder");
         return s / "app";
       },
       fixed("Not a directory (os error 20)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    fs::path folder = c.arrange(scratch.path());
    std::error_code ec;  // the link loop makes the throwing forms throw
    // Stays empty when there is no regular file, so if the start put a document in place of the
    // folder or the link, the comparison below would fail against the empty text.
    std::string before = fs::is_regular_file(folder / "data.json", ec) ? read_bytes(folder / "data.json") : "";
    auto started = start_store(folder);
    ASSERT_FALSE(started->result.has_value());
    EXPECT_EQ(started->result.error(), c.expected(folder));
    EXPECT_FALSE(started->local());
    if (fs::is_regular_file(folder / "data.json", ec)) {
      EXPECT_EQ(read_bytes(folder / "data.json"), before);
    }
    // In the last case the folder is itself a file and cannot be listed.
    if (fs::is_directory(folder, ec)) {
      EXPECT_THAT(temp_files(folder), IsEmpty());
    }
  }
  // Reader messages carry their position.
  EXPECT_TRUE(std::regex_search(deserialize_store(truncated).error(), std::regex(" at line \\d+ column \\d+$")));
}

TEST(SetupAppState, AFreshStoreThatCannotBeSavedCreatesNoFile) {
  SmallDisk disk(4096);
  KELVORY_NEED_MOUNTED(disk);
  // The folder is there already, so the save is the step that runs out of room and not the making
  // of the folder.
  fs::create_directory(disk / "app");
  // Fill the disk so that not even a small document fits.
  std::string filler(1 << 20, 'f');
  write_bytes(disk / "filler", filler);
  auto started = start_store(disk / "app");
  ASSERT_FALSE(started->result.has_value());
  // The message names a temporary file beside data.json, .tmp and six characters, which shows
  // where the write failed.
  EXPECT_TRUE(std::regex_match(started->result.error(),
                               std::regex("No space left on device \\(os error 28\\) at path \"" +
                                          (disk / "app").string() + "/\\.tmp[A-Za-z0-9]{6}\"")))
      << started->result.error();
  EXPECT_FALSE(fs::exists(disk / "app" / "data.json"));
  EXPECT_THAT(temp_files(disk / "app"), IsEmpty());
}

TEST(EditItem, CreatesSavesAndAnswersTheNewState) {
  ScratchFolder folder;
  auto started = start_store(folder.path());
  ASSERT_TRUE(started->result.has_value());
  LocalStore& local = *started->local();

  auto answer = edit_item(local, "task", std::nullopt, Patch{{"title", "Buy milk"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const json::Value view = answer_tree(*answer);
  const auto& tasks = view.find("tasks")->as_array();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].find("title")->as_string(), "Buy milk");
  EXPECT_EQ(view.find("path")->as_string(), (folder / "data.json").string());
  EXPECT_EQ(local.store.clock, 1u);
  EXPECT_EQ(local.store.ops.begin()->second.n, 1u);

  // File and memory agree, and get_state answers the same view.
  auto on_disk = deserialize_store(read_bytes(folder / "data.json"));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(*on_disk, local.store);
  EXPECT_EQ(get_state(local).value(), *answer);
  EXPECT_THAT(temp_files(folder.path()), IsEmpty());

  // Editing a deleted item is stored, but the item stays out.
  std::string id = tasks[0].find("id")->as_string();
  ASSERT_TRUE(edit_item(local, "task", id, Patch{{"deleted", true}}).has_value());
  // The delete has n 2 and this title n 3: the later op does not bring the item back.
  auto after = edit_item(local, "task", id, Patch{{"title", "Back?"}});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(answer_tree(*after).find("tasks")->as_array().empty());
  EXPECT_EQ(local.store.ops.size(), 3u);
}

TEST(EditItem, RefusedChangesLeaveMemoryAndFileUnchanged) {
  ScratchFolder folder;
  write_bytes(folder / "data.json", one_op_document(kMax - 1));  // 2^53-2
  auto started = start_store(folder.path());
  ASSERT_TRUE(started->result.has_value()) << started->result.error();
  LocalStore& local = *started->local();
  std::string file_before = read_bytes(folder / "data.json");
  Store memory_before = local.store;

  // The first three are refused before any op is made. The fourth fails halfway: done takes the
  // last clock value, 2^53-1, and title finds none left, so the op for done must not stay in
  // local.store.
  struct Case {
    const char* name;
    std::string kind;
    std::optional<std::string> id;
    Patch patch;
    const char* message;
  } cases[] = {
      {"bad kind", "Task", "t1", {{"title", "x"}}, "Invalid task or list data."},
      {"bad id", "task", "__proto__", {{"title", "x"}}, "Invalid task or list data."},
      {"bad value", "task", "t1", {{"deleted", false}}, "Invalid task or list data."},
      {"second field over the clock limit", "task", "t1", {{"done", true}, {"title", "x"}},
       "Operation limit reached."},
  };
  for (const auto& c : cases) {
    auto answer = edit_item(local, c.kind, c.id, c.patch);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.message) << c.name;
    EXPECT_EQ(local.store, memory_before) << c.name;
    EXPECT_EQ(read_bytes(folder / "data.json"), file_before) << c.name;
  }

  // One field still fits; after it only the empty patch does.
  ASSERT_TRUE(edit_item(local, "task", std::string("t1"), Patch{{"title", "last"}}).has_value());
  EXPECT_EQ(local.store.clock, kMax);
  EXPECT_EQ(local.store.ops.size(), 2u);
  EXPECT_EQ(edit_item(local, "list", std::nullopt, Patch{{"title", "x"}}).error(), "Operation limit reached.");
  // With no field there is no op to number, so the limit does not apply; no list is created
  // either.
  EXPECT_TRUE(edit_item(local, "list", std::nullopt, Patch{}).has_value());
}

// A failing save must leave the in-memory Store and "data.json" as they were
// and leave no temporary file behind.
struct SaveFailure {
  const char* name;
  // Runs after the start and the first edits, whose saves must succeed, and just before the edit
  // under test.
  std::function<void(const fs::path& folder)> sabotage;
  std::string pattern;  // regex of the message
  Patch patch;
  // Lists written before the failing edit: many more ops in the log than the
  // change makes take the other way of putting them in (and out again).
  int lists_before = 1;
};

void expect_failed_save_changes_nothing(const fs::path& folder, const SaveFailure& c) {
  SCOPED_TRACE(c.name);
  auto started = start_store(folder);
  ASSERT_TRUE(started->result.has_value()) << started->result.error();
  LocalStore& local = *started->local();
  // Each round adds one op for a new list, L0, L1 and so on, so 40 rounds make a log of 40 ops.
  for (int i = 0; i < c.lists_before; ++i) {
    ASSERT_TRUE(edit_item(local, "list", "L" + std::to_string(i), Patch{{"title", "Home"}}).has_value());
  }
  json::Value state_before = get_state(local).value();
  Store memory_before = local.store;

  c.sabotage(folder);
  // Read after the sabotage, because that may remove the file on purpose; the failed edit is
  // judged against what it found.
  std::string file_before = fs::is_regular_file(folder / "data.json") ? read_bytes(folder / "data.json") : "";

  auto answer = edit_item(local, "task", std::nullopt, c.patch);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(std::regex_match(answer.error(), std::regex(c.pattern))) << answer.error();
  EXPECT_EQ(local.store, memory_before);
  EXPECT_EQ(get_state(local).value(), state_before);
  if (fs::is_regular_file(folder / "data.json")) {
    EXPECT_EQ(read_bytes(folder / "data.json"), file_before);
  }
  EXPECT_THAT(temp_files(folder), IsEmpty());
}

TEST(EditItem, AFailingSaveLeavesMemoryAndFileUnchanged) {
  auto replace_with_folder = [](const fs::path& f) {
    fs::remove(f / "data.json");
    fs::create_directory(f / "data.json");
  };
  ScratchFolder folder;
  expect_failed_save_changes_nothing(
      folder.path(), {"data.json replaced by a folder",
                      replace_with_folder,
                      "Is a directory \\(os error 21\\)",
                      {{"title", "Bread"}}});
  EXPECT_TRUE(fs::is_directory(folder / "data.json"));

  // A second scratch folder is needed: the first one now has a folder as data.json, and a start
  // there would be refused.
  ScratchFolder larger;
  expect_failed_save_changes_nothing(
      larger.path(), {"data.json replaced by a folder, with a log of 40 ops",
                      replace_with_folder,
                      "Is a directory \\(os error 21\\)",
                      {{"title", "Bread"}},
                      40});
}

TEST(EditItem, AFullDiskLeavesMemoryAndFileUnchanged) {
  // 64 KiB holds the document with one list, but not one with 200 KiB of notes. The patch itself
  // causes the failure, so the sabotage is empty.
  SmallDisk disk(64 * 1024);
  KELVORY_NEED_MOUNTED(disk);
  expect_failed_save_changes_nothing(
      disk.path(),
      {"the document no longer fits", [](const fs::path&) {},
       "No space left on device \\(os error 28\\) at path \"" + disk.path().string() + "/\\.tmp[A-Za-z0-9]{6}\"",
       {{"notes", std::string(200 * 1024, 'n')}}});
}

TEST(PoisonLock, AHolderEndedByAnExceptionMakesTheStoreUnavailableForGood) {
  ScratchFolder folder;
  auto started = start_store(folder.path());
  ASSERT_TRUE(started->result.has_value());
  LocalStore& local = *started->local();
  ASSERT_TRUE(edit_item(local, "task", std::string("t"), Patch{{"title", "x"}}).has_value());
  std::string file_before = read_bytes(folder / "data.json");

  // A holder that ends normally, also while another exception unwinds, poisons nothing.
  { PoisonLock lock(local); }
  // Its destructor takes the lock while an exception is already in flight. A lock that just asked
  // whether any exception is active would poison the store here.
  struct LocksInDestructor {
    LocalStore& local;
    ~LocksInDestructor() { PoisonLock lock(local); }
  };
  try {
    LocksInDestructor during_unwind{local};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(local.poisoned);
  EXPECT_TRUE(get_state(local).has_value());

  try {
    PoisonLock lock(local);
    // Written straight to memory and not undone, so the store no longer matches the file; that is
    // why the later calls must refuse it.
    local.store.clock = 999;  // a half-done change
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(local.poisoned);
  // ASSERT, because the unlock below is allowed only if this try_lock took the mutex.
  ASSERT_TRUE(local.mutex.try_lock()) << "the mutex must be released";
  local.mutex.unlock();

  EXPECT_EQ(get_state(local).error(), "Local storage is unavailable.");
  EXPECT_EQ(edit_item(local, "task", std::string("t"), Patch{{"title", "y"}}).error(),
            "Local storage is unavailable.");
  // An empty patch changes nothing but would still save, and here that would write the clock of
  // 999 to the file.
  EXPECT_EQ(edit_item(local, "task", std::string("t"), Patch{}).error(), "Local storage is unavailable.");
  EXPECT_EQ(read_bytes(folder / "data.json"), file_before);
}

}  // namespace
}  // namespace kelvory::store
