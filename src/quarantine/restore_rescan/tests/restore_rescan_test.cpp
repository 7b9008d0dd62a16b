// The rescan before a restore: its decisions, the second confirmation, and
// manifest names that try to leave the set.
#include "quarantine/restore_rescan/restore_rescan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_process_identity.h"
#include "scanning/rules/rules.h"
#include "velk/base/scoped_override.h"
#include "velk/removal/confirm.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {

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
  void SetUp() override {
    identity_.executable = tmp_ / "bin" / "ostel";
    write_file(tmp_ / "bin" / "yara-rules" / "marker.yar", std::string(kMarkerRule));
    env_.set("OSTEL_QUARANTINE_ROOT", root().string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    env_.set("VELK_REMOVAL_STATE", (tmp_ / "removal").string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_ / "scan-ext").string());
    velk::testing::reset_rules_slot();
  }
  void TearDown() override { velk::testing::reset_rules_slot(); }

  fs::path root() const { return tmp_ / "Quarantine"; }
  // A set whose manifest names the given (originalPath, quarantinedName) entries.
  fs::path make_set(const std::string& id, const std::vector<std::pair<std::string, std::string>>& entries) {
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

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
};

TEST_F(RestoreRescan, CleanItemsProceedAndLeaveATokenUnused) {
  const fs::path set = make_set("opt-clean", {{"/home/u/a.txt", "001_a.txt"}, {"", "002_gone.txt"}});
  write_file(set / "001_a.txt", "ordinary text");
  const std::string token = token_for("restore:opt-clean");
  EXPECT_EQ(rescan_before_restore("opt-clean", std::nullopt, token), RescanDecision(RescanProceed{}));
  EXPECT_TRUE(removal::verify_purge_confirmation("restore:opt-clean", token));  // never looked at
}

TEST_F(RestoreRescan, ADetectedItemNeedsASecondConfirmationBoundToItsSet) {
  const fs::path set = make_set("opt-hit", {{"C:\\\\Users\\\\u\\\\bad.exe", "001_bad.exe"}, {"/x/ok.txt", "002_ok.txt"}});
  write_file(set / "001_bad.exe", "header velk-rescan-marker trailer");
  write_file(set / "002_ok.txt", "fine");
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

TEST_F(RestoreRescan, WhatCannotBeFullyCheckedIsNotChecked) {
  const fs::path set = make_set("opt-unchecked", {{"/a/big.bin", "001_big.bin"},
                                                  {"/a/tree", "002_tree"},
                                                  {"/a/link", "003_link"},
                                                  {"", "004_x"}});
  write_file(set / "001_big.bin", std::string(5'000'000, 'a'));  // clean, but beyond what the engine reads
  write_file(set / "002_tree" / "clean.txt", "fine");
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
  make_set("opt-escape", {{"", "../x"}, {"/o/abs.bin", (tmp_ / "abs.bin").string()}, {"", "."}});
  EXPECT_EQ(rescan_before_restore("opt-escape", std::nullopt, std::nullopt),
            RescanDecision(RescanNeedsConfirmation{{}, {"../x", "abs.bin", "."}}));
}

TEST_F(RestoreRescan, FailuresKeepTheItemsInQuarantine) {
  EXPECT_EQ(rescan_before_restore("a/b", std::nullopt, std::nullopt),
            RescanDecision(RescanFail{"quarantine set not found: refused quarantine leaf (traversal): a/b"}));
  EXPECT_EQ(rescan_before_restore("opt-none", std::nullopt, std::nullopt),
            RescanDecision(RescanFail{"quarantine set details are missing"}));
  write_file(root() / "opt-bad" / "manifest.json", R"({"entries":[{"originalPath":"x"}]})");
  EXPECT_EQ(rescan_before_restore("opt-bad", std::nullopt, std::nullopt),
            RescanDecision(RescanFail{"quarantine set details could not be read"}));
  make_set("opt-one", {{"", "001_a"}});
  EXPECT_EQ(rescan_before_restore("opt-one", "002_b", std::nullopt),
            RescanDecision(RescanFail{"that item is not in this quarantine set"}));
}

}  // namespace
}  // namespace velk::quarantine
