/*
 * Produces JSON text by appending to a string, from single escaped strings and numbers up to whole
 * documents. The free functions write one token each; Writer adds the commas, colons and
 * indentation between them. Its state is a stack of open containers plus a flag saying that a key
 * was just written, and before_value reads both ahead of each token. Callers must therefore pair
 * begin with end and follow each key with one value.
 */
#include "velk/base/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "velk/base/hex.h"
#include "velk/base/text.h"

namespace velk::json {
namespace {

// Writes digits and a decimal exponent the way Rust's ryu does, so that the
// texts match the records' reference form: plain decimals for moderate
// magnitudes, "1e20" / "1.5e-7" outside them.
void append_shortest(std::string& out, const char* sci, const char* end, int max_plain, int min_small) {
  // `sci` is std::to_chars scientific output: [-]d[.ddd]e(+|-)XX
  std::string_view t(sci, static_cast<std::size_t>(end - sci));
  if (!t.empty() && t.front() == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  const std::size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The copy gives atoi the closing NUL that a view lacks; atoi accepts the plus sign of "+20".
  const int exp10 = std::atoi(std::string(t.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.DIGITS * 10^kk
  const int k = kk - length;  // value = DIGITS * 10^k
  // Whole numbers get ".0" so that they still read as floats: 1e15 has kk = 16 and stays plain
  // under a max_plain of 16, while 1e16 has kk = 17 and falls through to the exponent form.
  if (k >= 0 && kk <= max_plain) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_plain) {
    // The point falls inside the digits: 123.45 has digits 12345 and kk = 3, giving "123" and
    // "45".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_small && kk <= 0) {
    // With min_small -5, 1e-5 has kk = -4 and becomes 0.00001; 1e-6 has kk = -5 and keeps its
    // exponent.
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // kk - 1 is the exponent for one digit before the point; it carries no plus sign or padding,
    // so 1.5e-07 ends as 1.5e-7.
    out.append(std::to_string(kk - 1));
  }
}

}  // namespace

// Bytes that need no change gather in a run and are copied in one go; each replacement first
// flushes the run and then restarts it behind itself. Adds no quotes.
void append_escaped(std::string& out, std::string_view s, const StringStyle& style) {
  const bool special_del_c1 = style.escape_del_and_c1 || style.blank_controls;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  // A control character other than LF: a space, or its \u escape.
  auto control = [&](unsigned c) {
    if (style.blank_controls) {
      out.push_back(' ');
    } else {
      // Two hex digits suffice, because the callers below pass nothing above 0x9F.
      out.append("\\u00");
      append_hex(out, static_cast<std::uint8_t>(c));
    }
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || (c == 0x7F && !special_del_c1))) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (c >= 0x80) {
      char32_t code_point;
      // Moves i past what it read, which the loop relies on for ill-formed bytes as well.
      const bool well_formed = next_utf8(s, i, code_point);
      // Multi-byte characters stay in the run, except C1 controls (U+0080 to U+009F) when the
      // style treats them specially.
      if (well_formed && !(special_del_c1 && code_point <= 0x9F)) continue;
      flush(at);
      if (well_formed) {
        control(code_point);
      } else if (style.repair_utf8) {
        out.append(kReplacementCharacter);
      } else {
        out.append(s.substr(at, i - at));
      }
      run = i;
      continue;
    }
    flush(at);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      // A line feed keeps its escape even under blank_controls, unlike tab and carriage return.
      case '\n': out.append("\\n"); break;
      case '\t':
      case '\r':
        if (style.blank_controls) {
          control(c);
        } else {
          out.append(c == '\t' ? "\\t" : "\\r");
        }
        break;
      case '\b':
      case '\f':
        if (style.short_backspace_formfeed && !style.blank_controls) {
          out.append(c == '\b' ? "\\b" : "\\f");
        } else {
          control(c);
        }
        break;
      default: control(c);
    }
    ++i;
    run = i;
  }
  // Writes the tail after the last replacement, or the whole text if there was none.
  flush(i);
}

void append_string(std::string& out, std::string_view s, const StringStyle& style) {
  out.push_back('"');
  append_escaped(out, s, style);
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  // JSON has no notation for NaN or infinity, so they become null.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  std::array<char, 64> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  // to_chars without a precision gives the fewest digits that read back as the same double.
  append_shortest(out, buf.data(), r.ptr, 16, -5);
}

void append_float(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  std::array<char, 64> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  // The float overload of to_chars keeps 0.1f as 0.1; widened to double it would show extra
  // digits. Plain form here covers 1e-6 up to 1e12, while 1e13 gets an exponent.
  append_shortest(out, buf.data(), r.ptr, 13, -6);
}

void append_fixed(std::string& out, double d, int decimals) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The largest doubles have 309 integer digits; with sign and point, 89 decimals still fit.
  std::array<char, 400> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed, decimals);
  out.append(buf.data(), r.ptr);
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

// Never uses an exponent and adds no ".0": 5.0 gives "5". Unlike append_double it names non-finite
// values, so the result is not always JSON.
std::string decimal_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::array<char, 512> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // The key has already written the comma and indentation for this member, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing is put between values.
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.has_items) out_.append(style_ == Style::Spaced ? ", " : ",");
  l.has_items = true;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
}

// Counts as the item of the object; the flag is set last, since before_value would clear it.
Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k, strings_);
  out_.append(style_ == Style::Compact ? ":" : ": ");
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({true, false});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, false});
  return *this;
}

Writer& Writer::end_object() {
  // Read before the pop. The indentation comes after it, so the bracket lines up with the parent
  // level, and an empty container stays "{}" even in Pretty style.
  const bool had = !levels_.empty() && levels_.back().has_items;
  if (!levels_.empty()) levels_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(levels_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::end_array() {
  const bool had = !levels_.empty() && levels_.back().has_items;
  if (!levels_.empty()) levels_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(levels_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::signed_value(std::int64_t i) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included.
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  out_.append(buf.data(), r.ptr);
  return *this;
}

Writer& Writer::unsigned_value(std::uint64_t u) {
  before_value();
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u);
  out_.append(buf.data(), r.ptr);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  append_double(out_, d);
  return *this;
}

Writer& Writer::value(float f) {
  before_value();
  append_float(out_, f);
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_string(out_, s, strings_);
  return *this;
}

Writer& Writer::fixed(double d, int decimals) {
  before_value();
  append_fixed(out_, d, decimals);
  return *this;
}

// The text is copied unchecked and must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

// Recurses through the other methods, so nested values get the same separators and string style;
// members keep their stored order and repeated keys.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return value(v.as_bool());
    case Value::Kind::Int: return signed_value(v.as_int());
    case Value::Kind::UInt: return unsigned_value(v.as_uint());
    case Value::Kind::Float: return value(v.as_float());
    case Value::Kind::String: return value(std::string_view(v.as_string()));
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.first);
        value(m.second);
      }
      return end_object();
  }
  return *this;
}

}  // namespace velk::json
