// The capability soak's counts and fixtures, the mark probe's folder and the
// deny-loop rows, with the temporary folder inside a test folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fake_folders.h"
#include "protection/realtime/cap_soak/cap_soak.h"
#include "protection/realtime/cap_soak/realtime_backend.h"
#include "velk/platform/facility.h"
#include "velk/testing/temp_dir.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

// Gives each test its own temporary folder inside a TempDir and points the platform's folder
// lookup at it, so that anything a soak or probe leaves behind shows up there.
class CapabilityRows : public ::testing::Test {
 protected:
  // The folder has to exist before the test body runs, because is_empty throws for a missing path.
  void SetUp() override {
    fs::create_directories(temp());
    folders_.set(platform::KnownFolder::Temp, temp());
  }
  fs::path temp() const { return tmp_.path() / "temp"; }
  bool temp_is_empty() const { return fs::is_empty(temp()); }

  // The order of these members matters: folders_ is built from tmp_ and use_ from folders_. They
  // are destroyed the other way round, so the override goes before the object it refers to.
  TempDir tmp_;
  platform::testing::FakeFolders folders_{tmp_.path()};
  platform::ScopedOverride<platform::Folders> use_{folders_};
};

// The kinds repeat with a period of three. Seven runs give block, allow, unknown, block, allow,
// unknown, block, hence 3, 2 and 2.
TEST_F(CapabilityRows, SoakRunsEachKindInTurnAndRemovesItsFixtures) {
  const struct {
    std::optional<std::uint32_t> n;
    std::uint32_t runs, blocks, allows, unknowns;
  } cases[] = {
      {0, 1, 1, 0, 0},     // only the EICAR buffer
      {3, 3, 1, 1, 1},     // EICAR, the clean file, the missing file
      {7, 7, 3, 2, 2},
  };
  for (const auto& c : cases) {
    const CapSoakReport r = fanotify_cap_soak(c.n);
    EXPECT_EQ(r.n, c.runs);
    EXPECT_EQ(r.blocks, c.blocks) << c.runs;
    EXPECT_EQ(r.allows, c.allows) << c.runs;
    EXPECT_EQ(r.unknowns, c.unknowns) << c.runs;
    EXPECT_EQ(r.errors, 0u);
    EXPECT_LE(r.p99Ms, r.wallMs);
    EXPECT_FALSE(r.fanotifyProbe);
    EXPECT_EQ(r.privilegedMark, "skip_or_simulate");
    EXPECT_TRUE(r.zeroDilution);
    EXPECT_EQ(r.statement, "Evaluate-path soak n=" + std::to_string(c.runs) +
                               "; privileged mark skip_or_simulate (no CAP_SYS_ADMIN / fanotify). " +
                               std::string(kBackendStatement));
    // Looked at after each case, so that fixtures left by one soak are noticed before the next one
    // starts.
    EXPECT_TRUE(temp_is_empty());
  }
  // Asked of the count function alone, so the default and the upper bound are checked without
  // running thousands of scans.
  EXPECT_EQ(cap_soak_iterations(std::nullopt), 256u);
  EXPECT_EQ(cap_soak_iterations(10000), 10000u);
  EXPECT_EQ(cap_soak_iterations(20000), 10000u);
}

TEST_F(CapabilityRows, SoakWithoutItsFixtureFolderCountsTheCleanScanAsUnknown) {
  // A temporary folder that cannot hold the fixture folder (a file stands
  // there): the clean-file scan finds nothing and is no allow.
  folders_.set(platform::KnownFolder::Temp, temp() / "occupied");
  std::ofstream(temp() / "occupied") << "x";
  const CapSoakReport r = fanotify_cap_soak(3);
  // The buffer needs no folder and still blocks. The clean file joins the missing one, so the
  // usual 1, 1, 1 for three runs becomes 1, 0, 2.
  EXPECT_EQ(r.blocks, 1u);
  EXPECT_EQ(r.allows, 0u);
  EXPECT_EQ(r.unknowns, 2u);
}

TEST_F(CapabilityRows, BufferDecisionOrder) {
  engine::ServiceCore core;
  const std::string plain = "nothing to see";
  // The span borrows the string's storage, so the string must stay alive and unchanged while the
  // span is in use.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const ScanOutcome none = decide_buffer(core, bytes(plain));
  // Asserted rather than expected, because std::get throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<ScanInconclusive>(none));
  EXPECT_EQ(std::get<ScanInconclusive>(none).message, "buffer had no deterministic indicator");

  const std::string eicar(engine::self_test_string());
  const ScanOutcome hit = decide_buffer(core, bytes(eicar));
  ASSERT_TRUE(std::holds_alternative<ScanPrevention>(hit));

  // An enrolled digest answers before anything looks at the bytes.
  core.ladder.insert(engine::sha256_digest(bytes(plain)));
  // The same bytes were inconclusive above, so the changed answer comes from the enrolled digest.
  EXPECT_TRUE(std::holds_alternative<ScanPrevention>(decide_buffer(core, bytes(plain))));
}

TEST_F(CapabilityRows, MarkProbeAnswersAGivenPathAsItStandsAndTidiesItsOwnFolder) {
  const FanotifyMarkProbe given = attempt_fanotify_mark(std::string("C:\\x"));
  EXPECT_EQ(given.path, "C:\\x");
  EXPECT_FALSE(fs::exists("C:\\x"));
  EXPECT_EQ(given.errorKind, "not_linux");
  EXPECT_FALSE(given.attempted || given.succeeded || given.probeOk || given.claimsLiveDeny);

  // No path and a path of spaces take the same branch, so each must get a fresh folder.
  for (const std::optional<std::string>& blank : {std::optional<std::string>{}, std::optional<std::string>{"   "}}) {
    const FanotifyMarkProbe made = attempt_fanotify_mark(blank);
    const fs::path folder(made.path);
    EXPECT_EQ(folder.parent_path(), temp());
    // A backward search from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(folder.filename().string().rfind("velk-mark-", 0), 0u) << made.path;
    EXPECT_FALSE(made.attempted || made.succeeded || made.probeOk || made.claimsLiveDeny);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(CapabilityRows, DenyLoopStartsNothingAndSaysWhichStepAnswered) {
  const FanotifyLoopStatus started = fanotify_loop_absent({"/a", "/b"});
  EXPECT_FALSE(started.running);
  EXPECT_FALSE(started.liveDeny);
  // The roots passed in are not echoed, since none of them is being watched.
  EXPECT_TRUE(started.roots.empty());
  EXPECT_EQ(started.statement, kDenyLoopAbsent);
  EXPECT_EQ(fanotify_loop_stop_report().statement, kDenyLoopStopped);
  // Asked after the stop: the status is idle, as stopping leaves nothing behind that a later
  // report would show.
  const FanotifyLoopStatus idle = fanotify_loop_status_report();
  EXPECT_EQ(idle.statement, kDenyLoopIdle);
  EXPECT_EQ(idle.platform, "windows");
  EXPECT_EQ(idle.denied + idle.allowed + idle.selfBypass + idle.errors + idle.ticks, 0u);
}

}  // namespace
}  // namespace velk::realtime
