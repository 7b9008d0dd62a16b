// Plain text helpers that know only ASCII: case folding, character classes,
// trimming, splitting and joining. Bytes from 0x80 up are never changed and
// never match a class, so UTF-8 text passes through whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// The six ASCII white-space characters of C's isspace.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_space(char c) { return kAsciiWhiteSpace.find(c) != std::string_view::npos; }

std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);
bool contains_ignore_ascii_case(std::string_view text, std::string_view needle);

// `s` without the characters of `chars` at either end.
std::string_view trim_ascii(std::string_view s, std::string_view chars = kAsciiWhiteSpace);

// The pieces between the separators, empty ones included: "a,,b" gives "a",
// "", "b"; "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep);
// The runs of characters that are not in `blanks`; never an empty piece.
std::vector<std::string_view> split_words(std::string_view s, std::string_view blanks = kAsciiWhiteSpace);

// An unsigned decimal number that fits 64 bits: ASCII digits, optionally
// after one leading "+". Anything else (empty, a lone "+", a sign "-", a
// blank, an overflow): nullopt.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// Which trailing ".exe" endings exe_stem_lower removes.
enum class ExeSuffixCase {
  Exact,  // only ".exe" in lower case: "A.EXE" keeps its ending
  Any,    // ".exe" in any letter case, as Windows file names compare
};

// The file name of `path` (the text after its last "/" or "\", the whole
// text when there is none) with every trailing ".exe" removed, repeatedly
// ("a.exe.exe" gives "a"), then in ASCII lower case. May be empty.
std::string exe_stem_lower(std::string_view path, ExeSuffixCase suffix = ExeSuffixCase::Exact);

// The words with `sep` between them.
template <class Words>
std::string join(const Words& words, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& w : words) {
    if (!first) out += sep;
    out += w;
    first = false;
  }
  return out;
}

}  // namespace velk
