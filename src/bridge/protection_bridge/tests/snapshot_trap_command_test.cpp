// The snapshot trap command: statement without the variable, a forced
// freeze with its manifest, exclusive snapshot folders and the finding.
#include <gtest/gtest.h>

#include "bridge/protection_bridge/snapshot_trap_command.h"
#include "bridge/protection_bridge/tests/bridge_fixture.h"
#include "support/hash.h"

namespace velk::bridge {
namespace {

// The snapshot folders and the watched sample root sit side by side under one freeze root, so a
// snapshot can only be told apart by its name prefix.
class SnapshotTrapCommand : public BridgeTest {
 protected:
  fs::path freeze_root() const { return bridge() / "snapshot-freeze"; }
  fs::path watched() const { return freeze_root() / "sample-root"; }
  // Iterating throws when the freeze root does not exist, so call this after a trigger has created
  // it. The order of the returned folders is unspecified.
  std::vector<fs::path> snapshots() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(freeze_root()))
      if (e.path().filename().string().starts_with("snap-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(SnapshotTrapCommand, WithoutTheVariableItStatesTheMissingBackend) {
  env_.unset("VELK_SNAPSHOT_TRAP_FORCE_FREEZE");
  auto r = trigger_snapshot_trap(false);
  // A missing backend is an answer, not an error: the call succeeds and the ok field inside it is
  // false.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->backend, "vss-acl-scaffold");
  EXPECT_EQ(r->detail,
            "Windows VSS API + ACL lock against vssadmin/wmic delete \u2014 privilege not available in-process "
            "(honest-absent scaffolding)");
  EXPECT_EQ(r->persisted, 0u);
  EXPECT_TRUE(r->findingIds.empty());
  // The watched root is created even though nothing gets frozen.
  EXPECT_TRUE(fs::is_directory(watched()));
  EXPECT_TRUE(snapshots().empty());
}

TEST_F(SnapshotTrapCommand, ForcedFreezeWritesTheManifestAndASecondRunInTheSameSecondTouchesNothing) {
  env_.set("VELK_SNAPSHOT_TRAP_FORCE_FREEZE", "");
  ASSERT_TRUE(trigger_snapshot_trap(false).ok());  // makes the watched root
  // Clears whatever the preparing run left behind, so that the folders counted later come from the
  // runs under test.
  for (const auto& s : snapshots()) fs::remove_all(s);
  fs::create_directories(watched() / "sub");
  velk::testing::write_file(watched() / "a.txt", "alpha");
  velk::testing::write_file(watched() / "sub" / "notes.txt", "beta");

  // Pin the second: a run is retried until both land in one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Starting from no snapshots lets the folder count show whether the two runs collided.
    for (const auto& s : snapshots()) fs::remove_all(s);
    auto first = trigger_snapshot_trap(false);
    auto second = trigger_snapshot_trap(false);
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_TRUE(first->ok) << first->detail;
    const auto snaps = snapshots();
    ASSERT_FALSE(snaps.empty());
    // If the runs fell in different seconds there are two folders and front may be either one. The
    // checks hold for both, since both froze the same files.
    const std::string manifest = velk::testing::read_file(snaps.front() / "MANIFEST.sha256");
    ASSERT_FALSE(manifest.empty());
    EXPECT_EQ(manifest.back(), '\n');
    // A manifest line ends in two spaces and the path, with forward slashes and starting at the
    // watched folder's name.
    EXPECT_NE(manifest.find("  sample-root/a.txt\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("  sample-root/sub/notes.txt\n"), std::string::npos) << manifest;
    // The reported digest covers the manifest text without its final newline, so hashing the file
    // as stored gives a different value.
    EXPECT_EQ(first->detail,
              "created backend=windows-force-freeze sha256=" + sha256_hex(manifest.substr(0, manifest.size() - 1)));
    EXPECT_EQ(velk::testing::read_file(snaps.front() / "data" / "sample-root" / "a.txt"), "alpha");
    // One folder means both runs chose the same name. The second must then fail and leave the
    // first snapshot untouched, without merging into it. Two folders mean the clock ticked in
    // between, and the loop tries again.
    if (snaps.size() == 1) {
      EXPECT_FALSE(second->ok);
      EXPECT_EQ(second->detail, "cannot create freeze dir: File exists");
      EXPECT_EQ(velk::testing::read_file(snaps.front() / "MANIFEST.sha256"), manifest);  // the first run's, whole
      return;
    }
  }
  // Timing alone decides this, so it skips instead of failing.
  GTEST_SKIP() << "the two runs never fell in one second";
}

TEST_F(SnapshotTrapCommand, EmptyRootFreezesNothingAndAPersistedFindingIsStoredAnyway) {
  env_.set("VELK_SNAPSHOT_TRAP_FORCE_FREEZE", "1");
  auto r = trigger_snapshot_trap(true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->detail, "no readable snapshot roots (Documents/Projects missing or empty)");
  const auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // The folder tree is made before the root turns out to be empty; the manifest is not written in
  // that case.
  EXPECT_TRUE(fs::is_directory(snaps[0] / "data" / "sample-root"));
  EXPECT_FALSE(fs::exists(snaps[0] / "MANIFEST.sha256"));
  // The finding records the outcome of the run, so a failed freeze is stored as well, with
  // ok=false in its note.
  EXPECT_EQ(r->persisted, 1u);
  ASSERT_EQ(r->findingIds.size(), 1u);
  EXPECT_TRUE(r->findingIds[0].starts_with("snap-"));
  const std::string store = velk::testing::read_file(tmp_.path() / "findings" / "findings.jsonl");
  EXPECT_NE(store.find(r->findingIds[0]), std::string::npos);
  EXPECT_NE(store.find("\"signatureNote\":\"ok=false\""), std::string::npos) << store;
  EXPECT_NE(store.find("snapshot-trap"), std::string::npos);
  const auto lines = evidence_lines(evidence());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "snapshot_trap");
  EXPECT_EQ(lines[0].summary, "ok=false backend=vss-acl-scaffold");

  // Two persisted runs within one millisecond still get two ids.
  auto again = trigger_snapshot_trap(true);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->findingIds[0], r->findingIds[0]);

  // Poisoning comes last because later bridge calls in this test would fail as well. Unlike a
  // failed freeze, it makes the call itself return an error.
  testing::poison_bridge_lock();
  auto poisoned = trigger_snapshot_trap(true);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "av_bridge lock poisoned");
}

}  // namespace
}  // namespace velk::bridge
