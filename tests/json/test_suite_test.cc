// The JSONTestSuite parsing corpus: y_ files must be read, n_ files refused,
// i_ files may go either way but must end (no crash, no hang).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"

namespace kelvory::json {
namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(KELVORY_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";

std::vector<std::string> corpus() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kDir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TestSuite : public testing::TestWithParam<std::string> {};

TEST_P(TestSuite, Verdict) {
  const std::string& name = GetParam();
  auto result = parse(slurp(kDir / name));
  if (name.starts_with("y_")) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else if (name.starts_with("n_")) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().find(" at line ") != std::string::npos) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, TestSuite, testing::ValuesIn(corpus()), [](const auto& info) {
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : info.param) {
    if (std::isalnum(c) || c == '_') {
      id += static_cast<char>(c);
    } else {  // keeps "1.0e+" and "1.0e-" apart
      id += 'x';
      id += kHex[c >> 4];
      id += kHex[c & 15];
    }
  }
  return id;
});

TEST(TestSuiteCorpus, IsPresent) { EXPECT_GT(corpus().size(), 300u) << kDir; }

}  // namespace
}  // namespace kelvory::json
