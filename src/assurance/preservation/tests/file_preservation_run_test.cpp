// The file preservation run: its status rule, and runs over small trees
// with the progress sink as a window would see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assurance/case_store/case_store.h"
#include "assurance/file_preserve/file_preserve.h"
#include "sample_case.h"
#include "assurance/preservation/file_preservation_run.h"
#include "velk/base/json/parse.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;
using S = FilePreserveStatus;
using velk::testing::read_file;
using velk::testing::write_file;

// The rows follow the order of the rules. The first sets every sign of trouble and still expects
// Cancelled, so cancelling outranks the rest. One verify failure fails a run whose `failed` flag
// is unset. A warning with 3 files copied gives CompleteWithWarnings, while a cap with none copied
// gives Incomplete. The last row has nothing planned, so 0 verified of 0 copied must not count as
// verified.
TEST(PreservationStatus, TheFirstRuleThatAppliesDecides) {
  struct Case {
    PreservationTally tally;
    S want;
  };
  // cancel, failed, warning, capped, failure lines, planned, copied, verified
  const std::vector<Case> cases = {
      {{true, true, true, true, 1, 3, 3, 3}, S::Cancelled},
      {{false, true, false, false, 0, 3, 3, 2}, S::Failed},
      {{false, false, false, false, 1, 3, 3, 3}, S::Failed},
      {{false, false, true, false, 0, 3, 3, 3}, S::CompleteWithWarnings},
      {{false, false, false, true, 0, 3, 0, 0}, S::Incomplete},
      {{false, false, false, false, 0, 3, 2, 2}, S::CompleteWithWarnings},
      {{false, false, false, false, 0, 3, 3, 3}, S::CompleteVerified},
      {{false, false, false, false, 0, 3, 3, 2}, S::CompleteWithWarnings},
      {{false, false, false, false, 0, 0, 0, 0}, S::Incomplete},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Puts the row's index in a failure message, as the assertion itself shows only the two
    // statuses.
    SCOPED_TRACE(i);
    EXPECT_EQ(decide_preservation_status(cases[i].tally), cases[i].want);
  }
}

// Runs over two sources whose last folder is named "same" in both. Each holds an f.txt with
// different text, so a copy that merged the folders would lose one of them. Together they hold
// three files.
class PreservationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    save_sample_case();
    fs::create_directories(tmp_.path() / "a" / "same");
    fs::create_directories(tmp_.path() / "b" / "same");
    write_file(tmp_.path() / "a" / "same" / "f.txt", "first");
    write_file(tmp_.path() / "a" / "same" / "g.txt", "gee");
    write_file(tmp_.path() / "b" / "same" / "f.txt", "second");
  }
  FilePreserveRunRequest request(std::string dest) {
    FilePreserveRunRequest r;
    r.caseId = "VELK-2030-000001";
    r.consent = true;
    r.operatorName = "Op";
    r.destination = std::move(dest);
    // Sources come from custom paths alone; no category is chosen, so the run does not depend on
    // the user's real folders.
    r.customPaths = {(tmp_.path() / "a" / "same").string(), (tmp_.path() / "b" / "same").string()};
    return r;
  }
  // Records every phase; `on_phase` may act on one.
  PreserveProgressSink sink(std::vector<std::string>& phases, std::string cancel_at = "") {
    // Holds `phases` by reference, so the vector must outlive the run, and `cancel_at` by copy.
    return [&phases, cancel_at](std::string_view, std::string_view payload) {
      const std::string phase = velk::json::parse(payload)->find("phase")->as_string();
      // The phase is appended only after this test, so the search sees earlier events and the
      // cancel is requested once, at the first event of that phase.
      if (phase == cancel_at && std::find(phases.begin(), phases.end(), phase) == phases.end()) {
        request_preserve_cancel();
      }
      phases.push_back(phase);
    };
  }
  fs::path root() const { return tmp_.path() / "store"; }
  velk::testing::TempDir tmp_;
  // Built from root(), which reads tmp_, so tmp_ has to be declared first. It is in place before
  // SetUp saves the case, which puts the store inside the temporary folder.
  velk::testing::ScopedEnv env_{"OSTEL_DEVICE_ASSURANCE_ROOT", root().string()};
};

TEST_F(PreservationRun, SourcesWithOneLabelKeepFoldersOfTheirOwn) {
  std::vector<std::string> phases;
  auto c = run_file_preservation(request((tmp_.path() / "dest").string()), sink(phases));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->filePreservation->status, S::CompleteVerified);
  EXPECT_EQ(c->filePreservation->filesVerified, 3u);
  // The folder's name is kRunFolderPrefix followed by the case id.
  const fs::path run = tmp_.path() / "dest" / "VELK-Preserve-VELK-2030-000001";
  EXPECT_EQ(read_file(run / "same" / "f.txt"), "first");
  EXPECT_EQ(read_file(run / "same (2)" / "f.txt"), "second");
  // One discover event, a copy and verify pair for each of the three files, then one manifest
  // event.
  EXPECT_EQ(phases, (std::vector<std::string>{"discover", "copy", "verify", "copy", "verify", "copy", "verify",
                                              "manifest"}));
}

TEST_F(PreservationRun, ACancelBetweenFilesRecordsACancelledRun) {
  std::vector<std::string> phases;
  auto c = run_file_preservation(request((tmp_.path() / "dest").string()), sink(phases, "copy"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->filePreservation->status, S::Cancelled);
  // The cancel is requested during the first file's copy event. That file is still copied and
  // verified, and the run stops before the second.
  EXPECT_EQ(c->filePreservation->filesCopied, 1u);
  EXPECT_TRUE(c->filePreservation->consentAcknowledged);
  EXPECT_EQ(c->status, CaseStatus::BackupRequired);
  EXPECT_EQ(phases, (std::vector<std::string>{"discover", "copy", "verify"}));  // no manifest event
  EXPECT_EQ(read_passport_events().back().kind, "preservation_failed");

  // A cancel during the walk leaves nothing planned: cancelled by the status rule.
  phases.clear();
  // Cancelled at the discover event, the run never starts a copy, yet it still reports its
  // manifest phase, unlike the cancel between files above.
  c = run_file_preservation(request((tmp_.path() / "dest2").string()), sink(phases, "discover"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->filePreservation->status, S::Cancelled);
  EXPECT_EQ(c->filePreservation->filesPlanned, 0u);
  EXPECT_EQ(phases, (std::vector<std::string>{"discover", "manifest"}));
  // The request names no run, so it is cleared here to keep it from reaching a later test.
  clear_preserve_cancel();
}

TEST_F(PreservationRun, RefusedPlacesAndPathsEndTheRunEarly) {
  std::vector<std::string> phases;
  fs::create_directories(tmp_.path() / ".ssh");
  FilePreserveRunRequest r = request((tmp_.path() / "dest").string());
  // Added after two acceptable sources, to show that one refused path ends the whole run and is
  // not just skipped.
  r.customPaths.push_back((tmp_.path() / ".ssh").string());
  auto refused = run_file_preservation(r, sink(phases));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Refused custom path (sensitive): " + (tmp_.path() / ".ssh").string());

  refused = run_file_preservation(request((tmp_.path() / ".ssh" / "out").string()), sink(phases));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Refused destination (forbidden/sensitive): ", 0), 0u) << refused.error();
  // The destination is refused before its folder is made, so a refusal leaves nothing on disk
  // there.
  EXPECT_FALSE(fs::exists(tmp_.path() / ".ssh" / "out"));

  refused = run_file_preservation(request("/usr/lib/velk-nowhere"), sink(phases));
  ASSERT_FALSE(refused.ok());
  // `phases` is never cleared in this test, so this covers all three refusals: the checks end the
  // run before any progress or passport event.
  EXPECT_TRUE(phases.empty());
  EXPECT_TRUE(read_passport_events().empty());
}

}  // namespace
}  // namespace velk::assurance
