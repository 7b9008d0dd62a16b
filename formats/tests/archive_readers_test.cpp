/*
 * Checks the tar reader and the gzip and bzip2 sources on archives built in memory. Memory feeds
 * the raw bytes, the reader under test is itself a ByteSource, and read_all() drains it until a
 * zero-length read or an error. Damaged inputs are expected to end in an error, not in a quiet end
 * of data.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/inflate_source.h"
#include "formats/tar_archive.h"
#include "formats/testing/archive_builders.h"

namespace velk {
namespace {

struct Memory : formats::ByteSource {
  explicit Memory(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
  std::size_t at = 0;
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // At the end of the bytes this is 0, which read_all() takes as the end of the data.
    const std::size_t n = std::min(out.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  }
};

// Returns what was read before an error as well, so a test can check both. The error string is
// untouched on success, which is why tests clear it before reusing it.
std::string read_all(formats::ByteSource& s, std::string* error = nullptr) {
  std::string out;
  std::array<std::uint8_t, 333> piece;
  while (true) {
    auto got = s.read(piece);
    if (!got.ok()) {
      if (error != nullptr) *error = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// Builds one tar entry with a chosen type flag, stored at byte 156, followed by its data.
std::string record(std::string_view type_name, char type, std::string_view data) {
  std::string h = testarc::tar_header(type_name, data.size());
  h[156] = type;
  // The checksum is over the header as it ends up.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Writes six octal digits and a zero, leaving the eighth byte a space. A 512-byte header sums to
  // at most 130,560, or 377000 in octal, so six digits suffice.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  // The outer remainder avoids a whole extra block when the data already fills its last one: 3
  // bytes get 509 of padding, 512 get none.
  return h + std::string(data) + std::string((512 - data.size() % 512) % 512, '\0');
}

TEST(TarReader, LongNamesPaxRecordsAndChecksums) {
  const std::string long_name(150, 'n');
  std::string tar = record("././@LongLink", 'L', long_name + std::string(1, '\0'));
  tar += record("short", '0', "gnu");
  // The leading number counts the whole record, itself included: 3 for "25 ", 5 for "path=", 16
  // for the path and 1 for the newline.
  tar += record("pax", 'x', "25 path=dir/from-pax.txt\n");
  tar += record("ignored", '0', "pax");
  tar += std::string(1024, '\0');
  Memory in(tar);
  tar::Reader r(in);
  auto a = r.next();
  ASSERT_TRUE(a.ok() && a.value()) << (a.ok() ? "end" : a.error());
  EXPECT_EQ(a.value()->path, long_name);
  EXPECT_EQ(read_all(r), "gnu");
  auto b = r.next();
  ASSERT_TRUE(b.ok() && b.value());
  EXPECT_EQ(b.value()->path, "dir/from-pax.txt");
  // The data of the second entry was not read, so next() has to skip it by itself.
  auto end = r.next();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end.value());

  std::string bad = testarc::tar_of({{"a", "x"}});
  bad[0] = 'b';  // the checksum no longer matches
  Memory broken(bad);
  tar::Reader r2(broken);
  EXPECT_FALSE(r2.next().ok());
  // Keeps the header and 512 of the 2,000 data bytes: next() succeeds and the loss shows only
  // while reading.
  Memory cut(testarc::tar_of({{"a", std::string(2000, 'x')}}).substr(0, 1024));
  tar::Reader r3(cut);
  ASSERT_TRUE(r3.next().ok());
  std::string error;
  read_all(r3, &error);
  EXPECT_FALSE(error.empty());
}

TEST(CompressedStreams, MembersAreJoinedAndOnlyPaddingMayFollow) {
  Memory gz(testarc::gzip_of("one ") + testarc::gzip_of("two") + std::string(300, '\0'));
  auto joined = formats::InflateSource::make(gz, platform::InflateFormat::Gzip);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(read_all(**joined), "one two");
  Memory junk(testarc::gzip_of("one") + "junk");
  auto with_junk = formats::InflateSource::make(junk, platform::InflateFormat::Gzip);
  std::string error;
  // The whole first member is delivered before the junk is reported.
  EXPECT_EQ(read_all(**with_junk, &error), "one");
  EXPECT_FALSE(error.empty());
  Memory cut(testarc::gzip_of(std::string(5000, 'c')).substr(0, 20));
  auto truncated = formats::InflateSource::make(cut, platform::InflateFormat::Gzip);
  error.clear();
  read_all(**truncated, &error);
  EXPECT_FALSE(error.empty());

  // Many empty members in a row are passed one after the other.
  std::string empties;
  // A zero-length read would stop read_all(), so the source must get past all these members within
  // its first read.
  for (int i = 0; i < 20000; ++i) empties += testarc::gzip_of("");
  Memory many(empties + testarc::gzip_of("end"));
  auto after_empties = formats::InflateSource::make(many, platform::InflateFormat::Gzip);
  EXPECT_EQ(read_all(**after_empties), "end");

  Memory bz(testarc::bzip2_of("three ") + testarc::bzip2_of("four"));
  auto streams = formats::Bzip2Source::make(bz);
  ASSERT_TRUE(streams.ok());
  EXPECT_EQ(read_all(**streams), "three four");
  Memory bz_cut(testarc::bzip2_of(std::string(5000, 'c')).substr(0, 30));
  auto bz_truncated = formats::Bzip2Source::make(bz_cut);
  error.clear();
  read_all(**bz_truncated, &error);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace velk
