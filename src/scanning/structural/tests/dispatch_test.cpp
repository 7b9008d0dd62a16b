/*
 * Feeds built images and short byte strings to refine_with_structural_scan and checks the outcome
 * that comes back. When the prior outcome is clean, the leading bytes choose a scanner; its threat
 * becomes a prevention and its inconclusive message gains a "structural:" prefix. A prior
 * prevention or inconclusive outcome, or bytes with no executable magic, must come back unchanged.
 */
#include "scanning/structural/dispatch.h"

#include <gtest/gtest.h>

#include "formats/testing/image_builders.h"
#include "velk/testing/samples.h"

namespace velk {
namespace {

using testimg::Buf;
using velk::testing::bytes_of;

// Borrows the buffer. A temporary passed here lives until the end of the full expression, which is
// long enough for a scan called in it.
bin::Bytes view(const Buf& b) { return bin::Bytes(b.data(), b.size()); }

const ScanOutcome kClean = ScanClean{};

TEST(StructuralDispatch, FoldsEachFormatsAnswer) {
  // An ELF importing mprotect: prevention with the scanner's evidence.
  testimg::ElfSpec elf;
  // The false marks the symbol as imported rather than defined by the image.
  elf.dynamic_symbols = {{"mprotect", false}};
  const ScanOutcome threat = refine_with_structural_scan(kClean, view(testimg::build_elf(elf)));
  const auto* p = std::get_if<ScanPrevention>(&threat);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->reason, "elf structural threat");
  EXPECT_EQ(p->rules, (std::vector<std::string>{"dt:present", "dangerous-sym:mprotect"}));
  EXPECT_EQ(p->score, 0.92f);

  // The literal is split after \x7F because the E would otherwise be read as another hex digit.
  // Fifteen bytes is one short of the ELF identification block.
  const Buf short_elf = bytes_of("\x7F" "ELF\x02\x01\x01........");  // 15 bytes
  ASSERT_EQ(short_elf.size(), 15u);
  const ScanOutcome unsure = refine_with_structural_scan(kClean, view(short_elf));
  ASSERT_TRUE(std::holds_alternative<ScanInconclusive>(unsure));
  EXPECT_EQ(std::get<ScanInconclusive>(unsure).message, "structural:not an elf image");

  testimg::PeSpec pe;
  pe.certificate = true;
  EXPECT_TRUE(is_clean(refine_with_structural_scan(kClean, view(testimg::build_pe(pe)))));
  // These rights include both bits of 0xA0000000, so the section scores 0.9 and the image is a
  // threat even with its certificate table.
  pe.sections[0].characteristics = 0xE0000020;
  EXPECT_EQ(std::get<ScanPrevention>(refine_with_structural_scan(kClean, view(testimg::build_pe(pe)))).reason,
            "pe structural threat");

  const Buf bare_macho = testimg::build_macho({});
  EXPECT_EQ(std::get<ScanInconclusive>(refine_with_structural_scan(kClean, view(bare_macho))).message,
            "structural:macho incomplete: magic-only or segmentless image (truncated/corrupt)");
  // Byte-swapped and fat magics go to the Mach-O scanner too.
  for (const char* magic : {"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCA\xFE\xBA\xBE", "\xBE\xBA\xFE\xCA"}) {
    // Four bytes select a scanner but are too few to judge, so an inconclusive answer, not a clean
    // one, proves the routing.
    const ScanOutcome o = refine_with_structural_scan(kClean, view(bytes_of(std::string(magic, 4))));
    EXPECT_TRUE(std::holds_alternative<ScanInconclusive>(o)) << magic;
  }
}

TEST(StructuralDispatch, LeavesOtherOutcomesAndFilesAlone) {
  testimg::PeSpec pe;
  pe.sections[0].characteristics = 0xE0000020;  // would be a structural threat
  const Buf img = testimg::build_pe(pe);
  const ScanOutcome blocked = ScanPrevention{"KnownMaliciousHash", {"sha256:00"}, 1.0f};
  // A scan of this image would give the reason "pe structural threat", so the old reason shows
  // that the earlier outcome won.
  const ScanOutcome again = refine_with_structural_scan(blocked, view(img));
  EXPECT_EQ(std::get<ScanPrevention>(again).reason, "KnownMaliciousHash");
  const ScanOutcome unsure = inconclusive_outcome("rules: unavailable");
  EXPECT_EQ(std::get<ScanInconclusive>(refine_with_structural_scan(unsure, view(img))).message, "rules: unavailable");

  // Includes near misses: one byte of "MZ" and three of the four ELF magic bytes must not select a
  // scanner.
  for (const std::string& bytes : {std::string(), std::string("M"), std::string("\x7F" "EL"), std::string("PK\x03\x04 zip"),
                                  std::string("#!/bin/sh\n")}) {
    EXPECT_TRUE(is_clean(refine_with_structural_scan(kClean, view(bytes_of(bytes))))) << bytes;
  }
  // "MZ" alone goes to the PE scanner, which cannot judge two bytes.
  EXPECT_EQ(std::get<ScanInconclusive>(refine_with_structural_scan(kClean, view(bytes_of("MZ")))).message,
            "structural:not an mz/pe image");
}

}  // namespace
}  // namespace velk
