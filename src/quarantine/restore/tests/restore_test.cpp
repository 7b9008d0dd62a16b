// Restoring whole quarantine sets: saved modes, warnings and defaults, the
// second confirmation for a rule-matching item, conflicts, a place taken
// during the restore, a move across volumes, and an item left unsecured.
#include "quarantine/restore/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <velk/platform/facility.h>
#include <velk/platform/file_ops.h>

#include "fake_process_identity.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "quarantine/sets/sets.h"
#include "scanning/rules/rules.h"
#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/confirm.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// SetUp writes this rule as marker.yar in the yara-rules folder beside the fake executable. It
// matches the bytes velk-restore-marker, so a test decides whether the check on restore flags an
// item just by putting that text in the file.
constexpr std::string_view kMarkerRule = R"(
rule Velk_Restore_Marker { meta: family = "Test.Marker" severity = "high" author = "VELK"
  strings: $a = "velk-restore-marker" condition: $a }
)";

// Fails the operations a test names, once each condition holds.
struct Faults : platform::FileOpFaults {
  // An empty rule lets each operation through. A rule returns a default error_code for operations
  // it leaves alone, and because it runs ahead of the operation it can also change the disk at
  // exactly that moment.
  std::function<std::error_code(platform::FileOp, const fs::path&)> rule;
  std::error_code before(platform::FileOp op, const fs::path& p) override { return rule ? rule(op, p) : std::error_code{}; }
};

// Tests create files under data(), move them into a set with set_of, often alter the set or the
// original place on disk, then restore and compare both the result text and the files. The stores
// the code works with are pointed into the test's own temporary folder through the environment, so
// sets, ledger and pending hits do not leak between tests.
class QuarantineRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = tmp_ / "bin" / "ostel";
    write_file(tmp_ / "bin" / "yara-rules" / "marker.yar", std::string(kMarkerRule));
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    env_.set("VELK_REMOVAL_STATE", (tmp_ / "removal").string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_ / "scan-ext").string());
    env_.set("OSTEL_LEDGER_ROOT", (tmp_ / "ledger").string());
    env_.set("VELK_RESIDENT_RUNTIME", runtime().string());
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    fs::create_directories(data());
    // The rules slot outlives the fixture, while marker.yar sits in a folder that belongs to one
    // test. Resetting it here and in TearDown keeps a test from working with rules loaded for
    // another.
    velk::testing::reset_rules_slot();
  }
  void TearDown() override { velk::testing::reset_rules_slot(); }

  fs::path root() const { return tmp_ / "Quarantine"; }
  fs::path data() const { return tmp_ / "data"; }
  fs::path runtime() const { return tmp_ / "runtime"; }
  // The mode is set with chmod after the write, so the process umask cannot change it. The
  // returned string is the exact path that later appears in the RESTORED and CONFLICT lines.
  std::string file(const std::string& name, const std::string& content, unsigned mode) {
    const fs::path p = data() / name;
    write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // ASSERT macros need a void function, so a failed move is only recorded here and the test
  // carries on with an empty id.
  std::string set_of(const std::vector<std::string>& paths) {
    const ReclaimResult r = quarantine_batch_move(paths, "test", "restore test");
    EXPECT_TRUE(r.ok) << r.detail;
    return r.batchId.value_or("");
  }
  QuarantineBatch manifest(const std::string& id) {
    return json::decode_text<QuarantineBatch>(read_file(root() / id / "manifest.json")).value();
  }
  // Replaces the manifest alone. The sealed items and their sidecars stay as the move left them,
  // which lets a test pair real payloads with missing or bad record values.
  void rewrite(const std::string& id, const QuarantineBatch& b) {
    write_file(root() / id / "manifest.json", json::encode_pretty(b));
  }

  // Members are destroyed in reverse order, so the identity override ends before identity_ goes,
  // and the environment is restored before the temporary folder is removed. Keep this order.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
};

TEST_F(QuarantineRestore, ASetComesBackWithItsModesAndLeavesNothingBehind) {
  // Two different and unusual modes, so that a default mode or a mix-up between the two items
  // would show.
  const std::string a = file("a.txt", "alpha", 0640), b = file("b.txt", "be", 0604);
  const std::string id = set_of({a, b});
  ASSERT_FALSE(fs::exists(a));

  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.summary, "Restored 2 items from " + id + ".");
  EXPECT_EQ(r.detail, "RESTORED: " + a + "\nRESTORED: " + b);
  // Five bytes of "alpha" plus two of "be".
  EXPECT_EQ(r.bytesMoved, 7u);
  EXPECT_EQ(r.batchId, id);
  // The command shows the resolved set folder, so the expected text needs the canonical root in
  // case the temporary folder is reached through a link.
  EXPECT_EQ(r.command, "restore \u2190 " + (fs::canonical(root()) / id).string());
  EXPECT_EQ(read_file(a), "alpha");
  EXPECT_EQ(mode_of(a), 0640u);
  EXPECT_EQ(mode_of(b), 0604u);
  EXPECT_FALSE(fs::exists(root() / id));  // emptied, so removed
  // With the folder gone, the id is treated like one that never existed: the check before the
  // restore fails and nothing is attempted.
  EXPECT_EQ(quarantine_restore(id, std::nullopt).summary,
            "Could not check this item again before restore, so it stays in quarantine.");
}

TEST_F(QuarantineRestore, RestoredEntriesLeaveTheManifestWithTheirSidecarsAndConflictsStay) {
  const std::string a = file("a.txt", "alpha", 0640), b = file("b.txt", "be", 0604);
  const std::string id = set_of({a, b});
  write_file(b, "someone else");  // b's place is taken

  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  // One restored item is enough for ok, so a caller has to read the detail or summary to learn of
  // the conflict.
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "RESTORED: " + a + "\nCONFLICT: restore destination already exists: " + b);
  const std::string note = " could not be put back because another file is now in its place. It stays in quarantine, "
                           "and its startup entries were left off so they cannot start the file that is there now.";
  EXPECT_EQ(r.summary, "Restored 1 item from " + id + ". " + b + note);
  const QuarantineBatch left = manifest(id);
  ASSERT_EQ(left.entries.size(), 1u);
  // The remaining entry keeps its 001_ prefix after entry 000 leaves. Names are not renumbered,
  // since the payload and sidecar on disk carry them.
  EXPECT_EQ(left.entries[0].quarantinedName, "001_b.txt");
  // The total is brought down from 7 to the 2 bytes of b.txt that are still held.
  EXPECT_EQ(left.totalBytes, 2u);
  EXPECT_FALSE(fs::exists(root() / id / "000_a.txt.permissions.json"));
  EXPECT_TRUE(fs::exists(root() / id / "001_b.txt.permissions.json"));

  // A second restore no longer meets the restored item.
  fs::remove(b);
  // If the entry for a.txt had stayed in the manifest, this run would report a conflict with the
  // file that the first run restored.
  const ReclaimResult again = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(again.ok) << again.detail;
  EXPECT_EQ(again.detail, "RESTORED: " + b);
  EXPECT_EQ(read_file(b), "be");
  EXPECT_EQ(read_file(a), "alpha");
  EXPECT_FALSE(fs::exists(root() / id));
}

TEST_F(QuarantineRestore, ARuleMatchAsksForTheSecondConfirmationThenRestoresWithTheSavedMode) {
  const std::string m = file("m.txt", "xx velk-restore-marker xx", 0644);
  const std::string id = set_of({m});
  // Without a token the match stops the restore before anything is written, so the file is still
  // absent from its place below.
  const ReclaimResult asked = quarantine_restore(id, std::nullopt);
  EXPECT_FALSE(asked.ok);
  EXPECT_EQ(asked.summary,
            "VELK still detects an item in this set as harmful software. Restore needs a second confirmation.");
  EXPECT_EQ(asked.detail, "RESTORE_STILL_MATCHES\nitem: m.txt");
  EXPECT_EQ(asked.command, "quarantine_restore");
  EXPECT_EQ(asked.batchId, id);
  EXPECT_FALSE(fs::exists(m));

  // The confirmation is issued for the text "restore:" plus the set id, which ties it to this
  // action on this set.
  auto token = removal::issue_purge_confirmation("restore:" + id);
  ASSERT_TRUE(token.ok());
  const ReclaimResult done = quarantine_restore(id, *token);
  EXPECT_TRUE(done.ok) << done.detail;
  EXPECT_EQ(done.summary, "Restored 1 item from " + id + ".");
  EXPECT_EQ(mode_of(m), 0644u);
}

// Each of the four entries takes a different path: an access list without a mode, no permission
// record at all, an empty destination, and a relative one. The detail must keep entry order, with
// an item's warnings ahead of its RESTORED line.
TEST_F(QuarantineRestore, WarningsDefaultsAndRefusalsAreLinesOfTheirOwn) {
  const std::string a = file("a.txt", "a", 0640), b = file("b.txt", "b", 0640), c = file("c.txt", "c", 0640);
  const std::string d = file("d.txt", "d", 0640);
  const std::string id = set_of({a, b, c, d});
  QuarantineBatch batch = manifest(id);
  batch.entries[0].originalMode.reset();
  // The P flag gives the first warning. The entry (A;;FA;;;WD) allows full access to Everyone and
  // gives the second. Neither warning stops the restore.
  batch.entries[0].originalSddl = "D:P(A;;FA;;;WD)";
  batch.entries[1].originalMode.reset();
  batch.entries[2].originalPath = "";
  batch.entries[3].originalPath = "rel-planted.bin";  // would land in the working folder
  rewrite(id, batch);

  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "WARNING: " + a + " \u2014 saved permissions are protected\nWARNING: " + a +
                          " \u2014 saved permissions grant Everyone write\nRESTORED: " + a +
                          "\nWARNING: no permission record for " + b +
                          "; restored with safe default permissions\nRESTORED: " + b +
                          "\nREFUSED dest : empty restore destination"
                          "\nREFUSED dest rel-planted.bin: restore destination is not a full path: rel-planted.bin");
  EXPECT_FALSE(fs::exists("rel-planted.bin"));
  // Here a saved access list cannot be applied: owner-only.
  EXPECT_EQ(mode_of(a), 0600u);
  // The file had mode 0640, but with no record of it the restore falls back to owner-only access
  // and does not guess.
  EXPECT_EQ(mode_of(b), 0600u);
  // Warnings do not lower the count, and the two refused destinations are not part of it.
  EXPECT_EQ(r.summary, "Restored 2 items from " + id + ".");
}

// The recorded path still looks harmless after docs becomes a link, so a check on its text would
// pass. Only resolving the parent shows that docs/sub/a.txt now means sub/a.txt inside ProgramData
// or inside the quarantine root.
TEST_F(QuarantineRestore, AnOriginalFolderReplacedByALinkIsNotWrittenThrough) {
  env_.set("PROGRAMDATA", (tmp_ / "ProgramData").string());
  fs::create_directories(tmp_ / "ProgramData");
  fs::create_directories(root());
  const fs::path docs = data() / "docs";
  for (const fs::path& target : {tmp_ / "ProgramData", root()}) {
    const std::string a = (docs / "sub" / "a.txt").string();
    write_file(a, "alpha");
    const std::string id = set_of({a});
    // The move took only a.txt, so docs and sub are still real folders and must go before a link
    // can use the name.
    fs::remove_all(docs);
    fs::create_directory_symlink(target, docs);
    const fs::path real = fs::canonical(target);

    const ReclaimResult r = quarantine_restore(id, std::nullopt);
    EXPECT_FALSE(r.ok) << target;
    EXPECT_EQ(r.detail, "REFUSED dest " + a + ": refused restore destination after parent resolve: " +
                            (real / "sub" / "a.txt").string());
    // The missing sub folder proves that the refusal comes before any parent folders are created.
    EXPECT_FALSE(fs::exists(real / "sub"));
    EXPECT_TRUE(removal::is_sealed_payload(root() / id / "000_a.txt"));
    // Removes the link itself, not its target, so the next round can build docs as a real folder
    // again.
    fs::remove(docs);
  }
}

TEST_F(QuarantineRestore, AFileWithALongNameIsSetAsideAndComesBack) {
  // With the prefix 000_ and the suffix .permissions.json, this name would make a sidecar name of
  // 4 + 240 + 17 = 261 bytes, over the usual limit of 255. The test therefore reads
  // quarantinedName from the manifest instead of spelling it out.
  const std::string name = std::string(236, 'n') + ".com";  // 240 bytes
  const std::string a = file(name, "long-named", 0640);
  const std::string id = set_of({a});
  ASSERT_FALSE(fs::exists(a));
  const QuarantineBatch batch = manifest(id);
  ASSERT_EQ(batch.entries.size(), 1u);
  EXPECT_EQ(batch.entries[0].originalPath, a);  // the long name is kept here
  const fs::path item = root() / id / batch.entries[0].quarantinedName;
  EXPECT_TRUE(removal::is_sealed_payload(item));
  EXPECT_TRUE(fs::exists(removal::permission_sidecar_path(item)));

  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "RESTORED: " + a);
  EXPECT_EQ(read_file(a), "long-named");
  EXPECT_EQ(mode_of(a), 0640u);
}

TEST_F(QuarantineRestore, ASetWhoseCommitWasCutShortIsFinishedAndRestored) {
  const std::string a = file("a.txt", "alpha", 0640);
  const std::string id = set_of({a});
  // As a kill before the commit leaves it: the journal, the item, no manifest.
  const QuarantineBatch batch = manifest(id);
  const QuarantineEntry& e = batch.entries.at(0);
  // The journal is built from the real manifest entry, so it must be written before the manifest
  // is deleted. It carries the size, mode and access list, which is what the entry needs to be
  // rebuilt.
  write_file(root() / id / "intent.json",
             json::encode_pretty(QuarantineIntent{id, "test", "restore test", e.movedAt,
                                                  {QuarantineIntentItem{a, e.quarantinedName, e.sizeBytes,
                                                                        e.originalMode, e.originalSddl, std::nullopt}},
                                                  {e.quarantinedName}}));
  fs::remove(root() / id / "manifest.json");

  // No separate recovery call is made: restoring the set is itself enough to finish the commit
  // from the journal.
  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(r.ok) << r.summary << "\n" << r.detail;
  EXPECT_EQ(read_file(a), "alpha");
  EXPECT_EQ(mode_of(a), 0640u);
}

TEST_F(QuarantineRestore, ASetIdFileComesBackOnlyWithItsOwnerOrWithoutItsSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string a = file("a-tool", "#!/bin/sh\n", 0755), b = file("b-tool", "#!/bin/sh\n", 0755);
  for (const std::string& p : {a, b}) {
    // Ownership comes first because chown can clear the set-id bits; in the other order the test
    // could start from plain 0755 files.
    ASSERT_EQ(::chown(p.c_str(), 12345, 12346), 0);
    ASSERT_EQ(::chmod(p.c_str(), 06755), 0);
  }
  const std::string id = set_of({a, b});
  // b's sidecar as an earlier version wrote it: the mode without the owner.
  const fs::path b_sidecar = removal::permission_sidecar_path(root() / id / "001_b-tool");
  // The decimal 3565 is octal 06755, so the set-id bits are on record but nobody is named as the
  // owner they belonged to.
  write_file(b_sidecar, R"({"permissions":{"unixMode":3565,"windowsSddl":null},"children":[]})");

  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(r.ok) << r.detail;
  struct stat st {};
  // With the owner and group recorded, both come back along with the full mode, set-id bits
  // included.
  ASSERT_EQ(::lstat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 12346u);
  EXPECT_EQ(mode_of(a), 06755u);
  ASSERT_EQ(::lstat(b.c_str(), &st), 0);
  EXPECT_EQ(mode_of(b), 0755u);  // whoever owns it now is not its original owner
}

TEST_F(QuarantineRestore, APayloadMovedToAnotherSetOrNameDoesNotOpenThere) {
  // All three contents are 7 bytes long, so a size comparison cannot notice a swap. The refusal
  // has to come from the payload being bound to its set and name.
  const std::string a = file("a.bin", "alpha-1", 0644), b = file("b.bin", "bravo-2", 0644);
  const std::string c = file("c.bin", "charl-3", 0644);
  const std::string one = set_of({a, b}), two = set_of({c});
  const fs::path pa = root() / one / "000_a.bin", pb = root() / one / "001_b.bin", pc = root() / two / "000_c.bin";
  // Exchanges two payload files through a temporary name. Manifests and sidecars stay put, and a
  // second call with the same arguments undoes the first.
  const auto swap = [](const fs::path& x, const fs::path& y) {
    const fs::path t = x.string() + ".swap";
    fs::rename(x, t);
    fs::rename(y, x);
    fs::rename(t, y);
  };
  // Between sets and between names of one set: the bytes never come back
  // under the other item's name.
  for (const auto& [x, y] : {std::pair{pa, pc}, std::pair{pa, pb}}) {
    SCOPED_TRACE(x.string() + " <-> " + y.string());
    swap(x, y);
    const ReclaimResult r = quarantine_restore(one, std::nullopt);
    EXPECT_FALSE(r.ok) << r.detail;
    // In the first round b's payload is untouched, yet b stays in quarantine too: one payload that
    // does not open holds back the whole set.
    EXPECT_FALSE(fs::exists(a) || fs::exists(b));
    EXPECT_EQ(manifest(one).entries.size(), 2u);
    swap(x, y);
  }
  // Put back where they were sealed, they open.
  const ReclaimResult r = quarantine_restore(one, std::nullopt);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(read_file(a), "alpha-1");
  EXPECT_EQ(read_file(b), "bravo-2");
}

TEST_F(QuarantineRestore, AThreatFolderIsACorruptManifest) {
  // Being well-formed JSON is not enough. This text has no totalBytes, which a set manifest
  // carries, and it is reported as corrupt rather than as an empty set.
  write_file(root() / "20250105T141502Z" / "manifest.json",
             R"({"id":"20250105T141502Z","createdAt":"t","entries":[]})");
  const ReclaimResult r = quarantine_restore("20250105T141502Z", std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "Corrupt manifest.");
  EXPECT_EQ(r.batchId, std::nullopt);
  // A set that is not there gives a different message from one whose manifest cannot be used.
  EXPECT_EQ(quarantine_restore("nope", std::nullopt).summary,
            "Could not check this item again before restore, so it stays in quarantine.");
}

TEST_F(QuarantineRestore, APlaceTakenDuringTheRestoreIsNeverReplaced) {
  const std::string a = file("a.txt", "alpha", 0640);
  const std::string id = set_of({a});
  Faults faults;
  faults.rule = [&](platform::FileOp op, const fs::path& p) {
    // Another file appears just before the rename into place, after an earlier look would have
    // found the place free. The rule reports no error, so the rename itself has to refuse to
    // replace it.
    if (op == platform::FileOp::Rename && p == fs::path(a) && !fs::exists(a)) write_file(a, "someone else");
    return std::error_code{};
  };
  {
    platform::ScopedOverride<platform::FileOpFaults> use(faults);
    const ReclaimResult r = quarantine_restore(id, std::nullopt);
    EXPECT_FALSE(r.ok);
    // The place was free when the restore began, so this is reported as a failed restore and not
    // as a CONFLICT line.
    EXPECT_EQ(r.detail, "Could not restore a.txt. The item was kept safely in quarantine.");
  }
  EXPECT_EQ(read_file(a), "someone else");
  EXPECT_TRUE(removal::is_sealed_payload(root() / id / "000_a.txt"));
}

TEST_F(QuarantineRestore, AcrossVolumesTheItemIsCopiedCheckedAndRemoved) {
  const std::string a = file("a.txt", "alpha", 0640);
  const std::string id = set_of({a});
  Faults faults;
  faults.rule = [&](platform::FileOp op, const fs::path& p) {
    // Failing only the rename to the original path imitates a quarantine on another volume, and
    // the restore has to fall back to copying.
    return op == platform::FileOp::Rename && p == fs::path(a) ? std::make_error_code(std::errc::cross_device_link)
                                                               : std::error_code{};
  };
  // Installed after set_of, so the move into quarantine runs without faults.
  platform::ScopedOverride<platform::FileOpFaults> use(faults);
  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(read_file(a), "alpha");
  // A copy leaves its source behind, unlike a rename, so the sealed item must be removed as a
  // separate step.
  EXPECT_FALSE(fs::exists(root() / id / "000_a.txt"));
}

TEST_F(QuarantineRestore, AnItemThatCanNeitherBeSecuredNorMovedBackIsQueuedAsAPendingHit) {
  const std::string a = file("a.txt", "alpha", 0640);
  const std::string id = set_of({a});
  // Resolved while the item is still in the set. The rule compares paths exactly, so it needs the
  // form the restore works with.
  const fs::path src = fs::canonical(root() / id / "000_a.txt");
  Faults faults;
  faults.rule = [&](platform::FileOp op, const fs::path& p) {
    // The first fault: the item reaches its place, but its mode cannot be set there.
    if (op == platform::FileOp::ModeChange && p == fs::path(a)) return std::make_error_code(std::errc::permission_denied);
    // Moving back fails once the item is at its place.
    if ((op == platform::FileOp::Rename || op == platform::FileOp::Copy) && p == src && fs::exists(a)) {
      return std::make_error_code(std::errc::io_error);
    }
    return std::error_code{};
  };
  platform::ScopedOverride<platform::FileOpFaults> use(faults);
  const ReclaimResult r = quarantine_restore(id, std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "Restore failed: original permissions were not reapplied (" + id + ").");
  EXPECT_EQ(r.detail, "The restore did not finish. VELK could not restore this file's access settings at " + a +
                          " or move it back into quarantine. It is listed in Harmful software scan so you can set it "
                          "aside again.");
  // The file is now left at its original path without its saved access, so the pending hit is what
  // keeps it from being forgotten. It is read from the folder given as VELK_RESIDENT_RUNTIME.
  const auto hits = read_pending_hits(runtime());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, a);
  EXPECT_EQ(hits[0].rule, "quarantine-restore-incomplete");
  EXPECT_EQ(hits[0].family, "Not back in quarantine");
}

}  // namespace
}  // namespace velk::quarantine
