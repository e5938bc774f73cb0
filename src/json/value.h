// A generic JSON value.
//
// Objects keep their members in unsigned-byte order of the member names
// (std::map<std::string, ...> compares with char_traits<char>, which orders
// as unsigned char), so every object the back end writes comes out sorted
// without any extra step. Integers are held exactly: a value that fits in
// int64 is Int, a non-negative value beyond int64 is UInt, everything with a
// fraction or exponent is Double.
//
// Values are plain data: copyable, movable, no sharing. Not thread-safe for
// concurrent mutation; concurrent reads of a const Value are fine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvory::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// A value carried as its compact JSON text, written already: a large answer
// made straight as text (the state view) travels as one string, with no
// tree to build, copy or free. The writer copies the text as it is; the
// reader never makes one. Whoever makes one vouches that `text` is the
// writer's output for some value. Two Written compare by their text; a
// Written never equals a value of another kind, even one of the same text.
struct Written {
  std::string text;
  friend bool operator==(const Written&, const Written&) = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object, Written };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : data_(i) {}
  // Unsigned values that fit in int64 are stored as Int so that equal numbers
  // compare equal whichever constructor made them.
  Value(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) data_ = static_cast<int64_t>(u); else data_ = u;
  }
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(Written w) : data_(std::move(w)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_written() const { return kind() == Kind::Written; }
  bool is_number() const { auto k = kind(); return k == Kind::Int || k == Kind::UInt || k == Kind::Double; }
  bool is_true() const { return is_bool() && std::get<bool>(data_); }

  // Accessors: precondition is the matching kind().
  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  uint64_t as_uint() const { return std::get<uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  const Written& as_written() const { return std::get<Written>(data_); }
  Written& as_written() { return std::get<Written>(data_); }

  // Member look-up; nullptr when this is not an object or has no such member.
  const Value* find(const std::string& key) const {
    if (!is_object()) return nullptr;
    auto it = as_object().find(key);
    return it == as_object().end() ? nullptr : &it->second;
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object, Written> data_;
};

}  // namespace kelvory::json
