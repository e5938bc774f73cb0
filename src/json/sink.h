// A byte sink: where the streaming writer hands its output, piece by piece.
//
// The writer never builds a whole document in memory; it calls write() with
// short pieces as they are produced. A sink that fails answers its message,
// and the writer stops at once and passes that message on unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvory::json {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the next piece of output; on failure answers the message to report.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// Collects everything in a string (tests, small answers).
class StringSink final : public Sink {
 public:
  std::expected<void, std::string> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

}  // namespace kelvory::json
