// The embedded page files and how the page scheme answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command/build_info.h"
#include "platform/embedded_files.h"
#include "platform/gtk/page_server.h"

namespace kelvory::platform {
namespace {


std::string read_source(const std::string& name) {
  std::ifstream in(std::filesystem::path(KELVORY_SOURCE_DIR) / "ui" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string header(const PageAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(PageFiles, EveryPageFileOfTheSourceTreeIsEmbeddedByteForByte) {
  // Every file of ui/ is a page file, and every page file is embedded.
  std::vector<std::string> in_folder, listed;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KELVORY_SOURCE_DIR) / "ui")) {
    in_folder.push_back(entry.path().filename().string());
  }
  for (std::string_view page : build_info::kPageFiles) listed.emplace_back(page);
  std::sort(in_folder.begin(), in_folder.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(in_folder, listed);

  size_t present = 0;
  for (std::string_view page : build_info::kPageFiles) {
    std::string name(page);
    ++present;
    const EmbeddedFile* file = find_file(embedded_files(), "/" + name);
    ASSERT_NE(file, nullptr) << name;
    auto bytes = decompress(*file);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_source(name)) << name;
    EXPECT_LT(file->size, file->original_size + 16) << name;
  }
  EXPECT_EQ(embedded_files().size(), present) << "only the page files are embedded";
  EXPECT_GT(present, 0u);
}

TEST(PageFiles, LookUpIsExact) {
  ASSERT_NE(find_file(embedded_files(), "/index.html"), nullptr);
  for (const char* path : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/", ""}) {
    EXPECT_EQ(find_file(embedded_files(), path), nullptr) << path;
  }
}

TEST(PageFiles, ADamagedStreamIsReportedNotServedShort) {
  const EmbeddedFile* real = find_file(embedded_files(), "/index.html");
  ASSERT_NE(real, nullptr);
  EmbeddedFile longer = *real;
  longer.original_size += 1;  // the stream ends before the recorded size
  EmbeddedFile cut = *real;
  cut.size /= 2;
  EmbeddedFile shorter = *real;
  shorter.original_size -= 1;  // the stream holds more than the recorded size
  for (const EmbeddedFile& broken : {longer, cut, shorter}) {
    auto bytes = decompress(broken);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "The embedded page file /index.html is damaged.");
  }
}

TEST(PageFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/local.js", "text/javascript; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/package.json", "application/json"},
      {"/icon.png", "image/png"},
      {"/README", "application/octet-stream"},
      {"/a.js/b", "application/octet-stream"},
      {"/archive.JS", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(PagePolicy, EightDirectivesWithTheInjectedScriptDigests) {
  std::vector<std::string> none;
  EXPECT_EQ(content_security_policy(none),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: kelvory://ipc; object-src 'none'; base-uri 'none'; form-action 'none'");
  std::vector<std::string> two{"'sha256-A'", "'sha256-B'"};
  EXPECT_EQ(content_security_policy(two),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self'; "
            "img-src 'self' data:; connect-src ipc: kelvory://ipc; object-src 'none'; "
            "base-uri 'none'; form-action 'none'");
}

TEST(PagePolicy, HashSourceIsBase64OfSha256) {
  // SHA-256 of "" and of "abc" (FIPS 180-4 examples), Base64.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(PageServer, AnswersFilesWithTypeNosniffAndThePolicyOnHtmlOnly) {
  const std::string csp = "the-policy";
  PageAnswer html = serve_page_request(embedded_files(), "app", "/index.html", csp);
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.headers.front().first, "Content-Type");
  EXPECT_EQ(header(html, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(html, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(html, "Content-Security-Policy"), csp);
  EXPECT_EQ(html.body, read_source("index.html"));

  PageAnswer script = serve_page_request(embedded_files(), "app", "/local.js", csp);
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(script, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<none>");
}

TEST(PageServer, UnknownPathsAndOtherHostsAre404) {
  struct Case {
    const char* host;
    const char* path;
  } cases[] = {{"app", "/nothing.js"}, {"app", "/"}, {"app", ""}, {"app", "/Index.html"},
               {"ipc", "/index.html"}, {"", "/index.html"}, {"app.evil", "/index.html"}};
  for (const Case& c : cases) {
    PageAnswer answer = serve_page_request(embedded_files(), c.host, c.path, "csp");
    EXPECT_EQ(answer.status, 404) << c.host << c.path;
    EXPECT_EQ(answer.reason, "Not Found");
    EXPECT_EQ(header(answer, "Content-Security-Policy"), "<none>");
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace kelvory::platform
