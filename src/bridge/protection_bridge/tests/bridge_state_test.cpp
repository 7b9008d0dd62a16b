/*
 * Checks how the bridge's shared state comes to life and what it refuses. The first part reads the
 * accepted version number, as bare text and from its file, where a bad file must block definition
 * updates without stopping scans. The next part goes through lock_bridge, which makes the state,
 * refuses a folder that is not private and reports a failure as an error value. The rest covers
 * the evidence log, its time format and the counters. Tests that touch the disk share one fixture
 * and steer the folders through environment variables.
 */
#include "bridge/protection_bridge/bridge_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "bridge/protection_bridge/tests/bridge_fixture.h"
#include "vantrel/engine/definition_acceptance.h"

namespace velk::bridge {
namespace {

using ::testing::HasSubstr;

// The accepted form is canonical decimal with at most one "\n" after it. Signs, spaces, "\r" and
// leading zeros are refused, so "0" passes while "00" and "042" do not. The largest 64-bit value
// passes and one more is refused rather than wrapped.
TEST(AcceptedVersionText, ValidAndCorruptFloors) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"42\n", 42},
      {"42", 42},
      {"0", 0},
      {"0\n", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"42\n\n", std::nullopt},
      {"42\r\n", std::nullopt},
      {"+42", std::nullopt},
      {"042", std::nullopt},
      {"00", std::nullopt},
      {" 42", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {std::string(21, '1'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_accepted_version(c.text), c.want) << "[" << c.text << "]";
}

class FloorTest : public BridgeTest {
 protected:
  fs::path floor_file() const { return tmp_.path() / "resident" / std::string(kAcceptedVersionFileName); }
  // The core and what it wrote to standard error.
  std::pair<std::unique_ptr<engine::ServiceCore>, std::string> load() {
    ::testing::internal::CaptureStderr();
    // The load must fall between the start of the capture and GetCapturedStderr, which also ends
    // it. A test can then compare the whole message, or check that nothing was said.
    auto core = load_accepted_version_floor();
    return {std::move(core), ::testing::internal::GetCapturedStderr()};
  }
  static std::optional<fs::path> stored_path(const engine::ServiceCore& core) {
    // The path is copied while the shared lock is held, so the result stays valid after the lock
    // is released.
    std::shared_lock lk(core.definitions.acceptedVersionPathLock);
    return core.definitions.acceptedVersionPath;
  }
};

TEST_F(FloorTest, ValidFileRaisesTheFloorAndStoresThePath) {
  fs::create_directories(floor_file().parent_path());
  velk::testing::write_file(floor_file(), "42\n");
  auto [core, said] = load();
  EXPECT_EQ(core->definitions.acceptedFloor.load(), 42u);
  EXPECT_FALSE(core->definitions.floorUnusable.load());
  EXPECT_EQ(stored_path(*core), floor_file());
  EXPECT_EQ(said, "");
  // The floor is the lowest version still admitted: with 42 stored, 41 is refused and 42 gets
  // through this check.
  EXPECT_EQ(engine::accepted_version_refusal(core->definitions, 41), "hot-reload downgrade refused");
  EXPECT_EQ(engine::accepted_version_refusal(core->definitions, 42), std::nullopt);
}

// A missing file is the normal first start, not a fault: the floor stays 0 and nothing is printed.
// The path is still stored, unlike after a bad file.
TEST_F(FloorTest, MissingFileKeepsTheFloorAndStoresThePath) {
  auto [core, said] = load();
  EXPECT_EQ(core->definitions.acceptedFloor.load(), 0u);
  EXPECT_EQ(stored_path(*core), floor_file());
  EXPECT_EQ(said, "");
}

TEST_F(FloorTest, UntrustedFilesFailClosedWithTheirReason) {
  struct Case {
    std::string content;  // empty with folder set: a folder in its place
    bool folder;
    std::string reason;
  };
  const Case cases[] = {
      {"042", false, "accepted version store corrupt"},
      {"+42", false, "accepted version store corrupt"},
      {std::string(21, '9'), false, "accepted version store corrupt"},
      {"42\r\n", false, "accepted version store corrupt"},
      {"", false, "accepted version store corrupt"},
      {"", true, "accepted version store unreadable"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty place. Without this, the file left by the case before would
    // stop create_directories from making the folder of the last case.
    fs::remove_all(floor_file());
    fs::create_directories(floor_file().parent_path());
    if (c.folder) {
      fs::create_directories(floor_file());
    } else {
      velk::testing::write_file(floor_file(), c.content);
    }
    auto [core, said] = load();
    EXPECT_TRUE(core->definitions.floorUnusable.load()) << c.reason;
    // Failing closed sets three things together: the unusable flag, the highest possible floor and
    // no stored path.
    EXPECT_EQ(core->definitions.acceptedFloor.load(), UINT64_MAX);
    EXPECT_EQ(stored_path(*core), std::nullopt);
    EXPECT_EQ(said, "definition updates refused: anti-downgrade floor " + floor_file().string() + " unusable: " +
                        c.reason + "\n");
    // A version equal to the floor normally passes, so the comparison alone would admit UINT64_MAX
    // here. The refusal has to come from the unusable flag.
    EXPECT_EQ(engine::accepted_version_refusal(core->definitions, UINT64_MAX), "hot-reload downgrade refused");
  }
}

TEST_F(FloorTest, FolderThatCannotBeMadeFailsClosed) {
  velk::testing::write_file(tmp_.path() / "blocker", "x");
  // The parent of the chosen folder is a regular file, so the folder cannot be created below it.
  env_.set("VELK_RESIDENT_RUNTIME", (tmp_.path() / "blocker" / "resident").string());
  auto [core, said] = load();
  EXPECT_TRUE(core->definitions.floorUnusable.load());
  EXPECT_THAT(said, HasSubstr(" unusable: accepted version directory unreadable\n"));
}

// An unusable floor must stop only definition updates. The bridge still opens, and its scan still
// prevents the test file.
TEST_F(FloorTest, ScansWorkWithACorruptFloor) {
  fs::create_directories(floor_file().parent_path());
  velk::testing::write_file(floor_file(), "042");
  ::testing::internal::CaptureStderr();
  auto a = lock_bridge();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE((*a)->core->definitions.floorUnusable.load());
  EXPECT_TRUE(std::holds_alternative<ScanPrevention>(engine::service_scan(*(*a)->core, eicar_file())));
}

TEST_F(BridgeTest, StateIsMadeOnceWithItsVaultAndStartValues) {
  auto a = lock_bridge();
  ASSERT_TRUE(a.ok()) << a.error();
  const BridgeState& s = **a;
  EXPECT_EQ(s.root, bridge());
  EXPECT_TRUE(fs::is_directory(bridge() / "quarantine"));
  EXPECT_EQ(s.vault.ledger, bridge() / "ledger.tsv");
  EXPECT_EQ(s.policyGeneration, 1u);
  EXPECT_FALSE(s.definitionSyncStarted.has_value());
  EXPECT_FALSE(s.syncConfig.has_value());
  // The counters are unsigned, so a sum of zero shows that both are zero.
  EXPECT_EQ(s.counters.scans + s.counters.evidenceAppends, 0u);
  EXPECT_EQ(s.amtso->test_run_id().size(), 36u);
  // In the 36-character text form of a UUID, index 14 holds the version digit, and '4' marks a
  // random one.
  EXPECT_EQ(s.amtso->test_run_id()[14], '4');
  EXPECT_TRUE(s.lineage.correlator.entries.empty());
  EXPECT_FLOAT_EQ(s.lineage.correlator.blockLimit, 0.85f);
  EXPECT_FLOAT_EQ(s.lineage.correlator.inconclusiveLimit, 0.55f);
}

TEST_F(BridgeTest, DefaultFolderIsPrivateInTheUsersTemporaryFolder) {
  env_.unset("VELK_AV_BRIDGE_ROOT");
  const fs::path user_temp = folders_.get(platform::KnownFolder::UserTemp);
  auto a = lock_bridge();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ((*a)->root, user_temp / "velk-av-bridge");
  EXPECT_TRUE(fs::is_directory(user_temp / "velk-av-bridge" / "quarantine"));
  // The mask keeps just the nine read, write and execute bits, which must come to 0700.
  EXPECT_EQ(fs::status(user_temp / "velk-av-bridge").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(user_temp / "velk-av-bridge" / "av_bridge_evidence.jsonl"));
}

TEST_F(BridgeTest, FolderOthersCanWriteIsRefusedUntilMended) {
  fs::create_directories(bridge());
  fs::permissions(bridge(), fs::perms::all);
  auto a = lock_bridge();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "av_bridge folder refused: " + bridge().string() + " can be written by other users");
  // The folder is checked before anything is put in it, so a refusal leaves no quarantine folder
  // behind.
  EXPECT_FALSE(fs::exists(bridge() / "quarantine"));
  fs::permissions(bridge(), fs::perms::owner_all);
  EXPECT_TRUE(lock_bridge().ok());  // the next operation tries again

  // The default folder's parent must be private as well.
  testing::reset_bridge();
  env_.unset("VELK_AV_BRIDGE_ROOT");
  const fs::path user_temp = folders_.get(platform::KnownFolder::UserTemp);
  fs::create_directories(user_temp);
  // This time the bridge folder itself does not exist yet. Its parent is open to others, and the
  // error names that parent.
  fs::permissions(user_temp, fs::perms::all);
  auto b = lock_bridge();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "av_bridge folder refused: " + user_temp.string() + " can be written by other users");
}

TEST_F(BridgeTest, FolderThatIsAFileFailsCreation) {
  velk::testing::write_file(bridge(), "x");
  auto a = lock_bridge();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "av_bridge folder refused: " + bridge().string() + " is not a folder");
}

TEST_F(BridgeTest, PoisonedLockFailsEveryLaterOperation) {
  testing::poison_bridge_lock();
  // The second pass shows that the first failure does not use up or clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto a = lock_bridge();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "av_bridge lock poisoned");
  }
}

TEST_F(BridgeTest, EvidenceLinesAreAppendedPrivatelyWithTheirTime) {
  fs::create_directories(bridge());
  ASSERT_TRUE(av_bridge_evidence_append(bridge(), "restore", "id=a \"q\"").ok());
  ASSERT_TRUE(av_bridge_evidence_append(bridge(), "enrol_digest", "d").ok());
  const std::string text = velk::testing::read_file(evidence());
  const auto lines = evidence_lines(evidence());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "restore");
  EXPECT_EQ(lines[0].summary, "id=a \"q\"");
  EXPECT_EQ(lines[1].kind, "enrol_digest");
  // The raw text is checked as well as the parsed lines: quotes must be escaped, and the summary
  // is the last field before the closing brace.
  EXPECT_THAT(text, HasSubstr(R"("summary":"id=a \"q\""})"));
  EXPECT_EQ(fs::status(evidence()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A missing folder is an error for the caller to handle.
  EXPECT_FALSE(av_bridge_evidence_append(tmp_.path() / "missing", "restore", "x").ok());
}

// The offset must be written "+00:00", not "Z", and a fraction must have three or six digits as in
// these samples: ".500" passes and ".5" does not.
TEST(EvidenceTime, Form) {
  for (const char* good : {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.500+00:00", "2026-01-02T03:04:05.000001+00:00"})
    EXPECT_TRUE(is_evidence_time(good)) << good;
  for (const char* bad : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5+00:00", "2026-01-02T03:04:05.000Z"})
    EXPECT_FALSE(is_evidence_time(bad)) << bad;
  EXPECT_TRUE(is_evidence_time(bridge_timestamp_now()));
}

// The first step reaches the maximum and the second must stay there instead of wrapping to 0. The
// 32-bit counter follows the same rule.
TEST(BridgeCounters, Saturate) {
  std::uint64_t c = UINT64_MAX - 1;
  saturating_increment(c);
  saturating_increment(c);
  EXPECT_EQ(c, UINT64_MAX);
  std::uint32_t d = UINT32_MAX;
  saturating_increment(d);
  EXPECT_EQ(d, UINT32_MAX);
}

}  // namespace
}  // namespace velk::bridge
