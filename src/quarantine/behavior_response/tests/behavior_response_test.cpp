/*
 * Tests the on-disk side of the behaviour response: where its paths resolve, how receipts and
 * batch undo files are named, written and read back, and how evidence rows are chained by hash.
 * The tests share a fixture that puts the state folder in a temporary directory. The evidence test
 * is one long sequence: each append checks the rows left by earlier ones, and later steps damage
 * the file to see which error comes back.
 */
#include "quarantine/behavior_response/behavior_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fake_clock.h"
#include "support/hash.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::quarantine {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

class BehaviorResponseTest : public ::testing::Test {
 protected:
  // Set before the test body runs, because behavior_response_paths() reads the variable to place
  // the hold, evidence, undo and receipt paths.
  void SetUp() override { env_.set("VELK_REMOVAL_STATE", (dir_ / "state").string()); }
  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
};

TEST_F(BehaviorResponseTest, PathsHangOffTheStateFolderAndTheUsersFolders) {
  // The three roots differ, so a path built from the wrong variable fails its expectation.
  env_.set("LOCALAPPDATA", "/u/local");
  env_.set("APPDATA", "/u/roaming");
  env_.set("ProgramData", "/pd");
  const fs::path root = dir_ / "state" / "behavior-response";
  BehaviorResponsePaths p = behavior_response_paths();
  EXPECT_EQ(p.hold, root / "hold");
  EXPECT_EQ(p.evidence, root / "behavior-evidence.jsonl");
  EXPECT_EQ(p.undo, root / "undo.json");
  EXPECT_EQ(p.receipt, root / "receipt.json");
  // The per-user Startup folder is a roaming one.
  EXPECT_EQ(p.autostart, fs::path("/u/roaming/Microsoft/Windows/Start Menu/Programs/Startup"));
  EXPECT_EQ(p.systemdUser, fs::path("/u/local/OSTEL/removal-scan/systemd-user"));
  EXPECT_EQ(p.launchAgents, fs::path("/u/local/OSTEL/removal-scan/launch-agents"));
  EXPECT_EQ(p.runKeys, fs::path("/u/local/OSTEL/removal-scan/run-keys"));
  EXPECT_EQ(p.scheduledTasks, fs::path("/pd/Microsoft/Windows/TaskScheduler/Tasks"));
  // Resolving the paths must not create anything on disk.
  EXPECT_FALSE(fs::exists(root));

  // With the variables gone, the per-user folders fall back to HOME and the scheduled tasks to a
  // fixed folder.
  env_.unset("APPDATA");
  env_.unset("LOCALAPPDATA");
  env_.unset("ProgramData");
  env_.set("HOME", "/home/h");
  p = behavior_response_paths();
  EXPECT_EQ(p.autostart, fs::path("/home/h/Microsoft/Windows/Start Menu/Programs/Startup"));
  EXPECT_EQ(p.runKeys, fs::path("/home/h/OSTEL/removal-scan/run-keys"));
  // On POSIX the backslash is an ordinary character, so the drive and folder form one component
  // and the rest is joined with slashes.
  EXPECT_EQ(p.scheduledTasks, fs::path("C:\\ProgramData") / "Microsoft" / "Windows" / "TaskScheduler" / "Tasks");
}

TEST_F(BehaviorResponseTest, BatchIdsBecomeFileNamesOnlyWithoutSeparatorsOrDots) {
  const fs::path undo = dir_ / "br" / "undo.json";
  EXPECT_EQ(receipts_dir(dir_ / "br" / "receipt.json"), dir_ / "br" / "receipts");
  // A bare file name has no parent folder, which must turn into "." and not an empty path.
  EXPECT_EQ(receipts_dir("receipt.json"), fs::path(".") / "receipts");
  auto ok = behavior_undo_path(undo, "opt-20260101T000000-1-1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir_ / "br" / "undo" / "opt-20260101T000000-1-1.json");
  // "x..y" holds no separator and would stay inside the folder, yet it is refused too: two dots in
  // a row are enough.
  for (std::string_view bad : {"a/b", "a\\b", "..", "x..y", "../receipts/x"}) {
    EXPECT_FALSE(behavior_undo_path(undo, bad)) << bad;
    EXPECT_FALSE(write_behavior_receipt(dir_ / "br" / "receipt.json", Receipt{"o", "h", "r", "v", std::string(bad)}))
        << bad;
  }
  // The refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "br"));
}

TEST_F(BehaviorResponseTest, ReceiptsAreCompactNamedByBatchAndReplaceEachOther) {
  const fs::path receipt = dir_ / "br" / "receipt.json";
  ASSERT_TRUE(write_behavior_receipt(receipt, Receipt{"C:\\a.exe", "/q/b1/000_a.exe", "r", "engine \"x\"", "b1"}));
  // Same batch, so the file of the first write is replaced. The empty engine reason is still
  // written, as an empty string.
  ASSERT_TRUE(write_behavior_receipt(receipt, Receipt{"C:\\a.exe", "/q/b1/000_a.exe", "r2", "", "b1"}));
  EXPECT_EQ(read_file(dir_ / "br" / "receipts" / "b1.json"),
            R"({"original":"C:\\a.exe","held":"/q/b1/000_a.exe","rule":"r2","vantrelReason":"","batchId":"b1"})");

  // Without a batch id the file name is taken from the clock in nanoseconds, so the time is pinned
  // to make the name predictable.
  platform::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  ScopedOverride<platform::Clock> use(clock);
  ASSERT_TRUE(write_behavior_receipt(receipt, Receipt{"o", "h", "", "", ""}));
  EXPECT_TRUE(fs::exists(dir_ / "br" / "receipts" / "receipt-1700000000123456789.json"));

  // Read back: batchId may be missing, and the array form is taken.
  EXPECT_EQ(parse_receipt(R"({"original":"o","held":"h","rule":"r","vantrelReason":"v","x":1})").value(),
            (Receipt{"o", "h", "r", "v", ""}));
  EXPECT_EQ(parse_receipt(R"(["o","h","r","v","b"])").value(), (Receipt{"o", "h", "r", "v", "b"}));
  // Unlike batchId, vantrelReason is required, so leaving it out fails the parse.
  EXPECT_FALSE(parse_receipt(R"({"original":"o","held":"h","rule":"r"})"));
}

TEST_F(BehaviorResponseTest, TheEvidenceChainStartsAtGenesisAndReportsEditsAndGaps) {
  const fs::path evidence = dir_ / "br" / "behavior-evidence.jsonl";
  auto first = append_behavior_evidence(evidence, "block rule=r");
  ASSERT_TRUE(first) << first.error();
  // The result is the row's position in the file, counted from one.
  EXPECT_EQ(*first, 1u);
  // A row's hash covers the previous hash, a line feed and the summary; the first row uses the
  // word genesis as its previous hash.
  const std::string h1 = sha256_hex("genesis\nblock rule=r");
  EXPECT_EQ(read_file(evidence), R"({"prev":"genesis","summary":"block rule=r","hash":")" + h1 + "\"}\n");

  // Quotes, backslashes and line feeds verify; a blank last line is skipped.
  ASSERT_TRUE(write_file(evidence, read_file(evidence) + "  \n"));
  // The next append reads this row again, so its success is what proves that the escaping survives
  // the round trip.
  auto second = append_behavior_evidence(evidence, "say \"hi\" C:\\x\\\nnext");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 2u);
  EXPECT_THAT(read_file(evidence), ::testing::HasSubstr("\"prev\":\"" + h1 + "\""));
  // Control characters are stored as spaces and hashed as stored.
  auto third = append_behavior_evidence(evidence, "tab\there\x01\x7f\xc2\x85!");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, 3u);
  EXPECT_THAT(read_file(evidence), ::testing::HasSubstr(R"("summary":"tab here   !")"));

  // A hand-edited summary: every later append reports it.
  std::string text = read_file(evidence);
  const std::size_t at = text.find("block rule=r");
  ASSERT_NE(at, std::string::npos);
  // Only the summary changes; the stored hash stays, so recomputing it no longer gives the same
  // value.
  text.replace(at, 12, "block rule=X");
  ASSERT_TRUE(write_file(evidence, text));
  // The second round shows that a failed append does not clear the error.
  for (int i = 0; i < 2; ++i) {
    auto edited = append_behavior_evidence(evidence, "after edit");
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), "row hash mismatch");
  }

  // A deleted row breaks the link of the one after it.
  const fs::path gap = dir_ / "br" / "gap.jsonl";
  ASSERT_TRUE(append_behavior_evidence(gap, "one"));
  ASSERT_TRUE(append_behavior_evidence(gap, "two"));
  ASSERT_TRUE(append_behavior_evidence(gap, "three"));
  std::string rows = read_file(gap);
  // Cuts from just after the first line feed through the second. Row three still names the hash of
  // row two but now follows row one; its own hash remains right, so the link check is the one that
  // reports.
  const std::size_t second_row = rows.find('\n') + 1;
  rows.erase(second_row, rows.find('\n', second_row) + 1 - second_row);
  ASSERT_TRUE(write_file(gap, rows));
  auto broken = append_behavior_evidence(gap, "four");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "prev link broken");

  const fs::path bad = dir_ / "br" / "bad.jsonl";
  // The value "h" is not a real hash either, so these messages also show that missing fields are
  // reported before hashes are compared.
  for (const auto& [line, problem] : std::vector<std::pair<std::string, std::string>>{
           {R"({"prev":"genesis","hash":"h"})", "missing summary"},
           {R"({"prev":"genesis","summary":"s"})", "missing hash"},
           {R"({"summary":"s","hash":"h"})", "missing prev"}}) {
    ASSERT_TRUE(write_file(bad, line + "\n"));
    auto got = append_behavior_evidence(bad, "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), problem);
  }
}

}  // namespace
}  // namespace velk::quarantine
