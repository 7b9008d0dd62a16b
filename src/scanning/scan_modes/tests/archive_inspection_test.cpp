/*
 * Builds zip, tar and gzip archives in memory, writes them into a temporary folder and runs the
 * archive inspection over them. The builders lay out the format fields by hand, so that a test can
 * give a single field a false value while the rest of the archive stays valid. The fixture points
 * the temporary folder at its own directory and hands a Recorder's callback to the run, which
 * stores the scanned bytes under names such as "outer.zip!a.txt". Tests then compare those bytes
 * with the outcome's refusals, unpackFailed flag and failedMembers, and many also look for member
 * files left behind. The Recorder keeps its contents for a whole test, so archives inspected in
 * one test need different names.
 */
#include "scanning/scan_modes/archive_inspection.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// ---- fixture builders -----------------------------------------------------

void put16(Bytes& b, std::uint32_t v) {
  // Low byte first, the order zip fields use. Bits above the sixteenth are dropped, so 0x12345 is
  // written as 45 23.
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first as well, so the four bytes come out little-endian: 0x11223344 gives 44 33 22 11.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// The cast keeps the low 32 bits, which go first; the shift then brings down the high half.
void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

// Packs the data in one deflate call. The sign and size of window_bits choose the wrapping:
// negative gives bare deflate data, 16 or more above the window size gives a gzip header and
// trailer.
Bytes zlib_pack(const Bytes& data, int window_bits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound must come after deflateInit2, since the bound depends on the chosen settings. The
  // single Z_FINISH call below has no second round, so the buffer has to hold the whole result.
  Bytes out(deflateBound(&s, data.size()) + 64, '\0');
  // The cast is needed because next_in may be declared as a pointer to non-const bytes; deflate
  // reads the input and does not write to it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that the whole input was taken and the stream was closed; another value
  // would mean the output did not fit.
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused rest of the buffer. Zero bytes left behind a gzip stream would count as
  // data after the last member.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}
// Bytes that do not compress well.
Bytes noise(std::size_t n) {
  // A xorshift generator with a fixed seed, so a given length gives the same bytes on each run.
  // The seed must not be zero, because zero would stay zero through the shifts. A shorter result
  // is a prefix of a longer one.
  Bytes out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A window of -15 leaves out header and trailer, the form in which a zip stores method 8 data.
Bytes raw_deflate(const Bytes& data) { return zlib_pack(data, -15); }
// Adding 16 to the window size asks zlib for the gzip form, which ends in eight bytes: the CRC and
// then the length of the content.
Bytes gzip(const Bytes& data) { return zlib_pack(data, 16 + 15); }

// One member for make_zip. The fields after the method are set by a test when it wants the headers
// to disagree with the content or to use the wide form.
struct ZipEntry {
  ZipEntry(std::string n, Bytes c, std::uint16_t m = 0) : name(std::move(n)), content(std::move(c)), method(m) {}
  std::string name;
  Bytes content;
  std::uint16_t method = 0;  // 0 stored, 8 deflate, anything else as given
  // When unset, the real content size is used. The same value also goes into the local header.
  std::optional<std::uint64_t> declaredSize;  // uncompressed size in the directory
  bool zip64 = false;        // sizes and position only in the ZIP64 extra field
  // Changes just the signature in front of the member's data; the directory entry that points
  // there stays valid.
  bool brokenLocalHeader = false;
};

// A zip built by hand: local headers and data, central directory, end
// record (and, with `zip64`, the ZIP64 end record and locator).
Bytes make_zip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
  Bytes out;
  // Collected apart from the members, because the directory has to follow the last of them, while
  // each of its entries needs a position that is known while the members are written.
  Bytes dir;
  for (const ZipEntry& e : entries) {
    // Only method 8 is packed. Another number, such as 12, is written into the headers while the
    // data remain the plain content.
    const Bytes data = e.method == 8 ? raw_deflate(e.content) : e.content;
    // Taken before the signature is appended, since the directory must point at the first byte of
    // the local header.
    const std::uint64_t local_pos = out.size();
    const std::uint64_t usize = e.declaredSize.value_or(e.content.size());
    out += e.brokenLocalHeader ? Bytes("PK\x09\x09", 4) : Bytes("PK\x03\x04", 4);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    put32(out, 0);  // time, date
    // The checksum covers the unpacked content, also for a deflated member.
    put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                               static_cast<uInt>(e.content.size()))));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(usize));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    // Length of the "xyz" extra field below. The directory entry gives a different extra length,
    // so a reader has to find the data from the local header: 30 fixed bytes, the name, then these
    // 3.
    put16(out, 3);
    out += e.name;
    out += Bytes("xyz");  // an extra field the reader must skip
    out += data;

    Bytes extra;
    if (e.zip64) {
      // Field id 1 marks the ZIP64 extra field. Its 24 bytes are three 8-byte numbers in a fixed
      // order: unpacked size, packed size, position of the local header.
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, data.size());
      put64(extra, local_pos);
    }
    dir += Bytes("PK\x01\x02", 4);
    put16(dir, 20);
    put16(dir, 20);
    put16(dir, 0);
    put16(dir, e.method);
    put32(dir, 0);
    put32(dir, 0);
    // A 32-bit field filled with ones tells the reader to take the value from the ZIP64 extra
    // field instead.
    put32(dir, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size()));
    put32(dir, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(usize));
    put16(dir, static_cast<std::uint32_t>(e.name.size()));
    put16(dir, static_cast<std::uint32_t>(extra.size()));
    // Length of the "c!" comment that ends the entry. A reader that leaves it out of its step
    // would look for the next entry two bytes too early.
    put16(dir, 2);  // comment
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(local_pos));
    dir += e.name;
    dir += extra;
    dir += "c!";
  }
  const std::uint64_t dir_start = out.size();
  out += dir;
  if (zip64) {
    const std::uint64_t record_pos = out.size();
    out += Bytes("PK\x06\x06", 4);
    // The size of the record without its first 12 bytes (signature and this field): 2 + 2 + 4 + 4
    // + four times 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, dir.size());
    put64(out, dir_start);
    out += Bytes("PK\x06\x07", 4);
    put32(out, 0);
    // The locator gives the position of the ZIP64 end record. It stands directly before the
    // ordinary end record, where a reader looks for it.
    put64(out, record_pos);
    put32(out, 1);
  }
  out += Bytes("PK\x05\x06", 4);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  // With zip64 the size and start of the directory are masked, so they have to come from the ZIP64
  // end record; the entry counts above keep their real values.
  put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dir.size()));
  put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dir_start));
  // No archive comment, which makes the end record 22 bytes long. Tests that append bytes leave
  // this length at 0.
  put16(out, 0);
  return out;
}

// One member for make_tar. The size field can be given as raw text, so a header may state its size
// in another notation or state none that can be read.
struct TarEntry {
  TarEntry(std::string n, Bytes c, char t = '0', std::string size = {})
      : name(std::move(n)), content(std::move(c)), type(t), sizeField(std::move(size)) {}
  std::string name;
  Bytes content;
  char type = '0';
  std::string sizeField;  // the 12-byte size field as written; octal of the size when empty
  bool wrongChecksum = false;
};

Bytes make_tar(const std::vector<TarEntry>& entries) {
  Bytes out;
  for (const TarEntry& e : entries) {
    Bytes header(512, '\0');
    // Replaces as many bytes as it inserts, so the header keeps its 512 bytes; the same holds for
    // the other fields. The name has to fit in the 100 bytes of its field.
    header.replace(0, e.name.size(), e.name);
    char octal[13];
    // Eleven octal digits, with the zero byte that is already in the header as the twelfth: 9
    // bytes of content give "00000000011".
    std::snprintf(octal, sizeof octal, "%011o", static_cast<unsigned>(e.content.size()));
    const std::string size = e.sizeField.empty() ? std::string(octal) : e.sizeField;
    header.replace(124, size.size(), size);
    header[156] = e.type;
    header.replace(257, 5, "ustar");
    // The checksum is defined over the header with its own field filled with eight spaces, so this
    // must come after the other fields are set and before the sum.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : header) sum += static_cast<unsigned char>(c);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum + (e.wrongChecksum ? 1u : 0u));
    // Six digits and a zero byte overwrite seven of the eight spaces; the last space stays. The
    // sum is at most 512 * 255 = 130,560, which fits in six octal digits.
    header.replace(148, 7, std::string(checksum, 6) + '\0');
    out += header;
    out += e.content;
    // Pads the content to a full block: 9 bytes get 503 more. The outer remainder keeps empty
    // content, or exactly 512 bytes, from getting a whole extra block.
    out += Bytes((512 - e.content.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar.
  out += Bytes(1024, '\0');
  return out;
}

// ---- the run side ----------------------------------------------------------

struct Recorder {
  // Held while a chunk is recorded, so the callback may run on several threads. The tests read the
  // map without it, after the inspection has returned.
  std::mutex mu;
  std::map<std::string, Bytes> scanned;   // display name -> bytes seen (from offset 0, no overlap)
  std::set<std::string> failOn;           // display names whose chunk scan fails

  // The callback holds a pointer to this Recorder, which must therefore outlive the run. An empty
  // result means the chunk was scanned; a text is the reason it failed.
  ChunkScan scan() {
    return [this](std::string_view name, std::uint64_t offset, std::span<const std::uint8_t> b)
               -> std::optional<std::string> {
      std::lock_guard lock(mu);
      // Checked before the map is touched, so a failing name leaves no entry in it.
      if (failOn.count(std::string(name))) return "Findings limit reached before the file was fully checked.";
      // Creates the entry on the first chunk. For the same reason tests ask for an absent name
      // with count(), since [] would add it.
      Bytes& seen = scanned[std::string(name)];
      // Chunks must arrive in order and without gaps: after 4,096 bytes the next offset has to be
      // 4,096. Two members with the same display name would fail here, because the second starts
      // again at 0.
      EXPECT_EQ(offset, seen.size());
      seen.append(reinterpret_cast<const char*>(b.data()), b.size());
      return std::nullopt;
    };
  }
};

class ArchiveInspectionTest : public ::testing::Test {
 protected:
  // Puts the fake folders in force before a test body runs, so that temporary files land below the
  // test's own directory.
  ArchiveInspectionTest() : folders_(dir_.path()), use_folders_(folders_) {}

  fs::path write(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir_ / name;
    velk::testing::write_file(p, bytes);
    return p;
  }

  // Inspects the bytes as an outermost archive, at depth 1. Chunks of 4,096 bytes without overlap
  // make a larger member arrive in pieces: 10,000 bytes come as 4,096, 4,096 and 1,808.
  ArchiveOutcome inspect(const std::string& name, const Bytes& bytes, ArchiveLimits limits = {}) {
    const fs::path p = write(name, bytes);
    ArchiveRunContext run{name, ChunkSettings{4096, 0}, recorder_.scan()};
    return inspect_archive(p, name, 1, limits, run);
  }

  // Member files still present below the temporary folder.
  std::vector<fs::path> leftover_members() const {
    std::vector<fs::path> found;
    const fs::path temp = folders_.get(platform::KnownFolder::Temp);
    // Errors go into the code instead of being thrown, so a temporary folder that does not exist
    // simply gives an empty list.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("velk-archive-member-")) found.push_back(it->path());
    }
    return found;
  }

  // The order of these members matters: the folders are built from the directory and the override
  // refers to the folders. They are destroyed in reverse, so the override ends while the folders
  // still exist.
  velk::testing::TempDir dir_;
  platform::testing::FakeFolders folders_;
  platform::ScopedOverride<platform::Folders> use_folders_;
  Recorder recorder_;
};

// The ending is compared without regard to case and needs its dot: ".gz" is a gzip, "gz" is not.
// The longer ending ".tar.gz" wins over ".gz".
TEST(ArchiveKind, ByEnding) {
  const std::pair<const char*, ArchiveKind> cases[] = {
      {"report.DOCX", ArchiveKind::Zip}, {"a.xlsx", ArchiveKind::Zip},   {"b.pptx", ArchiveKind::Zip},
      {"c.zip", ArchiveKind::Zip},       {"d.JAR", ArchiveKind::Zip},    {"e.apk", ArchiveKind::Zip},
      {"x.gz", ArchiveKind::Gzip},       {".gz", ArchiveKind::Gzip},     {"gz", ArchiveKind::None},
      {"a.tgz", ArchiveKind::TarGz},     {"a.tar.gz", ArchiveKind::TarGz}, {"A.TAR", ArchiveKind::Tar},
      {"tar", ArchiveKind::None},        {"docx", ArchiveKind::None},    {"notes.txt", ArchiveKind::None},
      {"", ArchiveKind::None},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(archive_kind_of(name), kind) << name;
}

TEST(ArchiveMemberName, UnsafeNames) {
  // Both kinds of slash separate the parts of a name, and a leading one, a drive prefix, a ".."
  // part or an empty name is refused.
  for (std::string name : {"../evil.exe", "C:x", "/abs", "\\abs", "a\\..\\b", "a/../b", "a/..", "..", ""}) {
    EXPECT_TRUE(is_unsafe_member_name(name)) << name;
  }
  EXPECT_TRUE(is_unsafe_member_name(std::string(4097, 'a')));
  // Two dots matter only when they are a whole part, so "..a", "a..b" and ".../x" pass.
  for (std::string name : {"..a", "a..b", "dir/file.txt", "dir\\sub\\f", ".../x", "a/./b"}) {
    EXPECT_FALSE(is_unsafe_member_name(name)) << name;
  }
  // 4,096 characters is the longest name accepted; the check above has one more.
  EXPECT_FALSE(is_unsafe_member_name(std::string(4096, 'a')));
}

TEST_F(ArchiveInspectionTest, ZipMembersStoredDeflatedAndZip64AreScannedUnderTheirNames) {
  const Bytes big = noise(10000);
  auto outcome = inspect("outer.zip", make_zip({{"a.txt", "stored text"}, {"dir/b.bin", big, 8}, {"empty", ""}}));
  EXPECT_EQ(outcome.refusals, 0u);
  EXPECT_FALSE(outcome.unpackFailed);
  EXPECT_TRUE(outcome.failedMembers.empty());
  EXPECT_EQ(recorder_.scanned["outer.zip!a.txt"], "stored text");
  // Compared inside EXPECT_TRUE so that a failure does not print 10,000 binary bytes.
  EXPECT_TRUE(recorder_.scanned["outer.zip!dir/b.bin"] == big);
  EXPECT_EQ(recorder_.scanned.count("outer.zip!empty"), 0u);  // nothing to scan, but complete
  EXPECT_TRUE(leftover_members().empty());

  ZipEntry wide{"wide.txt", "sixty-four", 8};
  wide.zip64 = true;
  // The second entry uses ordinary 32-bit fields inside a ZIP64 archive, so the reader has to
  // decide entry by entry where the sizes are.
  auto z64 = inspect("big.zip", make_zip({wide, {"plain.txt", "p"}}, /*zip64=*/true));
  EXPECT_EQ(z64.refusals, 0u);
  EXPECT_FALSE(z64.unpackFailed);
  EXPECT_EQ(recorder_.scanned["big.zip!wide.txt"], "sixty-four");
  EXPECT_EQ(recorder_.scanned["big.zip!plain.txt"], "p");
}

TEST_F(ArchiveInspectionTest, ZipWithoutAnEndRecordIsOneRefusal) {
  // One byte less than the 22 bytes an end record needs.
  EXPECT_EQ(inspect("short.zip", Bytes(21, 'P')).refusals, 1u);
  // A valid zip followed by 65,557 bytes: the end record is out of reach.
  Bytes far = make_zip({{"a.txt", "x"}}) + Bytes(65557, '\0');
  // A comment has at most 65,535 bytes, so an end record can start no more than 65,535 + 22 =
  // 65,557 bytes before the end of the file. Here those last 65,557 bytes are just the appended
  // zeros; in near.zip the record starts exactly at that distance.
  auto outcome = inspect("far.zip", far);
  EXPECT_EQ(outcome.refusals, 1u);
  EXPECT_FALSE(outcome.unpackFailed);
  EXPECT_TRUE(recorder_.scanned.empty());
  // Within reach (a comment-sized tail of 65,535 bytes), it is found.
  EXPECT_EQ(inspect("near.zip", make_zip({{"a.txt", "x"}}) + Bytes(65535, '\0')).refusals, 0u);
  EXPECT_EQ(recorder_.scanned["near.zip!a.txt"], "x");
}

TEST_F(ArchiveInspectionTest, ZipEntriesRefusedOneByOneTheRestScanned) {
  ZipEntry inflated{"claims.txt", "tiny", 0};
  inflated.declaredSize = 401;  // 4 stored bytes may stand for at most 400
  ZipEntry broken{"broken.txt", "b"};
  broken.brokenLocalHeader = true;
  auto outcome = inspect("mixed.zip", make_zip({{"../evil.exe", "e"},
                                                 {"C:x", "e"},
                                                 {"/abs", "e"},
                                                 {"a\\..\\b", "e"},
                                                 {"..a", "ok1"},
                                                 {"a..b", "ok2"},
                                                 inflated,
                                                 broken,
                                                 {"odd.bin", "m", 12},
                                                 {"last.txt", "end"}}));
  // Four unsafe names, the overstated size, the broken local header and the unsupported method 12
  // make seven. A refused zip entry does not stop the walk, because the directory still leads to
  // the next one.
  EXPECT_EQ(outcome.refusals, 7u);
  EXPECT_FALSE(outcome.unpackFailed);
  std::set<std::string> names;
  for (auto& [name, bytes] : recorder_.scanned) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"mixed.zip!..a", "mixed.zip!a..b", "mixed.zip!last.txt"}));
  EXPECT_TRUE(leftover_members().empty());
}

TEST_F(ArchiveInspectionTest, DeflatedMemberThatInflatesPastItsLimitIsRefusedAndRemoved) {
  const Bytes zeros(1 << 20, '\0');
  const std::size_t packed = raw_deflate(zeros).size();
  // Makes sure that the limit of 100 times the packed size really lies below the true size;
  // otherwise the member would be allowed.
  ASSERT_LT(packed * 100, zeros.size());
  ZipEntry bomb{"bomb.bin", zeros, 8};
  // This claim passes the check of the directory, so the excess can be noticed only while the data
  // are being inflated. By then a member file may have been started, hence the check for
  // leftovers.
  bomb.declaredSize = packed * 100;  // the directory lies within the ratio
  auto outcome = inspect("bomb.zip", make_zip({bomb, {"after.txt", "still scanned"}}));
  EXPECT_EQ(outcome.refusals, 1u);
  EXPECT_FALSE(outcome.unpackFailed);
  EXPECT_EQ(recorder_.scanned.count("bomb.zip!bomb.bin"), 0u);
  EXPECT_EQ(recorder_.scanned["bomb.zip!after.txt"], "still scanned");
  EXPECT_TRUE(leftover_members().empty());
}

TEST_F(ArchiveInspectionTest, CorruptDeflateDataFailsTheUnpackWithoutARefusal) {
  Bytes zip = make_zip({{"c.txt", noise(3000), 8}});
  // The deflate data start after the 30 header bytes, the 5 of "c.txt" and the 3 of "xyz". In 0x07
  // the lowest bit marks the last block and the next two, both set, give block type 3, which
  // deflate reserves.
  zip[30 + 5 + 3] = '\x07';  // first block header: reserved block type
  auto outcome = inspect("corrupt.zip", zip);
  EXPECT_TRUE(outcome.unpackFailed);
  EXPECT_EQ(outcome.refusals, 0u);
  EXPECT_TRUE(recorder_.scanned.empty());
}

TEST_F(ArchiveInspectionTest, NestingStopsBelowThreeLevels) {
  const Bytes z4 = make_zip({{"deepest.txt", "never seen"}});
  const Bytes z3 = make_zip({{"z4.zip", z4}, {"level3.txt", "three"}});
  const Bytes z2 = make_zip({{"z3.zip", z3, 8}});
  // outer.zip is level 1, z2.zip level 2 and z3.zip level 3, so z4.zip would be level 4 and is the
  // one refusal. Its neighbour level3.txt is still scanned.
  auto outcome = inspect("outer.zip", make_zip({{"z2.zip", z2}}));
  EXPECT_EQ(outcome.refusals, 1u);
  EXPECT_FALSE(outcome.unpackFailed);
  // A nested archive is opened instead of being scanned as a member of its own, so the single
  // entry is the text file.
  EXPECT_EQ(recorder_.scanned.size(), 1u);
  EXPECT_EQ(recorder_.scanned["outer.zip!level3.txt"], "three");  // the outermost path, the member's own name
  EXPECT_TRUE(leftover_members().empty());

  // An archive handed over at a depth beyond the limit is refused unopened.
  const fs::path p = write("deep.zip", z4);
  ArchiveRunContext run{"deep.zip", {}, recorder_.scan()};
  EXPECT_EQ(inspect_archive(p, "deep.zip", 4, {}, run).refusals, 1u);
  // The tar walk keeps the same depth limit when it is called directly.
  EXPECT_EQ(walk_tar(write("deep.tar", make_tar({{"a", "a"}})), 4, {}, run).refusals, 1u);
  EXPECT_EQ(recorder_.scanned.size(), 1u);
}

TEST_F(ArchiveInspectionTest, TarStopsAtTheFirstUnsafeName) {
  std::string base256(12, '\0');
  // The top bit of the first byte marks a binary size; the remaining bytes hold the number with
  // the highest byte first.
  base256[0] = static_cast<char>(0x80);
  base256[11] = 5;  // 5 bytes, written in base 256
  // The folder entry, type '5', has nothing to scan and does not stop the walk. The unsafe name
  // does, so "four.txt" is not reached, unlike in a zip, where later entries are still read.
  auto outcome = inspect("t.tar", make_tar({{"one.txt", "first"},
                                            {"sub/", "", '5'},
                                            {"two.txt", "12345", '0', base256},
                                            {"../three.txt", "evil"},
                                            {"four.txt", "never"}}));
  EXPECT_EQ(outcome.refusals, 1u);
  EXPECT_FALSE(outcome.unpackFailed);
  EXPECT_EQ(recorder_.scanned.size(), 2u);
  EXPECT_EQ(recorder_.scanned["t.tar!one.txt"], "first");
  EXPECT_EQ(recorder_.scanned["t.tar!two.txt"], "12345");
  EXPECT_TRUE(leftover_members().empty());
}

TEST_F(ArchiveInspectionTest, TarSizeFieldsAndEndings) {
  // "+" before the octal digits, NULs and spaces around them; a size field
  // that is not a number is the largest size, refused as a short member.
  auto plus = inspect("p.tar", make_tar({{"  spaced.txt ", "abcdefghi", '0', " +11\0"}, {"bad.txt", "x", '0', "zz"}}));
  // Octal 11 is 9, the length of "abcdefghi". The blanks around the member's name are gone from
  // the display name.
  EXPECT_EQ(recorder_.scanned["p.tar!spaced.txt"], "abcdefghi");
  EXPECT_EQ(plus.refusals, 1u);
  EXPECT_EQ(recorder_.scanned.count("p.tar!bad.txt"), 0u);

  // A trailing short block of zeros ends the archive quietly; other bytes do not.
  Bytes tail = make_tar({{"a.txt", "a"}});
  // make_tar gives a header block, a data block and two end blocks, 2,048 bytes. Keeping 1,024
  // drops the end blocks, so the appended 100 bytes come where a header is expected.
  tail.resize(1024);
  EXPECT_FALSE(inspect("z.tar", tail + Bytes(100, '\0')).unpackFailed);
  EXPECT_TRUE(inspect("j.tar", tail.substr(0, 1024) + Bytes(100, 'j')).unpackFailed);

  // A header whose checksum does not match ends the walk unchecked.
  TarEntry damaged{"damaged.txt", "d"};
  damaged.wrongChecksum = true;
  auto bad = inspect("c.tar", make_tar({{"ok.txt", "fine"}, damaged, {"after.txt", "never"}}));
  EXPECT_TRUE(bad.unpackFailed);
  EXPECT_EQ(recorder_.scanned["c.tar!ok.txt"], "fine");
  EXPECT_EQ(recorder_.scanned.count("c.tar!damaged.txt") + recorder_.scanned.count("c.tar!after.txt"), 0u);
}

TEST_F(ArchiveInspectionTest, GzipAndTarGz) {
  auto plain = inspect("x.gz", gzip("gzip member text"));
  EXPECT_EQ(plain.refusals, 0u);
  EXPECT_FALSE(plain.unpackFailed);
  // The content of a plain gzip is shown under the fixed member name "gzip".
  EXPECT_EQ(recorder_.scanned["x.gz!gzip"], "gzip member text");

  // The tar inside is walked directly: its members appear right under the outer name, with no
  // "gzip" step between.
  auto tgz = inspect("a.tgz", gzip(make_tar({{"in/one.txt", "one"}, {"two.txt", "two"}})));
  EXPECT_EQ(tgz.refusals, 0u);
  EXPECT_EQ(recorder_.scanned["a.tgz!in/one.txt"], "one");
  EXPECT_EQ(recorder_.scanned["a.tgz!two.txt"], "two");

  // More than 100 times the bytes read so far.
  EXPECT_EQ(inspect("bomb.gz", gzip(Bytes(10 << 20, '\0'))).refusals, 1u);
  EXPECT_EQ(recorder_.scanned.count("bomb.gz!gzip"), 0u);

  Bytes bad_crc = gzip("checked text");
  // The eight trailer bytes begin with the CRC, so this changes its first byte while the packed
  // data stay valid. In a gzip, damage counts as a refusal.
  bad_crc[bad_crc.size() - 8] ^= 0x5A;
  EXPECT_EQ(inspect("crc.gz", bad_crc).refusals, 1u);
  EXPECT_EQ(inspect("magic.gz", "not gzip at all").refusals, 1u);
  EXPECT_EQ(inspect("cut.gz", gzip(noise(5000)).substr(0, 400)).refusals, 1u);
  EXPECT_EQ(inspect("empty.gz", "").refusals, 1u);
  // One from x.gz and two from a.tgz; the refused files added nothing.
  EXPECT_EQ(recorder_.scanned.size(), 3u);
  EXPECT_TRUE(leftover_members().empty());
}

TEST_F(ArchiveInspectionTest, EveryGzipMemberIsReadAndATarMaySpanThem) {
  // An empty member in the middle does not end the reading, and the contents are joined into one.
  auto joined = inspect("multi.gz", gzip("first member, ") + gzip("") + gzip("second member"));
  EXPECT_EQ(joined.refusals, 0u);
  EXPECT_FALSE(joined.unpackFailed);
  EXPECT_EQ(recorder_.scanned["multi.gz!gzip"], "first member, second member");

  // The second member starts inside the header of the tar's second entry.
  const Bytes tar = make_tar({{"one.txt", "one"}, {"two.txt", "two"}, {"three.txt", "three"}});
  // Each entry takes 1,024 bytes, a header and a padded data block, so the second header covers
  // bytes 1,024 to 1,535 and the cut at 1,300 falls inside it.
  auto split = inspect("split.tgz", gzip(tar.substr(0, 1300)) + gzip(tar.substr(1300)));
  EXPECT_EQ(split.refusals, 0u);
  EXPECT_FALSE(split.unpackFailed);
  EXPECT_EQ(recorder_.scanned["split.tgz!one.txt"], "one");
  EXPECT_EQ(recorder_.scanned["split.tgz!two.txt"], "two");
  EXPECT_EQ(recorder_.scanned["split.tgz!three.txt"], "three");

  // What follows the last member is read too: a later bomb, or bytes that
  // are no gzip member, is refused.
  EXPECT_EQ(inspect("late.gz", gzip("small") + gzip(Bytes(10 << 20, '\0'))).refusals, 1u);
  EXPECT_EQ(inspect("tail.gz", gzip("small") + "trailing bytes").refusals, 1u);
  // The good first member is not scanned either: the content is handed on only after the whole
  // file has been read without a refusal.
  EXPECT_EQ(recorder_.scanned.count("late.gz!gzip") + recorder_.scanned.count("tail.gz!gzip"), 0u);
  EXPECT_TRUE(leftover_members().empty());
}

TEST_F(ArchiveInspectionTest, MemberWhoseScanFailsIsNamedInFailedMembers) {
  recorder_.failOn.insert("outer.zip!inner.txt");
  auto outcome = inspect("outer.zip", make_zip({{"inner.txt", "content"}, {"fine.txt", "ok"}}));
  // A failed scan is neither a refusal nor an unpack failure; the member is listed by its display
  // name and the walk goes on to "fine.txt".
  EXPECT_EQ(outcome.failedMembers, std::vector<std::string>{"outer.zip!inner.txt"});
  EXPECT_EQ(outcome.refusals, 0u);
  EXPECT_FALSE(outcome.unpackFailed);
  EXPECT_EQ(recorder_.scanned["outer.zip!fine.txt"], "ok");
}

TEST_F(ArchiveInspectionTest, NoTemporaryFolderMeansUnpackFailed) {
  const fs::path blocker = write("blocker", "a file where the temporary folder should be");
  // The path runs through an ordinary file, so the folder can neither exist nor be created.
  folders_.set(platform::KnownFolder::Temp, blocker / "tmp");
  auto outcome = inspect("outer.zip", make_zip({{"inner.txt", "content"}}));
  EXPECT_TRUE(outcome.unpackFailed);
  EXPECT_EQ(outcome.refusals, 0u);
  EXPECT_TRUE(recorder_.scanned.empty());
}

TEST_F(ArchiveInspectionTest, MemberFilesArePrivateAndNeverShared) {
  constexpr int kPerThread = 50;
  std::vector<fs::path> a, b;
  // Each thread fills a vector of its own, so no lock is needed here. Only the path is kept, and
  // the checks further down need the file to be still on disk.
  auto take = [](std::vector<fs::path>& out) {
    for (int i = 0; i < kPerThread; ++i) {
      auto f = new_member_temp_file();
      ASSERT_TRUE(f.has_value());
      out.push_back(f->path);
    }
  };
  std::thread t1(take, std::ref(a));
  std::thread t2(take, std::ref(b));
  t1.join();
  t2.join();
  std::set<fs::path> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // The set drops equal paths, so a size of 100 shows that the two threads were never given the
  // same file.
  EXPECT_EQ(all.size(), 2u * kPerThread);

  const fs::path temp = folders_.get(platform::KnownFolder::Temp);
  const fs::path folder = a.front().parent_path();
  EXPECT_EQ(folder.parent_path(), temp);  // a folder of its own inside the temporary folder
  EXPECT_NE(folder, temp);
  EXPECT_EQ(velk::testing::mode_of(folder), 0700u);
  // The process id in the name keeps the files of different processes apart.
  const std::string prefix = "velk-archive-member-" + std::to_string(::getpid()) + "-";
  for (const fs::path& p : all) {
    EXPECT_EQ(p.parent_path(), folder);
    EXPECT_TRUE(p.filename().string().starts_with(prefix)) << p;
    EXPECT_EQ(velk::testing::mode_of(p), 0600u);
    fs::remove(p);
  }
}

}  // namespace
}  // namespace velk::scan_modes
