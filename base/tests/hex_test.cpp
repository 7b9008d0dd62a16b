/*
 * Checks hex encoding, hex decoding and percent decoding against literal inputs and outputs. Hex
 * decoding is all or nothing, while percent decoding keeps whatever is not a whole escape as it
 * stands. Both accept digits of either case.
 */
#include "velk/base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<std::uint8_t> raw = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(raw), "000fa5ff");
  EXPECT_EQ(from_hex("000FA5ff"), raw);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  // An odd count, a non-digit or a leading space refuses the whole text.
  for (const char* bad : {"0", "abc", "0g", "zz", " 0"}) EXPECT_FALSE(from_hex(bad).has_value()) << bad;
}

TEST(Hex, DigitsOfEitherCase) {
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x0a, 0xbc}, HexCase::Upper), "0ABC");
  std::string out = "%";
  append_hex(out, 0x7f, HexCase::Upper);
  EXPECT_EQ(out, "%7F");
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // '/' and ':' border the decimal digits, while '@' and '`' sit just before 'A' and 'a'.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
  static_assert(hex_digit_value('b') == 11);
}

TEST(PercentDecode, TakesOnlyWholeEscapes) {
  struct Case {
    std::string in, out;
  };
  // In "%%41" the first percent sign stands for itself and scanning resumes at the next character,
  // so "%41" still becomes "A".
  const std::vector<Case> cases = {
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xFF"},  // bytes, not necessarily UTF-8
      {"%00", std::string(1, '\0')},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk
