/*
 * Checks the scan front end to end on real files in a temporary folder. The first test applies
 * signed definitions to a separate core and expects the process-wide core to use them, even for a
 * file it has already judged. The second builds images whose telling tables lie beyond the
 * engine's first read and expects the structural reason in the outcome.
 */
#include <gtest/gtest.h>

#include <variant>

#include "definition_fixtures.h"
#include "formats/testing/image_builders.h"
#include "scanning/av_service/av_service.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/definition_sync.h"
#include "vantrel/engine/service_core.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace velk::engine {
namespace {

using fixtures::SigningKey;
using scanning::av_service_scan;
using velk::testing::TempDir;

constexpr std::uint64_t kNow = 1700000000;

// Definitions applied through a core of their own also reach the
// process-wide core that the file commands and the resident scan with.
TEST(DefinitionAcceptance, AppliedDefinitionsReachTheAvServiceCore) {
  TempDir dir;
  const SigningKey primary = SigningKey::generate(), backup = SigningKey::generate();
  set_test_trust_anchors(primary.pub, backup.pub);
  const std::string payload = "payload known only to the definitions " + velk::testing::noise(16);
  velk::testing::write_file(dir / "sample.bin", payload);
  const Digest32 d = sha256(payload);

  // Scanned once before the set arrives: the clean verdict is cached.
  auto before = av_service_scan(dir / "sample.bin");
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(std::holds_alternative<ScanPrevention>(*before));

  auto bridge = open_service_core({});
  // The front core outlives a single test and may already hold definitions, so the new generation
  // is counted from its current one: from 0 the set gets 1000, and from 1000 it gets 2000.
  std::uint64_t front_generation = 0;
  ASSERT_TRUE(with_av_service_core([&](ServiceCore& front) { front_generation = current_generation(front.definitions); }));
  const std::uint64_t g = 1000 + front_generation;
  auto r = apply_definition_envelope_to_core(
      *bridge, fixtures::signed_envelope(backup, {.generation = g, .knownBad = {d}, .rules = {{.name = "front-rule", .needles = {"zq"}}}}), kNow);
  ASSERT_TRUE(r.ok()) << definition_error_display(r.error());
  EXPECT_TRUE(bridge->ladder.check(d).has_value());

  // The results are copied out of the callback, so the expectations run after the core has been
  // released.
  bool in_front = false;
  std::size_t front_rules = 0;
  ASSERT_TRUE(with_av_service_core([&](ServiceCore& front) {
    in_front = front.ladder.check(d).has_value();
    front_rules = front.tells.definition_rules().size();
  }));
  EXPECT_TRUE(in_front);
  // A lower bound, because the process-wide core may also hold rules from elsewhere.
  EXPECT_GE(front_rules, 1u);
  // The file's bytes have not changed since the first scan, so a block here also shows that the
  // cached clean verdict no longer answers for it.
  auto outcome = av_service_scan(dir / "sample.bin");
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(std::holds_alternative<ScanPrevention>(*outcome))
      << "the front core did not use the accepted digest";

  // The same set shared again adds nothing twice.
  VerifiedDefinitions same = **bridge->definitions.current.load();
  ASSERT_TRUE(with_av_service_core([&](ServiceCore& front) { EXPECT_FALSE(share_accepted_definitions(front, same)); }));
}

// The structural pass reads what lies past the engine's first 4 MiB from the
// open file: a PE import table and a fat Mach-O slice placed there are judged.
TEST(AvServiceScan, StructuralTablesPastTheFirstBytesAreReadFromTheFile) {
  TempDir dir;
  // This is 4,194,304 bytes. A section or segment of that size plus 4096 fills the whole first
  // read, which pushes whatever the builder places after it out of reach.
  constexpr std::size_t kHead = 4u << 20;
  testimg::PeSpec pe;
  pe.certificate = true;
  pe.sections = {testimg::PeSection{".text", 0x60000020, testimg::filled(kHead + 4096)}};
  pe.imports = {{"KERNEL32.dll", {"WriteProcessMemory"}}};
  ASSERT_TRUE(velk::testing::write_file(dir / "late-imports.exe", testimg::build_pe(pe)));

  testimg::MachoSpec big;
  big.is64 = true;
  big.code_signature = true;
  big.segments = {testimg::MachoSegment{"__TEXT", testimg::filled(kHead + 4096)}};
  // The first slice is signed and serves as filler. Only this second slice lacks a signature, and
  // it starts after the big one.
  testimg::MachoSpec packed = big;
  packed.code_signature = false;
  packed.segments = {testimg::MachoSegment{"__TEXT", testimg::cyclic(8192)}};
  ASSERT_TRUE(velk::testing::write_file(dir / "late-slice.macho",
                                        testimg::build_fat({testimg::build_macho(big), testimg::build_macho(packed)})));

  for (const auto& [name, reason] : {std::pair{"late-imports.exe", "pe structural threat"},
                                     std::pair{"late-slice.macho", "macho structural threat"}}) {
    auto outcome = av_service_scan(dir / name);
    ASSERT_TRUE(outcome.ok()) << name;
    // get_if gives null for another outcome, so the assertion must precede the use of reason.
    const auto* prevention = std::get_if<ScanPrevention>(&*outcome);
    ASSERT_NE(prevention, nullptr) << name << " was not judged from its late tables";
    EXPECT_EQ(prevention->reason, reason) << name;
  }
}

}  // namespace
}  // namespace velk::engine
