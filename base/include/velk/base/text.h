// Text helpers: UTF-8 validation and lossy decoding, UTF-16 conversions,
// Unicode white-space trimming, full lower-case mapping and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8; every maximal ill-formed subsequence becomes one
// U+FFFD (the Unicode "maximal subpart" practice).
std::string utf8_lossy(std::string_view bytes);

// Decodes 16-bit units; an unpaired surrogate becomes U+FFFD. An odd last byte
// of the byte forms is dropped.
std::string utf16_to_utf8_lossy(std::span<const std::uint16_t> units);
std::string utf16le_bytes_to_utf8_lossy(std::string_view bytes);
std::string utf16be_bytes_to_utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16 code units / little-endian bytes; ill-formed input is read
// lossily first.
std::vector<std::uint16_t> utf8_to_utf16(std::string_view utf8);
std::string utf8_to_utf16le_bytes(std::string_view utf8);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes characters with the White_Space property at both ends. `text` must
// be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// The full Unicode lower-case mapping (locale-independent), e.g. U+0130 gives
// "i" followed by U+0307. Ill-formed input is read lossily first.
std::string to_lower_full(std::string_view utf8);

// The first `max_chars` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view utf8, std::size_t max_chars);

// Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velk
