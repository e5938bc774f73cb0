// What was found, as the refusals of the record readers and of the command
// arguments say it: `string "x"` (the text written as JSON), `integer `-1``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
#pragma once

#include <string>

#include "json/value.h"

namespace kelvory::json {

std::string describe(const Value& value);

}  // namespace kelvory::json
