// The fleet's remote actions: the policy patch, the refused kill, the
// snapshot restore with its verification and its refusal of links, and the
// status record.
#include "fleet/remediation/fleet_actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "fleet/remediation/fleet_status.h"
#include "support/hash.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::fleet {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing copy shows up as a failed
// comparison and not as an exception. Binary mode keeps the bytes as they are on disk.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  // An ofstream does not create folders, so the parents are made first. The temporary stream
  // closes at the end of its statement, which puts the text on disk before the next call reads it.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Text that fails to decode marks the test as failed and gives an empty patch, so the caller
// carries on without dereferencing a failed result.
PolicyUpdate policy(std::string_view json) {
  auto r = json::decode_text<PolicyUpdate>(json);
  EXPECT_TRUE(r.ok()) << json;
  return r.ok() ? *r : PolicyUpdate{};
}

// Breaks the lock the way a failing command would. The guard lives inside the try block, so
// unwinding destroys it while the exception is in flight, and that is what marks the lock as
// broken. A throw after the guard had gone would leave the lock usable.
template <class T>
void poison(PoisonableLock<T>& lock) {
  try {
    auto g = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(FleetPolicy, PatchesOnlyTheFieldsGivenAndRaisesThresholdsToOne) {
  FleetRemediationState state;
  // The applied line reports the number as it was sent, 0, while the tracker stores 1. The unknown
  // key "other" is passed over without failing the decode.
  PolicyApplyResult r = apply_policy_update(state, policy(R"({"docWriteThreshold":0,"other":[1]})"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.applied, (std::vector<std::string>{"io_velocity.doc_write_threshold=0"}));
  EXPECT_EQ(r.detail, "policy patch applied locally (no outbound)");
  EXPECT_EQ((*state.io_velocity.lock())->doc_write_threshold, 1u);
  EXPECT_EQ((*state.io_velocity.lock())->ransom_ext_threshold, 10u);

  // A null counts as a field that was not given: docWriteThreshold gets no applied line and keeps
  // the 1 from the first patch. An empty list does count as given, so the allowlist is replaced
  // and reported with size 0. For the two lists the number in the applied line is the count of
  // entries.
  r = apply_policy_update(state, policy(R"({"ransomExtThreshold":7,"protectedRoots":["a","b"],"allowlist":[],)"
                                        R"("liveFolderEnforcement":true,"docWriteThreshold":null})"));
  EXPECT_EQ(r.applied, (std::vector<std::string>{"io_velocity.ransom_ext_threshold=7", "folder_guard.protected_roots=2",
                                                 "folder_guard.allowlist=0", "folder_guard.live_enforcement=true"}));
  EXPECT_EQ((*state.folder_guard.lock())->protected_roots, (std::vector<fs::path>{"a", "b"}));
  EXPECT_TRUE((*state.folder_guard.lock())->live_enforcement);
  EXPECT_EQ((*state.io_velocity.lock())->doc_write_threshold, 1u);

  // A patch with nothing to apply is a failure with its own detail text, and unknown keys alone do
  // not make it a patch.
  for (std::string_view empty : {"{}", R"({"unknown":1})"}) {
    r = apply_policy_update(state, policy(empty));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.applied.empty());
    EXPECT_EQ(r.detail, "no policy fields supplied");
  }
  // Wrong types and negative numbers already fail in the decoder, so apply_policy_update does not
  // get to see them.
  EXPECT_FALSE(json::decode_text<PolicyUpdate>(R"({"docWriteThreshold":-1})").ok());
  EXPECT_FALSE(json::decode_text<PolicyUpdate>(R"({"protectedRoots":"a"})").ok());
}

TEST(FleetPolicy, PoisonedLocksStopThePatchWhereTheyStand) {
  FleetRemediationState guarded;
  poison(guarded.folder_guard);
  // Thresholds are written before the folder guard is reached, and nothing is rolled back. The
  // result is therefore a failure that still lists the threshold in applied, and the tracker keeps
  // the 5. A caller has to read applied even when ok is false.
  PolicyApplyResult r = apply_policy_update(guarded, policy(R"({"docWriteThreshold":5,"allowlist":["x"]})"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "folder_guard lock poisoned");
  EXPECT_EQ(r.applied, (std::vector<std::string>{"io_velocity.doc_write_threshold=5"}));
  EXPECT_EQ((*guarded.io_velocity.lock())->doc_write_threshold, 5u);

  FleetRemediationState io;
  poison(io.io_velocity);
  // The patch names only the allowlist, yet the broken tracker lock stops it. That lock is taken
  // whether or not a threshold was given, and before the folder guard is changed.
  r = apply_policy_update(io, policy(R"({"allowlist":["x"]})"));
  EXPECT_EQ(r.detail, "io_velocity lock poisoned");
  EXPECT_TRUE((*io.folder_guard.lock())->allowlist.empty());
}

TEST(FleetKill, IsRefusedOrNotAdmittedAndTheProcessRuns) {
  // The test aims at its own process: if a kill ever went through, the test run itself would end.
  const auto pid = static_cast<std::uint32_t>(getpid());
  const FleetKillResult refused = fleet_kill_pid(pid, false);
  EXPECT_EQ(json::encode(refused), R"({"ok":false,"pid":)" + std::to_string(pid) +
                                       R"(,"actionKind":"refuse","detail":"Refused: confirmed=false. Kill PID requires )"
                                       R"(explicit ConfirmModal acknowledgement (core-enforced)."})");
  // Pid 0 is refused even with confirmation.
  EXPECT_EQ(fleet_kill_pid(0, true).detail, "Refused: pid=0");
  EXPECT_EQ(fleet_kill_pid(0, false).actionKind, "refuse");
  // With confirmation the action kind changes from "refuse" to "terminate_tree", but ok stays
  // false. A caller must look at ok, not at the action kind, to learn whether anything was ended.
  const FleetKillResult r = fleet_kill_pid(pid, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.pid, pid);
  EXPECT_EQ(r.actionKind, "terminate_tree");
  EXPECT_EQ(r.detail, "process kill not admitted");
}

TEST(FleetManifest, LinesAndTheirPathChecks) {
  // Sixty-four hex digits have the form of a SHA-256 digest, which is enough here because the
  // parser does not compare it with any file.
  const std::string d(64, 'a');
  // Comment and blank lines are skipped, and trailing blanks and the carriage return are cut off.
  // The space inside "a b.txt" stays part of the path, so a path cannot be read by splitting at
  // white space.
  auto ok = parse_snapshot_manifest("# comment\n\n  " + d + "  docs/a b.txt  \r\n" + d + "  c\n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (std::vector<ManifestEntry>{{d, "docs/a b.txt"}, {d, "c"}}));
  // The first three lack a path, the second separating space or the digest. The others carry paths
  // that are absolute, name a drive or server, climb with "..", or hold an empty or "." part. The
  // backslash forms must be refused on POSIX too, where a backslash is an ordinary file name
  // character and the path library would not split at it.
  for (std::string bad : {d, d + " x", "  " + d, d + "  ../x", d + "  a/../../x", d + "  /etc/passwd",
                          d + "  \\\\server\\share", d + "  C:\\x", d + "  C:x", d + "  a//b", d + "  ./a",
                          d + "  a\\..\\..\\b"}) {
    auto r = parse_snapshot_manifest(bad + "\n");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "bad manifest line");
  }
}

// Lays out one snapshot folder: frozen files under "data", the manifest beside it, and "restored"
// as the place for the copies. Each test writes its own manifest, since SetUp leaves none.
class FleetRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    snap = dir / "snap-100";
    write_file(snap / "data" / "a.txt", "first");
    write_file(snap / "data" / "sub" / "b.doc", "second");
  }
  void manifest(const std::string& text) { write_file(snap / "MANIFEST.sha256", text); }
  // The digest comes from the text passed in, not from the file on disk, so a test gets a mismatch
  // by passing other content than SetUp wrote.
  std::string line(const std::string& rel, const std::string& content) { return sha256_hex(content) + "  " + rel + "\n"; }
  // Confirmation is always given here. An empty path leaves the choice of snapshot to the freeze
  // folder in the state.
  SnapshotRestoreResult restore(std::optional<std::string> path) {
    return fleet_restore_snapshot(state, path, true);
  }

  testing::TempDir dir;
  fs::path snap;
  FleetRemediationState state;
};

TEST_F(FleetRestore, CopiesEveryVerifiedFileUnderRestored) {
  manifest("# freeze\n" + line("a.txt", "first") + line("sub/b.doc", "second"));
  const SnapshotRestoreResult r = restore(snap.string());
  EXPECT_EQ(json::encode(r), R"({"ok":true,"backend":"snapshot-trap-hardlink-restore","path":)" +
                                 json::encode(snap.string()) + R"(,"detail":"restored 2 files from freeze snapshot"})");
  EXPECT_EQ(read_all(snap / "restored" / "a.txt"), "first");
  EXPECT_EQ(read_all(snap / "restored" / "sub" / "b.doc"), "second");
  // A second restore replaces the copies.
  write_file(snap / "restored" / "a.txt", "stale");
  EXPECT_TRUE(restore(snap.string()).ok);
  EXPECT_EQ(read_all(snap / "restored" / "a.txt"), "first");
}

TEST_F(FleetRestore, AnyFailedCheckRestoresNothing) {
  // Each case with entries puts a good a.txt line ahead of the bad one. Since a.txt must still be
  // absent afterwards, the whole manifest has to be verified before the first copy is made;
  // checking and copying file by file would fail here.
  struct Case {
    std::string manifest;
    // Only the start is compared, because the missing-file message goes on after this text.
    std::string detail_start;
  } cases[] = {
      {line("a.txt", "first") + line("sub/b.doc", "other"), "integrity check failed: digest mismatch for sub/b.doc"},
      {line("a.txt", "first") + line("gone.txt", "x"), "integrity check failed: missing freeze file "},
      {line("a.txt", "first") + sha256_hex("x") + "  ../outside\n", "integrity check failed: bad manifest line"},
      {line("a.txt", "first") + "no-path-here\n", "integrity check failed: bad manifest line"},
      {"# only comments\n\n", "manifest empty \xE2\x80\x94 nothing to restore"},
  };
  for (const Case& c : cases) {
    manifest(c.manifest);
    const SnapshotRestoreResult r = restore(snap.string());
    EXPECT_FALSE(r.ok) << c.manifest;
    EXPECT_EQ(r.backend, "snapshot-trap");
    EXPECT_TRUE(r.detail.starts_with(c.detail_start)) << r.detail;
    EXPECT_FALSE(fs::exists(snap / "restored" / "a.txt")) << c.manifest;
  }
  // A snapshot without a manifest and a folder that does not exist give the same message.
  fs::remove(snap / "MANIFEST.sha256");
  EXPECT_EQ(restore(snap.string()).detail, "integrity check failed: manifest missing");
  EXPECT_EQ(restore((dir / "nowhere").string()).detail, "integrity check failed: manifest missing");
}

TEST_F(FleetRestore, LinksNeverCarryTheRestoreOutsideTheSnapshot) {
  const fs::path outside = dir / "outside";
  write_file(outside / "secret.txt", "secret");
  manifest(line("a.txt", "first") + line("sub/b.doc", "second"));

  // A data entry that is a link, even to a file with the listed digest.
  fs::remove(snap / "data" / "a.txt");
  write_file(outside / "a.txt", "first");
  fs::create_symlink(outside / "a.txt", snap / "data" / "a.txt");
  SnapshotRestoreResult r = restore(snap.string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "integrity check failed: freeze entry a.txt is a link");
  // The link has to go before the file is written again, since a stream opened on the link would
  // write into outside/a.txt.
  fs::remove(snap / "data" / "a.txt");
  write_file(snap / "data" / "a.txt", "first");

  // A folder below "data" that is a link.
  fs::rename(snap / "data" / "sub", dir / "moved-sub");
  fs::create_directory_symlink(dir / "moved-sub", snap / "data" / "sub");
  r = restore(snap.string());
  EXPECT_EQ(r.detail, "integrity check failed: freeze entry sub/b.doc is a link");
  // Removing a symlink takes away the link alone; the moved folder stays and can be renamed back.
  fs::remove(snap / "data" / "sub");
  fs::rename(dir / "moved-sub", snap / "data" / "sub");

  // "restored", or a folder below it, that is a link: nothing lands outside.
  fs::create_directory_symlink(outside, snap / "restored");
  // The message names the first entry to be written, a.txt, although the link is its parent
  // "restored".
  r = restore(snap.string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "restored entry a.txt is a link");
  fs::remove(snap / "restored");
  fs::create_directories(snap / "restored");
  fs::create_directory_symlink(outside, snap / "restored" / "sub");
  r = restore(snap.string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, "restored entry sub/b.doc is a link");
  EXPECT_EQ(fs::directory_iterator(outside) == fs::directory_iterator(), false);
  EXPECT_FALSE(fs::exists(outside / "b.doc"));
  EXPECT_EQ(read_all(outside / "a.txt"), "first");

  // A target that is a link is replaced itself, never written through.
  fs::remove(snap / "restored" / "sub");
  // Removing a path that is not there is no error, so this works whether or not the refused run
  // left a copy of a.txt behind.
  fs::remove(snap / "restored" / "a.txt");
  fs::create_symlink(outside / "secret.txt", snap / "restored" / "a.txt");
  // A linked folder on the way makes the restore fail, but a link in the place of the file itself
  // does not. Writing through it would have turned "secret" into "first".
  EXPECT_TRUE(restore(snap.string()).ok);
  EXPECT_EQ(read_all(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::is_symlink(snap / "restored" / "a.txt"));
}

TEST_F(FleetRestore, RefusalsAndTheFreezeRootChoice) {
  // The path is null although one was passed: a refusal for lack of confirmation does not echo the
  // request.
  EXPECT_EQ(json::encode(fleet_restore_snapshot(state, snap.string(), false)),
            R"({"ok":false,"backend":"none","path":null,"detail":"Refused: confirmed=false. Restore snapshot requires )"
            R"(explicit ConfirmModal acknowledgement (core-enforced)."})");
  (*state.snapshot_controller.lock())->freeze_dir = dir / "root";
  SnapshotRestoreResult none = restore(std::nullopt);
  EXPECT_EQ(json::encode(none), R"({"ok":false,"backend":"vss-acl-scaffold","path":null,"detail":"No SnapshotTrap )"
                                "freeze directory found \xE2\x80\x94 Unavailable (honest-absent)\"}");
  // Neither folder may be chosen: snap-1 has data but no manifest, and "other" has a manifest but
  // is passed over too, so a manifest alone is not enough.
  fs::create_directories(dir / "root" / "snap-1" / "data");
  fs::create_directories(dir / "root" / "other");
  write_file(dir / "root" / "other" / "MANIFEST.sha256", "");
  EXPECT_EQ(restore(std::nullopt).backend, "vss-acl-scaffold");  // no manifest in snap-1

  for (const char* name : {"snap-1", "snap-2"}) {
    write_file(dir / "root" / name / "data" / "f", name);
    write_file(dir / "root" / name / "MANIFEST.sha256", line("f", name));
  }
  // The times are set last because creating entries changes a folder's own write time. snap-1 is
  // made one hour newer than snap-2, so a choice by the higher name would pick the wrong one.
  const auto t = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "root" / "snap-1", t);
  fs::last_write_time(dir / "root" / "snap-2", t - std::chrono::hours(1));
  EXPECT_EQ(newest_freeze_folder(dir / "root"), dir / "root" / "snap-1");
  const SnapshotRestoreResult chosen = restore(std::nullopt);
  EXPECT_TRUE(chosen.ok) << chosen.detail;
  EXPECT_EQ(chosen.path, (dir / "root" / "snap-1").string());

  // The controller lock is taken even when the caller names a snapshot, so a broken lock blocks
  // that restore as well.
  poison(state.snapshot_controller);
  EXPECT_EQ(restore(snap.string()).detail, "snapshot controller lock poisoned");
}

TEST(FleetStatus, AFreshStatusAndItsPoisonedReadings) {
  testing::TempDir dir;
  // Keeps data under the real LOCALAPPDATA out of the status, which the empty alerts and the zero
  // device count rely on.
  testing::ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
  FleetRemediationState state;
  FleetStatus s = fleet_get_status(state);
  EXPECT_EQ(s.isolation, "open");
  EXPECT_EQ(s.plannedIsolateRules.size(), 4u);
  // The two lists appear as counts: 3 stands for the three default roots.
  EXPECT_EQ(json::encode(s.policy), R"({"docWriteThreshold":50,"ransomExtThreshold":10,"protectedRoots":3,"allowlist":0})");
  EXPECT_TRUE(s.alerts.empty());
  EXPECT_EQ(s.inventoryDevices, 0u);
  EXPECT_EQ(s.must4Note, kFleetStatusNote);
  EXPECT_EQ(s.agent.wssEndpoint, "wss://127.0.0.1:0/velk-fleet");

  apply_policy_update(state, policy(R"({"docWriteThreshold":0,"protectedRoots":["a","b"]})"));
  s = fleet_get_status(state);
  EXPECT_EQ(s.policy.docWriteThreshold, 1u);
  EXPECT_EQ(s.policy.protectedRoots, 2u);

  // A broken lock does not make the status call fail; only its own reading changes. A patch raises
  // a threshold of 0 to 1, as above, so the 0 read here cannot come from a patch.
  poison(state.io_velocity);
  poison(state.isolation.state);
  s = fleet_get_status(state);
  EXPECT_EQ(s.policy.docWriteThreshold, 0u);
  EXPECT_EQ(s.isolation, "unavailable");
}

}  // namespace
}  // namespace velk::fleet
