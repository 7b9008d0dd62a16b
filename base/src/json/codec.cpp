// Error texts of the record reader. They follow the wording of the serde
// family of readers, which the pages and logs already know.
#include "velk/base/json/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "velk/base/strings.h"

namespace velk::json {
namespace {

// A string as a quoted, escaped literal: "a\"b\n".
std::string quoted_literal(std::string_view s) {
  // ASCII is handled byte by byte and the rest sequence by sequence; i marks the start of the
  // current character and len the bytes it takes.
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0x80) {
      // Decode one UTF-8 sequence; anything ill-formed shows as U+FFFD.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // A lead byte from 0x80 to 0xBF gave len 0, so a stray continuation byte fails here, as does
      // a sequence cut off by the end of s.
      bool ok = len != 0 && i + len <= s.size();
      if (ok) {
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto b = static_cast<unsigned char>(s[i + k]);
          if ((b & 0xC0) != 0x80) ok = false;
          cp = (cp << 6) | (b & 0x3F);
        }
      }
      if (!ok) {
        out.append("\xEF\xBF\xBD");
        // Only one byte is passed over, so the bytes behind a bad lead are looked at again and a
        // valid character there survives.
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

// Scalars show their content, arrays and objects just one word. invalid_type and invalid_value put
// this text before what was expected.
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

// For the word c with a and b expected: "unknown variant `c`, expected `a` or `b`".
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

// An empty piece adds nothing, and the separator comes from the caller's sep, not from here.
std::string Expecting::text() const {
  std::string out;
  out.reserve(prefix.size() + name.size() + sep.size() + word.size());
  out.append(prefix).append(name).append(sep).append(word);
  return out;
}

// Callers on one thread share one object, so a later write replaces an earlier site; other threads
// have their own.
ErrorSite& error_site() {
  thread_local ErrorSite site;
  return site;
}

std::string Expecting::with_elements(std::size_t n) const {
  return fmt::format("{} with {} element{}", text(), n, n == 1 ? "" : "s");
}

}  // namespace detail

namespace {

// Walks the text of a document that parsed, in step with its value tree, to
// the offset just past what a reader had consumed when it met the site.
class SiteFinder {
 public:
  // Holds a view and a reference, so the text and the site must outlive the finder.
  SiteFinder(std::string_view text, const detail::ErrorSite& site) : text_(text), site_(site) {}

  std::optional<std::size_t> find(const Value& root) {
    std::size_t pos = 0;
    walk(root, pos, std::string_view::npos);
    return found_;
  }

 private:
  void skip_space(std::size_t& pos) const {
    // The text parsed, so only JSON's own white space stands between tokens.
    while (pos < text_.size() && is_ascii_space(text_[pos])) ++pos;
  }
  // pos at the opening quote; returns the offset of the closing quote.
  std::size_t skip_string(std::size_t& pos) const {
    // A backslash takes the next byte with it, so an escaped quote does not end the string.
    ++pos;
    while (pos < text_.size() && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
    const std::size_t close = pos;
    ++pos;
    return close;
  }

  // key_close: the offset of the closing quote of the value's key, if any.
  void walk(const Value& v, std::size_t& pos, std::size_t key_close) {
    // Children are visited before the node itself is compared, because its End offset is known
    // only once the whole value has been passed. The recursion shares one pos that only moves
    // forward, so the tree must hold the same members in the same order as the text, duplicates
    // included.
    if (found_) return;
    skip_space(pos);
    const std::size_t start = pos;
    if (v.is_object()) {
      ++pos;
      for (const Member& m : v.as_object()) {
        skip_space(pos);
        const std::size_t close = skip_string(pos);
        skip_space(pos);
        ++pos;  // ':'
        walk(m.second, pos, close);
        if (found_) return;
        skip_space(pos);
        if (pos < text_.size() && text_[pos] == ',') ++pos;
      }
      skip_space(pos);
      ++pos;  // '}'
    } else if (v.is_array()) {
      ++pos;
      for (const Value& item : v.as_array()) {
        walk(item, pos, std::string_view::npos);
        if (found_) return;
        skip_space(pos);
        if (pos < text_.size() && text_[pos] == ',') ++pos;
      }
      skip_space(pos);
      ++pos;  // ']'
    } else if (v.is_string()) {
      skip_string(pos);
    } else {
      while (pos < text_.size() && std::string_view("{}[],: \t\n\r").find(text_[pos]) == std::string_view::npos) ++pos;
    }
    // Compares addresses, not contents, since equal values may occur several times in one
    // document.
    if (&v != site_.value) return;
    switch (site_.at) {
      case detail::SiteAt::Start: found_ = start; break;
      case detail::SiteAt::End: found_ = pos; break;
      // Array items and the root have no key and fall back to the start of the value.
      case detail::SiteAt::Key: found_ = key_close == std::string_view::npos ? start : key_close + 1; break;
    }
  }

  std::string_view text_;
  const detail::ErrorSite& site_;
  std::optional<std::size_t> found_;
};

}  // namespace

// Yields a suffix for an error message, or empty text if no site is set or its value is not a node
// of root. root must be the tree read from this very text.
std::string locate_site(std::string_view text, const Value& root, const detail::ErrorSite& site) {
  if (site.value == nullptr) return {};
  const std::optional<std::size_t> offset = SiteFinder(text, site).find(root);
  if (!offset) return {};
  // The walk steps over quotes and brackets without testing for the end, so the offset is capped
  // before it is used.
  const std::size_t end = std::min(*offset, text.size());
  const std::size_t last_lf = text.substr(0, end).rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += text[i] == '\n' ? 1 : 0;
  return fmt::format(" at line {} column {}", line, end - line_start);
}

}  // namespace velk::json
