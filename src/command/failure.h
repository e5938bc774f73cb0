// The failed outcome of any std::expected<T, std::string> from one of the
// program's fixed messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelvory {

inline std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace kelvory
