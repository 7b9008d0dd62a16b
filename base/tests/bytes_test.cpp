#include "velk/base/bytes.h"

#include <gtest/gtest.h>

namespace velk::bin {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                         // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF: four
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(as_bytes(in)), want) << in;
    EXPECT_EQ(utf8_valid(as_bytes(in)), in == want) << in;
  }
}

TEST(Reader, BoundsAndOverflow) {
  const std::uint8_t data[] = {1, 2, 3, 4, 'a', 'b', 0, 'c'};
  const Reader r(Bytes(data, sizeof data));
  EXPECT_EQ(r.u32(0), 0x04030201u);
  EXPECT_EQ(Reader(Bytes(data, 4), Endian::Big).u32(0), 0x01020304u);
  EXPECT_EQ(r.u32(5), 0u);  // straddles the end
  EXPECT_FALSE(r.has(kU64Max, 2));
  EXPECT_FALSE(r.has(4, kU64Max));
  EXPECT_EQ(r.cstr(4, 8, 16), std::optional<std::string_view>("ab"));
  EXPECT_EQ(r.cstr(4, 8, 1), std::nullopt);  // longer than allowed
  EXPECT_EQ(r.cstr(7, 8, 16), std::nullopt);  // no NUL before the end
  EXPECT_EQ(sat_add(kU64Max, 1), kU64Max);
  EXPECT_EQ(sat_mul(1ULL << 40, 1ULL << 40), kU64Max);
}

}  // namespace
}  // namespace velk::bin
