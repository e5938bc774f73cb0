// The system random source: bytes and the letters-and-digits names.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "platform/random.h"

namespace kelvory::platform {
namespace {

TEST(Random, LettersAndDigitsUseExactlyTheSixtyTwoCharacters) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string name = random_letters_digits(6);
    ASSERT_EQ(name.size(), 6u);
    for (char c : name) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
      seen.insert(c);
    }
  }
  // 1200 draws miss one of 62 characters with a chance of about 62 * e^-19.
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_EQ(random_letters_digits(0), "");
  EXPECT_EQ(random_letters_digits(1000).size(), 1000u);  // more than one pool of bytes
}

TEST(Random, BytesDifferFromDrawToDraw) {
  std::array<uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  std::array<uint8_t, 4096> big{};
  random_bytes(big);
  std::set<uint8_t> values(big.begin(), big.end());
  EXPECT_GT(values.size(), 200u);
}

}  // namespace
}  // namespace kelvory::platform
