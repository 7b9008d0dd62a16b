/*
 * Checks byte_entropy and scan_pe on PE images assembled from a PeSpec, covering refusals,
 * truncation, section findings, imports, mitigations and files only partly in memory. A test
 * typically changes a few fields of the default spec, builds the image, scans it and compares the
 * verdict, score and ordered indicators. Setting a certificate matters in many of them: without
 * one the scanner adds authenticode-absent, and some findings then turn from inconclusive into a
 * threat. Scores are compared exactly, so a change of weights in the scanner shows up here.
 */
#include "scanning/structural/pe_scanner.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "formats/testing/image_builders.h"
#include "velk/base/strings.h"

namespace velk {
namespace {

using testimg::Buf;
using testimg::PeSection;
using testimg::PeSpec;

bin::Bytes view(const Buf& b) { return bin::Bytes(b.data(), b.size()); }

// ASSERT macros need a function returning void, so this one records a non-fatal failure and hands
// back an empty report; the caller's later checks still run against default values.
PeStructuralReport clean(const PeScanResult& r) {
  EXPECT_TRUE(std::holds_alternative<PeStructuralReport>(r));
  return std::holds_alternative<PeStructuralReport>(r) ? std::get<PeStructuralReport>(r) : PeStructuralReport{};
}
std::string inconclusive(const PeScanResult& r) {
  if (auto* i = std::get_if<StructuralInconclusive>(&r)) return i->message;
  return "<not inconclusive>";
}
// Returns a copy, so the value stays valid when the scan result was a temporary of the calling
// expression.
std::optional<StructuralThreat> threat(const PeScanResult& r) {
  if (auto* t = std::get_if<StructuralThreat>(&r)) return *t;
  return std::nullopt;
}

TEST(ByteEntropy, KnownDistributions) {
  // Empty input is defined as 0, with no division by a zero length.
  EXPECT_EQ(byte_entropy({}), 0.0);
  EXPECT_EQ(byte_entropy(view(testimg::filled(1000))), 0.0);
  EXPECT_DOUBLE_EQ(byte_entropy(view(testimg::cyclic(4096))), 8.0);
  EXPECT_DOUBLE_EQ(byte_entropy(view(testimg::cyclic(1024, 128))), 7.0);
  // An odd length makes the two values uneven, 501 against 500, so the result lies just below 1
  // bit; the formula is written out because no round number fits.
  EXPECT_DOUBLE_EQ(byte_entropy(view(testimg::cyclic(1001, 2))), -(501.0 / 1001 * std::log2(501.0 / 1001) +
                                                                    500.0 / 1001 * std::log2(500.0 / 1001)));
}

TEST(PeScanner, PlainSignedImageIsClean) {
  PeSpec spec;
  spec.certificate = true;
  // The overlay count includes the certificate: 496 + 16 = 512, the largest size that raises no
  // indicator.
  spec.overlay = 512 - 16;  // certificate + padding: 512 bytes past the sections
  const Buf img = testimg::build_pe(spec);
  const PeStructuralReport r = clean(scan_pe(view(img)));
  EXPECT_TRUE(r.isValidPe);
  EXPECT_TRUE(r.hasAuthenticode);
  EXPECT_EQ(r.overlayBytes, 512u);
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_TRUE(r.indicators.empty()) << velk::join(r.indicators, ";");
  EXPECT_FALSE(r.missingAslr);
  EXPECT_FALSE(r.missingNx);
}

TEST(PeScanner, EarlyRefusals) {
  EXPECT_EQ(inconclusive(scan_pe(bin::Bytes{})), "empty pe buffer");
  // The signature is right, but 63 bytes are one short of a DOS header, so the length has to be
  // checked as well as the two letters.
  Buf mz(63, 0);
  mz[0] = 'M';
  mz[1] = 'Z';
  EXPECT_EQ(inconclusive(scan_pe(view(mz))), "not an mz/pe image");
  Buf notmz = testimg::build_pe({});
  notmz[0] = 'Z';
  EXPECT_EQ(inconclusive(scan_pe(view(notmz))), "not an mz/pe image");
  PeSpec rom;
  // Neither 0x10B (PE32) nor 0x20B (PE32+), the two optional header formats the scanner accepts.
  rom.magic_override = 0x107;
  EXPECT_EQ(inconclusive(scan_pe(view(testimg::build_pe(rom)))), "object is not pe32/pe32+");
  PeSpec none;
  none.sections.clear();
  none.entry_point = 0;
  EXPECT_EQ(inconclusive(scan_pe(view(testimg::build_pe(none)))), "pe has zero sections");
}

// Truncation at each header boundary gives the reader's own message; every
// shorter prefix of a clean image is at least inconclusive, never clean.
TEST(PeScanner, TruncatedImages) {
  PeSpec spec;
  spec.certificate = true;
  spec.imports = {{"KERNEL32.dll", {"ExitProcess"}}};
  const Buf img = testimg::build_pe(spec);
  // Proves the uncut image is clean, so the verdicts below can only come from the missing bytes.
  ASSERT_TRUE(std::holds_alternative<PeStructuralReport>(scan_pe(view(img))));
  const std::size_t opt_end = testimg::kPeOpt + 224;
  // The lengths sit on either side of each boundary. Signature and file header take 4 + 20 = 24
  // bytes, so 23 is one short; a section header takes 40, so 79 bytes is one short of two.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {64, "velk-exe parse failed: pe header out of range"},
      {testimg::kPeNt + 23, "velk-exe parse failed: pe header out of range"},
      {testimg::kPeNt + 24, "velk-exe parse failed: optional header out of range"},
      {opt_end - 1, "velk-exe parse failed: optional header out of range"},
      {opt_end, "velk-exe parse failed: section table out of range"},
      {opt_end + 79, "velk-exe parse failed: section table out of range"},
  };
  for (const auto& [len, message] : cases) {
    EXPECT_EQ(inconclusive(scan_pe(bin::Bytes(img.data(), len))), message) << len;
  }
  // The longest prefix tried lacks 17 bytes, the certificate and one byte before it. Cuts within
  // the certificate itself are left out, so nothing is promised for them.
  for (std::size_t len = 0; len < img.size() - 16; ++len) {  // the last 16 bytes are the certificate
    const PeScanResult r = scan_pe(bin::Bytes(img.data(), len));
    EXPECT_TRUE(std::holds_alternative<StructuralInconclusive>(r)) << len;
  }
}

TEST(PeScanner, OverlayThreshold) {
  // The limit is exclusive: 512 bytes pass without a finding and 513 are reported. The 16 bytes
  // taken off below are the certificate's, which the scanner counts as overlay.
  for (const std::size_t overlay : {512u, 513u}) {
    PeSpec spec;
    spec.certificate = true;
    spec.overlay = overlay - 16;
    const PeScanResult r = scan_pe(view(testimg::build_pe(spec)));
    if (overlay == 512) {
      EXPECT_EQ(clean(r).overlayBytes, 512u);
    } else {
      EXPECT_EQ(inconclusive(r), "pe inconclusive score=0.55; overlay-bytes:513");
    }
  }
}

// Whole-image entropy alone: a threat without a certificate table,
// inconclusive with one.
TEST(PeScanner, WholeImagePacking) {
  // The high-entropy data sits in a section without execute rights, so the section pass stays
  // silent and only the measure over the whole image can react. At 64 KiB it far outweighs the 512
  // plain bytes of .text.
  PeSpec spec;
  spec.sections = {PeSection{".text", 0x60000020, testimg::filled(512)},
                   PeSection{".rsrc", 0x40000040, testimg::cyclic(65536)}};
  const Buf unsigned_img = testimg::build_pe(spec);
  const std::optional<StructuralThreat> t = threat(scan_pe(view(unsigned_img)));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->reason, "pe structural threat");
  EXPECT_EQ(t->score, 0.85f);
  EXPECT_EQ(t->indicators, (std::vector<std::string>{"HighEntropyPacked", "authenticode-absent",
                                                     "unsigned-with-structural-risk"}));
  // Nothing but the certificate changes, and the verdict drops from a threat at 0.85 to
  // inconclusive at 0.75.
  spec.certificate = true;
  EXPECT_EQ(inconclusive(scan_pe(view(testimg::build_pe(spec)))), "pe inconclusive score=0.75; HighEntropyPacked");
}

struct SectionCase {
  const char* label;
  PeSection section;
  std::vector<std::string> indicators;  // expected beyond the clean image's
  float score;
  int verdict;  // 0 clean, 1 threat, 2 inconclusive
};

TEST(PeScanner, SectionPass) {
  // The top digit of the flags carries the rights: 2 is execute, 4 read and 8 write, so 0x6 is
  // read and execute and 0xE is all three. These specs have no certificate, hence
  // authenticode-absent in each row; by itself it leaves an image clean at score 0. In the invalid
  // name, the lone FF and the unfinished pair E2 82 each become a single replacement character, so
  // five raw bytes turn into four characters.
  const std::vector<SectionCase> cases = {
      {"exec entropy 8.00", PeSection{".text", 0x60000020, testimg::cyclic(4096)},
       {"SuspiciousExecutableSectionPacking:.text:8.00", "authenticode-absent", "unsigned-with-structural-risk"},
       0.88f, 1},
      {"exec entropy 7.00 does not count", PeSection{".text", 0x60000020, testimg::cyclic(4096, 128)},
       {"authenticode-absent"}, 0.0f, 0},
      {"non-exec entropy 8.00", PeSection{".data", 0x40000040, testimg::cyclic(4096)}, {"authenticode-absent"}, 0.0f, 0},
      {"rwx low entropy", PeSection{".text", 0xE0000020, testimg::filled(512)},
       {"rwx-section:.text", "authenticode-absent"}, 0.9f, 1},
      // Uninitialised data has no bytes in the file; only its rights count.
      {"uninitialised data of raw size 0", PeSection{".bss", 0xC0000080, {}, 0, 0, 0x1000}, {"authenticode-absent"},
       0.0f, 0},
      {"uninitialised rwx data of raw size 0", PeSection{"UPX0", 0xE0000080, {}, 0, 0, 0x1000},
       {"rwx-section:UPX0", "authenticode-absent"}, 0.9f, 1},
      {"code of raw size 0", PeSection{".text", 0x60000020, {}, 0, 0, 0x1000},
       {"section-unreadable:.text", "authenticode-absent"}, 0.0f, 2},
      {"raw data past the end", PeSection{".text", 0x60000020, testimg::filled(512), 512, 0x100000},
       {"section-unreadable:.text", "authenticode-absent"}, 0.0f, 2},
      {"eight-byte name", PeSection{"ABCDEFGH", 0xE0000020, testimg::filled(512)},
       {"rwx-section:ABCDEFGH", "authenticode-absent"}, 0.9f, 1},
      {"invalid utf-8 name", PeSection{std::string("a\xFF" "b\xE2\x82", 5), 0xE0000020, testimg::filled(512)},
       {"rwx-section:a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "authenticode-absent"}, 0.9f, 1},
  };
  for (const SectionCase& c : cases) {
    PeSpec spec;
    // Zero padding keeps the whole-image entropy low.
    spec.sections = {c.section, PeSection{".pad", 0x40000040, testimg::filled(16384, 0)}};
    const PeScanResult r = scan_pe(view(testimg::build_pe(spec)));
    // The verdict is the variant's index; the order report, threat, inconclusive must match the
    // numbers in the table.
    ASSERT_EQ(static_cast<int>(r.index()), c.verdict) << c.label << ": " << inconclusive(r);
    if (const std::optional<StructuralThreat> t = threat(r)) {
      EXPECT_EQ(t->indicators, c.indicators) << c.label;
      EXPECT_EQ(t->score, std::max(c.score, 0.85f)) << c.label;
    } else if (c.verdict == 2) {
      // The inconclusive rows have no score to show: an unreadable section blocks a clean verdict
      // without adding risk.
      EXPECT_EQ(inconclusive(r), "pe inconclusive score=0.00; " + velk::join(c.indicators, ";")) << c.label;
    } else {
      EXPECT_EQ(clean(r).indicators, c.indicators) << c.label;
      EXPECT_EQ(clean(r).score, c.score) << c.label;
    }
  }
}

// Section data and the overlay past the first 4 MiB are judged against the
// file's size; each section's entropy window is read from the file.
TEST(PeScanner, FilesLargerThanTheBytesInMemory) {
  constexpr std::size_t kHead = 4u << 20;
  // The padding section is as long as the part held in memory and follows the headers, so the data
  // of the section passed in always starts past that part.
  const auto image = [](PeSection late, std::size_t overlay) {
    PeSpec spec;
    spec.certificate = true;
    spec.sections = {PeSection{".pad", 0x40000040, testimg::filled(kHead, 0)}, late};
    spec.overlay = overlay;
    return testimg::build_pe(spec);
  };
  const Buf calm = image(PeSection{".text", 0x60000020, testimg::filled(5u << 20)}, 0);
  const Buf packed = image(PeSection{".text", 0x60000020, testimg::cyclic(8192)}, 0);
  const Buf overlay = image(PeSection{".text", 0x60000020, testimg::filled(512)}, 1000);
  // Holds a reference to its image, so the three buffers above must be declared before the table
  // and outlive it.
  struct Case {
    const char* label;
    const Buf& image;
    std::uint64_t size;
    std::string want;  // "clean", "threat:" + first indicator, or the inconclusive message
  };
  // Headers take 0x400 bytes and the padding 4 MiB, so .text starts at kHead + 0x400; the second
  // row leaves just 1000 bytes of it in the file. In the last row the overlay is 1000 + 16 bytes
  // of certificate = 1016.
  const std::vector<Case> cases = {
      {"section past 4 MiB", calm, calm.size(), "clean"},
      {"file cut inside the section's window", calm, kHead + 0x400 + 1000, "pe inconclusive score=0.00; section-unreadable:.text"},
      {"packed section past 4 MiB", packed, packed.size(), "threat:SuspiciousExecutableSectionPacking:.text:8.00"},
      {"overlay past 4 MiB", overlay, overlay.size(), "pe inconclusive score=0.55; overlay-bytes:1016"},
  };
  for (const Case& c : cases) {
    testimg::PartlyInMemory file{c.image, c.size, kHead};
    const PeScanResult r = scan_pe(file.file());
    if (c.want == "clean") {
      EXPECT_TRUE(std::holds_alternative<PeStructuralReport>(r)) << c.label << ": " << inconclusive(r);
    } else if (c.want.starts_with("threat:")) {
      ASSERT_TRUE(threat(r)) << c.label << ": " << inconclusive(r);
      EXPECT_EQ(threat(r)->indicators.front(), c.want.substr(7)) << c.label;
    } else {
      EXPECT_EQ(inconclusive(r), c.want) << c.label;
    }
    for (const auto& [off, len] : file.reads) EXPECT_LE(len, 65536u) << c.label;
    // One read at most, for the late section: the padding's window starts within memory, and the
    // overlay is judged from sizes alone.
    EXPECT_LE(file.reads.size(), 1u) << c.label;
  }
}

// An import table past the bytes in memory is read from the file in bounded
// pieces; an import table that runs past the file fails the parse as it does
// in memory.
TEST(PeScanner, ImportsPastTheBytesInMemory) {
  constexpr std::size_t kHead = 4u << 20;
  // Import thunks are 4 bytes wide in PE32 and 8 in PE32+, so both layouts have to be walked
  // through file reads.
  for (const bool wide : {false, true}) {
    PeSpec spec;
    spec.pe32_plus = wide;
    spec.certificate = true;
    spec.sections = {PeSection{".text", 0x60000020, testimg::filled(kHead, 0x90)}};
    spec.imports = {{"KERNEL32.dll", {"ExitProcess", "CreateRemoteThread"}}, {"ntdll.dll", {"NtCreateThreadEx"}}};
    const Buf img = testimg::build_pe(spec);
    // Guards the premise of the test: without it a smaller image would pass while never reading
    // from the file.
    ASSERT_GT(img.size(), kHead);
    testimg::PartlyInMemory file{img, img.size(), kHead};
    const std::optional<StructuralThreat> t = threat(scan_pe(file.file()));
    ASSERT_TRUE(t.has_value()) << inconclusive(scan_pe(file.file()));
    EXPECT_EQ(t->indicators, (std::vector<std::string>{"injection-api:KERNEL32.dll!CreateRemoteThread",
                                                       "injection-api:ntdll.dll!NtCreateThreadEx"}));
    EXPECT_LE(file.bytes_read(), 2u * 65536u);
    for (const auto& [off, len] : file.reads) EXPECT_LE(len, 65536u);

    // The same table cut off by the end of the file.
    testimg::PartlyInMemory cut{img, img.size() - 40, kHead};
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // on a match, npos otherwise. The rest of the message depends on where the cut falls and is
    // left open.
    EXPECT_EQ(inconclusive(scan_pe(cut.file())).rfind("velk-exe parse failed: import", 0), 0u)
        << inconclusive(scan_pe(cut.file()));
  }
}

TEST(PeScanner, InjectionImportsMakeAThreatWhateverTheScore) {
  for (const bool wide : {false, true}) {
    PeSpec spec;
    spec.pe32_plus = wide;
    spec.certificate = true;
    // Covers three matching rules. Case is ignored and the report uses the scanner's own spelling;
    // two matching imports give two lines, not one; and a known name with an extra letter,
    // NtUnmapViewOfSectionX, does not match.
    spec.imports = {{"KERNEL32.dll", {"ExitProcess", "virtualallocex", "VirtualAllocEx"}},
                    {"ntdll.dll", {"NtUnmapViewOfSectionX", "RtlRemoteCall"}}};
    const PeScanResult r = scan_pe(view(testimg::build_pe(spec)));
    const std::optional<StructuralThreat> t = threat(r);
    ASSERT_TRUE(t.has_value()) << inconclusive(r);
    // The certificate does not soften this verdict: an injection import scores 0.92 in a signed
    // image.
    EXPECT_EQ(t->score, 0.92f);
    EXPECT_EQ(t->indicators,
              (std::vector<std::string>{"injection-api:KERNEL32.dll!VirtualAllocEx",
                                        "injection-api:KERNEL32.dll!VirtualAllocEx", "injection-api:ntdll.dll!RtlRemoteCall"}));
  }
}

TEST(PeScanner, MitigationsAndTls) {
  PeSpec spec;
  spec.certificate = true;
  spec.dll_characteristics = 0;
  spec.tls = {0x1000, 0x18};
  // Three indicators and still clean: missing mitigations and a TLS directory are only noted while
  // nothing else is wrong.
  const PeStructuralReport r = clean(scan_pe(view(testimg::build_pe(spec))));
  EXPECT_TRUE(r.tlsDirectory && r.missingAslr && r.missingNx);
  EXPECT_EQ(r.indicators, (std::vector<std::string>{"tls-directory-present", "aslr-absent", "nx-absent"}));

  // With structural risk, the gaps raise the verdict's evidence.
  spec.imports = {{"k32.dll", {"WriteProcessMemory"}}};
  spec.tls = {0x1000, 0};  // address without size: not present
  const std::optional<StructuralThreat> t = threat(scan_pe(view(testimg::build_pe(spec))));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->indicators, (std::vector<std::string>{"aslr-absent", "nx-absent", "injection-api:k32.dll!WriteProcessMemory",
                                                     "mitigation-gaps-with-structural-risk"}));
}

TEST(PeScanner, EntryPointPlacement) {
  struct Case {
    std::uint32_t entry;
    bool outside;
  };
  // An entry point of 0 means there is none and is accepted. The default section covers 0x1000 to
  // 0x11FF, so 0x1200 is the first address outside it.
  for (const Case c : {Case{0, false}, Case{0x1000, false}, Case{0x11FF, false}, Case{0x1200, true},
                       Case{0xABCDEF, true}}) {
    PeSpec spec;
    spec.certificate = true;
    spec.entry_point = c.entry;
    const PeScanResult r = scan_pe(view(testimg::build_pe(spec)));
    if (c.outside) {
      EXPECT_EQ(inconclusive(r), fmt::format("pe inconclusive score=0.60; entry-outside-sections:0x{:x}", c.entry));
    } else {
      EXPECT_TRUE(std::holds_alternative<PeStructuralReport>(r)) << c.entry;
    }
  }
}

TEST(PeScanner, MalformedImportTablesFailTheParse) {
  PeSpec spec;
  spec.imports = {{"KERNEL32.dll", {"VirtualAllocEx"}}};
  Buf img = testimg::build_pe(spec);
  // In PE32 the data directories start 96 bytes into the optional header and take 8 bytes each;
  // the import directory is the second.
  const std::size_t dir = testimg::kPeOpt + 96 + 8;  // import directory of a PE32 image
  Buf bad_dir = img;
  // An address that no section covers, so it cannot be turned into a file position.
  testimg::put(bad_dir, dir, 0x7FFF0000, 4);
  EXPECT_EQ(inconclusive(scan_pe(view(bad_dir))), "velk-exe parse failed: import directory out of range");
  // An import table cut off before its terminating descriptor.
  Buf cut(img.begin(), img.end() - 8);
  const PeScanResult r = scan_pe(view(cut));
  // Whole, this image would be a threat because it imports VirtualAllocEx; cut short it must be
  // inconclusive. The message is not pinned.
  EXPECT_TRUE(std::holds_alternative<StructuralInconclusive>(r));
}

}  // namespace
}  // namespace velk
