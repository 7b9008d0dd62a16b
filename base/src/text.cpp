/*
 * Decodes, repairs, converts, trims and lower-cases Unicode text held as UTF-8 or UTF-16.
 * next_utf8 is the shared decoder: it moves an index past one code point or one ill-formed part,
 * and the validating, repairing, trimming and splitting loops are built on it. append_utf8 is the
 * encoder for code points that come from UTF-16 or from case mapping. The cased, alphanumeric and
 * invisible tests go through in_ranges, a binary search over sorted tables. Trimming, splitting
 * and cutting return views into the caller's text, which must outlive them.
 */
#include "velk/base/text.h"

#include "velk/base/strings.h"

#include <algorithm>
#include <iterator>

namespace velk {
namespace {

std::string utf16_bytes_lossy(std::string_view bytes, bool little_endian) {
  // Halving rounds down, so an odd last byte is dropped: 5 bytes give 2 units.
  std::vector<std::uint16_t> units(bytes.size() / 2);
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    units[k] = little_endian ? static_cast<std::uint16_t>(a | (b << 8)) : static_cast<std::uint16_t>((a << 8) | b);
  }
  return utf16_to_utf8_lossy(units);
}

}  // namespace

// The value picks the length, and the lead byte carries the top bits: U+20AC becomes E2 82 AC. The
// value is not checked, so callers must keep surrogates and anything above U+10FFFF out.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Needs i < s.size(). On success `c` is the code point and `i` is just past it. On failure `i` is
// past the ill-formed part and `c` must not be used. Either way `i` moves by at least one byte,
// which is what ends the callers' loops.
bool next_utf8(std::string_view s, std::size_t& i, char32_t& c) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) {
    c = b0;
    ++i;
    return true;
  }
  int need;
  // Bounds for the second byte. They are narrowed for four lead bytes: E0 and F0 to refuse
  // overlong forms, ED to refuse surrogates, and F4 to stay at or below U+10FFFF. C0 and C1 could
  // only start overlong forms, so they fail as lead bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return false;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return false;
    }
    const unsigned char bk = b(j);
    if (bk < lo || bk > hi) {
      // The offending byte is left unread because it may start a character of its own: E2 82 7A
      // fails once, and the next call returns `z`.
      i = j;
      return false;
    }
    // The narrowed bounds apply to the second byte alone; later bytes may be anything from 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (bk & 0x3F);
  }
  i = j;
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t c;
  while (i < bytes.size()) {
    if (!next_utf8(bytes, i, c)) return false;
  }
  return true;
}

// Well-formed sequences are copied as they stand, and one replacement character stands for each
// failed decode, so valid input comes back byte for byte.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    char32_t c;
    if (next_utf8(bytes, i, c)) {
      out.append(bytes.substr(start, i - start));
    } else {
      out.append(kReplacementCharacter);
    }
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const std::uint16_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
      // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200,
      // which is U+1F600. A surrogate without its partner falls to the next branch.
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[k + 1]} - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(kReplacementCharacter);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf16le_bytes_to_utf8_lossy(std::string_view bytes) { return utf16_bytes_lossy(bytes, true); }
std::string utf16be_bytes_to_utf8_lossy(std::string_view bytes) { return utf16_bytes_lossy(bytes, false); }

std::vector<std::uint16_t> utf8_to_utf16(std::string_view utf8, IllFormedUtf8 repair) {
  std::vector<std::uint16_t> out;
  // Enough for the worst case: a unit uses up at least one byte, and a pair of units comes from
  // four.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    char32_t c;
    if (!next_utf8(utf8, i, c)) {
      c = 0xFFFD;
      // Going back to the byte after `start` gives one replacement per byte: E2 82 7A yields two
      // before `z`, where the default yields one.
      if (repair == IllFormedUtf8::ReplaceEachByte) i = start + 1;
    }
    if (c >= 0x10000) {
      // The reverse of the pairing in utf16_to_utf8_lossy: U+1F600 leaves 0xF600, whose top ten
      // bits give D83D and low ten DE00.
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// The low byte goes first whatever the host's byte order, and no byte order mark is written.
std::string utf8_to_utf16le_bytes(std::string_view utf8, IllFormedUtf8 repair) {
  const auto units = utf8_to_utf16(utf8, repair);
  std::string out;
  out.reserve(units.size() * 2);
  for (std::uint16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Ill-formed bytes stop the trimming at either end and stay in the result.
std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    char32_t c;
    if (!next_utf8(text, i, c) || !is_unicode_white_space(c)) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    char32_t c;
    // The decoded character must end exactly at `end`. With a space followed by a stray 80 byte,
    // the step back lands on the space, but decoding stops one byte short, so nothing is cut.
    if (!next_utf8(text, i, c) || i != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Ill-formed text may be in some other encoding, so it gets the byte-wise trim instead.
std::string_view trim_white_space(std::string_view text) {
  return is_valid_utf8(text) ? trim_unicode_white_space(text) : trim_ascii(text);
}

// Runs of white space, and white space at the ends, give no empty pieces; ill-formed bytes stay
// inside their piece.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;  // start of the current piece
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    char32_t c;
    if (next_utf8(text, i, c) && is_unicode_white_space(c)) {
      if (at > from) pieces.push_back(text.substr(from, at - from));
      from = i;
    }
  }
  if (text.size() > from) pieces.push_back(text.substr(from));
  return pieces;
}

std::string_view first_code_points(std::string_view utf8, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < utf8.size(); ++n) {
    char32_t c;
    // The result can be ignored because the index moves on failure too; an ill-formed part counts
    // as one character.
    next_utf8(utf8, i, c);
  }
  return utf8.substr(0, i);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped. If it is a continuation byte, the cut would split a
  // character, so it moves back to the lead byte: `caf\xC3\xA9` cut at 4 bytes gives `caf`.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// --- Full lower-case mapping ---------------------------------------------------
namespace {

struct LowerMapping {
  char32_t from;
  char32_t to[3];  // unused places are 0
};
struct CodePointRange {
  char32_t first, last;
};

#include "unicode_case_table.inc"

// The ranges must be sorted and must not overlap. The search finds the first range starting after
// `c`, so only the one before it can hold `c`. In kInvisible, U+00A1 finds the range at 00AD; the
// one before ends at 00A0, so the answer is no.
bool in_ranges(const CodePointRange* begin, const CodePointRange* end, char32_t c) {
  const auto* it = std::upper_bound(begin, end, c, [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != begin && c <= std::prev(it)->last;
}
bool cased(char32_t c) { return in_ranges(std::begin(kCased), std::end(kCased), c); }
bool case_ignorable(char32_t c) { return in_ranges(std::begin(kCaseIgnorable), std::end(kCaseIgnorable), c); }

#include "unicode_alnum_table.inc"

// The Final_Sigma condition's halves: the nearest code point in one
// direction that is not case-ignorable is cased.
template <class It>
bool cased_letter_beside(It begin, It end) {
  for (It it = begin; it != end; ++it) {
    if (case_ignorable(*it)) continue;
    return cased(*it);
  }
  return false;
}

}  // namespace

// The root locale's full mapping, as ICU gives it: the table of mappings,
// and capital sigma as final sigma where the Final_Sigma context holds
// (a cased letter before it and none after it, case-ignorable code points
// skipped on both sides).
std::string to_lower_full(std::string_view utf8) {
  // Plain ASCII needs neither the tables nor the sigma rule, so it skips decoding.
  if (std::all_of(utf8.begin(), utf8.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    std::string out(utf8);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  const std::string input = utf8_lossy(utf8);
  // The text is decoded as a whole first because the sigma rule looks both backwards and forwards.
  std::u32string cps;
  for (std::size_t i = 0; i < input.size();) {
    char32_t c = 0;
    next_utf8(input, i, c);
    cps.push_back(c);
  }
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x3A3) {
      // The reverse iterator starts at cps[i - 1]: with 4 code points and i = 3 it is rbegin + 1,
      // which is cps[2]. At i = 0 it equals rend, so a leading sigma is not final.
      const bool final_sigma = cased_letter_beside(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i), cps.rend()) &&
                               !cased_letter_beside(cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.end());
      append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
      continue;
    }
    // The binary search relies on kLowerMappings being sorted by `from`; a code point without an
    // entry is written unchanged.
    const auto* it = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), c,
                                      [](const LowerMapping& m, char32_t v) { return m.from < v; });
    if (it == std::end(kLowerMappings) || it->from != c) {
      append_utf8(out, c);
      continue;
    }
    for (char32_t to : it->to)
      if (to != 0) append_utf8(out, to);
  }
  return out;
}

bool is_unicode_alphanumeric(char32_t c) { return in_ranges(std::begin(kAlphanumeric), std::end(kAlphanumeric), c); }

namespace {

// White_Space, Default_Ignorable_Code_Point and the categories Cc and Cf
// (Unicode 15.0), and U+2800 BRAILLE PATTERN BLANK, which shows as a space.
constexpr CodePointRange kInvisible[] = {
    {0x0000, 0x0020},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace

bool is_unicode_invisible(char32_t c) { return in_ranges(std::begin(kInvisible), std::end(kInvisible), c); }

// Ill-formed bytes do not count as visible, so text made up of them and blanks gives false, as
// does empty text.
bool has_visible_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (next_utf8(text, i, c) && !is_unicode_invisible(c)) return true;
  }
  return false;
}

}  // namespace velk
