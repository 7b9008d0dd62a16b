// Hexadecimal: digits, the hex text of bytes and back, and "%XX" escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline constexpr std::string_view kHexDigitsLower = "0123456789abcdef";
inline constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

enum class HexCase { Lower, Upper };

// The value of a hex digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Appends the two digits of `byte`, high nibble first.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower) {
  const std::string_view digits = letters == HexCase::Lower ? kHexDigitsLower : kHexDigitsUpper;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// Two digits per byte (lower-case unless told).
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);
// Hex of either case; odd length or a non-hex character: nullopt.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);

// Each "%" followed by two hex digits (either case) becomes the byte they
// name; everything else, a lone "%" included, is kept as written. The result
// is bytes: it need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace velk
