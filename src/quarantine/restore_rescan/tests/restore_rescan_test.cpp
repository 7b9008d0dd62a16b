// The rescan before a restore: its decisions, the second confirmation, and
// manifest names that try to leave the set.
#include "quarantine/restore_rescan/restore_rescan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_clock.h"
#include "fake_process_identity.h"
#include "scanning/rules/rules.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/confirm.h"
#include "velk/removal/seal.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {

// GoogleTest finds these printers by argument-dependent lookup, so they stand in the namespace of
// the two types; in the unnamed namespace below that lookup would miss them.
void PrintTo(const RescanFail& f, std::ostream* os) { *os << "fail: " << f.text; }
void PrintTo(const RescanNeedsConfirmation& n, std::ostream* os) {
  *os << restore_confirmation_detail(n.stillDetected, n.notChecked);
}

namespace {

namespace fs = std::filesystem;
using velk::testing::write_file;

constexpr std::string_view kMarkerRule = R"(
rule Velk_Rescan_Marker { meta: family = "Test.Marker" severity = "high" author = "VELK"
  strings: $a = "velk-rescan-marker" condition: $a }
)";

class RestoreRescan : public ::testing::Test {
 protected:
  // The rule file and the variables are in place before the reset, so that the next scan picks up
  // the marker rule from the yara-rules folder beside the executable identity_ names.
  void SetUp() override {
    identity_.executable = tmp_ / "bin" / "ostel";
    write_file(tmp_ / "bin" / "yara-rules" / "marker.yar", std::string(kMarkerRule));
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    env_.set("VELK_REMOVAL_STATE", (tmp_ / "removal").string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_ / "scan-ext").string());
    velk::testing::reset_rules_slot();
  }
  // The rules slot outlives the fixture; without this reset a later test in the same process could
  // scan with rules from a folder that is gone.
  void TearDown() override { velk::testing::reset_rules_slot(); }

  fs::path root() const { return tmp_ / "Quarantine"; }
  // A set whose manifest names the given (originalPath, quarantinedName) entries.
  fs::path make_set(const std::string& id, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The strings go into the JSON unescaped, so callers pass them already escaped. The keys id
    // and extra are ones the rescan has to ignore.
    std::string json = R"({"id":")" + id + R"(","extra":true,"entries":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) json += ",";
      json += R"({"originalPath":")" + entries[i].first + R"(","quarantinedName":")" + entries[i].second + R"("})";
    }
    json += "]}";
    write_file(root() / id / "manifest.json", json);
    return root() / id;
  }
  static std::string token_for(const std::string& subject) { return *removal::issue_purge_confirmation(subject); }

  // use_identity_ is built from identity_ and so must be declared after it. Members are destroyed
  // in reverse order, which keeps tmp_ until the others are gone.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
};

TEST_F(RestoreRescan, CleanItemsProceedAndLeaveATokenUnused) {
  // No file is written for 002_gone.txt, so its kind is Missing and the rescan skips it instead of
  // holding the restore back.
  const fs::path set = make_set("opt-clean", {{"/home/u/a.txt", "001_a.txt"}, {"", "002_gone.txt"}});
  write_file(set / "001_a.txt", "ordinary text");
  const std::string token = token_for("restore:opt-clean");
  EXPECT_EQ(rescan_before_restore("opt-clean", std::nullopt, token), RescanDecision(RescanProceed{}));
  EXPECT_TRUE(removal::verify_purge_confirmation("restore:opt-clean", token));  // never looked at
}

TEST_F(RestoreRescan, ADetectedItemNeedsASecondConfirmationBoundToItsSet) {
  // Four backslashes in this literal are two in the JSON and one in the decoded path, whose last
  // part, bad.exe, is the display name.
  const fs::path set = make_set("opt-hit", {{"C:\\\\Users\\\\u\\\\bad.exe", "001_bad.exe"}, {"/x/ok.txt", "002_ok.txt"}});
  write_file(set / "001_bad.exe", "header velk-rescan-marker trailer");
  write_file(set / "002_ok.txt", "fine");
  // A token of blanks is trimmed to nothing and counts as none, so the answer is the flagged items
  // and not a failed confirmation.
  EXPECT_EQ(rescan_before_restore("opt-hit", std::nullopt, "  "),
            RescanDecision(RescanNeedsConfirmation{{"bad.exe"}, {}}));
  EXPECT_EQ(restore_confirmation_detail({"bad.exe"}, {}), "RESTORE_STILL_MATCHES\nitem: bad.exe");

  const std::string other = token_for("restore:opt-other");
  EXPECT_EQ(rescan_before_restore("opt-hit", std::nullopt, other),
            RescanDecision(RescanFail{"permanent delete refused: confirmation token does not match this item"}));
  const std::string mine = token_for("restore:opt-hit");
  EXPECT_EQ(rescan_before_restore("opt-hit", std::nullopt, mine), RescanDecision(RescanProceed{}));
  EXPECT_FALSE(removal::verify_purge_confirmation("restore:opt-hit", mine));  // consumed
  // One item: its own subject, and only that item is scanned.
  EXPECT_EQ(rescan_before_restore("opt-hit", "002_ok.txt", std::nullopt), RescanDecision(RescanProceed{}));
  const std::string item = token_for("restore:opt-hit:001_bad.exe");
  EXPECT_EQ(rescan_before_restore("opt-hit", "001_bad.exe", item), RescanDecision(RescanProceed{}));
}

// The confirmed request takes the verdict the first one reached on the same
// sealed payload: with the rule gone meanwhile, a rescan would find the item
// clean and leave the token unused, the kept verdict still flags it and
// spends the token. A payload sealed again, one never sealed, or one judged
// longer ago than a confirmation lives is scanned afresh.
TEST_F(RestoreRescan, TheConfirmedRequestKeepsTheFirstVerdictOfTheSamePayload) {
  // Kept verdicts expire by platform::clock(), so advancing this clock passes a whole lifetime
  // without waiting.
  platform::testing::FakeClock clock;
  const ScopedOverride<platform::Clock> use_clock(clock);
  const auto use_rule = [&](std::string_view rule) {
    write_file(tmp_ / "bin" / "yara-rules" / "marker.yar", std::string(rule));
    velk::testing::reset_rules_slot();
  };
  constexpr std::string_view kNoMarkerRule = "rule Velk_Other { strings: $a = \"zzqq-none\" condition: $a }";
  const fs::path set = make_set("opt-kept", {{"/a/bad.exe", "001_bad.exe"}, {"/a/plain.exe", "002_plain.exe"}});
  write_file(set / "001_bad.exe", "header velk-rescan-marker trailer");
  write_file(set / "002_plain.exe", "velk-rescan-marker");
  // Sealing gives 001_bad.exe an identity to keep a verdict under. 002_plain.exe stays unsealed,
  // so sealed_identity returns nothing for it and each request scans it again.
  ASSERT_TRUE(removal::seal_payload_file(set / "001_bad.exe"));
  const RescanDecision both{RescanNeedsConfirmation{{"bad.exe", "plain.exe"}, {}}};
  EXPECT_EQ(rescan_before_restore("opt-kept", std::nullopt, std::nullopt), both);

  use_rule(kNoMarkerRule);
  const std::string token = token_for("restore:opt-kept");
  const std::string plain = token_for("restore:opt-kept:002_plain.exe");
  // A token is given, but the unsealed file has no kept verdict. The fresh scan with the new rule
  // is clean, nothing is flagged, and the token still passes below.
  EXPECT_EQ(rescan_before_restore("opt-kept", "002_plain.exe", plain), RescanDecision(RescanProceed{}));
  EXPECT_TRUE(removal::verify_purge_confirmation("restore:opt-kept:002_plain.exe", plain));  // rescanned clean
  // 002_plain.exe is clean by now, so the kept Detected verdict of 001_bad.exe alone makes this
  // request spend its token.
  EXPECT_EQ(rescan_before_restore("opt-kept", std::nullopt, token), RescanDecision(RescanProceed{}));
  EXPECT_FALSE(removal::verify_purge_confirmation("restore:opt-kept", token));  // spent on the kept verdict

  // Sealed again (a new nonce and tag): no longer the payload that was judged.
  ASSERT_TRUE(removal::open_sealed_file(set / "001_bad.exe", set / "001_bad.exe", removal::Placement::Replace));
  ASSERT_TRUE(removal::seal_payload_file(set / "001_bad.exe"));
  // The path, and with it the key, is the same as before, but the identity differs. The lookup
  // finds nothing usable, and the fresh clean verdict replaces the old one.
  const std::string again = token_for("restore:opt-kept");
  EXPECT_EQ(rescan_before_restore("opt-kept", std::nullopt, again), RescanDecision(RescanProceed{}));
  EXPECT_TRUE(removal::verify_purge_confirmation("restore:opt-kept", again));  // rescanned clean, never looked at

  use_rule(kMarkerRule);
  // Without a token the kept clean verdict is passed over; the file is scanned with the marker
  // rule and Detected is kept in its place.
  EXPECT_EQ(rescan_before_restore("opt-kept", "001_bad.exe", std::nullopt),
            RescanDecision(RescanNeedsConfirmation{{"bad.exe"}, {}}));
  use_rule(kNoMarkerRule);
  clock.advance(removal::kConfirmationLifetime + std::chrono::seconds(1));
  // Issued after the clock has moved, so that the token's own lifetime starts only now. The kept
  // verdict is one second past its expiry and no longer used.
  const std::string later = token_for("restore:opt-kept:001_bad.exe");
  EXPECT_EQ(rescan_before_restore("opt-kept", "001_bad.exe", later), RescanDecision(RescanProceed{}));
  EXPECT_TRUE(removal::verify_purge_confirmation("restore:opt-kept:001_bad.exe", later));  // gone with its lifetime
}

TEST_F(RestoreRescan, WhatCannotBeFullyCheckedIsNotChecked) {
  const fs::path set = make_set("opt-unchecked", {{"/a/big.bin", "001_big.bin"},
                                                  {"/a/tree", "002_tree"},
                                                  {"/a/link", "003_link"},
                                                  {"", "004_x"}});
  // 5,000,000 bytes exceed kRescanCleanLimitBytes, 4,000,000, so a clean result becomes
  // NotChecked.
  write_file(set / "001_big.bin", std::string(5'000'000, 'a'));  // clean, but beyond what the engine reads
  write_file(set / "002_tree" / "clean.txt", "fine");
  // The target does not exist, which makes no difference because links are not followed. This one
  // link makes the whole folder item unchecked, reported once under the folder's name.
  fs::create_symlink(tmp_ / "elsewhere", set / "002_tree" / "link");
  fs::create_symlink(set / "001_big.bin", set / "003_link");
  EXPECT_EQ(rescan_before_restore("opt-unchecked", std::nullopt, std::nullopt),
            RescanDecision(RescanNeedsConfirmation{{}, {"big.bin", "tree", "link"}}));
  EXPECT_EQ(restore_confirmation_detail({"a"}, {"b"}), "RESTORE_STILL_MATCHES\nitem: a\nunchecked: b");
}

TEST_F(RestoreRescan, ManifestNamesThatLeaveTheSetAreNotCheckedAndNothingOutsideIsRead) {
  // Marked files outside the set: reading either would report it detected.
  write_file(root() / "x", "velk-rescan-marker");
  write_file(tmp_ / "abs.bin", "velk-rescan-marker");
  // From the set folder "../x" leads to the marked file in the root, the second name is absolute,
  // and "." is the set folder itself. Where the original path is empty, the quarantined name is
  // shown.
  make_set("opt-escape", {{"", "../x"}, {"/o/abs.bin", (tmp_ / "abs.bin").string()}, {"", "."}});
  EXPECT_EQ(rescan_before_restore("opt-escape", std::nullopt, std::nullopt),
            RescanDecision(RescanNeedsConfirmation{{}, {"../x", "abs.bin", "."}}));
}

TEST_F(RestoreRescan, FailuresKeepTheItemsInQuarantine) {
  // The cases follow the order of the steps: batch id, manifest file, its decoding, then the
  // item's name.
  EXPECT_EQ(rescan_before_restore("a/b", std::nullopt, std::nullopt),
            RescanDecision(RescanFail{"quarantine set not found: refused quarantine leaf (traversal): a/b"}));
  EXPECT_EQ(rescan_before_restore("opt-none", std::nullopt, std::nullopt),
            RescanDecision(RescanFail{"quarantine set details are missing"}));
  write_file(root() / "opt-bad" / "manifest.json", R"({"entries":[{"originalPath":"x"}]})");
  EXPECT_EQ(rescan_before_restore("opt-bad", std::nullopt, std::nullopt),
            RescanDecision(RescanFail{"quarantine set details could not be read"}));
  // The item is looked up in the manifest before the disk is, so the lack of a file for 001_a
  // plays no part.
  make_set("opt-one", {{"", "001_a"}});
  EXPECT_EQ(rescan_before_restore("opt-one", "002_b", std::nullopt),
            RescanDecision(RescanFail{"that item is not in this quarantine set"}));
}

}  // namespace
}  // namespace velk::quarantine
