// The one describer of what was found, for the readers' and the commands' refusals.
#include "json/describe.h"

#include "json/writer.h"

namespace kelvory::json {

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int:
    case Value::Kind::UInt:
      return "integer `" + to_string(value) + "`";
    case Value::Kind::Double:
      return "floating point `" + to_string(value) + "`";
    case Value::Kind::String:
      // Written as JSON, so that quotes and control characters stay readable.
      return "string " + to_string(value);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
    case Value::Kind::Written:
      return "JSON text";
  }
  return "value";
}

}  // namespace kelvory::json
