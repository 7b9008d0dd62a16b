/*
 * Builds Mach-O and fat images from small specs, runs scan_macho over them and compares the
 * outcome with exact expected text. A result is one of three alternatives: a report, a threat or
 * an inconclusive message. The small helpers pull the comparable part out of whichever one came
 * back. Indicator lists are compared in order, so the sequence in which the scanner records its
 * findings is part of what is pinned here. The PartlyInMemory cases give the scanner only the
 * first bytes of an image and record the reads it makes for the rest.
 */
#include "scanning/structural/macho_scanner.h"

#include <gtest/gtest.h>

#include "formats/testing/image_builders.h"
#include "velk/base/strings.h"
#include "velk/testing/samples.h"

namespace velk {
namespace {

using testimg::Buf;
using testimg::MachoSegment;
using testimg::MachoSpec;
using velk::testing::bytes_of;

// Hands over a pointer and a length. A temporary Buf passed here lives only to the end of the full
// expression, so scan it in that same statement instead of keeping the Bytes.
bin::Bytes view(const Buf& b) { return bin::Bytes(b.data(), b.size()); }

// For the other two alternatives a marker text comes back, so a wrong verdict shows up as a
// readable mismatch instead of a bad_variant_access. It also serves as the failure detail of the
// ASSERTs.
std::string inconclusive(const MachoScanResult& r) {
  if (auto* i = std::get_if<StructuralInconclusive>(&r)) return i->message;
  return "<not inconclusive>";
}
// An inconclusive result gives an empty list, because its indicators exist only inside the
// message; tests of that verdict compare inconclusive() instead.
std::vector<std::string> indicators(const MachoScanResult& r) {
  if (auto* t = std::get_if<StructuralThreat>(&r)) return t->indicators;
  if (auto* c = std::get_if<MachoStructuralReport>(&r)) return c->indicators;
  return {};
}

// The baseline that other tests alter one field at a time. The two libraries use different load
// command numbers; both are expected among the libraries, yet only one LC_LOAD_DYLIB indicator is.
MachoSpec signed_program() {
  MachoSpec s;
  s.segments = {MachoSegment{"__TEXT", testimg::filled(256)}, MachoSegment{"__DATA", testimg::cyclic(256, 16), 3, 3}};
  s.dylibs = {{0xC, "/usr/lib/libSystem.B.dylib"}, {0x80000018, "/usr/lib/libz.dylib"}};
  s.code_signature = true;
  return s;
}

TEST(MachoScanner, SignedProgramIsClean) {
  for (const bool is64 : {true, false}) {
    MachoSpec spec = signed_program();
    spec.is64 = is64;
    const MachoScanResult r = scan_macho(view(testimg::build_macho(spec)));
    // Fatal on purpose: std::get below would throw on another alternative.
    ASSERT_TRUE(std::holds_alternative<MachoStructuralReport>(r)) << inconclusive(r);
    const auto& rep = std::get<MachoStructuralReport>(r);
    EXPECT_EQ(rep.libraries, (std::vector<std::string>{"/usr/lib/libSystem.B.dylib", "/usr/lib/libz.dylib"}));
    EXPECT_EQ(rep.indicators, (std::vector<std::string>{"lc:LC_LOAD_DYLIB", "lc:LC_CODE_SIGNATURE"}));
    // The __DATA bytes hold 16 values equally often, 16 times each in 256 bytes, so the entropy is
    // log2(16) = 4.
    EXPECT_DOUBLE_EQ(rep.dataEntropy, 4.0);
    EXPECT_TRUE(rep.hasCodeSignature);
    EXPECT_FALSE(rep.fromFat);
  }
}

TEST(MachoScanner, EntropyOfSegments) {
  struct Case {
    const char* label;
    MachoSegment segment;
    bool signature;
    std::vector<std::string> indicators;
    int verdict;  // 0 clean, 1 threat, 2 inconclusive
    float score;
  };
  // A __TEXT segment without execute rights that measures 7.81 counts as text only.
  Buf seven_five = testimg::cyclic(2048, 128);
  // Half of the byte values now occur 24 times in 4096 and the other half 8 times: 0.75 *
  // log2(4096/24) + 0.25 * log2(512) = 5.56 + 2.25 = 7.81.
  testimg::append(seven_five, testimg::cyclic(2048, 256));
  // The pairs that differ only in the signature show its weight: high text entropy is inconclusive
  // at 0.75 when signed and a threat at 0.85 when unsigned, while a packed executable segment is a
  // threat either way. The last row sets 7 in just one of its two protection fields, which is
  // enough for the rwx finding.
  const std::vector<Case> cases = {
      {"packed executable, signed", MachoSegment{"__TEXT", testimg::cyclic(4096)}, true,
       {"lc:LC_CODE_SIGNATURE", "SuspiciousExecutableSegmentPacking:__TEXT:8.00"}, 1, 0.88f},
      {"packed executable, unsigned", MachoSegment{"__TEXT", testimg::cyclic(4096)}, false,
       {"SuspiciousExecutableSegmentPacking:__TEXT:8.00", "code-signature-absent", "unsigned-with-structural-risk"}, 1,
       0.88f},
      {"high text entropy, signed", MachoSegment{"__TEXT", seven_five, 1, 1}, true,
       {"lc:LC_CODE_SIGNATURE", "HighEntropyPacked"}, 2, 0.75f},
      {"high text entropy, unsigned", MachoSegment{"__TEXT", seven_five, 1, 1}, false,
       {"HighEntropyPacked", "code-signature-absent", "unsigned-with-structural-risk"}, 1, 0.85f},
      {"rwx segment", MachoSegment{"__RWX", testimg::filled(64), 7, 7}, true,
       {"lc:LC_CODE_SIGNATURE", "rwx-segment:__RWX"}, 1, 0.9f},
      {"segment past the end", MachoSegment{"__LINKEDIT", testimg::filled(64), 1, 1, 1u << 20}, true,
       {"lc:LC_CODE_SIGNATURE", "segment-unreadable:__LINKEDIT"}, 2, 0.0f},
      {"invalid name counts as empty", MachoSegment{"\xFF\xFE", testimg::filled(64), 7, 1}, true,
       {"lc:LC_CODE_SIGNATURE", "rwx-segment:"}, 1, 0.9f},
  };
  for (const Case& c : cases) {
    MachoSpec spec;
    spec.segments = {c.segment};
    spec.code_signature = c.signature;
    const MachoScanResult r = scan_macho(view(testimg::build_macho(spec)));
    // The verdict numbers are the variant's alternative indexes, so reordering the alternatives of
    // MachoScanResult breaks this table.
    ASSERT_EQ(static_cast<int>(r.index()), c.verdict) << c.label << ": " << inconclusive(r);
    if (c.verdict == 2) {
      EXPECT_EQ(inconclusive(r), "macho inconclusive score=" + bin::two_decimals(c.score) + "; " +
                                     velk::join(c.indicators, ";"))
          << c.label;
    } else {
      EXPECT_EQ(indicators(r), c.indicators) << c.label;
    }
    if (c.verdict == 1) {
      // The threat rows run from 0.85 to 0.90, so the floor changes none of them; it matters for a
      // new row that lists a lower raw score.
      EXPECT_EQ(std::get<StructuralThreat>(r).score, std::max(c.score, 0.85f)) << c.label;
    }
  }
}

// A single image's segments past the bytes in memory are judged against the
// file's size and measured from the file.
TEST(MachoScanner, SegmentsPastTheBytesInMemory) {
  MachoSpec spec = signed_program();
  spec.segments.push_back(MachoSegment{"__PACKED", testimg::cyclic(4096)});
  const Buf img = testimg::build_macho(spec);
  const std::size_t head = img.size() - 4096;  // the last segment lies past the bytes in memory
  testimg::PartlyInMemory whole{img, img.size(), head};
  EXPECT_NE(velk::join(indicators(scan_macho(whole.file())), ";").find("SuspiciousExecutableSegmentPacking:__PACKED:8.00"),
            std::string::npos);
  // Exactly the last segment's 4096 bytes are fetched; the headers and the earlier segments come
  // from memory.
  EXPECT_EQ(whole.bytes_read(), 4096u);
  // The file is said to be one byte shorter, so the segment ends one byte past it. The whole
  // segment then counts as unreadable, and the empty read list below shows this is decided from
  // the size before any read.
  testimg::PartlyInMemory cut{img, img.size() - 1, head};
  EXPECT_EQ(inconclusive(scan_macho(cut.file())),
            "macho inconclusive score=0.00; lc:LC_LOAD_DYLIB;lc:LC_CODE_SIGNATURE;segment-unreadable:__PACKED");
  EXPECT_TRUE(cut.reads.empty());
}

// A fat container's slices past the bytes in memory are read from the file:
// the slice's header and load commands, then its segments' windows.
TEST(MachoScanner, FatSlicesPastTheBytesInMemory) {
  constexpr std::size_t kHead = 4u << 20;
  MachoSpec first = signed_program();
  // The filler alone is as long as the part held in memory, which pushes the second slice wholly
  // past it.
  first.segments.push_back(MachoSegment{"__LINKEDIT", testimg::filled(kHead, 0), 1, 1});
  MachoSpec second = signed_program();
  second.is64 = false;
  second.code_signature = false;
  second.segments.push_back(MachoSegment{"__PACKED", testimg::cyclic(8192)});
  const Buf fat = testimg::build_fat({testimg::build_macho(first), testimg::build_macho(second)});
  ASSERT_GT(fat.size(), kHead + 8192);

  testimg::PartlyInMemory file{fat, fat.size(), kHead};
  const MachoScanResult r = scan_macho(file.file());
  ASSERT_TRUE(std::holds_alternative<StructuralThreat>(r)) << inconclusive(r);
  // Each slice's own findings come first and its fat-arch line closes them. The first slice has
  // nothing suspicious, yet the second one's packed segment makes the whole container a threat.
  EXPECT_EQ(indicators(r), (std::vector<std::string>{"lc:LC_LOAD_DYLIB", "lc:LC_CODE_SIGNATURE", "fat-arch:0:is64=true",
                                                     "lc:LC_LOAD_DYLIB", "SuspiciousExecutableSegmentPacking:__PACKED:8.00",
                                                     "code-signature-absent", "unsigned-with-structural-risk",
                                                     "fat-arch:1:is64=false"}));
  for (const auto& [off, len] : file.reads) EXPECT_LE(len, 65536u);
  // Four windows of 64 KiB at most, so the scanner cannot be loading a multi-megabyte container to
  // judge one slice.
  EXPECT_LE(file.bytes_read(), 4u * 65536u);

  // A second slice that the file no longer holds is a failed slice.
  testimg::PartlyInMemory cut{fat, fat.size() - 1, kHead};
  EXPECT_EQ(inconclusive(scan_macho(cut.file())),
            "macho inconclusive score=0.55; lc:LC_LOAD_DYLIB;lc:LC_CODE_SIGNATURE;fat-arch:0:is64=true;"
            "fat-arch:1:parse-failed:slice out of range;fat-partial-parse");
}

TEST(MachoScanner, Encryption) {
  MachoSpec spec = signed_program();
  // Both commands are listed, but only the one with a non-zero second value is reported as
  // encrypted.
  spec.encryption = {{false, 0}, {true, 1}};
  const MachoScanResult r = scan_macho(view(testimg::build_macho(spec)));
  ASSERT_TRUE(std::holds_alternative<StructuralThreat>(r));
  EXPECT_EQ(indicators(r), (std::vector<std::string>{"lc:LC_LOAD_DYLIB", "lc:LC_CODE_SIGNATURE", "lc:LC_ENCRYPTION_INFO",
                                                     "lc:LC_ENCRYPTION_INFO_64", "encrypted-segment:64"}));
}

TEST(MachoScanner, IncompleteAndBrokenImages) {
  MachoSpec bare;
  EXPECT_EQ(inconclusive(scan_macho(view(testimg::build_macho(bare)))),
            "macho incomplete: magic-only or segmentless image (truncated/corrupt)");
  // The literal is split because a hex escape takes in all hex digits that follow, and E is one.
  EXPECT_EQ(inconclusive(scan_macho(view(bytes_of("\x7F" "ELF....")))), "object is not macho/fat");
  const Buf img = testimg::build_macho(signed_program());
  // A 64-bit header takes 32 bytes, so 31 is one short; 40 bytes hold the header but only 8 bytes
  // of its commands.
  EXPECT_EQ(inconclusive(scan_macho(bin::Bytes(img.data(), 31))), "velk-exe parse failed: mach-o header truncated");
  EXPECT_EQ(inconclusive(scan_macho(bin::Bytes(img.data(), 40))), "velk-exe parse failed: load commands out of range");
  Buf small = img;
  testimg::put(small, 32 + 4, 4, 4);  // first command's size below 8
  EXPECT_EQ(inconclusive(scan_macho(view(small))), "velk-exe parse failed: load command size too small");
  // No strict prefix is clean: cut inside the commands it fails to parse,
  // cut inside the segments' data they are unreadable.
  for (std::size_t len = 0; len < img.size(); ++len) {
    EXPECT_TRUE(std::holds_alternative<StructuralInconclusive>(scan_macho(bin::Bytes(img.data(), len)))) << len;
  }
}

TEST(MachoScanner, FatContainers) {
  MachoSpec thin = signed_program();
  const Buf slice64 = testimg::build_macho(thin);
  thin.is64 = false;
  const Buf slice32 = testimg::build_macho(thin);
  Buf archive = bytes_of("!<arch>\n");
  testimg::append(archive, testimg::filled(64, ' '));

  const MachoScanResult both = scan_macho(view(testimg::build_fat({slice64, slice32})));
  ASSERT_TRUE(std::holds_alternative<MachoStructuralReport>(both)) << inconclusive(both);
  const auto& rep = std::get<MachoStructuralReport>(both);
  EXPECT_TRUE(rep.fromFat);
  EXPECT_EQ(rep.libraries.size(), 2u);  // the same two, merged once
  // Unlike the libraries, indicators are not merged: the same two load command lines appear once
  // per slice.
  EXPECT_EQ(rep.indicators, (std::vector<std::string>{"lc:LC_LOAD_DYLIB", "lc:LC_CODE_SIGNATURE", "fat-arch:0:is64=true",
                                                      "lc:LC_LOAD_DYLIB", "lc:LC_CODE_SIGNATURE", "fat-arch:1:is64=false"}));

  // One good slice does not make up for one that could not be judged: the container stays
  // inconclusive at 0.55, and the good slice's findings are still listed.
  const MachoScanResult partial = scan_macho(view(testimg::build_fat({archive, slice64})));
  EXPECT_EQ(inconclusive(partial),
            "macho inconclusive score=0.55; fat-arch:0:archive-not-macho;lc:LC_LOAD_DYLIB;lc:LC_CODE_SIGNATURE;"
            "fat-arch:1:is64=true;fat-partial-parse");

  Buf tiny = testimg::filled(8);
  Buf broken = slice64;
  testimg::put(broken, 20, 1u << 30, 4);  // sizeofcmds past the slice
  EXPECT_EQ(inconclusive(scan_macho(view(testimg::build_fat({archive, tiny, broken})))),
            "fat container with no parseable macho slices; errors=3");

  Buf out_of_range = testimg::build_fat({slice64});
  // The fat header takes 8 bytes and an entry's size field lies 12 bytes into the entry. The value
  // is written big-endian, as fat headers are, and reaches far past the container.
  testimg::put(out_of_range, 8 + 12, 1u << 20, 4, true);
  const MachoScanResult oor = scan_macho(view(out_of_range));
  EXPECT_EQ(inconclusive(oor), "fat container with no parseable macho slices; errors=1");

  // The buffer ends right after the count, so the expected message shows that 65 is refused before
  // the entries are looked for.
  Buf many(8, 0);
  testimg::put(many, 0, 0xCAFEBABE, 4, true);
  testimg::put(many, 4, 65, 4, true);
  EXPECT_EQ(inconclusive(scan_macho(view(many))), "velk-exe parse failed: too many fat architectures");
}

}  // namespace
}  // namespace velk
