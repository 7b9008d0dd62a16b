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

// Reads the code point at s[i] (i < s.size()) and moves `i` past it. A
// well-formed sequence gives true and its code point in `c`; an ill-formed one
// gives false and moves `i` past its maximal subpart (at least one byte).
bool next_utf8(std::string_view s, std::size_t& i, char32_t& c);

// Appends the UTF-8 form of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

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

// How an ill-formed UTF-8 sequence is replaced: by one U+FFFD for each
// maximal subpart (as utf8_lossy does), or by one for each of its bytes.
enum class IllFormedUtf8 { ReplaceEachSubpart, ReplaceEachByte };

// UTF-8 to UTF-16 code units / little-endian bytes; ill-formed input becomes
// U+FFFD as `repair` says.
std::vector<std::uint16_t> utf8_to_utf16(std::string_view utf8,
                                         IllFormedUtf8 repair = IllFormedUtf8::ReplaceEachSubpart);
std::string utf8_to_utf16le_bytes(std::string_view utf8, IllFormedUtf8 repair = IllFormedUtf8::ReplaceEachSubpart);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True for a letter or digit: the code points with the Alphabetic property
// or of the general categories Nd, Nl and No.
bool is_unicode_alphanumeric(char32_t c);

// True for a code point that shows nothing by itself: White_Space,
// Default_Ignorable_Code_Point (U+200B ZERO WIDTH SPACE, joiners, variation
// selectors, fillers), the categories Cc and Cf, and U+2800 BRAILLE PATTERN
// BLANK.
bool is_unicode_invisible(char32_t c);
// Whether the text holds at least one well-formed character that is not
// invisible (a name made of zero-width or blank characters only holds none).
bool has_visible_character(std::string_view text);

// Removes characters with the White_Space property at both ends. `text` must
// be valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// trim_unicode_white_space for valid UTF-8; text that is not has only ASCII
// white space removed.
std::string_view trim_white_space(std::string_view text);

// The runs of text between White_Space characters, never an empty one. An
// ill-formed byte is never white space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// The full Unicode lower-case mapping (locale-independent), e.g. U+0130 gives
// "i" followed by U+0307, and capital sigma as final sigma at the end of a
// word, as ICU's root locale gives it (the tables are made from ICU, see
// base/tools). Ill-formed input is read lossily first.
std::string to_lower_full(std::string_view utf8);

// The first `max_chars` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view utf8, std::size_t max_chars);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence: the cut moves back over continuation bytes
// (0x80-0xBF) to the start of the character that byte `max_bytes` falls in.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Base64 with the standard alphabet and "=" padding (RFC 4648), no line
// breaks. Needs libsodium, so it is not part of the Windows platform build.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velk
