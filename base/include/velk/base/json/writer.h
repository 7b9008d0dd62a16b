// Writer: a streaming JSON writer, compact or two-space indented.
//
// Strings are written with the standard escapes only (\" \\ \b \t \n \f \r,
// other controls as \u00xx with lower-case hex digits) and every other
// character as its UTF-8 bytes; an ill-formed UTF-8 sequence in the input
// becomes U+FFFD, so the output is always valid JSON. Integers are written as
// their exact digits; doubles and floats in their shortest round-trip form
// ("0.85", "1.0", "1e20"); NaN and infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velk/base/json/value.h"

namespace velk::json {

// Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite number, always with a
// fraction or an exponent so that it reads back as a float.
void append_double(std::string& out, double d);
void append_float(std::string& out, float f);
std::string format_double(double d);

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Inside an object: the key of the next value.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(bool b);
  Writer& value(std::nullptr_t) { return null(); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& value(I i) {
    if constexpr (std::is_signed_v<I>) {
      return signed_value(static_cast<std::int64_t>(i));
    } else {
      return unsigned_value(static_cast<std::uint64_t>(i));
    }
  }
  Writer& value(double d);
  Writer& value(float f);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const Value& v);
  // Already-encoded compact JSON text, inserted as one value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& signed_value(std::int64_t i);
  Writer& unsigned_value(std::uint64_t u);
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool object;
    bool has_items;
  };
  Style style_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

}  // namespace velk::json
