/*
 * Runs scan_elf on images made by the test builders and checks the verdict together with the exact
 * indicators and their order. Most tests describe an image in a spec, or build a sound one and
 * overwrite single header fields, so that one property at a time departs from a clean image. Later
 * tests use a hand-laid 32-bit big-endian header, files with only their first 4 MiB in memory, and
 * real system binaries that must stay clean.
 */
#include "scanning/structural/elf_scanner.h"

#include <iterator>

#include <gtest/gtest.h>

#include "formats/testing/image_builders.h"
#include "velk/base/strings.h"
#include "velk/testing/files.h"

namespace velk {
namespace {

using testimg::Buf;
using testimg::ElfSection;
using testimg::ElfSegment;
using testimg::ElfSpec;

bin::Bytes view(const Buf& b) { return bin::Bytes(b.data(), b.size()); }

// The marker text lets a comparison fail readably when the verdict is of another kind, and serves
// as failure output elsewhere.
std::string inconclusive(const ElfScanResult& r) {
  if (auto* i = std::get_if<StructuralInconclusive>(&r)) return i->message;
  return "<not inconclusive>";
}
// An inconclusive result gives an empty list, so a test that expects no indicators must check the
// verdict separately.
std::vector<std::string> indicators(const ElfScanResult& r) {
  if (auto* t = std::get_if<StructuralThreat>(&r)) return t->indicators;
  if (auto* c = std::get_if<ElfStructuralReport>(&r)) return c->indicators;
  return {};
}

TEST(ElfScanner, DynamicImageIsClean) {
  ElfSpec spec;
  // The empty name in the middle must be dropped without disturbing the order of the others.
  spec.needed = {"libc.so.6", "", "libm.so.6"};
  spec.dynamic_symbols = {{"puts", false}, {"main", true}};
  const ElfScanResult r = scan_elf(view(testimg::build_elf(spec)));
  ASSERT_TRUE(std::holds_alternative<ElfStructuralReport>(r)) << inconclusive(r);
  const auto& rep = std::get<ElfStructuralReport>(r);
  EXPECT_EQ(rep.libraries, (std::vector<std::string>{"libc.so.6", "libm.so.6"}));
  // Two libraries still give a single DT_NEEDED indicator.
  EXPECT_EQ(rep.indicators, (std::vector<std::string>{"dt:DT_NEEDED"}));
  EXPECT_EQ(rep.score, 0.0f);

  // The dynamic symbols remain, so the image is still dynamic but names no library.
  spec.needed.clear();
  EXPECT_EQ(indicators(scan_elf(view(testimg::build_elf(spec)))), (std::vector<std::string>{"dt:present"}));
}

TEST(ElfScanner, HeaderRefusals) {
  const Buf img = testimg::build_elf({});
  // Fifteen bytes is one short of the identification block, and 63 on the next line is one short
  // of the 64-byte header; each has its own message.
  EXPECT_EQ(inconclusive(scan_elf(bin::Bytes(img.data(), 15))), "not an elf image");
  EXPECT_EQ(inconclusive(scan_elf(bin::Bytes(img.data(), 63))), "velk-exe parse failed: elf header truncated");
  Buf mz = img;
  mz[0] = 'M';
  EXPECT_EQ(inconclusive(scan_elf(view(mz))), "object is not elf");
  Buf cls = img;
  // Byte 4 holds the class, where 1 is 32-bit and 2 is 64-bit; 3 is the first value above them.
  cls[4] = 3;
  EXPECT_EQ(inconclusive(scan_elf(view(cls))), "velk-exe parse failed: invalid elf class");
  Buf ph = img;
  // Offset 0x20 is the 64-bit program header offset. Setting it to the image size puts the table
  // just past the last byte.
  testimg::put(ph, 0x20, img.size(), 8);
  EXPECT_EQ(inconclusive(scan_elf(view(ph))), "velk-exe parse failed: program header table out of range");
  // Every strict prefix of a clean image (its section header table is last)
  // is at least inconclusive.
  for (std::size_t len = 0; len < img.size(); ++len) {
    EXPECT_TRUE(std::holds_alternative<StructuralInconclusive>(scan_elf(bin::Bytes(img.data(), len)))) << len;
  }
}

TEST(ElfScanner, SectionHeaderTable) {
  ElfSpec zero;
  zero.section_headers = false;
  EXPECT_EQ(inconclusive(scan_elf(view(testimg::build_elf(zero)))), "elf inconclusive score=0.55; ZeroSectionHeaders");
  // Packed as well: a threat.
  zero.segments = {ElfSegment{1, 4, testimg::cyclic(4096)}};
  // The same read-only load is clean in ProgramHeaders, where section headers are present; high
  // entropy and the missing table together make the threat.
  EXPECT_TRUE(std::holds_alternative<StructuralThreat>(scan_elf(view(testimg::build_elf(zero)))));

  const Buf img = testimg::build_elf({});
  Buf past = img;
  // Offset 0x28 is the section header offset. A table past the end is reported both as corrupt and
  // as empty, yet the score is 0.75, the same as for the empty table alone below.
  testimg::put(past, 0x28, img.size(), 8);
  EXPECT_EQ(inconclusive(scan_elf(view(past))),
            "elf inconclusive score=0.75; CorruptSectionHeaders;CorruptSectionHeaders:empty-table");
  Buf small_entries = img;  // table inside the buffer, entries too small to read
  // Offset 0x3A is the section header entry size; 8 is far below the 64 bytes of a 64-bit entry.
  testimg::put(small_entries, 0x3A, 8, 2);
  EXPECT_EQ(inconclusive(scan_elf(view(small_entries))), "elf inconclusive score=0.75; CorruptSectionHeaders:empty-table");
}

TEST(ElfScanner, ProgramHeaders) {
  struct Case {
    const char* label;
    std::vector<ElfSegment> segments;
    std::vector<std::string> indicators;
    // Matches the order of the alternatives in StructuralScanResult, so it can be compared with
    // index().
    int verdict;  // 0 clean, 1 threat, 2 inconclusive
  };
  // Type 0x6474e551 is PT_GNU_STACK and type 1 is PT_LOAD; flags add 1 for execute, 2 for write
  // and 4 for read. A cycle through all 256 byte values has 8.00 bits of entropy and one through
  // 128 values has 7.00, which must not count as packed. The last case places its load at offset 1
  // << 30, or 1073741824, far past the end.
  const std::vector<Case> cases = {
      {"rwx stack", {ElfSegment{0x6474e551, 7, {}}}, {"RwxGnuStack"}, 1},
      {"executable stack", {ElfSegment{0x6474e551, 5, {}}}, {"ExecutableGnuStack"}, 1},
      {"rw stack", {ElfSegment{0x6474e551, 6, {}}}, {}, 0},
      {"packed executable load", {ElfSegment{1, 5, testimg::cyclic(4096)}},
       {"HighEntropyPacked:PT_LOAD:8.00", "SuspiciousExecutablePtLoadPacking:8.00"}, 1},
      // Data of high entropy (tables, constants) is not packed code by itself.
      {"hot data load", {ElfSegment{1, 6, testimg::cyclic(4096)}}, {}, 0},
      {"hot read-only load", {ElfSegment{1, 4, testimg::cyclic(4096)}}, {}, 0},
      {"entropy 7.00", {ElfSegment{1, 5, testimg::cyclic(4096, 128)}}, {}, 0},
      {"load past the end", {ElfSegment{1, 5, testimg::filled(16), 1u << 30}}, {"pt-load-unreadable:off=1073741824"}, 2},
  };
  for (const Case& c : cases) {
    ElfSpec spec;
    spec.segments = c.segments;
    const ElfScanResult r = scan_elf(view(testimg::build_elf(spec)));
    ASSERT_EQ(static_cast<int>(r.index()), c.verdict) << c.label << ": " << inconclusive(r);
    // An inconclusive result has only a message, so the expected indicators are searched for
    // inside it.
    if (c.verdict == 2) {
      EXPECT_NE(inconclusive(r).find(velk::join(c.indicators, ";")), std::string::npos) << c.label;
    } else {
      EXPECT_EQ(indicators(r), c.indicators) << c.label;
    }
  }
}

TEST(ElfScanner, UpxMarks) {
  ElfSpec section;
  section.sections = {ElfSection{"upx0", 1, testimg::filled(16)}};
  EXPECT_EQ(indicators(scan_elf(view(testimg::build_elf(section)))), (std::vector<std::string>{"upx-section:upx0"}));
  ElfSpec magic;
  Buf data = testimg::filled(64);
  // The mark sits inside an executable load, away from its start, so finding it takes a search of
  // the contents.
  testimg::put_bytes(data, 20, "UPX!");
  magic.segments = {ElfSegment{1, 5, data}};
  EXPECT_EQ(indicators(scan_elf(view(testimg::build_elf(magic)))), (std::vector<std::string>{"upx-magic"}));
  ElfSpec both = magic;
  both.sections = {ElfSection{".UPX1", 1, testimg::filled(16)}};
  const ElfScanResult r = scan_elf(view(testimg::build_elf(both)));
  // With a matching section name the magic is not listed as well, though it is still in the load.
  EXPECT_EQ(indicators(r), (std::vector<std::string>{"upx-section:.UPX1"}));
  EXPECT_TRUE(std::get<StructuralThreat>(r).score == 0.9f);
}

TEST(ElfScanner, DangerousFunctions) {
  struct Case {
    const char* label;
    // The flag is true when the image defines the symbol and false when it imports it.
    std::vector<std::pair<std::string, bool>> symbols;
    std::string extra_bytes;
    std::vector<std::string> indicators;
    bool threat;
  };
  // The scoped import is matched by its last part. Its plain name is then also reported from the
  // bytes, because no symbol called exactly "ptrace" accounts for it; the plain import in the
  // first case does account for its own string.
  const std::vector<Case> cases = {
      {"imported ptrace", {{"ptrace", false}}, "", {"dt:present", "dangerous-sym:ptrace"}, true},
      {"scoped import", {{"Dbg::ptrace", false}}, "",
       {"dt:present", "dangerous-sym:Dbg::ptrace", "dangerous-sym-string:ptrace"}, true},
      {"name only in the bytes", {}, "memfd_create", {"dangerous-sym-string:memfd_create"}, true},
      // A definition is the object providing the function (the C library),
      // and its export name in the string table is explained by it.
      {"exported ptrace", {{"ptrace", true}}, "", {"dt:present"}, false},
      // mprotect in the bytes is reported but is not enough for a threat.
      {"mprotect string", {}, "mprotect", {"dangerous-sym-string:mprotect"}, false},
      {"imported mprotect", {{"mprotect", false}}, "", {"dt:present", "dangerous-sym:mprotect"}, true},
  };
  for (const Case& c : cases) {
    ElfSpec spec;
    spec.dynamic_symbols = c.symbols;
    if (!c.extra_bytes.empty()) {
      // The name goes into a read-only load, outside the symbol tables, so only a search of the
      // raw bytes can find it.
      Buf data = testimg::filled(64);
      testimg::put_bytes(data, 8, c.extra_bytes);
      spec.segments = {ElfSegment{1, 4, data}};
    }
    const ElfScanResult r = scan_elf(view(testimg::build_elf(spec)));
    EXPECT_EQ(indicators(r), c.indicators) << c.label;
    EXPECT_EQ(std::holds_alternative<StructuralThreat>(r), c.threat) << c.label;
    // The score is checked only where a symbol caused the threat; the memfd_create case rests on a
    // string and has just its verdict checked.
    if (c.threat && !c.symbols.empty()) {
      EXPECT_EQ(std::get<StructuralThreat>(r).score, 0.92f) << c.label;
    }
  }
}

TEST(ElfScanner, BigEndian32BitHeaders) {
  // A 52-byte ELF32 header followed by one 32-byte program header, with everything not written
  // below left at zero.
  Buf b(52 + 32, 0);
  testimg::put_bytes(b, 0, "\x7F" "ELF");
  b[4] = 1;  // 32-bit
  b[5] = 2;  // big-endian
  // The program header offset, entry size and count. Read in the wrong byte order, 52 would become
  // 0x34000000 and lie outside the buffer.
  testimg::put(b, 0x1C, 52, 4, true);
  testimg::put(b, 0x2A, 32, 2, true);
  testimg::put(b, 0x2C, 1, 2, true);
  testimg::put(b, 52, 0x6474e551, 4, true);
  // In a 32-bit program header the flags are at offset 24, whereas the 64-bit layout has them at
  // 4. The value 7 is read, write and execute.
  testimg::put(b, 52 + 24, 7, 4, true);
  const ElfScanResult r = scan_elf(view(b));
  // The section header offset was left at zero, which accounts for the first indicator; the second
  // proves that the program header was read correctly.
  EXPECT_EQ(indicators(r), (std::vector<std::string>{"ZeroSectionHeaders", "RwxGnuStack"}));
}

// The engine hands over the first 4 MiB of a file; what the scanner needs past
// them (the header tables, 64 KiB entropy windows) is read from the file, and
// offsets are judged against the file's size.
TEST(ElfScanner, FilesLargerThanTheBytesInMemory) {
  constexpr std::size_t kHead = 4u << 20;
  ElfSpec big_data;  // a 6 MiB image whose section table lies past 4 MiB
  // The zero-filled 6 MiB section pushes the section table past the part in memory without adding
  // entropy.
  big_data.sections = {ElfSection{".text", 1, testimg::filled(16)}, ElfSection{".data", 1, testimg::filled(6u << 20, 0)}};
  ElfSpec upx_name = big_data;
  upx_name.sections.push_back(ElfSection{"upx1", 1, testimg::filled(16)});
  ElfSpec late_load;  // a PT_LOAD past 4 MiB
  late_load.segments = {ElfSegment{1, 4, testimg::filled(kHead + 4096, 0)}, ElfSegment{1, 5, testimg::cyclic(4096)}};
  const Buf whole = testimg::build_elf(big_data);
  // Taken from the built header, so the test does not depend on how the builder lays out sections.
  const std::uint64_t shoff = bin::Reader(view(whole)).u64(0x28);
  const Buf late = testimg::build_elf(late_load);
  // The second load follows the 64-byte header, two 56-byte program headers and the first load:
  // 4194304 + 4096 + 64 + 112 = 4198576.
  const std::uint64_t late_off = kHead + 4096 + 64 + 2 * 56;
  // If the table lay within the first 4 MiB, the cases below would pass without reading the file.
  ASSERT_GT(shoff, kHead);

  struct Case {
    const char* label;
    Buf image;
    std::uint64_t size;  // of the file
    bool fail_reads;
    std::string want;  // "clean", or the inconclusive message, or "threat:" + indicators
  };
  // A size of shoff + 10 leaves only ten bytes of the table, so it is out of range. When the table
  // is in range but the read fails, just the empty-table indicator appears. The upx1 case uses
  // size 0, which stands for the image's own size.
  const std::vector<Case> cases = {
      {"table past 4 MiB", whole, whole.size(), false, "clean"},
      {"file cut before the table", whole, shoff + 10, false,
       "elf inconclusive score=0.75; CorruptSectionHeaders;CorruptSectionHeaders:empty-table"},
      {"table cannot be read", whole, whole.size(), true, "elf inconclusive score=0.75; CorruptSectionHeaders:empty-table"},
      {"names past 4 MiB", testimg::build_elf(upx_name), 0, false, "threat:upx-section:upx1"},
      {"load past 4 MiB", late, late.size(), false,
       "threat:HighEntropyPacked:PT_LOAD:8.00;SuspiciousExecutablePtLoadPacking:8.00"},
      {"file cut before the load", late, late_off + 100, false,
       "elf inconclusive score=0.75; CorruptSectionHeaders;CorruptSectionHeaders:empty-table;pt-load-unreadable:off=" +
           std::to_string(late_off)},
  };
  for (const Case& c : cases) {
    testimg::PartlyInMemory file{c.image, c.size != 0 ? c.size : c.image.size(), kHead, c.fail_reads};
    const ElfScanResult r = scan_elf(file.file());
    if (c.want == "clean") {
      EXPECT_TRUE(std::holds_alternative<ElfStructuralReport>(r)) << c.label << ": " << inconclusive(r);
    } else if (c.want.starts_with("threat:")) {
      ASSERT_TRUE(std::holds_alternative<StructuralThreat>(r)) << c.label << ": " << inconclusive(r);
      // Seven is the length of the "threat:" prefix.
      EXPECT_EQ(velk::join(indicators(r), ";"), c.want.substr(7)) << c.label;
    } else {
      EXPECT_EQ(inconclusive(r), c.want) << c.label;
    }
    // Never the file again as a whole: the tables and one entropy window.
    EXPECT_LT(file.bytes_read(), 128u * 1024) << c.label;
    // A read that ended before the 4 MiB mark would fetch bytes already in memory.
    for (const auto& [off, len] : file.reads) EXPECT_GE(off + len, kHead) << c.label;
  }
}

TEST(ElfScanner, SystemBinariesAreNotThreats) {
  struct Case {
    const char* path;
    const char* needed;
  };
  // The C library defines functions such as ptrace and mprotect itself, so it checks on a real
  // file that definitions are not taken for imports.
  for (const Case c : {Case{"/bin/ls", "libc.so.6"}, Case{"/lib/x86_64-linux-gnu/libc.so.6", "ld-linux-x86-64.so.2"}}) {
    const Buf b = velk::testing::read_file_bytes(c.path, 4u << 20);  // the engine hands over at most 4 MiB
    // The skip leaves the whole test, so a missing first file means the second is not scanned
    // either.
    if (b.empty()) GTEST_SKIP() << c.path << " not present";
    const ElfScanResult r = scan_elf(view(b));
    ASSERT_TRUE(std::holds_alternative<ElfStructuralReport>(r)) << c.path << ": " << inconclusive(r) << " "
                                                                << velk::join(indicators(r), ";");
    const auto& libs = std::get<ElfStructuralReport>(r).libraries;
    EXPECT_NE(std::find(libs.begin(), libs.end(), c.needed), libs.end()) << c.path;
  }
}

}  // namespace
}  // namespace velk
