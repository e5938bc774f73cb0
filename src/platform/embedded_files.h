// The page files compiled into the executable. The table is generated at build
// time by tools/embed_assets.cc from ui/; each file is one Brotli stream.
//
// Read-only data: safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvory::platform {

struct EmbeddedFile {
  const char* path;            // "/index.html"
  const unsigned char* data;   // the Brotli stream
  size_t size;                 // bytes of the stream
  size_t original_size;        // bytes once decompressed
};

// Every embedded page file, in the order the build listed them.
std::span<const EmbeddedFile> embedded_files();

// The window icon (PNG bytes, stored as they are).
std::span<const unsigned char> embedded_icon_png();

// The entry whose path is exactly `path` ("/" first), or nullptr.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

// The file's bytes. Failure: a sentence naming the file (a stream that does
// not decode to exactly its recorded size).
std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

}  // namespace kelvory::platform
