// The file-access helper's status, the gate-health file and the resident
// status assembly.
#include <gtest/gtest.h>

#include <atomic>

#include "protection/resident/gate_port.h"
#include "protection/resident/services/helper_status.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/services/resident_status_assembly.h"
#include "velk/base/json/codec.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

// Left without its closing brace on purpose: each test appends "}" or further keys first, so the
// same text serves as a complete, an extended or a broken file.
constexpr const char* kCompleteHelper =
    R"({"platform":"linux","helperName":"h","privileged":true,"running":true,"liveDeny":true,"roots":["/home"],)"
    R"("denied":2,"allowed":3,"timeouts":0,"failOpen":false,"deadlineMs":50,"statement":"live")";

// Each bad text must give a status that claims no protection: not running and no live denial. The
// texts are an empty file, an object without keys, a byte that is not UTF-8, a complete record
// followed by a second value, and a record that lacks only deadlineMs.
TEST(HelperStatus, MissingOrBrokenFilesGiveTheHonestDefault) {
  TempDir tmp;
  // Nothing has been written yet, so this read covers the missing file.
  FanotifyHelperStatus s = read_fanotify_helper_status_in(tmp.path());
  EXPECT_EQ(s, placeholder_helper_status(kHelperNotRunning));
  EXPECT_FALSE(s.live_deny);
  EXPECT_TRUE(s.fail_open);
  EXPECT_EQ(s.deadline_ms, 80u);
  // Pins the length of the sentence, so any edit that changes its size must be made here too.
  EXPECT_EQ(kHelperNotRunning.size(), 146u);
  for (std::string text : {std::string(""), std::string("{}"), std::string("\xFF{}"),
                           std::string(kCompleteHelper) + "} {}",
                           std::string(R"({"platform":"linux","helperName":"h","privileged":true,"running":true,)"
                                       R"("liveDeny":true,"roots":[],"denied":2,"allowed":3,"timeouts":0,)"
                                       R"("failOpen":false,"statement":"no deadline"})")}) {
    write_file(tmp / kFanotifyHelperStatusFile, text);
    const FanotifyHelperStatus d = read_fanotify_helper_status_in(tmp.path());
    EXPECT_FALSE(d.live_deny) << text;
    EXPECT_FALSE(d.running);
    // Either sentence is accepted here because the loop mixes several kinds of failure; the check
    // after the loop pins the one for a file that is present but incomplete.
    EXPECT_TRUE(d.statement == kHelperStatusUnreadable || d.statement == kHelperNotRunning) << text;
  }
  write_file(tmp / kFanotifyHelperStatusFile, "{}");
  EXPECT_EQ(read_fanotify_helper_status_in(tmp.path()).statement, kHelperStatusUnreadable);
}

TEST(HelperStatus, CompleteFilesAreBelievedAsWritten) {
  TempDir tmp;
  // A key the record does not know is ignored and does not make the file unreadable.
  write_file(tmp / kFanotifyHelperStatusFile, std::string(kCompleteHelper) + R"(,"extra":1})");
  FanotifyHelperStatus s = read_fanotify_helper_status_in(tmp.path());
  EXPECT_TRUE(s.live_deny);
  EXPECT_EQ(s.roots, std::vector<std::string>{"/home"});
  EXPECT_EQ(s.deadline_ms, 50u);
  // The same record as a plain array: values are matched by position, so the fifth is live denial
  // and the last the statement. Reordering the record's fields would change what such a file
  // means.
  write_file(tmp / kFanotifyHelperStatusFile,
             R"(["linux","h",false,true,true,[],1,2,3,false,9,"array form"])");
  s = read_fanotify_helper_status_in(tmp.path());
  EXPECT_TRUE(s.live_deny);
  EXPECT_EQ(s.statement, "array form");
}

TEST(GateHealth, WrittenOnlyWhenTheStopFlagIsAlreadySet) {
  TempDir tmp;
  std::atomic<bool> stop{false};
  // With the flag clear the call leaves no trace; even the runtime folder is not created.
  write_gate_health(tmp / "runtime", stop);
  EXPECT_FALSE(std::filesystem::exists(tmp / "runtime"));
  stop = true;
  // The folder still does not exist here, so the call has to create it before it writes the file.
  write_gate_health(tmp / "runtime", stop);
  EXPECT_EQ(read_file(tmp / "runtime" / kGateHealthFile),
            R"({"running":false,"restartRequested":false,"restarts":0,"surfaced":true,"liveDeviceProof":false,"recorded":true})");
}

// Has every key except last_anomaly, and no closing brace, so that the tests can add the anomaly
// in its different forms.
constexpr const char* kMoskComplete =
    R"({"engine":"MOSK Engine v2","health":"ok","vocabulary_fingerprint":"f","embedder":"e","events":1,)"
    R"("graph_nodes":2,"graph_edges":3,"model_calls":4,"decoys":5,"honey_active":6,"protected_files":7,)"
    R"("protected_bytes":8,"benign_profile_loaded":true,"model_present":false,"kill_admitted":false,)"
    R"("capabilities":[{"name":"ransomware","state":"on"}])";

// Walks one file through its states: missing, complete without an anomaly, complete with one, and
// incomplete. Only a complete record may replace the default engine name and set the third value
// to true.
TEST(MoskHealth, FileStates) {
  TempDir tmp;
  const auto file = tmp / "mosk" / "mosk-status.json";
  EXPECT_EQ(read_mosk_health(tmp.path()), (MoskHealth{"MOSK Engine", "not running", false, ""}));
  write_file(file, std::string(kMoskComplete) + "}");
  EXPECT_EQ(read_mosk_health(tmp.path()), (MoskHealth{"MOSK Engine v2", "ok", true, ""}));
  // An explicit null must read the same as the absent key tested just before.
  write_file(file, std::string(kMoskComplete) + R"(,"last_anomaly":null})");
  EXPECT_EQ(read_mosk_health(tmp.path()), (MoskHealth{"MOSK Engine v2", "ok", true, ""}));
  write_file(file, std::string(kMoskComplete) +
                       R"(,"last_anomaly":{"ts_ms":1,"pid":2,"action":"block_and_kill","reasons":["a","b"],"rules":[]}})");
  EXPECT_EQ(read_mosk_health(tmp.path()).last_anomaly, "block_and_kill (a, b)");
  write_file(file, std::string(kMoskComplete) +
                       R"(,"last_anomaly":{"ts_ms":1,"pid":2,"action":"watch","reasons":[],"rules":[]}})");
  // The parentheses are written even when there are no reasons to list.
  EXPECT_EQ(read_mosk_health(tmp.path()).last_anomaly, "watch ()");
  std::string lacking(kMoskComplete);
  // The removed text is exactly 11 characters, comma included, so the rest is still valid JSON and
  // the failure comes from the absent key alone.
  lacking.replace(lacking.find(R"("decoys":5,)"), 11, "");
  write_file(file, lacking + "}");
  EXPECT_EQ(read_mosk_health(tmp.path()), (MoskHealth{"MOSK Engine", "unreadable status", false, ""}));
}

// Covers three stages: no file, a file without a score, and a file with one. The engine name is
// the fixed one at each stage where it is checked, whatever the file says.
TEST(IntegritySummary, NoFileOrNoScoreReadsNoBaseline) {
  TempDir tmp;
  dravik::DravikStatus s = system_integrity_status_summary_in(tmp.path());
  EXPECT_EQ(s.engine, "DRAVIK Engine");
  EXPECT_EQ(s.verdict, "No baseline");
  EXPECT_EQ(s.detail, "Capture a baseline with teyo-capture-baseline to start monitoring.");
  EXPECT_TRUE(s.categories.empty());
  EXPECT_FALSE(s.equilibrium);
  EXPECT_EQ(s.sandbox, "windows job object + AppContainer");

  dravik::DravikStatus written;
  written.engine = "other";
  written.baseline_present = true;
  written.baseline_generation = 7;
  written.verdict = "steady";
  written.detail = "fine";
  written.process_kill_allowed = true;
  ASSERT_TRUE(dravik::dravik_status_file_write(written, tmp.path()).ok());
  s = system_integrity_status_summary_in(tmp.path());
  EXPECT_EQ(s.verdict, "No baseline") << "no score";
  // The generation comes through although the verdict was replaced, which shows that the file was
  // read and not discarded.
  EXPECT_EQ(s.baseline_generation, 7u);
  // The file was written with this set to true; the summary must still refuse the power.
  EXPECT_FALSE(s.process_kill_allowed);
  // The score is the only change from the previous write, so it alone lets the file's own verdict
  // through.
  written.equilibrium = 0.5;
  ASSERT_TRUE(dravik::dravik_status_file_write(written, tmp.path()).ok());
  s = system_integrity_status_summary_in(tmp.path());
  EXPECT_EQ(s.verdict, "steady");
  EXPECT_EQ(s.engine, "DRAVIK Engine");
}

TEST(StatusAssembly, ValuesComeFromTheirSources) {
  TempDir tmp;
  const auto rt = tmp.path();
  ResidentStatusInputs in;
  in.watch_roots = {rt / "Downloads"};
  in.watcher_state = "healthy";
  in.files_scanned = 12;
  ResidentStatus s = assemble_resident_status(rt, in);
  // The returned record and the one on disk must be equal, so no value may be changed after the
  // write.
  EXPECT_EQ(read_resident_status_as_written(rt), s);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "healthy");
  EXPECT_EQ(s.files_scanned, 12u);
  EXPECT_EQ(s.roots, std::vector<std::string>{(rt / "Downloads").string()});
  // All three are false because the gate is not connected, there is no helper file and the inline
  // loop is off by default.
  EXPECT_FALSE(s.kernel_minifilter || s.blocks_access || s.live_deny);
  EXPECT_EQ(s.mosk, (MoskHealth{"MOSK Engine", "not running", false, ""}));
  EXPECT_EQ(s.dravik.verdict, "No baseline");
  EXPECT_EQ(s.statement, kResidentStatement);

  // Refusals degrade only a healthy watcher; the gate and the helper count.
  in.quarantine_refused = 1;
  in.auto_quarantine = false;
  // The inline loop stays off, so live denial can only come from this file.
  write_file(rt / kFanotifyHelperStatusFile, std::string(kCompleteHelper) + "}");
  gate_port_connected().store(true);
  s = assemble_resident_status(rt, in);
  // The flag is shared by the whole process, so it is put back before the checks; otherwise later
  // assemblies would see a connected gate.
  gate_port_connected().store(false);
  EXPECT_EQ(s.state, "degraded");
  EXPECT_TRUE(s.kernel_minifilter && s.blocks_access && s.live_deny);
  EXPECT_EQ(s.statement,
            "VELK has antivirus capability: it detects harmful software, moves it safely into quarantine and helps "
            "you remove it. You can restore anything from quarantine, and nothing is permanently deleted without "
            "your OK. This continues after the VELK window closes. Automatic quarantine is off: threats are listed "
            "in Harmful software scan for you to review. Turn real-time protection, automatic quarantine, and start "
            "at sign-in off in Harmful software scan.");
  // The refusal count is still 1 here, yet the state must pass through unchanged.
  in.watcher_state = "unavailable";
  EXPECT_EQ(assemble_resident_status(rt, in).state, "unavailable");

  // No source names the process behind a change: the statement says what
  // the rollback can still do.
  in.auto_quarantine = true;
  // With automatic quarantine on again, the closing sentence is the only difference from the fixed
  // statement.
  in.change_attribution = false;
  EXPECT_EQ(assemble_resident_status(rt, in).statement,
            std::string(kResidentStatement) + " Ransomware rollback covers protected writes only: VELK cannot tell "
                                              "here which program created or renamed a file, so such files are not "
                                              "set aside.");
  in.change_attribution = true;

  // The counts are the counters file's.
  write_file(rt / "hit.bin", "x");
  // The file has to exist, since a hit is keyed by its size and time as well as its path.
  ASSERT_TRUE(count_hit(rt, rt / "hit.bin"));
  EXPECT_EQ(assemble_resident_status(rt, in).hit_count, 1u);
}

}  // namespace
}  // namespace velk
