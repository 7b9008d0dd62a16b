/*
 * Tests the byte-level helpers: UTF-8 repair, the bounds-checked Reader with its saturating
 * arithmetic, and FileBytes, which serves ranges from a head already in memory or through a read
 * callback. The expectations fix what happens at the edges, where a range straddles an end, an
 * offset would overflow or a size goes over its limit.
 */
#include "velk/base/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
    // Text is valid exactly when repair leaves it unchanged. This holds for these cases because no
    // ill-formed input equals its own repaired form.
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
  // Offset plus length would wrap here, so a plain comparison of the sum would pass by mistake.
  EXPECT_FALSE(r.has(4, kU64Max));
  EXPECT_EQ(r.cstr(4, 8, 16), std::optional<std::string_view>("ab"));
  EXPECT_EQ(r.cstr(4, 8, 1), std::nullopt);  // longer than allowed
  EXPECT_EQ(r.cstr(7, 8, 16), std::nullopt);  // no NUL before the end
  EXPECT_EQ(sat_add(kU64Max, 1), kU64Max);
  EXPECT_EQ(sat_mul(1ULL << 40, 1ULL << 40), kU64Max);
}


TEST(FileBytes, RangesComeFromTheHeadOrTheFileWithinTheFileAndTheLimit) {
  const std::vector<std::uint8_t> file = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  int reads = 0;
  // The head holds the first 4 of 10 bytes. The callback counts its calls, so the test can tell
  // which ranges were read from the file.
  FileBytes f{Bytes(file.data(), 4), file.size(), [&](std::uint64_t off, std::span<std::uint8_t> out) {
                ++reads;
                if (off + out.size() > file.size()) return false;
                std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(off), out.size(), out.begin());
                return true;
              }};
  std::vector<std::uint8_t> scratch;
  const auto in_head = f.range(1, 3, 0, scratch);
  ASSERT_TRUE(in_head);
  // The same address shows that the range is a view into the head and not a copy. The limit of 0
  // passed above does not stop it.
  EXPECT_EQ(in_head->data(), file.data() + 1);
  EXPECT_EQ(reads, 0);
  const auto past_head = f.range(3, 5, 8, scratch);  // straddles the head's end
  ASSERT_TRUE(past_head);
  EXPECT_EQ(std::vector<std::uint8_t>(past_head->begin(), past_head->end()), (std::vector<std::uint8_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(f.range(6, 5, 8, scratch));         // runs past the file
  EXPECT_FALSE(f.range(4, 6, 5, scratch));         // over the limit
  EXPECT_FALSE(f.range(kU64Max, 2, 8, scratch));   // offset overflow
  // The count is unchanged, so the three refused ranges were turned down before the callback ran.
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(FileBytes::of(Bytes(file.data(), 4)).range(3, 2, 8, scratch));  // nothing past a whole buffer
  const FileBytes no_reader{Bytes(file.data(), 4), file.size(), {}};
  // Bytes 8 and 9 lie inside the file's stated size, but with no callback, bytes past the head
  // cannot be fetched.
  EXPECT_TRUE(no_reader.inside(8, 2));
  EXPECT_FALSE(no_reader.range(4, 2, 8, scratch));
}

}  // namespace
}  // namespace velk::bin
