// Value: a JSON document tree that keeps document order and duplicate object
// keys, and keeps integers (signed / unsigned 64-bit) apart from floats.
//
// Negative integers are Int, non-negative integers are UInt; a number written
// with a fraction or an exponent is Float. Object members stay in the order of
// the document, repeated keys included, so that record readers can refuse a
// key given twice.
//
// The members that compare, copy or search whole arrays and objects are
// compiled once, in value.cpp: the standard containers' members are constexpr
// and would otherwise be instantiated in every source that includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velk::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  // Integers keep the Int/UInt split: a non-negative value is always UInt.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}                          // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(Array a) : v_(std::move(a)) {}                // NOLINT
  Value(Object o) : v_(std::move(o)) {}               // NOLINT

  static Value array(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<Member> members = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_integer() const { return is_int() || is_uint(); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Checked access: throws std::logic_error when the kind differs.
  bool as_bool() const { return get<bool>(); }
  std::int64_t as_int() const { return get<std::int64_t>(); }
  std::uint64_t as_uint() const { return get<std::uint64_t>(); }
  double as_float() const { return get<double>(); }
  const std::string& as_string() const { return get<std::string>(); }
  std::string& as_string() { return get<std::string>(); }
  const Array& as_array() const { return get<Array>(); }
  Array& as_array() { return get<Array>(); }
  const Object& as_object() const { return get<Object>(); }
  Object& as_object() { return get<Object>(); }

  // First member with that key; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Last member with that key, as readers that keep the last of repeated keys
  // see it; nullptr when absent or when this is not an object.
  const Value* find_last(std::string_view key) const;

  // Structural equality: kinds must match (UInt 1 differs from Float 1.0),
  // object members are compared in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  const T& get() const {
    if (const T* p = std::get_if<T>(&v_)) return *p;
    throw std::logic_error("json::Value: wrong kind");
  }
  template <class T>
  T& get() {
    if (T* p = std::get_if<T>(&v_)) return *p;
    throw std::logic_error("json::Value: wrong kind");
  }

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

}  // namespace velk::json
