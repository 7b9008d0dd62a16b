// The runtime folder's neighbours, the preferences and the status file.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_process_identity.h"
#include "fake_process_table.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "protection/resident/resident_runtime.h"
#include "protection/resident/resident_status.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ProcessEntry;
using platform::ScopedOverride;
using velk::testing::read_file;
using velk::testing::write_file;
using Args = std::vector<std::string>;

// Builds a process-table entry by hand. A nullopt image or argument list stands for one that could
// not be read, which the liveness check treats differently from an empty list.
ProcessEntry process(std::uint32_t pid, std::string name, std::optional<std::string> image,
                     std::optional<Args> args) {
  ProcessEntry e;
  e.pid = pid;
  e.name = std::move(name);
  e.image_path = std::move(image);
  e.arguments = std::move(args);
  return e;
}

TEST(ResidentRuntime, HomeFolderEngineFolderAndTheRuntimeSwitch) {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  env.set("USERPROFILE", "C:\\Users\\a");
  env.set("HOME", "/home/a");
  // USERPROFILE is taken ahead of HOME while both are set. HOME is used once USERPROFILE is gone,
  // and with neither set the answer is an empty path.
  EXPECT_EQ(user_home_dir(), fs::path("C:\\Users\\a"));
  env.unset("USERPROFILE");
  EXPECT_EQ(user_home_dir(), fs::path("/home/a"));
  env.unset("HOME");
  EXPECT_EQ(user_home_dir(), fs::path());

  // Neither "not" nor "yet" exists beforehand, so the directory check below shows that missing
  // parents are created too.
  const fs::path runtime = dir.path() / "not" / "yet";
  set_resident_runtime_env(runtime);
  EXPECT_EQ(velk::testing::ScopedEnv::current("VELK_RESIDENT_RUNTIME"), runtime.string());
  EXPECT_EQ(resident_runtime_dir(), runtime);
  EXPECT_TRUE(fs::is_directory(runtime));
  EXPECT_EQ(dravik_dir(), runtime / "dravik");
  env.unset("VELK_RESIDENT_RUNTIME");  // set_resident_runtime_env changed it behind env's back
}

TEST(ResidentRuntime, PlaceholderHelperStatus) {
  // Comparing the whole encoded text pins the key names, their order and the default values. The
  // statement is the one part that comes from the argument.
  EXPECT_EQ(json::encode(placeholder_helper_status("no helper")),
            R"({"platform":"windows","helperName":"velk-fanotify-helper","privileged":false,"running":false,)"
            R"("liveDeny":false,"roots":[],"denied":0,"allowed":0,"timeouts":0,"failOpen":true,"deadlineMs":80,)"
            R"("statement":"no helper"})");
}

TEST(ResidentPrefsFile, WritesTheFixedFormAndReadsItBack) {
  velk::testing::TempDir dir;
  // The parent folder does not exist, so the write has to create it. The status writer behaves the
  // other way round and fails when its folder is missing.
  const fs::path file = dir.path() / "missing" / "resident-prefs.json";
  velk::testing::ScopedEnv env("VELK_RESIDENT_PREFS", file.string());
  // The positional values are disclosure, start at login and auto-quarantine. Neighbours differ,
  // so swapping two adjacent fields would show in the text below.
  ASSERT_TRUE(write_resident_prefs({true, false, true}));
  EXPECT_EQ(read_file(file),
            "{\n  \"disclosureAccepted\": true,\n  \"startAtLogin\": false,\n  \"backgroundAutoQuarantine\": true\n}");
  EXPECT_EQ(load_resident_prefs(), (ResidentPrefs{true, false, true}));
  // The write leaves no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ResidentStatusFile, AnEmptyRuntimeFolderReadsAsTheDefaultRecord) {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env("VELK_RESIDENT_RUNTIME", dir.path().string());
  const ResidentStatus s = read_resident_status(resident_runtime_dir());
  EXPECT_EQ(s, default_resident_status());
  // The expected JSON below is built from this same constant, so it would follow an accidental
  // edit of the wording. The fixed length of 461 bytes is what catches a change in size.
  EXPECT_EQ(kResidentStatement.size(), 461u);
  // The counters and flags of a default record are written as zero and false, while equilibrium is
  // written as null, which keeps "no value" apart from a value of 0.
  EXPECT_EQ(json::encode(s),
            R"({"running":false,"pid":0,"roots":[],"filesScanned":0,"hitCount":0,"quarantined":0,)"
            R"("quarantineRefused":0,"kernelMinifilter":false,"blocksAccess":false,"liveDeny":false,)"
            R"("state":"stopped","statement":")" +
                std::string(kResidentStatement) +
                R"(","mosk":{"engine":"","health":"","ransomwareProtection":false,"lastAnomaly":""},)"
                R"("dravik":{"engine":"","baselinePresent":false,"baselineGeneration":0,"equilibrium":null,)"
                R"("verdict":"","detail":"","openFindings":0,"categories":[],"sandbox":"",)"
                R"("sandboxIsVirtualMachine":false,"automaticRemediation":false,"processKillAllowed":false,)"
                R"("hostIsolationAllowed":false,"updatedUnix":0}})");
}

// Runs the status reader against a fake process table, so a test decides which pids are alive and
// what they look like. The tests need this because the reader checks a running claim against the
// table and does not simply repeat the file.
class ResidentStatusTest : public ::testing::Test {
 protected:
  ResidentStatusTest() : use_table_(table_), use_identity_(identity_) {}

  // Replaces the status file and reads it with the liveness check applied. A text that claims to
  // be running needs a matching put_resident call first, otherwise it comes back as stopped.
  ResidentStatus read_text(const std::string& text) {
    write_file(dir_.path() / "resident-status.json", text);
    return read_resident_status(dir_.path());
  }
  // The name, the image's file name and the --resident argument agree here, which is what lets the
  // pid pass as a live resident.
  void put_resident(std::uint32_t pid) {
    table_.put(process(pid, "ostel", "/opt/velk/bin/ostel", Args{"/opt/velk/bin/ostel", "--resident"}));
  }

  velk::testing::TempDir dir_;
  platform::testing::FakeProcessTable table_;
  platform::testing::FakeProcessIdentity identity_;
  // The overrides refer to the two fakes, so they must stay declared after them: members are built
  // in declaration order and destroyed in reverse.
  ScopedOverride<platform::ProcessTable> use_table_;
  ScopedOverride<platform::ProcessIdentity> use_identity_;
};

TEST_F(ResidentStatusTest, ReadsTheObjectAndArrayFormsAndRefusesDamagedFiles) {
  // Pid 77 must be live, or the accepted forms below would come back with running false and state
  // "stopped" and fail the comparison for the wrong reason.
  put_resident(77);
  // Kept without its braces so that the cases can wrap it, append to it or damage one value.
  const std::string head = R"("running":true,"pid":77,"roots":["/r"],"filesScanned":5,"hitCount":2,"quarantined":1,)"
                           R"("quarantineRefused":0,"kernelMinifilter":false,"blocksAccess":false,"liveDeny":true,)"
                           R"("state":"healthy","statement":"s")";
  // The same twelve values in the same order as the keys above; the array form relies on position
  // alone.
  const std::string array_head = R"(true,77,["/r"],5,2,1,0,false,false,true,"healthy","s")";
  ResidentStatus expected = default_resident_status();
  expected.running = true;
  expected.pid = 77;
  expected.roots = {"/r"};
  expected.files_scanned = 5;
  expected.hit_count = 2;
  expected.quarantined = 1;
  expected.live_deny = true;
  expected.state = "healthy";
  expected.statement = "s";
  // Surrounding blanks and unknown keys are accepted. A mosk or dravik part that is absent, null
  // or an empty object reads as its default, which is why one expected record serves for the whole
  // list.
  for (const std::string& text :
       {"{" + head + "}", " {" + head + R"(,"mosk":null,"dravik":null,"extra":[1]} )" + "\n", "[" + array_head + "]",
        "[" + array_head + ",null,null]", "{" + head + R"(,"mosk":{},"dravik":{}})"}) {
    EXPECT_EQ(read_text(text), expected) << text;
  }
  ResidentStatus full = expected;
  // Non-default sub-records now go through the writer and back, and then through the array form,
  // where they take the thirteenth and fourteenth places.
  full.mosk = {"MOSK Engine", "ok", true, ""};
  full.dravik.engine = "DRAVIK";
  full.dravik.categories = {{dravik::AuditCategory::Files, 1, 0.5}};
  ASSERT_TRUE(write_resident_status(dir_.path(), full));
  EXPECT_EQ(read_resident_status(dir_.path()), full);
  EXPECT_TRUE(read_text("[" + array_head + "," + json::encode(full.mosk) + "," + json::encode(full.dravik) + "]") ==
              full);

  // One bad value spoils the whole file. The cases include trailing text, missing keys, a key
  // given twice, a negative count, a wrong type, an unknown category and a byte-order mark. The
  // pid 4294967296 is one more than 32 bits can hold.
  for (const std::string& bad : {
           std::string("{" + head + "} x"),
           std::string(R"({"running":true,"pid":77})"),
           "{" + head + R"(,"pid":78})",
           std::string("[" + array_head.substr(0, array_head.rfind(',')) + "]"),  // eleven values
           "{" + std::string(head).replace(head.find("77"), 2, "4294967296") + "}",
           "{" + std::string(head).replace(head.find("5"), 1, "-5") + "}",
           "{" + head + R"(,"dravik":{"categories":[{"category":"disk","weight":1,"health":1}]}})",
           "{" + head + R"(,"dravik":{"categories":[{"category":"files","weight":1}]}})",
           "{" + head + R"(,"mosk":{"engine":1}})",
           std::string("\xEF\xBB\xBF{" + head + "}"),
           std::string(""),
       }) {
    // Pid 77 is live and a record that is merely not running keeps its pid and counts, so equality
    // with the default shows that the file was refused, not just marked stopped.
    EXPECT_EQ(read_text(bad), default_resident_status()) << bad;
  }
}

TEST_F(ResidentStatusTest, ARunningClaimHoldsOnlyForALiveResidentOfThisProduct) {
  struct Case {
    std::string what;
    std::optional<ProcessEntry> entry;  // nothing: no such process
    bool live;
  };
  // An ostel process needs resident or --resident among its arguments, while velk-daemon counts
  // with no further argument or with run. The process name and the image's file name must both
  // belong to the product. The third case shows that an unreadable image is tolerated; the ninth
  // shows that unreadable arguments are not.
  const Case cases[] = {
      {"ostel --resident", process(9, "ostel", "/o/ostel", Args{"ostel", "--resident"}), true},
      {"ostel.exe resident", process(9, "ostel.exe", "C:\\VELK\\ostel.exe", Args{"ostel.exe", "resident"}), true},
      {"velk-daemon", process(9, "velk-daemon", std::nullopt, Args{"velk-daemon"}), true},
      {"velk-daemon run", process(9, "velk-daemon", "/o/velk-daemon", Args{"velk-daemon", "run"}), true},
      {"velk-daemon status", process(9, "velk-daemon", "/o/velk-daemon", Args{"velk-daemon", "status"}), false},
      {"the window application", process(9, "ostel", "/o/ostel", Args{"ostel"}), false},
      {"another program", process(9, "bash", "/bin/bash", Args{"bash", "--resident"}), false},
      {"a renamed program", process(9, "ostel", "/bin/bash", Args{"ostel", "--resident"}), false},
      {"arguments unreadable", process(9, "ostel", "/o/ostel", std::nullopt), false},
      {"ended", std::nullopt, false},
  };
  ResidentStatus written = default_resident_status();
  written.running = true;
  written.pid = 9;
  written.state = "healthy";
  // A non-zero count shows that correcting a stale claim leaves the counters alone.
  written.hit_count = 3;
  ASSERT_TRUE(write_resident_status(dir_.path(), written));
  const std::string bytes = read_file(dir_.path() / "resident-status.json");
  for (const Case& c : cases) {
    // Pid 9 is shared by the cases, so the previous entry goes first; otherwise the "ended" case
    // would still find it.
    table_.remove(9);
    if (c.entry) table_.put(*c.entry);
    EXPECT_EQ(is_live_resident(9), c.live) << c.what;
    ResidentStatus expected = written;
    if (!c.live) {
      // A claim that fails the check changes running and state and nothing else: pid 9 and the hit
      // count of 3 are still reported.
      expected.running = false;
      expected.state = "stopped";
    }
    EXPECT_EQ(read_resident_status(dir_.path()), expected) << c.what;
    // This reader skips the process check, so it gives the file's own record whether or not pid 9
    // is alive.
    EXPECT_EQ(read_resident_status_as_written(dir_.path()), written) << c.what;
  }
  EXPECT_EQ(read_file(dir_.path() / "resident-status.json"), bytes);  // reading changes nothing
  EXPECT_FALSE(is_live_resident(0));
}

TEST_F(ResidentStatusTest, CounterSyncCreatesOrUpdatesTheFile) {
  // With no file present, the sync starts from the default record, claims this process's pid as
  // running and fills in the two counts.
  sync_status_counts(dir_.path(), 4, 2);
  ResidentStatus s = read_resident_status_as_written(dir_.path());
  ResidentStatus expected = default_resident_status();
  expected.running = true;
  expected.pid = identity_.pid_value;
  expected.state = "starting";  // no pass has said how the watches stand
  expected.hit_count = 4;
  expected.quarantined = 2;
  EXPECT_EQ(s, expected);
  // This process is no resident: readers do not take the claim.
  EXPECT_FALSE(read_resident_status(dir_.path()).running);

  // Values the sync knows nothing about are put in the file, so the next call must be seen to
  // change the two counts and keep the rest.
  s.roots = {"/a"};
  s.files_scanned = 10;
  ASSERT_TRUE(write_resident_status(dir_.path(), s));
  sync_status_counts(dir_.path(), 5, 3);
  s.hit_count = 5;
  s.quarantined = 3;
  EXPECT_EQ(read_resident_status_as_written(dir_.path()), s);

  // A damaged file is replaced, but unlike a missing one it yields no running claim: the new
  // record is the default with pid 0 and a hit count of 1.
  write_file(dir_.path() / "resident-status.json", "{broken");
  sync_status_counts(dir_.path(), 1, 0);
  expected = default_resident_status();
  expected.hit_count = 1;
  EXPECT_EQ(read_resident_status_as_written(dir_.path()), expected);

  // The writer does not make the runtime folder.
  EXPECT_FALSE(write_resident_status(dir_.path() / "gone", s));
  // The sync passes over the missing folder without creating it, so these counts are not kept
  // anywhere.
  sync_status_counts(dir_.path() / "gone", 1, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
}

// Uses a real child process and the real process table, so the name, image and argument checks run
// against what the system reports.
TEST(ResidentStatusProcess, AStatusWrittenByAResidentThatWasKilledReadsAsNotRunning) {
  velk::testing::TempDir dir;
  // The helper under one of the product's program names, started as a resident.
  const fs::path program = dir.path() / "ostel";
  fs::copy_file(VELK_RESIDENT_STATE_CHILD, program);
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  const fs::path out = dir.path() / "out.txt";
  // The --resident argument is what makes the copied program count as a resident; its name alone
  // would be judged as the window application.
  const pid_t pid = velk::testing::start_child(
      {program, {"status", runtime.string(), "--resident"}, velk::testing::environment_without({}), {}, out, {}});
  ASSERT_GT(pid, 0);
  // Waits up to 5 seconds, 500 rounds of 10 ms, for the child to report that its status is
  // written. Reading earlier could find no file and give the default record.
  for (int i = 0; i < 500 && read_file(out) != "written\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(read_file(out), "written\n");
  ResidentStatus s = read_resident_status(runtime);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(s.state, "healthy");

  velk::testing::stop_child(pid);
  // The same file is read again after the child has gone. The pid is still reported, but running
  // and state are corrected.
  s = read_resident_status(runtime);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(s.state, "stopped");
  // The file still claims to be running, which shows that the change above came from the process
  // check and not from a rewrite on exit.
  EXPECT_TRUE(read_resident_status_as_written(runtime).running);
}

}  // namespace
}  // namespace velk
