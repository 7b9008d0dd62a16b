/*
 * String helpers that work byte by byte, with no knowledge of multi-byte characters. The
 * case-insensitive searches build on one equal-length comparison that folds both sides with
 * ascii_lower. Trimming and splitting return views into the caller's buffer, which must outlive
 * them, while case changes return new strings.
 */
#include "velk/base/strings.h"

namespace velk {

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool contains_ignore_ascii_case(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (text.size() < needle.size()) return false;
  const char first_lower = ascii_lower(needle[0]);
  const char first_upper = ascii_upper(needle[0]);
  // The size check above keeps this subtraction from wrapping; `last` is the final offset at which
  // the needle still fits.
  const std::size_t last = text.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (text[i] != first_lower && text[i] != first_upper) continue;
    if (equals_ignore_ascii_case(text.substr(i + 1, needle.size() - 1), needle.substr(1))) return true;
  }
  return false;
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  // The text holds nothing but trimmed characters; the empty view still points at the end of `s`.
  if (begin == std::string_view::npos) return s.substr(s.size());
  const std::size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

// Empty pieces are kept: `a,,b` split at a comma gives three pieces, and an empty string gives one
// empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Unlike split, a run of blanks counts as one separator and yields no empty words; a string of
// blanks gives an empty list.
std::vector<std::string_view> split_words(std::string_view s, std::string_view blanks) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(blanks, i);
    if (i == std::string_view::npos) break;
    std::size_t j = s.find_first_of(blanks, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string exe_stem_lower(std::string_view path, ExeSuffixCase suffix) {
  const std::size_t sep = path.find_last_of("/\\");
  std::string name = sep == std::string_view::npos ? std::string(path) : std::string(path.substr(sep + 1));
  // With Any the suffix matches in whatever case. Otherwise the loop below sees the original
  // letters, so `APP.EXE` keeps its suffix and becomes `app.exe`. Repeated suffixes go too:
  // `a.exe.exe` gives `a`.
  if (suffix == ExeSuffixCase::Any) name = to_lower_ascii(name);
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  return to_lower_ascii(name);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the result cannot wrap: at value 1844674407370955161 a next
    // digit of 5 reaches UINT64_MAX exactly, and 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velk
