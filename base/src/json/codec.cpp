// Error texts of the record reader. They follow the wording of the serde
// family of readers, which the pages and logs already know.
#include "velk/base/json/codec.h"

#include <fmt/format.h>

namespace velk::json {
namespace {

// A string as a quoted, escaped literal: "a\"b\n".
std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0x80) {
      // Decode one UTF-8 sequence; anything ill-formed shows as U+FFFD.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      bool ok = len != 0 && i + len <= s.size();
      if (ok) {
        cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto b = static_cast<unsigned char>(s[i + k]);
          if ((b & 0xC0) != 0x80) ok = false;
          cp = (cp << 6) | (b & 0x3F);
        }
      }
      if (!ok) {
        out.append("\xEF\xBF\xBD");
        ++i;
        continue;
      }
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out.append(fmt::format("\\u{{{:x}}}", cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Value::Kind::Float: return fmt::format("floating point `{}`", format_double(v.as_float()));
    case Value::Kind::String: return "string " + quoted_literal(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or
// the text for none.
static void append_expected(std::string& out, std::span<const std::string_view> expected, std::string_view none) {
  switch (expected.size()) {
    case 0: out.append(none); break;
    case 1: out.append(fmt::format("expected `{}`", expected[0])); break;
    case 2: out.append(fmt::format("expected `{}` or `{}`", expected[0], expected[1])); break;
    default:
      out.append("expected one of ");
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(fmt::format("`{}`", expected[i]));
      }
  }
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", word);
  append_expected(out, expected, "there are no variants");
  return out;
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown field `{}`, ", key);
  append_expected(out, expected, "there are no fields");
  return out;
}

std::string invalid_type_unit_variant() { return "invalid type: unit variant, expected struct variant"; }

namespace detail {

std::string Expecting::text() const {
  std::string out;
  out.reserve(prefix.size() + name.size() + sep.size() + word.size());
  out.append(prefix).append(name).append(sep).append(word);
  return out;
}

std::string Expecting::with_elements(std::size_t n) const {
  return fmt::format("{} with {} element{}", text(), n, n == 1 ? "" : "s");
}

}  // namespace detail
}  // namespace velk::json
