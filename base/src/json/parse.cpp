// Strict parser: nlohmann-json's lexer and SAX driver feed our own handler,
// which builds a Value that keeps duplicate keys, document order and the
// integer/float split.
#include "velk/base/json/parse.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "velk/base/strings.h"

namespace velk::json {
namespace {

// Line and column (both from 1, the column in bytes) of the byte just before
// offset `end`: the lexer and our scans report one past the offending byte.
std::string where(std::string_view text, std::size_t end) {
  if (end > text.size()) end = text.size();
  const std::size_t at = end > 0 ? end - 1 : 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, at - line_start + 1);
}

// Walks the (valid up to the point of interest) document outside strings and
// returns the offset just after the first byte for which `stop` says yes.
template <class Stop>
std::size_t scan_outside_strings(std::string_view text, Stop stop) {
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (std::size_t end = stop(i); end != 0) return end;
  }
  return text.size();
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Keeps only the description from nlohmann's exception text and drops the
// echo of the offending input (which may hold any bytes).
std::string describe(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  if (what.starts_with("parse error")) {
    if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  std::string out;
  std::string_view tail;
  if (auto p = what.find("; last read: '"); p != std::string_view::npos) {
    if (auto e = what.rfind("; expected "); e != std::string_view::npos && e > p) tail = what.substr(e);
    what = what.substr(0, p);
  }
  constexpr std::size_t kMaxEcho = 160;  // an overflowing number's token can be long
  out.append(what.substr(0, kMaxEcho));
  if (what.size() > kMaxEcho) out.append("...");
  out.append(tail);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(std::string_view text) : text_(text) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(json::number_integer_t v) {
    // The lexer hands "-0" over as a signed zero; keep it a float so that
    // Int stays reserved for negative integers and "-0" reads back as -0.0.
    if (v == 0) return put(Value(-0.0));
    return put(Value(static_cast<std::int64_t>(v)));
  }
  bool number_unsigned(json::number_unsigned_t v) { return put(Value(static_cast<std::uint64_t>(v))); }
  bool number_float(json::number_float_t v, const std::string& token) {
    bool integral = !token.empty();
    for (char c : token) {
      if (c == '.' || c == 'e' || c == 'E') integral = false;
    }
    if (integral) {
      // An integer too large for 64 bits: the lexer fell back to a float,
      // which would silently lose digits.
      std::size_t pos = scan_outside_strings(text_, [&](std::size_t i) -> std::size_t {
        if (!is_number_char(text_[i]) || (i > 0 && is_number_char(text_[i - 1]))) return 0;
        std::size_t j = i;
        while (j < text_.size() && is_number_char(text_[j])) ++j;
        return text_.substr(i, j - i) == token ? i + 1 : 0;
      });
      return fail(fmt::format("number out of range at {}", where(text_, pos)));
    }
    return put(Value(static_cast<double>(v)));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool key(std::string& k) {
    stack_.back().as_object().emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // Something follows a whole document: name the first byte after it.
    if (root_done_) return fail(fmt::format("trailing characters at {}", where(text_, trailing_start() + 1)));
    // Errors reported by the lexer point one past the offending byte.
    return fail(fmt::format("{} at {}", describe(ex), where(text_, position)));
  }

  bool failed() const { return !error_.empty(); }
  std::string& error() { return error_; }
  Value& root() { return root_; }

 private:
  bool open(Value container) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      int depth = 0;
      std::size_t pos = scan_outside_strings(text_, [&](std::size_t i) -> std::size_t {
        const char c = text_[i];
        if (c == '[' || c == '{') {
          if (++depth > kMaxDepth) return i + 1;
        } else if (c == ']' || c == '}') {
          --depth;
        }
        return 0;
      });
      return fail(fmt::format("recursion limit exceeded at {}", where(text_, pos)));
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }

  // The offset of the first byte after the (complete) document and the white
  // space behind it.
  std::size_t trailing_start() const {
    auto space = [&](std::size_t i) { return is_ascii_space(text_[i]); };
    std::size_t i = 0;
    while (i < text_.size() && space(i)) ++i;
    std::size_t end = i;
    if (i < text_.size() && (text_[i] == '{' || text_[i] == '[' || text_[i] == '"')) {
      int depth = 0;
      end = scan_outside_strings(text_, [&](std::size_t j) -> std::size_t {
        if (j < i) return 0;
        if (text_[j] == '{' || text_[j] == '[') ++depth;
        if (text_[j] == '}' || text_[j] == ']') --depth;
        return depth == 0 && j > i ? j + 1 : 0;
      });
      if (text_[i] == '"') {
        // a string document: just past its closing quote
        end = i + 1;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        ++end;
      }
    } else {
      while (end < text_.size() && is_number_char(text_[end])) ++end;
      while (end < text_.size() && text_[end] >= 'a' && text_[end] <= 'z') ++end;
    }
    while (end < text_.size() && space(end)) ++end;
    return end;
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_done_ = true;
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.is_array()) {
      top.as_array().push_back(std::move(v));
    } else {
      top.as_object().back().second = std::move(v);
    }
    return true;
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  std::string_view text_;
  std::vector<Value> stack_;
  Value root_;
  bool root_done_ = false;
  std::string error_;
};

}  // namespace

velk::Result<Value> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return velk::err("unexpected byte-order mark at line 1 column 1");
  Builder b(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return velk::err(fmt::format("{} at {}", describe(ex), where(text, text.size())));
  }
  if (!ok || b.failed()) {
    if (!b.failed()) return velk::err(fmt::format("invalid JSON at {}", where(text, text.size())));
    return velk::err(std::move(b.error()));
  }
  return std::move(b.root());
}

}  // namespace velk::json
