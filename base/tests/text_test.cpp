/*
 * Checks the Unicode text helpers: repair of ill-formed UTF-8, conversion to and from UTF-16,
 * white space, lower-casing, character classes, cutting at character boundaries and Base64. Small
 * tables fix the expected bytes by hand, while three sweeps compare the helpers with ICU over the
 * code points. Those sweeps go through icu_lower and utf8_of or call ICU's property functions
 * directly. They report the first few differences and then fail on the total.
 */
#include "velk/base/text.h"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>
#include <string>
#include <vector>

namespace velk {
namespace {

// U+FFFD as a std::string, so that the expected texts can be built with +.
const std::string R(kReplacementCharacter);

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  // Bytes that could still begin a valid character are replaced together, so the truncated E2 82
  // gives one mark. After ED the byte A0 is already impossible, so ED, A0 and 80 each get their
  // own.
  const std::vector<Case> cases = {
      {"plain", "plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"a\xFFz", "a" + R + "z", false},
      {"\xC0\xAF", R + R, false},                       // overlong "/"
      {"\xE2\x82", R, false},                           // truncated: one subpart
      {"\xE2\x82z", R + "z", false},
      {"\xED\xA0\x80", R + R + R, false},               // encoded surrogate
      {"\xF0\x80\x80", R + R + R, false},               // overlong 4-byte lead
      {"\xF4\x90\x80\x80", R + R + R + R, false},       // above U+10FFFF
      {"\xF0\x9F\x98", R, false},                       // truncated 4-byte
      {"\x80", R, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

TEST(Utf16, DecodesPairsAndReplacesLoneSurrogates) {
  // D83D gives 0x3D << 10 = 0xF400 and DE00 gives 0x200; with 0x10000 added the result is U+1F600.
  EXPECT_EQ(utf16_to_utf8_lossy(std::vector<std::uint16_t>{0x0041, 0xD83D, 0xDE00, 0x00E9}), "A\xF0\x9F\x98\x80\xC3\xA9");
  // The unit after a lone high surrogate is not swallowed: the "A" survives.
  EXPECT_EQ(utf16_to_utf8_lossy(std::vector<std::uint16_t>{0xD83D, 0x0041}), R + "A");
  EXPECT_EQ(utf16_to_utf8_lossy(std::vector<std::uint16_t>{0xDE00}), R);
  EXPECT_EQ(utf16_to_utf8_lossy(std::vector<std::uint16_t>{0x0041, 0xD83D}), "A" + R);
  // The length is given because the text contains NUL bytes.
  EXPECT_EQ(utf16le_bytes_to_utf8_lossy(std::string("h\0i\0!", 5)), "hi");  // odd last byte dropped
  EXPECT_EQ(utf16be_bytes_to_utf8_lossy(std::string("\0h\0i", 4)), "hi");
}

TEST(Utf16, EncodesUtf8ToLittleEndianBytes) {
  // The pair D83D DE00 is written low byte first, as 3D D8 00 DE.
  EXPECT_EQ(utf8_to_utf16le_bytes("A\xF0\x9F\x98\x80"), std::string("A\0\x3D\xD8\x00\xDE", 6));
  const std::string text = "x\xE2\x80\x99y\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16le_bytes_to_utf8_lossy(utf8_to_utf16le_bytes(text)), text);
  EXPECT_EQ(utf8_to_utf16(std::string("\xFF", 1)), std::vector<std::uint16_t>{0xFFFD});
}

TEST(Utf16, EachByteRepairReplacesEveryByteOfABadSequence) {
  using enum IllFormedUtf8;
  const std::vector<std::uint16_t> fffd2a = {0xFFFD, 0xFFFD, 0x41};
  // The literal is split before "A" because a hex escape would otherwise take the letter as
  // another digit.
  EXPECT_EQ(utf8_to_utf16("\xE2\x82" "A", ReplaceEachByte), fffd2a);
  EXPECT_EQ(utf8_to_utf16("\xE2\x82" "A"), (std::vector<std::uint16_t>{0xFFFD, 0x41}));
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80\xFF", ReplaceEachByte),
            (std::vector<std::uint16_t>{0xD83D, 0xDE00, 0xFFFD}));
  // Each mark is FD FF in little-endian order. C0 can begin no valid sequence, so here the default
  // repair would also give two marks.
  EXPECT_EQ(utf8_to_utf16le_bytes("\xC0\xAF", ReplaceEachByte), std::string("\xFD\xFF\xFD\xFF", 4));
}

TEST(NextUtf8, StepsOverOneSequence) {
  const std::string s = "a\xC3\xA9\xE2\x82z";
  std::size_t i = 0;
  char32_t c = 0;
  EXPECT_TRUE(next_utf8(s, i, c));
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(c, U'a');
  EXPECT_TRUE(next_utf8(s, i, c));
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(c, U'\u00E9');
  // A failed step still moves past the bad bytes, from 3 to 5, so a caller's loop makes progress
  // and goes on at "z".
  EXPECT_FALSE(next_utf8(s, i, c));  // the truncated E2 82 is one subpart
  EXPECT_EQ(i, 5u);
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_unicode_white_space(" \t\r\n\xC2\xA0x y\xE3\x80\x80\xE2\x80\xA8\x0B"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // U+FEFF is not white space
  EXPECT_EQ(trim_unicode_white_space(" \n "), "");
  EXPECT_EQ(trim_unicode_white_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(Trim, TextThatIsNotUtf8LosesOnlyAsciiWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xC2\xA0 x \xE3\x80\x80"), "x");
  // The single bad byte at the end turns off Unicode trimming for the whole text, so the no-break
  // space at the front stays.
  EXPECT_EQ(trim_white_space("\xC2\xA0 x\xFF \t"), "\xC2\xA0 x\xFF");
  EXPECT_EQ(trim_white_space(" \xFF"), "\xFF");
}

TEST(SplitWhiteSpace, CutsAtEveryWhiteSpaceCharacter) {
  using Pieces = std::vector<std::string_view>;
  // The two no-break spaces in a row leave no empty piece between them.
  EXPECT_EQ(split_unicode_white_space("  a\xC2\xA0\xC2\xA0" "b\tc\xE2\x80\xA8"), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_unicode_white_space("\xFF\x85 x"), (Pieces{"\xFF\x85", "x"}));  // bytes, not U+0085
  EXPECT_EQ(split_unicode_white_space(" \n"), Pieces{});
  EXPECT_EQ(split_unicode_white_space(""), Pieces{});
}

TEST(LowerCase, UsesTheFullMapping) {
  EXPECT_EQ(to_lower_full("C:\\WINDOWS\\System32"), "c:\\windows\\system32");
  EXPECT_EQ(to_lower_full("\xC3\x80" "B"), "\xC3\xA0" "b");        // ÀB
  // The result can be longer or shorter than the input: two bytes become three here, and three
  // become one for the Kelvin sign below.
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");                // İ -> i + U+0307
  EXPECT_EQ(to_lower_full("\xE2\x84\xAA"), "k");                    // Kelvin sign
  EXPECT_EQ(to_lower_full(""), "");
}

// ICU's full lower-case mapping (root locale), which the tables were made from.
std::string icu_lower(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once and reused, because the sweep below calls this function more than two million
  // times. The deleter closes the map at program exit.
  static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                                        &ucasemap_close);
  // Lower-casing can lengthen the text, so the buffer starts with room to spare and is cut to the
  // length ICU returns.
  std::string out(utf8.size() * 3 + 16, '\0');
  const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                         static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Goes through UTF-16. For U+1F600 the offset is 0xF600, whose upper part 0x3D gives D83D and
// whose lower ten bits 0x200 give DE00. A surrogate passed in would come back as U+FFFD, so the
// sweep skips them.
std::string utf8_of(char32_t c) {
  std::vector<std::uint16_t> units;
  if (c >= 0x10000) {
    units = {static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)),
             static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
  } else {
    units = {static_cast<std::uint16_t>(c)};
  }
  return utf16_to_utf8_lossy(units);
}

TEST(LowerCase, MatchesIcuOnEveryCodePoint) {
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Each code point alone and after a cased letter, so that a capital sigma
    // is tried in both of its contexts.
    for (const std::string& s : {utf8_of(c), "A" + utf8_of(c)}) {
      // The count goes up for each mismatch, but only the first five are printed, so a broken
      // table does not flood the log.
      if (to_lower_full(s) != icu_lower(s) && ++differences <= 5) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(Alphanumeric, IsAlphabeticOrNumericAsIcuSays) {
  EXPECT_TRUE(is_unicode_alphanumeric(U'a') && is_unicode_alphanumeric(U'7'));
  // Numeric is wider than decimal digit: the superscript two and the Roman numeral eight count as
  // well.
  EXPECT_TRUE(is_unicode_alphanumeric(U'\u00E9') && is_unicode_alphanumeric(U'\u00B2') &&
              is_unicode_alphanumeric(U'\u4E2D') && is_unicode_alphanumeric(U'\u2167'));  // é ² 中 Ⅷ
  EXPECT_FALSE(is_unicode_alphanumeric(U'_') || is_unicode_alphanumeric(U'-') || is_unicode_alphanumeric(U' ') ||
               is_unicode_alphanumeric(U'\u00A0') || is_unicode_alphanumeric(U'\uFFFD'));
  int differences = 0;
  // Surrogates stay in this sweep, since the function takes a code point and no UTF-8 has to be
  // built.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    const bool icu = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                     category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    if (is_unicode_alphanumeric(c) != icu && ++differences <= 5) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
  }
  EXPECT_EQ(differences, 0);
}

TEST(Visible, InvisibleIsWhiteSpaceIgnorableControlOrFormatAsIcuSays) {
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto u = static_cast<UChar32>(c);
    const auto category = static_cast<UCharCategory>(u_charType(u));
    // U+2800, the blank Braille pattern, is a symbol to Unicode although it shows nothing, so it
    // has to be named separately.
    const bool icu = u_hasBinaryProperty(u, UCHAR_WHITE_SPACE) ||
                     u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || category == U_CONTROL_CHAR ||
                     category == U_FORMAT_CHAR || c == 0x2800;
    if (is_unicode_invisible(c) != icu && ++differences <= 5) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
  }
  EXPECT_EQ(differences, 0);
}

TEST(Visible, ANameNeedsOneCharacterThatShows) {
  // Besides spaces these are zero-width characters, the blank Braille pattern and the Hangul
  // filler. The last entry is ill-formed bytes, which do not count as visible either.
  for (const char* blank : {"", " ", "\xE2\x80\x8B", "\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xEF\xBB\xBF",
                            "\xC2\xA0\xE3\x80\x80", "\xE2\xA0\x80", "\xE3\x85\xA4", "\t\r\n", "\xFF\xFE"}) {
    EXPECT_FALSE(has_visible_character(blank)) << blank;
  }
  for (const char* name : {"a", "\xE2\x80\x8B" "Bo", "\xC3\xA9", "\xE6\x9D\xB1", "-", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(has_visible_character(name)) << name;
  }
}

TEST(LowerCase, CapitalSigmaEndsAWordAsFinalSigma) {
  const std::string S = "\xCE\xA3";  // Σ
  // Covers sigma at the end of a word, inside it and alone, with apostrophes and combining accents
  // next to it, which do not themselves end the word.
  for (const std::string& s : {"O" + S, "O" + S + " X", "O" + S + "'", "O" + S + "'S", S, S + "O", "O" + S + "O",
                               "O'" + S, "1" + S, "O\xCC\x81" + S + "\xCC\x81", "\xFF" + S, "O" + S + S}) {
    // The text is repaired for ICU first, so to_lower_full must treat the stray FF as U+FFFD to
    // agree.
    EXPECT_EQ(to_lower_full(s), icu_lower(utf8_lossy(s))) << s;
  }
  EXPECT_EQ(to_lower_full("O" + S), "o\xCF\x82");             // ς
  EXPECT_EQ(to_lower_full(S + "O"), "\xCF\x83" "o");           // σ
}

TEST(FirstCodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(first_code_points("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
}

TEST(CutAtCharBoundary, NeverEndsInsideACharacter) {
  EXPECT_EQ(cut_at_char_boundary("abcdef", 4), "abcd");
  EXPECT_EQ(cut_at_char_boundary("ab", 4), "ab");
  // "a" then a three-byte character: a cut at 2 or 3 falls inside it.
  EXPECT_EQ(cut_at_char_boundary("a\xE2\x82\xAC" "b", 2), "a");
  EXPECT_EQ(cut_at_char_boundary("a\xE2\x82\xAC" "b", 3), "a");
  EXPECT_EQ(cut_at_char_boundary("a\xE2\x82\xAC" "b", 4), "a\xE2\x82\xAC");
  // When not even the first character fits, the result is empty.
  EXPECT_EQ(cut_at_char_boundary("\xC3\xA9", 1), "");
}

TEST(Base64, StandardAlphabetWithPadding) {
  // FB FF splits into the six-bit groups 62, 63 and 60, which are '+', '/' and '8'; one '=' fills
  // the last place.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
  EXPECT_FALSE(base64_decode("Zm9v!").has_value());
  // Missing padding is refused, even though the letters alone would determine the byte.
  EXPECT_FALSE(base64_decode("Zg").has_value());
}

}  // namespace
}  // namespace velk
