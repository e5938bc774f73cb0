// The app data folder (the XDG rule and its fallbacks) and the lossy UTF-8
// text of paths.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kelvory::platform {
namespace {

// Sets (or, with nullopt, unsets) a variable for one test and restores it.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(AppDataFolder, FollowsTheXdgRule) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"XDG_DATA_HOME set", "/data/xdg", "/home/u", "/data/xdg/app.test.Id"},
      {"XDG_DATA_HOME unset", std::nullopt, "/home/u", "/home/u/.local/share/app.test.Id"},
      {"XDG_DATA_HOME empty", "", "/home/u", "/home/u/.local/share/app.test.Id"},
      {"XDG_DATA_HOME relative is ignored", "rel/dir", "/home/u", "/home/u/.local/share/app.test.Id"},
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto folder = app_data_folder("app.test.Id");
    ASSERT_TRUE(folder.has_value()) << c.name;
    EXPECT_EQ(folder->string(), c.expected) << c.name;
  }
}

TEST(AppDataFolder, WithoutHomeFallsBackToThePasswordDatabase) {
  EnvVar xdg("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  auto folder = app_data_folder("app.test.Id");
  // Running as root here: the database knows /root. Elsewhere any absolute
  // home folder will do.
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), "app.test.Id");
  EXPECT_EQ(folder->parent_path().filename(), "share");
}

TEST(Utf8Lossy, KeepsValidTextAndReplacesEachBrokenPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"a\x80" "b", "a" + r + "b"},                       // lone continuation byte
      {"a\xE2\x82" "b", "a" + r + "b"},                   // truncated 3-byte sequence: one replacement
      {"\xF0\x9F\x98", r},                                 // truncated at the end
      {"\xC0\xAF", r + r},                                 // overlong form
      {"\xED\xA0\x80", r + r + r},                         // a surrogate's encoding
      {"\xF4\x90\x80\x80", r + r + r + r},                 // above U+10FFFF
      {"\xFF\xFE", r + r},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},        // the broken part ends where a new one starts
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(PathText, IsTheLossyTextOfThePath) {
  EXPECT_EQ(path_text("/home/u/data.json"), "/home/u/data.json");
  EXPECT_EQ(path_text("/home/\xFFu"), "/home/\xEF\xBF\xBDu");
}

}  // namespace
}  // namespace kelvory::platform
