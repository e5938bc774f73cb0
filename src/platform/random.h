// Random bytes from the operating system's generator (getrandom), for ids,
// temporary file names and keys.
//
// Thread-safe; never fails: the kernel's generator is relied upon to answer,
// and a system that refuses it ends the process (there is no sound fallback
// for ids that must not collide).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kelvory::platform {

// Fills `out` with random bytes.
void random_bytes(std::span<uint8_t> out);

// `count` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_letters_digits(size_t count);

}  // namespace kelvory::platform
