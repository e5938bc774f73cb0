// Look-up and decompression of the page files embedded at build time.
#include "platform/embedded_files.h"

#include <brotli/decode.h>

#include <utility>

namespace kelvory::platform {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& file : files) {
    if (path == file.path) return &file;
  }
  return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  size_t size = out.size();
  // The output buffer is exactly the recorded size: a stream that wants more
  // is as broken as one that gives less.
  BrotliDecoderResult result = BrotliDecoderDecompress(
      file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size) {
    return std::unexpected(std::string("The embedded page file ") + file.path + " is damaged.");
  }
  return out;
}

}  // namespace kelvory::platform
