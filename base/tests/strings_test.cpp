/*
 * Checks the byte-wise string helpers: ASCII case folding and comparison, character classes,
 * trimming, splitting, joining, executable stems and decimal parsing. A rule runs through the case
 * and class tests: bytes above 0x7F are not letters or blanks, so UTF-8 text passes through
 * unharmed. The expected values dwell on the edges, such as empty text, neighbours of a character
 * range and the largest number.
 */
#include "velk/base/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace velk {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  const std::string mixed = "Grüße ÀZaz@[`{ 09";
  // '@', '[', '`' and '{' border the two letter ranges and must stay as they are.
  EXPECT_EQ(to_lower_ascii(mixed), "grüße Àzaz@[`{ 09");
  EXPECT_EQ(to_upper_ascii(mixed), "GRüßE ÀZAZ@[`{ 09");
  EXPECT_EQ(to_lower_ascii("\xC3\x80"), "\xC3\x80");  // "À" keeps its bytes
  EXPECT_TRUE(equals_ignore_ascii_case("HKEY_Current_User", "hkey_current_user"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x80", "\xC3\xA0"));  // À and à differ
  // '@' is 0x40 and '`' is 0x60, so they differ in the same single bit as 'A' and 'a'. A
  // comparison that masked that bit without checking for letters would call them equal.
  EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));
}

TEST(AsciiCase, PrefixAndSubstring) {
  EXPECT_TRUE(starts_with_ignore_ascii_case("C:\\USERS\\x", "c:\\users\\"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("C:\\US", "c:\\users\\"));
  EXPECT_TRUE(contains_ignore_ascii_case(".UpX0", "upx"));
  // The try at the first 'u' fails on the second one, and the search must then restart there
  // instead of skipping past it.
  EXPECT_TRUE(contains_ignore_ascii_case("xxuuPX", "UPX"));  // a false start before the match
  EXPECT_TRUE(contains_ignore_ascii_case("upx", "UPX"));
  EXPECT_FALSE(contains_ignore_ascii_case("up", "upx"));
  EXPECT_FALSE(contains_ignore_ascii_case("u p x", "upx"));
  EXPECT_TRUE(contains_ignore_ascii_case("anything", ""));
}

TEST(AsciiClasses, MatchOnlyAscii) {
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_ascii_space(c)) << int(c);
  // 0x85 and 0xA0 are blanks in Latin-1, but here they may be part of a UTF-8 sequence.
  for (char c : {'\0', 'a', '\x85', '\xA0'}) EXPECT_FALSE(is_ascii_space(c)) << int(c);
  EXPECT_TRUE(is_ascii_alnum('z') && is_ascii_alnum('Z') && is_ascii_alnum('0'));
  EXPECT_FALSE(is_ascii_alnum('_') || is_ascii_alpha('1') || is_ascii_digit('a') || is_ascii_alpha('\xC3'));
}

TEST(TrimAscii, RemovesTheGivenCharactersAtBothEnds) {
  EXPECT_EQ(trim_ascii(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
  EXPECT_EQ(trim_ascii(" \n "), "");
  EXPECT_EQ(trim_ascii(""), "");
  // A given set replaces the default one, so the tabs outside stop the trimming at once.
  EXPECT_EQ(trim_ascii("\t a b \t", " "), "\t a b \t");
  EXPECT_EQ(trim_ascii(" a\tb\t ", " \t"), "a\tb");
  // The explicit lengths keep the NUL bytes, which would otherwise end the literals.
  EXPECT_EQ(trim_ascii(std::string_view("\0 x\0", 4), std::string_view("\0 ", 2)), "x");
}

TEST(Split, KeepsEmptyPiecesBetweenSeparators) {
  EXPECT_EQ(split("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split(",a,", ','), (Pieces{"", "a", ""}));
  // One more piece than there are separators, so empty text gives one empty piece. split_words
  // gives none for blank text.
  EXPECT_EQ(split("", ','), (Pieces{""}));
  EXPECT_EQ(split("abc", ','), (Pieces{"abc"}));
}

TEST(Split, WordsAreTheNonBlankRuns) {
  EXPECT_EQ(split_words("  a\tb\r\n c  "), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split_words(" \t "), Pieces{});
  EXPECT_EQ(split_words("x"), (Pieces{"x"}));
  // With a space as the given separator, the vertical tab is an ordinary character.
  EXPECT_EQ(split_words("a\vb c", " "), (Pieces{"a\vb", "c"}));
}

TEST(Join, PutsTheSeparatorOnlyBetween) {
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(std::array<std::string_view, 1>{"only"}, ";"), "only");
  EXPECT_EQ(join(std::vector<std::string>{}, ";"), "");
  // Empty items still count: two of them have one separator between them.
  EXPECT_EQ(join(std::vector<std::string>{"", ""}, ";"), ";");
}

TEST(ExeStemLower, RemovesExeEndingsAsAsked) {
  struct Case {
    std::string_view path;
    std::string_view exact, any;
  };
  // Endings are removed repeatedly and before lower-casing. For "Explorer.EXE.exe" the exact form
  // takes off ".exe", stops at ".EXE" and gives "explorer.exe"; the form for any case takes off
  // both.
  const Case cases[] = {
      {"C:\\Windows\\Notepad.exe", "notepad", "notepad"},
      {"/usr/bin/Tool.exe.exe", "tool", "tool"},
      {"Setup.EXE", "setup.exe", "setup"},
      {"D:\\Tools\\Explorer.EXE.exe", "explorer.exe", "explorer"},
      {"trailing\\", "", ""},
      {"a/b/LSASS.Exe.eXe", "lsass.exe.exe", "lsass"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exe_stem_lower(c.path), c.exact) << c.path;
    EXPECT_EQ(exe_stem_lower(c.path, ExeSuffixCase::Any), c.any) << c.path;
  }
}

TEST(ParseU64Decimal, TakesDigitsWithAnOptionalPlusUpToTheLargestValue) {
  EXPECT_EQ(parse_u64_decimal("0"), 0u);
  EXPECT_EQ(parse_u64_decimal("+5"), 5u);
  EXPECT_EQ(parse_u64_decimal("007"), 7u);
  EXPECT_EQ(parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is one past the maximum and would wrap to 0 in 64 bits, so it must be
  // refused.
  for (std::string_view bad : {"", "+", "-1", "++5", "5x", " 5", "5 ", "18446744073709551616", "99999999999999999999"})
    EXPECT_EQ(parse_u64_decimal(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velk
