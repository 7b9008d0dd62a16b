/*
 * Runs import_existing_held() on a hold folder in a temporary directory and inspects what it
 * leaves behind: one sealed set per held file, with a manifest, a receipt, an undo store and a
 * marker. The fixture points the environment at that directory and finds a set again through its
 * manifest. Failures are forced through overrides of platform::FileOpFaults, whose before() runs
 * ahead of a file operation and can refuse it or change the disk at that moment. Those tests check
 * that a file which was not imported and verified stays in the hold.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <velk/platform/file_ops.h>

#include "quarantine/behavior_response/behavior_response.h"
#include "quarantine/sets/set_records.h"
#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/action.h"
#include "velk/removal/seal.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {
namespace {

namespace fs = std::filesystem;
using removal::PersistenceRemoval;
using ::testing::HasSubstr;
using velk::testing::read_file;
using velk::testing::write_file;

// Makes copies into quarantine fail for items of one name.
struct FailCopiesNamed : platform::FileOpFaults {
  std::string name;
  std::error_code before(platform::FileOp op, const fs::path& path) override {
    // The name compared is the stored one, such as 000_bad.exe.held, so one item can fail while
    // the others are copied normally.
    if (op == platform::FileOp::Copy && path.filename() == name) return std::make_error_code(std::errc::no_space_on_device);
    return {};
  }
};

// Builds the record of a removed startup entry. The digit in `at` serves twice: "1" gives the
// location /startup/1.desktop and the seconds value 01, so records stay distinct when compared.
PersistenceRemoval edited(std::string previous, std::string at) {
  PersistenceRemoval r;
  r.location = "/startup/" + at + ".desktop";
  r.kind = "autostart";
  r.previousContent = std::move(previous);
  r.removedAt = "2026-01-01T00:00:0" + at + "+00:00";
  r.permissions.unixMode = 0644;
  return r;
}

class HoldImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is pinned for predictable file modes and put
    // back in TearDown().
    old_umask_ = ::umask(022);
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    env_.set("VELK_REMOVAL_STATE", (dir_ / "state").string());
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    // A value inherited from the calling shell would otherwise reach the code under test.
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    // Must come after the variables are set, since the paths are worked out from them.
    paths_ = behavior_response_paths();
  }
  void TearDown() override { ::umask(old_umask_); }
  fs::path root() const { return dir_ / "quarantine"; }
  std::vector<fs::path> sets() const {
    std::vector<fs::path> out;
    // The quarantine root need not exist before the first import, and iterating a missing folder
    // would throw.
    if (!fs::exists(root())) return out;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.is_directory()) out.push_back(e.path());
    }
    return out;
  }
  // The set whose manifest names this stored item.
  std::optional<QuarantineBatch> manifest_with(const std::string& stored, fs::path* set = nullptr) const {
    for (const fs::path& s : sets()) {
      if (!fs::exists(s / kManifestFile)) continue;
      auto batch = json::decode_text<QuarantineBatch>(read_file(s / kManifestFile));
      // An imported set holds a single entry, so a manifest with more is no match. Folders whose
      // manifest is absent or cannot be decoded are passed over.
      if (batch && batch->entries.size() == 1 && batch->entries[0].quarantinedName == stored) {
        if (set) *set = s;
        return *batch;
      }
    }
    return std::nullopt;
  }

  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
  BehaviorResponsePaths paths_;
  mode_t old_umask_ = 0;
};

TEST_F(HoldImportTest, NoHoldFolderOrAnEmptyOneImportsNothing) {
  auto none = import_existing_held(paths_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  // Without a hold folder the import does not even create the marker folder.
  EXPECT_FALSE(fs::exists(paths_.hold.parent_path() / "hold-imported"));
  fs::create_directories(paths_.hold);
  // Neither file is a held item: one has a leading dot, the other is the permissions file that
  // accompanies an item.
  ASSERT_TRUE(write_file(paths_.hold / ".hidden", "x"));
  ASSERT_TRUE(write_file(paths_.hold / "a.exe.held.permissions.json", "{}"));
  auto empty = import_existing_held(paths_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(fs::is_directory(paths_.hold.parent_path() / "hold-imported"));
  EXPECT_TRUE(sets().empty());
}

TEST_F(HoldImportTest, TwoHeldFilesGoIntoSealedSetsWithReceiptsUndoStoresAndMarkers) {
  fs::create_directories(paths_.hold);
  // The doubled suffix must still lead to b.exe, the name found in the evidence rows.
  const fs::path a = paths_.hold / "a.exe.held", b = paths_.hold / "b.exe.held.held";
  ASSERT_TRUE(write_file(a, "MZ alpha"));
  ASSERT_TRUE(write_file(b, "MZ bravo"));
  ::chmod(a.c_str(), 0640);
  // 416 is 0640 in octal, the same mode that was just set on the file.
  ASSERT_TRUE(write_file(paths_.hold / "a.exe.held.permissions.json", R"({"permissions":{"unixMode":416,"windowsSddl":null}})"));
  // The earlier receipt names the first; the evidence names the second twice.
  ASSERT_TRUE(write_file(paths_.receipt, json::encode(Receipt{"C:\\Users\\u\\a.exe", a.string(), "rule-a", "why-a", ""})));
  // Two rows name a b.exe and the later one, under C:\new, must win. Its path is cut before
  // persistence_disabled and trimmed of spaces. The row without a matching held file and the line
  // that is not JSON must not disturb the import.
  ASSERT_TRUE(write_file(paths_.evidence,
                         R"({"prev":"genesis","summary":"block rule=x vantrel=y quarantine=C:\\old\\b.exe persistence_disabled=1 process_stop=refused","hash":"h"})"
                         "\n"
                         R"({"prev":"h","summary":"block rule=x vantrel=y quarantine= C:\\new\\b.exe  persistence_disabled=0","hash":"i"})"
                         "\n"
                         R"({"prev":"i","summary":"block quarantine=C:\\c.exe","hash":"j"})"
                         "\nnot json\n"));
  // A record belongs to a held file when its previous content mentions that file's original path;
  // the third record mentions neither.
  const PersistenceRemoval for_a = edited("Exec=C:\\Users\\u\\a.exe\n", "1");
  const PersistenceRemoval for_b = edited("Exec=C:\\new\\b.exe --tray\n", "2");
  const PersistenceRemoval other = edited("Exec=C:\\other.exe\n", "3");
  ASSERT_TRUE(removal::save_removal_records(paths_.undo, {for_a, for_b, other}));

  auto n = import_existing_held(paths_);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(sets().size(), 2u);

  struct Want {
    std::string stored, name, original, reason, rule, engine, content;
    PersistenceRemoval record;
  };
  // The stored name is the held name behind 000_. The second file has no receipt, so its rule and
  // engine reason stay empty.
  for (const Want& w : {Want{"000_a.exe.held", "a.exe.held", "C:\\Users\\u\\a.exe", "imported from behaviour hold",
                             "rule-a", "why-a", "MZ alpha", for_a},
                        Want{"000_b.exe.held.held", "b.exe.held.held", "C:\\new\\b.exe",
                             "imported from behaviour hold", "", "", "MZ bravo", for_b}}) {
    fs::path set;
    auto batch = manifest_with(w.stored, &set);
    ASSERT_TRUE(batch) << w.stored;
    EXPECT_EQ(batch->module, "behavior_response");
    EXPECT_EQ(batch->id, set.filename().string());
    // The size recorded is that of the held bytes: "MZ alpha" and "MZ bravo" are eight bytes each.
    EXPECT_EQ(batch->totalBytes, 8u);
    const QuarantineEntry& e = batch->entries[0];
    EXPECT_EQ(e.originalPath, w.original);
    EXPECT_EQ(e.reason, w.reason);
    EXPECT_EQ(e.sizeBytes, 8u);
    EXPECT_TRUE(e.originalMode);
    // A finished set keeps neither its intent file nor its owner file.
    EXPECT_FALSE(fs::exists(set / kIntentFile));
    EXPECT_FALSE(fs::exists(set / kOwnerFile));
    // Sealed, and it opens to the held bytes.
    ASSERT_TRUE(removal::is_sealed_payload(set / w.stored));
    const std::string sealed = read_file(set / w.stored);
    // Opening takes the binding worked out from the item's stored path as well as the sealed
    // bytes.
    auto plain = removal::open_sealed_bytes(std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()),
                                            removal::item_seal_binding(set / w.stored));
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), w.content);
    // Its startup entries, its receipt and its marker.
    EXPECT_EQ(removal::load_undo_records(set / "persistence-undo.json"), std::vector{w.record});
    auto receipt = parse_receipt(read_file(receipts_dir(paths_.receipt) / (batch->id + ".json")));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, (Receipt{w.original, (set / w.stored).string(), w.rule, w.engine, batch->id}));
    // The marker is named after the held file and contains its original path.
    EXPECT_EQ(read_file(paths_.hold.parent_path() / "hold-imported" / (w.name + ".json")), w.original);
    EXPECT_FALSE(fs::exists(paths_.hold / w.name));
  }
  fs::path set_a;
  auto batch_a = manifest_with("000_a.exe.held", &set_a);
  ASSERT_TRUE(batch_a);
  EXPECT_EQ(batch_a->entries[0].originalMode, 0640u);
  // The permissions file moves into the set with its item.
  EXPECT_TRUE(fs::exists(set_a / "000_a.exe.held.permissions.json"));
  EXPECT_FALSE(fs::exists(paths_.hold / "a.exe.held.permissions.json"));
  // Matched records are moved, not copied: the shared store keeps only the one that belongs to no
  // held file.
  EXPECT_EQ(removal::load_undo_records(paths_.undo), std::vector{other});

  // Nothing left to import; a file put back in the hold under an imported name stays.
  ASSERT_TRUE(write_file(a, "again"));
  auto again = import_existing_held(paths_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(sets().size(), 2u);
  EXPECT_EQ(read_file(a), "again");
}

TEST_F(HoldImportTest, AFailedCopyLeavesNoSetAndTheHeldFileForTheNextRun) {
  fs::create_directories(paths_.hold);
  ASSERT_TRUE(write_file(paths_.hold / "good.exe.held", "good"));
  ASSERT_TRUE(write_file(paths_.hold / "bad.exe.held", "bad"));
  FailCopiesNamed faults;
  faults.name = "000_bad.exe.held";
  {
    // The inner block ends the override, so the retry below copies normally.
    ScopedOverride<platform::FileOpFaults> use(faults);
    auto n = import_existing_held(paths_);
    // One bad item makes the whole call an error, though the good one was imported; the message
    // counts and names only the failures.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(),
              "behaviour hold migration: 1 problem(s): bad.exe.held: Could not copy the hold item into quarantine.");
  }
  ASSERT_EQ(sets().size(), 1u);
  auto good = manifest_with("000_good.exe.held");
  ASSERT_TRUE(good);
  // No receipt or evidence names this file, so the reason says so and the original path stays
  // empty.
  EXPECT_EQ(good->entries[0].reason, "imported from behaviour hold; original location unknown");
  EXPECT_EQ(good->entries[0].originalPath, "");
  EXPECT_EQ(read_file(paths_.hold / "bad.exe.held"), "bad");
  EXPECT_FALSE(fs::exists(paths_.hold / "good.exe.held"));

  auto retry = import_existing_held(paths_);
  ASSERT_TRUE(retry) << retry.error();
  // Only files imported by this run are counted, not the one from the run before.
  EXPECT_EQ(*retry, 1u);
  EXPECT_EQ(sets().size(), 2u);
  EXPECT_FALSE(fs::exists(paths_.hold / "bad.exe.held"));
}

TEST_F(HoldImportTest, AHeldFileStaysUntilItsSealedCopyReadsBackEqual) {
  fs::create_directories(paths_.hold);
  const fs::path held = paths_.hold / "x.exe.held";
  ASSERT_TRUE(write_file(held, "original bytes"));
  // The held file changes after it was sealed: the proof fails and it stays.
  struct ChangeAfterSeal : platform::FileOpFaults {
    fs::path held;
    bool done = false;
    std::error_code before(platform::FileOp op, const fs::path& path) override {
      // The sealed copy is renamed to its stored name once it is complete, so a change made here
      // comes after sealing and before the comparison. The flag limits it to one time.
      if (!done && op == platform::FileOp::Rename && path.filename() == "000_x.exe.held") {
        done = true;
        // Both texts are 14 bytes long, so comparing sizes would not notice the change; the
        // content has to be compared.
        velk::testing::write_file(held, "changed bytes!");
      }
      // No error is returned, so the rename goes ahead and the import fails at its own check, not
      // on a file operation.
      return {};
    }
  } faults;
  faults.held = held;
  ScopedOverride<platform::FileOpFaults> use(faults);
  auto n = import_existing_held(paths_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "behaviour hold migration: 1 problem(s): x.exe.held: import not verified, hold copy kept "
                       "(sealed copy does not match)");
  EXPECT_EQ(read_file(held), "changed bytes!");
  // The marker is written before the check, so it exists even though the held file was kept.
  EXPECT_TRUE(fs::exists(paths_.hold.parent_path() / "hold-imported" / "x.exe.held.json"));
}

}  // namespace
}  // namespace velk::quarantine
