// Writer: a streaming JSON writer, compact, compact with spaces, or two-space
// indented.
//
// By default strings are written with the standard escapes only (\" \\ \b \t
// \n \f \r, other controls as \u00xx with lower-case hex digits) and every
// other character as its UTF-8 bytes; an ill-formed UTF-8 sequence in the
// input becomes U+FFFD, so the output is always valid JSON. A StringStyle
// gives the other forms that some files fix byte for byte. Integers are
// written as their exact digits; doubles and floats in their shortest
// round-trip form ("0.85", "1.0", "1e20"), or with a fixed number of decimals
// (fixed()); NaN and infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velk/base/json/value.h"

namespace velk::json {

// How strings are written. The default is the standard form above.
struct StringStyle {
  // "\b" and "\f" for U+0008 and U+000C; otherwise "\u0008" and "\u000c".
  bool short_backspace_formfeed = true;
  // U+007F and U+0080..U+009F as "\u007f".."\u009f"; otherwise as they stand.
  bool escape_del_and_c1 = false;
  // Every control character but LF (U+0000..U+001F, U+007F..U+009F) becomes
  // one space; LF is still "\n".
  bool blank_controls = false;
  // An ill-formed UTF-8 sequence becomes U+FFFD; otherwise its bytes are
  // copied as they stand.
  bool repair_utf8 = true;
};

// Appends `s` as a quoted JSON string / without the quotes.
void append_string(std::string& out, std::string_view s, const StringStyle& style = {});
void append_escaped(std::string& out, std::string_view s, const StringStyle& style = {});
// Appends the shortest round-trip text of a finite number, always with a
// fraction or an exponent so that it reads back as a float.
void append_double(std::string& out, double d);
void append_float(std::string& out, float f);
// `d` with exactly `decimals` digits after the point, correctly rounded
// ("12.500000" for 6); null when it is not finite.
void append_fixed(std::string& out, double d, int decimals);
std::string format_double(double d);

class Writer {
 public:
  // Compact: {"a":1,"b":2}; Spaced: {"a": 1, "b": 2} on one line;
  // Pretty: two-space indented, ": " after keys.
  enum class Style : std::uint8_t { Compact, Spaced, Pretty };

  explicit Writer(Style style = Style::Compact, StringStyle strings = {}) : style_(style), strings_(strings) {}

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
  // A number with exactly `decimals` digits after the point (append_fixed).
  Writer& fixed(double d, int decimals);
  // Already-encoded compact JSON text, inserted as one value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  // Room for `bytes` of output, so that a writer of secret text grows its
  // buffer once and leaves no copies behind in released memory.
  Writer& reserve(std::size_t bytes) {
    out_.reserve(bytes);
    return *this;
  }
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
  StringStyle strings_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

}  // namespace velk::json
