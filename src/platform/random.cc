// getrandom(2) without flags blocks only until the kernel pool is first
// initialised and then never fails for requests of up to 256 bytes except by
// a signal, so the loop below retries EINTR and short reads.
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvory::platform {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

std::string random_letters_digits(size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // 248 = 4 * 62: bytes at or above it are dropped so every character is
  // equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string text;
  text.reserve(count);
  uint8_t pool[64];
  while (text.size() < count) {
    random_bytes(pool);
    for (uint8_t b : pool) {
      if (b >= kLimit) continue;
      text.push_back(kAlphabet[b % kSize]);
      if (text.size() == count) break;
    }
  }
  return text;
}

}  // namespace kelvory::platform
