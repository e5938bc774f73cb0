// Look-up and decompression of the page files embedded at build time.
#include "platform/embedded_files.h"

#include <brotli/decode.h>

#include <array>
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

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kelvory::platform
