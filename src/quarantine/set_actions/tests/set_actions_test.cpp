// The move preview, the list and export of sets, restore locations and the
// purges of sets and items.
#include "quarantine/set_actions/set_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_process_table.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/confirm.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// Fixture that points the environment variables at a temporary folder, so the sets and manifests
// it writes lie there and not in the real user folders.
class SetActions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    // Cleared so that a value set on the machine running the tests cannot take part.
    env_.unset("OSTEL_AV_QUARANTINE_ROOT");
    env_.set("VELK_REMOVAL_STATE", (tmp_ / "state").string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    env_.set("APPDATA", (tmp_ / "roaming").string());
    env_.set("HOME", (tmp_ / "home").string());
    fs::create_directories(root());
  }
  // The temporary folder is made canonical because results are compared as text with resolved
  // paths, such as the detail of a purge. "Quarantine" is added afterwards, so this works before
  // SetUp has created it.
  fs::path root() const { return fs::canonical(tmp_.path()) / "Quarantine"; }

  // A committed set with the given (quarantined name, size, reason) items,
  // each written as a small file.
  fs::path make_set(const std::string& id, const std::string& created,
                    const std::vector<std::tuple<std::string, std::uint64_t, std::string>>& items) {
    // The total adds up the sizes given by the caller, not the 7 bytes of "payload" each file
    // really holds, so tests can tell manifest figures from disk sizes. A repeated name gives two
    // entries over one file.
    QuarantineBatch b{id, "test", created, {}, 0};
    for (const auto& [name, size, reason] : items) {
      b.entries.push_back(QuarantineEntry{"/orig/" + name, name, size, reason, "test", created, std::nullopt, std::nullopt, std::nullopt});
      b.totalBytes += size;
      write_file(root() / id / name, "payload");
    }
    write_file(root() / id / "manifest.json", json::encode_pretty(b));
    return root() / id;
  }
  // The manifest must exist and decode, since the result is dereferenced without a check.
  QuarantineBatch manifest(const std::string& id) {
    return *json::decode_text<QuarantineBatch>(read_file(root() / id / "manifest.json"));
  }
  // Subjects have the form "purge-batch:<set>" or "purge-entry:<set>:<item>"; a token for one
  // subject does not serve another.
  static std::string token(const std::string& subject) { return *removal::issue_purge_confirmation(subject); }

  // Declared before env_, so it is destroyed after it: the folder outlasts the variables that name
  // it.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
};

TEST_F(SetActions, ThePlanJudgesEachPathWithoutTouchingIt) {
  EXPECT_EQ(quarantine_plan({}, "r"), (QuarantinePlan{{}, 0, 0, 0}));
  write_file(tmp_ / "folder" / "a", "12345");
  // Lies one folder down, so the expected 8 bytes are 5 from "a" plus 3 from here.
  write_file(tmp_ / "folder" / "sub" / "b", "123");
  const std::string missing = (tmp_ / "missing").string();
  const std::string folder = (tmp_ / "folder").string();
  // Two dots inside a plain name, with no step to a parent, are still expected to be refused. The
  // path is never created, so the refusal also has to win over "Missing.".
  const std::string dots = (tmp_ / "x..y").string();
  const QuarantinePlan plan = quarantine_plan({missing, folder, dots}, "why");
  ASSERT_EQ(plan.items.size(), 3u);
  EXPECT_EQ(plan.items[0], (QuarantinePlanItem{missing, 0, "why", false, "Missing."}));
  EXPECT_EQ(plan.items[1], (QuarantinePlanItem{folder, 8, "why", true, "OK to quarantine."}));
  EXPECT_EQ(plan.items[2].note, "refused quarantine source (contains ..): " + dots);
  EXPECT_EQ(plan.totalBytes, 8u);
  EXPECT_EQ(plan.allowedCount, 1u);
  // The missing path counts as refused, along with the one containing dots.
  EXPECT_EQ(plan.refusedCount, 2u);
  EXPECT_TRUE(fs::exists(tmp_ / "folder" / "a"));
}

TEST_F(SetActions, TheListFinishesASetWhoseCommitWasCutShortAndDropsOneLeftEmpty) {
  platform::testing::FakeProcessTable table;  // pid 4243 no longer runs
  ScopedOverride<platform::ProcessTable> use_table(table);
  // A journal without a manifest is what a stopped commit leaves. As the planned name is on disk,
  // recover_set builds the entry from `planned` and does not need `movedNames`.
  write_file(root() / "opt-cut" / "intent.json",
             R"({"id":"opt-cut","module":"cleanup","reason":"r","createdAt":"2026-01-01T00:00:00+00:00",
                 "planned":[{"originalPath":"/orig/a","quarantinedName":"000_a","sizeBytes":7}],"movedNames":["000_a"]})");
  write_file(root() / "opt-cut" / "000_a", "payload");
  write_file(root() / "opt-cut" / "owner.json", R"({"pid":4243})");
  // With an owner file and no manifest, remove_if_empty does not wait the 60 seconds it asks of
  // other empty sets, so the folder can go at once.
  write_file(root() / "opt-bare" / "owner.json", R"({"pid":4243})");  // killed right after the folder was made

  const std::vector<QuarantineBatch> listed = quarantine_list_batches();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "opt-cut");
  ASSERT_EQ(listed[0].entries.size(), 1u);
  EXPECT_EQ(listed[0].entries[0].originalPath, "/orig/a");
  EXPECT_FALSE(fs::exists(root() / "opt-cut" / "intent.json"));
  EXPECT_FALSE(fs::exists(root() / "opt-bare"));
}

TEST_F(SetActions, ListKeepsTheNewestFortyAndTheExportHasEveryReadableSet) {
  // Seconds 00 to 40 give each set its own stamp. Sorting by folder name would put "opt-9" after
  // "opt-40", so the checks below hold only for an order by time, where "opt-0" is the one cut
  // off. The sets have no entries, and the recovery pass leaves them alone only because they
  // changed less than 60 seconds ago.
  for (int i = 0; i < 41; ++i) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02d+00:00", i);
    make_set("opt-" + std::to_string(i), created, {});
  }
  // Neither this set, which has only a journal, nor the next one, whose manifest lacks fields such
  // as `createdAt`, may appear in the list or the export.
  write_file(root() / "opt-filling" / "intent.json", "{}");
  write_file(root() / "threat-1" / "manifest.json", R"({"id":"threat-1","entries":[]})");
  const auto listed = quarantine_list_batches();
  ASSERT_EQ(listed.size(), 40u);
  EXPECT_EQ(listed.front().id, "opt-40");
  EXPECT_EQ(listed.back().id, "opt-1");
  auto exported = quarantine_export_metadata();
  ASSERT_TRUE(exported);
  auto doc = json::parse(*exported);
  ASSERT_TRUE(doc);
  // The export is not cut at 40: all 41 sets made in the loop are there.
  EXPECT_EQ(doc->find("batches")->as_array().size(), 41u);
  EXPECT_EQ(doc->find("fileContents")->as_string(), "omitted");
  EXPECT_NE(exported->find("\n  \"exportedAt\": \""), std::string::npos);
}

TEST_F(SetActions, TheExportHidesEngineWordsInReasons) {
  // Matching ignores case, as "YaRa" shows. "Rule" alone passes but "Rule hit" does not, and a
  // reason that passes keeps its own capitals.
  const std::pair<std::string, std::string> cases[] = {
      {"Matched YaRa rule X", "Detected as harmful software."},
      {"kernel callback", "Detected as harmful software."},
      {"Rule", "Rule"},
      {"Rule hit", "Detected as harmful software."},
      {"User Asked To Move It", "User Asked To Move It"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(export_reason(in), out) << in;
  // Checks that the export applies export_reason to the entries of a set, not just that the
  // function works alone.
  make_set("opt-r", "2026-01-01T00:00:00+00:00", {{"001_a", 1, "Defender said so"}});
  EXPECT_NE(quarantine_export_metadata()->find("\"reason\": \"Detected as harmful software.\""), std::string::npos);
}

TEST_F(SetActions, ARestoreLocationIsGivenOnceToAnItemWithoutOne) {
  const fs::path set = make_set("opt-loc", "2026-01-01T00:00:00+00:00", {{"001_a", 1, "r"}, {"002_b", 2, "r"}});
  // make_set gives each item an original path, so the first one is blanked here to make it an item
  // without a known origin.
  QuarantineBatch b = manifest("opt-loc");
  b.entries[0].originalPath = "";
  write_file(set / "manifest.json", json::encode_pretty(b));
  // The destination's parent folder exists, but the file itself does not.
  fs::create_directories(tmp_ / "dest");
  const std::string dest = (fs::canonical(tmp_.path()) / "dest" / "a.txt").string();
  ASSERT_TRUE(quarantine_set_restore_location("opt-loc", "001_a", dest));
  EXPECT_EQ(manifest("opt-loc").entries[0].originalPath, dest);
  // Taken after the one successful change; each refusal that follows must leave the manifest with
  // exactly these bytes.
  const std::string written = read_file(set / "manifest.json");
  EXPECT_EQ(quarantine_set_restore_location("opt-loc", "001_a", dest).error(),
            "This item already has an original location.");
  EXPECT_EQ(quarantine_set_restore_location("opt-loc", "009_x", dest).error(), "That item is not in this quarantine set.");
  EXPECT_EQ(quarantine_set_restore_location("opt-loc", "001_a", "C:\\Windows\\x.txt").error(),
            "refused restore destination (forbidden): C:\\Windows\\x.txt");
  EXPECT_EQ(quarantine_set_restore_location("../opt-loc", "001_a", dest).error(),
            "refused quarantine leaf (traversal): ../opt-loc");
  EXPECT_EQ(read_file(set / "manifest.json"), written);
  // The protected check comes before the manifest is read.
  EXPECT_EQ(quarantine_set_restore_location("opt-none", "001_a", "C:\\Windows\\x.txt").error(),
            "refused restore destination (forbidden): C:\\Windows\\x.txt");
}

TEST_F(SetActions, ASetPurgeNeedsConsentAndATokenForExactlyThatSet) {
  const fs::path a = make_set("opt-a", "2026-01-01T00:00:00+00:00", {{"001_a", 1, "r"}});
  const fs::path b = make_set("opt-b", "2026-01-01T00:00:00+00:00", {{"001_b", 1, "r"}});
  const std::string for_b = token("purge-batch:opt-b");
  // Missing consent is refused without using up the token: for_b still works further down. The
  // same holds for the mismatch on "opt-a".
  auto r = purge_quarantine_set("opt-b", false, for_b);
  EXPECT_EQ(r.summary, "permanent delete refused: explicit consent is required");
  EXPECT_FALSE(r.batchId);
  r = purge_quarantine_set("opt-a", true, for_b);
  EXPECT_EQ(r.summary, "permanent delete refused: confirmation token does not match this item");
  EXPECT_TRUE(fs::exists(a));
  r = purge_quarantine_set("opt-b", true, for_b);
  EXPECT_TRUE(r.ok) << r.summary;
  EXPECT_EQ(r.summary, "Permanently deleted quarantine batch opt-b.");
  EXPECT_EQ(r.detail, b.string());
  EXPECT_EQ(r.command, "quarantine_purge");
  EXPECT_EQ(r.batchId, "opt-b");
  EXPECT_FALSE(fs::exists(b));
  // The successful purge used up the token, so a second try fails on the token before the missing
  // set matters.
  EXPECT_EQ(purge_quarantine_set("opt-b", true, for_b).summary,
            "permanent delete refused: confirmation token is not valid");
  // A fresh token passes the confirmation, so this failure comes from the deletion itself, and the
  // result still names the set.
  r = purge_quarantine_set("opt-b", true, token("purge-batch:opt-b"));
  EXPECT_EQ(r.summary, "Could not delete the quarantine batch.");
  EXPECT_EQ(r.batchId, "opt-b");
  // The token matches the odd name, which leaves the path policy as the only reason to refuse.
  r = purge_quarantine_set("C:", true, token("purge-batch:C:"));
  EXPECT_EQ(r.summary, "Refused quarantine delete (path policy).");
  EXPECT_EQ(r.detail, "refused quarantine leaf (non-normal): C:");
}

TEST_F(SetActions, AnItemPurgeRewritesTheManifestAndTheLastOneTakesTheSet) {
  // The sizes add up to 26. Purging "001_dup" drops both of its entries, 3 and 7, which leaves the
  // two entries and 16 bytes checked below.
  const fs::path set = make_set("opt-e", "2026-01-01T00:00:00+00:00",
                                {{"001_dup", 3, "r"}, {"002_keep", 5, "r"}, {"001_dup", 7, "r"}, {"003_dir", 11, "r"}});
  // make_set wrote a plain file under this name; it has to go before a folder can take its place.
  fs::remove(set / "003_dir");
  write_file(set / "003_dir" / "inner" / "f", "x");  // a folder item
  write_file(set / "001_dup.permissions.json", "{}");
  // Issues a new token for each call, so every refusal below comes from a check other than the
  // confirmation.
  const auto purge = [&](const std::string& name) {
    return purge_quarantine_entry("opt-e", name, true, token("purge-entry:opt-e:" + name));
  };
  auto r = purge("001_dup");
  ASSERT_TRUE(r.ok) << r.summary << " " << r.detail;
  // The count is of items on disk, not of manifest entries: two entries went, but one item.
  EXPECT_EQ(r.summary, "Permanently deleted 1 item from quarantine.");
  EXPECT_EQ(r.detail, "001_dup");
  EXPECT_EQ(manifest("opt-e").entries.size(), 2u);
  EXPECT_EQ(manifest("opt-e").totalBytes, 16u);
  EXPECT_FALSE(fs::exists(set / "001_dup") || fs::exists(set / "001_dup.permissions.json"));
  r = purge("003_dir");
  ASSERT_TRUE(r.ok) << r.summary << " " << r.detail;
  EXPECT_FALSE(fs::exists(set / "003_dir"));
  EXPECT_EQ(purge("009_none").summary, "That item is not in this quarantine set.");
  // Names that are not one plain name are refused before the manifest is read.
  for (const std::string name : {"a\\b", "..x", "../002_keep"}) {
    r = purge(name);
    EXPECT_EQ(r.summary, "Refused quarantine delete (path policy).") << name;
    EXPECT_EQ(r.batchId, "opt-e");
  }
  fs::remove(set / "002_keep");  // gone from disk: still taken out of the manifest
  r = purge("002_keep");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(fs::exists(set));
  // The set went with its last item, so the answer is now about the set and no longer about the
  // item.
  r = purge("002_keep");
  EXPECT_EQ(r.summary, "Quarantine set not found.");
  EXPECT_EQ(r.detail, "opt-e");
  // A manifest that exists but does not parse gets a different answer from a set that is gone.
  write_file(root() / "opt-bad" / "manifest.json", "{");
  EXPECT_EQ(purge_quarantine_entry("opt-bad", "x", true, token("purge-entry:opt-bad:x")).summary,
            "Quarantine set details could not be read.");
}

TEST_F(SetActions, AnItemPurgeKeepsTheThreatQuarantinesShorterManifestForm) {
  const fs::path set = root() / "20260101T000000Z";
  write_file(set / "000_a.sh", "a");
  write_file(set / "001_b.sh", "b");
  // This form has no `module` or `totalBytes`, and its entries have no size or reason. The purge
  // has to edit it as it stands; writing it back as a QuarantineBatch would add `totalBytes`,
  // which the check below rules out.
  write_file(set / "manifest.json",
             "{\"id\": \"20260101T000000Z\", \"createdAt\": \"2026-01-01T00:00:00+00:00\", \"entries\": ["
             "{\"originalPath\": \"/home/u/Downloads/a.sh\", \"quarantinedName\": \"000_a.sh\", \"movedAt\": \"t1\"},"
             "{\"originalPath\": \"/home/u/Downloads/b.sh\", \"quarantinedName\": \"001_b.sh\", \"movedAt\": \"t2\"}]}");
  const auto purge = [&](const std::string& name) {
    return purge_quarantine_entry("20260101T000000Z", name, true, token("purge-entry:20260101T000000Z:" + name));
  };
  auto r = purge("000_a.sh");
  ASSERT_TRUE(r.ok) << r.summary << " " << r.detail;
  EXPECT_FALSE(fs::exists(set / "000_a.sh"));
  const std::string text = read_file(set / "manifest.json");
  EXPECT_EQ(text.find("000_a.sh"), std::string::npos) << text;
  EXPECT_NE(text.find("\"originalPath\": \"/home/u/Downloads/b.sh\""), std::string::npos) << text;
  EXPECT_EQ(text.find("totalBytes"), std::string::npos) << text;
  EXPECT_EQ(purge("000_a.sh").summary, "That item is not in this quarantine set.");
  // The last item takes the set along in this form too.
  EXPECT_TRUE(purge("001_b.sh").ok);
  EXPECT_FALSE(fs::exists(set));
}

}  // namespace
}  // namespace velk::quarantine
