// SHA-256 (FIPS 180-4) through OpenSSL, for the sign-in's PKCE challenge and
// the stable ids of imported items.
//
// A Sha256 is one digest in progress: feed it with update(), then finish()
// once. Not thread-safe; distinct objects are independent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvory::platform {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed; the object is spent afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in one step.
Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits, high digit of each byte first.
std::string to_hex(const Sha256Digest& digest);

// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

}  // namespace kelvory::platform
