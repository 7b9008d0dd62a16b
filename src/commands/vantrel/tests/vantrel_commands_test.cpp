// The controlled engine commands: in process through the command table for
// the watch (its thread lives in the process) and the argument checks, and
// end to end through velk-invoke for the stall/restore cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/vantrel/vantrel_commands.h"
#include "dispatch/app_handle.h"
#include "dispatch/command_table.h"
#include "quarantine/findings/security_finding_store.h"
#include "support/clock.h"
#include "support/fault_point.h"
#include "support/lock_file.h"
#include "vantrel/engine/engine_root.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/link_swap.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands::vantrel {
namespace {

namespace fs = std::filesystem;
using dispatch::Answer;

// Compared as whole text both in process and through velk-invoke, so key order and spacing count
// as much as the values. Adding, dropping or moving a field in the answer breaks both tests.
const std::string kStatusJson =
    R"({"name":"Vantrel","version":"0.1.0","role":"endpoint-latch-module","demoSeeded":false,"autostall":false,)"
    R"("destroyEnabled":false,"stopPidEnabled":false,"autonomousRemediation":false,"stallEnabled":true,)"
    R"("restoreEnabled":true})";
const std::string kProbeJson =
    R"({"hostOs":"windows","hostOsProven":true,"macosCorePathProven":false,"windowsCorePathProven":true,)"
    "\"privilegeBoundary\":\"none \u2014 local user-space Engine stall/restore; no privileged helper\","
    R"("privilegeHelperRequired":false,"postconditionScheme":"original path absent and quarantine artefact )"
    R"(present after live stall; restored path present and stall artefact absent after live restore",)"
    R"("falseParityClaimed":false,"destroyEnabled":false,"stopPidEnabled":false,"autonomousRemediation":false,)"
    R"("dataRootKind":"windows_localappdata"})";

using velk::testing::eicar;
using velk::testing::read_file;
using velk::testing::write_file;

// Gives the string with its JSON quotes and escapes, so a path can be spliced straight into
// argument text or into an expected answer. Callers therefore add no quotes of their own around
// the result.
std::string quoted(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The value under `key` of a JSON object text.
json::Value member(const std::string& text, std::string_view key) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  const auto* found = v->find(key);
  EXPECT_NE(found, nullptr) << key << " in " << text;
  // The pointer leads into the parsed document, which ends with this function, so the value is
  // handed back as a copy. A key that is not there marks the test as failed and yields a default
  // value, which lets the remaining checks still run.
  return found != nullptr ? *found : json::Value();
}

// In-process fixture: a fresh command table, a headless app and a temporary folder for each test.
// The engine root and the findings root both lie in that folder, so what one test stores cannot
// show up in the counts of another.
class ControlledCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both roots have to be set before the first command runs, since a command may open the engine
    // or the findings store. The vantrel folder is deliberately not created here: a later test
    // checks that a dry run leaves it absent.
    env.set("OSTEL_VANTREL_ROOT", (dir.path() / "vantrel").string());
    env.set("OSTEL_SECURITY_FINDINGS_ROOT", (dir.path() / "findings").string());
    fs::create_directories(dir.path() / "files");
    register_vantrel_commands(table);
  }
  void TearDown() override {
    // The watch thread belongs to the process and not to the fixture, so a test that started one
    // must not leave it running over a folder that is about to go. Stopping when nothing is being
    // watched is allowed, so this needs no condition. It runs before the members are destroyed,
    // while the folder and the environment still stand.
    call("vantrel_controlled_watch_stop");
  }

  // Runs one command the way the shell would: the arguments are parsed, a reply is paired with a
  // future, the call is delivered through the table, and get() waits until the reply has been
  // given. That makes the tests read as plain synchronous calls.
  Answer call(const std::string& name, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::shell_deliver(table, dispatch::Call{name, std::move(*parsed), "main", app, std::move(reply)});
    return answer.get();
  }
  // Expects the call to be refused and returns the refusal text without its JSON quoting. If the
  // answer is not a JSON string the raw answer comes back instead, so a failed comparison shows
  // what was really sent. A caller may ignore the result when only the refusal matters, as the
  // watch test does.
  std::string rejection(const std::string& name, const std::string& args) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.resolved()) << name << " " << args << " -> " << a.json;
    auto text = json::decode_text<std::string>(a.json);
    return text.ok() ? *text : a.json;
  }
  fs::path file(const std::string& name) const { return dir.path() / "files" / name; }

  // Members are destroyed in reverse order, so env goes before dir: the variables stop pointing at
  // the folder before the folder itself is cleaned up.
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  dispatch::CommandTable table;
  std::shared_ptr<dispatch::HeadlessApp> app = std::make_shared<dispatch::HeadlessApp>();
};

TEST_F(ControlledCommands, StatusAndProbeAreFixedWhateverTheEngineDid) {
  EXPECT_EQ(call("vantrel_engine_status").json, kStatusJson);
  EXPECT_EQ(call("vantrel_platform_parity_probe", R"({"ignored":1})").json, kProbeJson);
  // The length is in bytes, not characters. The privilege text quoted in the probe and stall
  // answers has 66 characters, and its dash takes three bytes in UTF-8, which gives 65 + 3 = 68. A
  // dash swapped for a plain hyphen would give 66.
  EXPECT_EQ(std::string(scanning::controlled::kRequiredPrivilege).size(), 68u);
  write_file(file("a.txt"), "x");
  // A real scan in between gives the engine some activity, so the two comparisons that follow show
  // that the answers do not depend on it. The probe call above likewise shows that an unknown
  // argument is ignored.
  ASSERT_TRUE(call("vantrel_controlled_scan", "{\"path\":" + quoted(file("a.txt").string()) + "}").resolved());
  EXPECT_EQ(call("vantrel_engine_status").json, kStatusJson);
  EXPECT_EQ(call("vantrel_platform_parity_probe").json, kProbeJson);
}

TEST_F(ControlledCommands, ArgumentRefusals) {
  write_file(file("a.txt"), "x");
  // This path leads to a file that exists, so the refusal can only come from the ".." component.
  // Joining paths with / does not normalise them, which is why the component survives into the
  // argument.
  const std::string dotted = (dir.path() / "files" / ".." / "files" / "a.txt").string();
  const std::string folder = (dir.path() / "files").string();
  const std::string missing = file("missing.bin").string();
  struct Case {
    const char* command;
    std::string args;
    const char* text;
  };
  // Each row is a command, its arguments and the exact refusal. The backslash row shows that ".."
  // is found between Windows separators as well, and the blank stall id shows that white space
  // alone counts as empty. A folder and a path that does not exist get the same scan text. The
  // last row leaves out dryRun and also names a folder: the missing key is what gets reported, so
  // arguments are decoded before the path is looked at.
  const Case cases[] = {
      {"vantrel_controlled_scan", R"({"path":""})", "controlled scan path must be non-empty"},
      {"vantrel_controlled_scan", "{\"path\":" + quoted(dotted) + "}", "controlled scan path must not contain '..'"},
      {"vantrel_controlled_scan", R"({"path":"/etc/passwd"})", "controlled scan path is forbidden"},
      {"vantrel_controlled_scan", "{\"path\":" + quoted(folder) + "}",
       "CVG-4 controlled scan accepts a single file path"},
      {"vantrel_controlled_scan", "{\"path\":" + quoted(missing) + "}",
       "CVG-4 controlled scan accepts a single file path"},
      {"vantrel_controlled_watch_start", R"({"folder":""})", "controlled watch folder must be non-empty"},
      {"vantrel_controlled_watch_start", R"({"folder":"a\\..\\b"})", "controlled watch folder must not contain '..'"},
      {"vantrel_controlled_watch_start", R"({"folder":"/etc"})", "controlled watch folder is forbidden"},
      {"vantrel_controlled_watch_start", "{\"folder\":" + quoted(file("a.txt").string()) + "}",
       "CVG-4 controlled watch accepts a directory path"},
      {"vantrel_controlled_stall", R"({"path":"","dryRun":true})", "stall target must be non-empty"},
      {"vantrel_controlled_stall", "{\"path\":" + quoted(dotted) + ",\"dryRun\":true}",
       "stall target must not contain '..'"},
      {"vantrel_controlled_stall", R"({"path":"/etc/hostname","dryRun":true})", "stall target is forbidden"},
      {"vantrel_controlled_stall", "{\"path\":" + quoted(folder) + ",\"dryRun\":true}",
       "CVG-5 stall accepts a single file path"},
      {"vantrel_controlled_restore", R"({"stallId":" \t ","dryRun":true})", "restore stall id must be non-empty"},
      {"vantrel_controlled_stall", "{\"path\":" + quoted(folder) + "}",
       "invalid args `dryRun` for command `vantrel_controlled_stall`: command vantrel_controlled_stall missing "
       "required key dryRun"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection(c.command, c.args), c.text) << c.command << " " << c.args;
  // ".." inside a name is not a parent-folder component.
  write_file(file("a..b.txt"), "x");
  EXPECT_TRUE(call("vantrel_controlled_scan", "{\"path\":" + quoted(file("a..b.txt").string()) + "}").resolved());
}

// Two ends of the scale: a file with no bytes, which still yields one benign finding, and the
// standard antivirus test string, which must be called malicious by its family name.
TEST_F(ControlledCommands, ScanOfAnEmptyFileAndOfTheTestString) {
  write_file(file("empty.bin"), "");
  const std::string path = file("empty.bin").string();
  Answer a = call("vantrel_controlled_scan", "{\"path\":" + quoted(path) + "}");
  ASSERT_TRUE(a.resolved()) << a.json;
  // Only the fixed head of the answer is compared as text. The findings that follow carry values
  // that differ between runs, so they are checked field by field below.
  EXPECT_TRUE(a.json.starts_with("{\"scannedPath\":" + quoted(path) +
                                 ",\"scanned\":1,\"demoSeeded\":false,\"autostall\":false,\"destroyEnabled\":false,"
                                 "\"stopPidEnabled\":false,\"findings\":["))
      << a.json;
  // Only the "no-tell" hit: an info finding; the risk (about 0.198) stays
  // below the raise threshold.
  EXPECT_EQ(member(a.json, "persistedCount").as_uint(), 1u);
  const json::Value clean = member(a.json, "findings").as_array().at(0);
  EXPECT_EQ(clean.find("title")->as_string(), "Vantrel no-tell");
  EXPECT_EQ(clean.find("severity")->as_string(), "info");
  EXPECT_EQ(clean.find("verdict")->as_string(), "benign");
  EXPECT_NE(clean.find("detail")->as_string().find("(score=0, risk=0.1978161114414182"), std::string::npos)
      << clean.find("detail")->as_string();

  write_file(file("eicar.txt"), eicar());
  const std::string args = "{\"path\":" + quoted(file("eicar.txt").string()) + "}";
  Answer first = call("vantrel_controlled_scan", args);
  ASSERT_TRUE(first.resolved()) << first.json;
  ASSERT_EQ(member(first.json, "persistedCount").as_uint(), 1u);
  const json::Value f = member(first.json, "findings").as_array().at(0);
  EXPECT_EQ(f.find("family")->as_string(), "EICAR");
  EXPECT_EQ(f.find("verdict")->as_string(), "malicious");
  EXPECT_TRUE(fs::exists(file("eicar.txt")));  // a scan never moves the file

  // The same scan again counts the same finding and stores nothing new.
  auto before = findings::load_security_findings();
  Answer second = call("vantrel_controlled_scan", args);
  EXPECT_EQ(member(second.json, "persistedCount").as_uint(), 1u);
  // The id has to come out the same for a repeated scan of an unchanged file, otherwise the two
  // scans could not be recognised as one finding. The unchanged loadedCount then shows that the
  // store did not grow, although persistedCount still says 1.
  EXPECT_EQ(member(second.json, "findings").as_array().at(0).find("id")->as_string(), f.find("id")->as_string());
  EXPECT_EQ(findings::load_security_findings()->loadedCount, before->loadedCount);
}

// An intel tell raises a clean file to "watch" with score 40; the tell
// match looks at no more than the first 64 MiB of a file.
TEST_F(ControlledCommands, TellRaiseAndItsReadBound) {
  // The "-enc" in this line is the tell. The large files below carry the same four characters and
  // otherwise nothing but filler, so the score depends on where the tell lies.
  write_file(file("script.txt"), "run tool -enc later\n");
  Answer a = call("vantrel_controlled_scan", "{\"path\":" + quoted(file("script.txt").string()) + "}");
  ASSERT_TRUE(a.resolved()) << a.json;
  const json::Value f = member(a.json, "findings").as_array().at(0);
  EXPECT_NE(f.find("detail")->as_string().find("(score=40, "), std::string::npos) << a.json;
  EXPECT_NE(f.find("detail")->as_string().find("vantrel_verdict=watch)"), std::string::npos) << a.json;
  EXPECT_EQ(f.find("severity")->as_string(), "medium");

  // Seeking past the end and then writing leaves a gap that reads as zero bytes, so a file just
  // over the limit is made without writing out its full length. Both files end up
  // kHouseholdSizeLimit + 4099 bytes long (4096 plus the three of "end"), so size cannot explain a
  // difference between them. The stream is flushed and closed when the lambda returns, before the
  // scan reads the file.
  const auto big_with_tell_at = [&](const std::string& name, std::uint64_t offset) {
    std::ofstream out(file(name), std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out << "-enc";
    out.seekp(static_cast<std::streamoff>(engine::kHouseholdSizeLimit + 4096));
    out << "end";
  };
  big_with_tell_at("early.bin", 1024);
  // Sixteen bytes past the limit, so the whole tell lies outside the part that is matched. A tell
  // that began before the limit and ran across it would be a different case, which is not tried
  // here.
  big_with_tell_at("late.bin", engine::kHouseholdSizeLimit + 16);
  const auto score_text = [&](const std::string& name) {
    Answer r = call("vantrel_controlled_scan", "{\"path\":" + quoted(file(name).string()) + "}");
    EXPECT_TRUE(r.resolved()) << r.json;
    const std::string detail = member(r.json, "findings").as_array().at(0).find("detail")->as_string();
    // Ten characters are the seven of "(score=" and three more, enough for "40," or for "0, " with
    // its space. That is why the expected text for the late file ends in a blank.
    return detail.substr(detail.find("(score="), 10);
  };
  EXPECT_EQ(score_text("early.bin"), "(score=40,");
  EXPECT_EQ(score_text("late.bin"), "(score=0, ");
}

TEST_F(ControlledCommands, WatchStartStopAndDrain) {
  // The answer before any watch was started. It differs from the stopped answer further down in
  // autostall, which is true here and false once a watch has been started and stopped, so the two
  // texts cannot be shared.
  const std::string never = R"({"running":false,"folder":null,"autostall":true,"destroyEnabled":false,)"
                            R"("stopPidEnabled":false,"eventCount":0,"findings":[],"persistedCount":0})";
  EXPECT_EQ(call("vantrel_controlled_watch_drain").json, never);

  const fs::path watched = dir.path() / "files" / "w";
  fs::create_directories(watched);
  const std::string canonical = fs::canonical(watched).string();
  // The folder goes in with a trailing slash and must come back in its canonical form, so the
  // answer shows the resolved folder and not the argument as typed.
  Answer started = call("vantrel_controlled_watch_start", "{\"folder\":" + quoted(watched.string() + "/") + "}");
  ASSERT_TRUE(started.resolved()) << started.json;
  EXPECT_EQ(started.json, "{\"running\":true,\"folder\":" + quoted(canonical) +
                              ",\"autostall\":false,\"destroyEnabled\":false,\"stopPidEnabled\":false,"
                              "\"eventCount\":0,\"findings\":[],\"persistedCount\":0}");

  // A refused start leaves the current watch running.
  write_file(file("plain.txt"), "x");
  // The refused start names a file where a folder is wanted. Only the refusal itself is checked
  // here; its wording is covered by the argument test.
  rejection("vantrel_controlled_watch_start", "{\"folder\":" + quoted(file("plain.txt").string()) + "}");
  EXPECT_TRUE(member(call("vantrel_controlled_watch_drain").json, "running").as_bool());

  // A new file is picked up by the watcher and drained into a finding.
  write_file(watched / "new.txt", eicar());
  std::string drained;
  // The watcher works on its own thread, so the event arrives at some later moment. The loop asks
  // up to 200 times with 50 ms between, about ten seconds at worst, and ends at the first drain
  // that reports an event. If none comes, the check after the loop fails and prints the last
  // answer.
  for (int i = 0; i < 200; ++i) {
    drained = call("vantrel_controlled_watch_drain").json;
    if (member(drained, "eventCount").as_uint() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(member(drained, "eventCount").as_uint(), 1u) << drained;
  EXPECT_EQ(member(drained, "persistedCount").as_uint(), 1u);
  EXPECT_EQ(member(drained, "findings").as_array().at(0).find("provenance")->find("collectorId")->as_string(),
            "vantrel_controlled_watch");
  EXPECT_TRUE(fs::exists(watched / "new.txt"));  // watching never stalls

  const std::string stopped = call("vantrel_controlled_watch_stop").json;
  // After the stop the folder is null but eventCount is still 1: neither the drain nor the stop
  // forgets the event. The stop makes no findings from it, so that list is empty and
  // persistedCount is 0.
  EXPECT_EQ(stopped, R"({"running":false,"folder":null,"autostall":false,"destroyEnabled":false,)"
                     R"("stopPidEnabled":false,"eventCount":1,"findings":[],"persistedCount":0})");
  // A second stop gives the same answer and not an error, which TearDown relies on.
  EXPECT_EQ(call("vantrel_controlled_watch_stop").json, stopped);
}

TEST_F(ControlledCommands, DrainTurnsOnlyTheFiftyNewestEventsIntoFindings) {
  // The events are put straight into the engine's watch state, so the test needs no running
  // watcher and no timing. This is the same engine the drain command uses in this process.
  auto engine = engine::controlled_engine();
  ASSERT_TRUE(engine.ok()) << engine.error();
  {
    // The engine is locked first and its watch state second. Both guards end with this block,
    // before the drain command is called from the same thread and needs that state itself.
    auto guard = engine::lock_engine(**engine);
    ASSERT_TRUE(guard.ok());
    auto watch = engine::lock_engine(*(*guard)->watch.state);
    ASSERT_TRUE(watch.ok());
    for (int i = 0; i < 120; ++i) {
      engine::WatchEvent e;
      e.report.path = "/w/f" + std::to_string(i);
      e.report.status = "watch";
      // Sixty-one zeros and a three-digit number from 100 to 219 make 64 characters, the length of
      // a SHA-256 in hex, and a different one for each event. Paths and digests being distinct, no
      // two events can fall together into one finding.
      e.report.sha256 = std::string(61, '0') + std::to_string(100 + i);
      e.report.hits.push_back({"h", "d"});
      (*watch)->events.push_front(std::move(e));
    }
  }
  const std::string drained = call("vantrel_controlled_watch_drain").json;
  // The count is that of the events handled and not of the 120 held. New events go to the front of
  // the list, so the fifty newest run from f119 down to 119 - 49 = f70, and the findings keep that
  // order.
  EXPECT_EQ(member(drained, "eventCount").as_uint(), 50u);
  EXPECT_EQ(member(drained, "persistedCount").as_uint(), 50u);
  const auto list = member(drained, "findings").as_array();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().find("objectKey")->as_string(), "/w/f119");
  EXPECT_EQ(list.back().find("objectKey")->as_string(), "/w/f70");
  EXPECT_EQ(findings::load_security_findings()->loadedCount, 50u);
}

TEST_F(ControlledCommands, StallAndRestoreDryRunsUnknownIdsAndAnOccupiedOriginal) {
  const std::string missing = file("gone.bin").string();
  Answer m = call("vantrel_controlled_stall", "{\"path\":" + quoted(missing) + ",\"dryRun\":true}");
  // A stall of a missing file in a dry run is a normal, resolved answer with success false and
  // status missing_target, where the scan command refuses such a path. The whole text is compared,
  // so it also fixes the field order and the null stallId and restoredPath.
  EXPECT_EQ(m.json, "{\"dryRun\":true,\"action\":\"stall\",\"target\":" + quoted(missing) +
                        ",\"stallId\":null,\"requiredPrivilege\":\"none \u2014 local user-space Engine stall/restore; "
                        "no privileged helper\",\"planned\":false,\"executed\":false,\"success\":false,\"status\":"
                        "\"missing_target\",\"originalAbsent\":true,\"quarantinePresent\":false,\"restoredPath\":null,"
                        "\"expectedPostcondition\":\"original path absent and quarantine artefact present after live "
                        "stall\",\"observedPostcondition\":\"target missing; no fallback\",\"rollbackOption\":"
                        "\"vantrel_controlled_restore with the stall id\",\"risk\":\"reversible quarantine move; "
                        "original is removed after a local copy\",\"destroyEnabled\":false,\"stopPidEnabled\":false,"
                        "\"autonomousRemediation\":false,\"findings\":[],\"persistedCount\":0,\"detail\":\"stall "
                        "refused: target missing\"}");

  const fs::path target = file("doc.txt");
  write_file(target, "original bytes");
  Answer plan = call("vantrel_controlled_stall", "{\"path\":" + quoted(target.string()) + ",\"dryRun\":true}");
  EXPECT_EQ(member(plan.json, "status").as_string(), "planned");
  // The observed state is what holds now, not what the plan would bring about: the original is
  // still there, nothing is in quarantine, and restored_path is followed by nothing.
  EXPECT_EQ(member(plan.json, "observedPostcondition").as_string(),
            "original_absent=false; quarantine_present=false; restored_path=");
  EXPECT_EQ(member(plan.json, "detail").as_string(), "dry-run stall plan; no file moved");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(dir.path() / "vantrel"));  // a dry run does not open the engine

  Answer live = call("vantrel_controlled_stall", "{\"path\":" + quoted(target.string()) + ",\"dryRun\":false}");
  ASSERT_TRUE(live.resolved()) << live.json;
  EXPECT_EQ(member(live.json, "status").as_string(), "succeeded");
  EXPECT_TRUE(member(live.json, "originalAbsent").as_bool());
  EXPECT_TRUE(member(live.json, "quarantinePresent").as_bool());
  const std::string id = member(live.json, "stallId").as_string();
  EXPECT_FALSE(fs::exists(target));

  Answer unknown = call("vantrel_controlled_restore", R"({"stallId":"  nope ","dryRun":false})");
  // The id is trimmed before the lookup, so "  nope " is reported as nope. An unknown id comes
  // back only as the target; stallId stays null because no stall belongs to it.
  EXPECT_EQ(member(unknown.json, "target").as_string(), "nope");
  EXPECT_TRUE(member(unknown.json, "stallId").is_null());
  EXPECT_EQ(member(unknown.json, "status").as_string(), "missing_target");
  EXPECT_EQ(member(unknown.json, "observedPostcondition").as_string(), "unknown stall id; no fallback");
  EXPECT_EQ(member(unknown.json, "detail").as_string(), "restore refused: unknown stall id");

  // A known id is wrapped in a space and a tab, to show that the trimming applies to the lookup
  // and not just to the text that is reported.
  Answer restore_plan = call("vantrel_controlled_restore", "{\"stallId\":" + quoted(" " + id + "\t") + ",\"dryRun\":true}");
  EXPECT_EQ(member(restore_plan.json, "status").as_string(), "planned");
  EXPECT_EQ(member(restore_plan.json, "stallId").as_string(), id);
  EXPECT_EQ(member(restore_plan.json, "target").as_string(), target.string());
  EXPECT_TRUE(member(restore_plan.json, "originalAbsent").as_bool());
  EXPECT_TRUE(member(restore_plan.json, "quarantinePresent").as_bool());
  EXPECT_EQ(member(restore_plan.json, "detail").as_string(), "dry-run restore plan; artefact remains stalled");

  // The original place is taken by a new file: the restore goes beside it.
  write_file(target, "a newer file");
  Answer restored = call("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}");
  ASSERT_TRUE(restored.resolved()) << restored.json;
  const std::string beside = target.string() + ".restored";
  EXPECT_EQ(member(restored.json, "restoredPath").as_string(), beside);
  // originalAbsent is false here because the newer file holds the original path, and the restore
  // still counts as a success. The restored bytes go to the name with .restored added, and neither
  // file overwrites the other.
  EXPECT_FALSE(member(restored.json, "originalAbsent").as_bool());
  EXPECT_EQ(member(restored.json, "status").as_string(), "succeeded");
  EXPECT_EQ(member(restored.json, "observedPostcondition").as_string(),
            "original_absent=false; quarantine_present=false; restored_path=" + beside);
  EXPECT_EQ(read_file(beside), "original bytes");
  EXPECT_EQ(read_file(target), "a newer file");
  const json::Value finding = member(restored.json, "findings").as_array().at(0);
  EXPECT_EQ(finding.find("id")->as_string(), "vantrel-remediation:restore:" + id);
  EXPECT_EQ(finding.find("objectKey")->as_string(), beside);
  EXPECT_EQ(finding.find("detail")->as_string(),
            "restore stall_id=" + id + " restored_to=" + beside + " quarantine_present=false success=true");

  // The id stays known: a dry run still plans, a live restore finds no file.
  EXPECT_EQ(member(call("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":true}").json,
                   "status")
                .as_string(),
            "planned");
  // The live restore above took the artefact out of quarantine but left the id on record. So
  // planning works from the record alone, while a second live restore has nothing to read and is
  // refused.
  EXPECT_EQ(rejection("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"),
            "stall file missing");
}

// One call per velk-invoke process, with the engine root and the per-user
// folders in a temporary folder.
class ControlledEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the override unset, findings go to the per-user folder below home, and the first
    // restore test looks for them there. The variables set here are for the velk-invoke processes
    // that the tests start.
    env.unset("OSTEL_SECURITY_FINDINGS_ROOT");
    env.set("OSTEL_VANTREL_ROOT", root().string());
    fs::create_directories(home.path() / "files");
  }
  fs::path root() const { return home.path() / "vantrel"; }
  // Only the output is kept. Tests that need the exit status, such as those that end the process
  // half way, call run_with_home themselves.
  std::string invoke(const std::string& name, const std::string& args) {
    return velk::testing::run_with_home(VELK_INVOKE_PATH, {name, args}, home.path()).out;
  }
  // The resolved value's JSON, or "" when the call was rejected.
  std::string resolved(const std::string& out) {
    // Checks the wrapper and cuts it away: the lead of 13 characters in front and the closing
    // brace and newline behind. For {"resolved": {"a":1}} and its newline, 22 characters, the
    // value is the 22 - 13 - 2 = 7 characters {"a":1}.
    const std::string lead = "{\"resolved\": ";
    if (!out.starts_with(lead) || !out.ends_with("}\n")) return "";
    return out.substr(lead.size(), out.size() - lead.size() - 2);
  }
  // Does a live stall and returns the answer's value. A rejection is recorded as a failure with
  // the full output and gives "", so use it only where the stall has to succeed; the race test
  // calls invoke directly because there a refusal is allowed.
  std::string stall(const fs::path& p) {
    const std::string out = invoke("vantrel_controlled_stall", "{\"path\":" + quoted(p.string()) + ",\"dryRun\":false}");
    const std::string value = resolved(out);
    EXPECT_FALSE(value.empty()) << out;
    return value;
  }
  // The vault objects (digest + ".vault") in data/quarantine.
  std::vector<fs::path> vault_objects() const {
    // Walking the folder throws if it is not there, so this is for use after a stall has created
    // the vault. The extension test keeps out other files in the folder, such as .host.key. The
    // order of the result is unspecified, which does not matter as the tests expect one object or
    // none.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root() / "data" / "quarantine")) {
      if (e.path().extension() == ".vault") out.push_back(e.path());
    }
    return out;
  }
  velk::testing::TempDir home;
  velk::testing::ScopedEnv env;
};

TEST_F(ControlledEndToEnd, StatusAnswerIsExact) {
  EXPECT_EQ(invoke("vantrel_engine_status", "{}"), "{\"resolved\": " + kStatusJson + "}\n");
  EXPECT_EQ(invoke("vantrel_platform_parity_probe", "{}"), "{\"resolved\": " + kProbeJson + "}\n");
}

TEST_F(ControlledEndToEnd, StallThenRestoreGivesTheBytesBack) {
  const fs::path empty = home.path() / "files" / "empty.bin";
  write_file(empty, "");
  const std::string stalled = stall(empty);
  ASSERT_FALSE(stalled.empty());
  EXPECT_EQ(member(stalled, "status").as_string(), "succeeded");
  EXPECT_EQ(member(stalled, "detail").as_string(), "live stall postcondition verified");
  EXPECT_EQ(member(stalled, "persistedCount").as_uint(), 1u);
  EXPECT_FALSE(fs::exists(empty));

  const std::vector<fs::path> objects = vault_objects();
  ASSERT_EQ(objects.size(), 1u);
  // The stalled file is empty, so all 36 bytes are what the vault adds of its own. The number ties
  // the test to the object format and changes with it.
  EXPECT_EQ(fs::file_size(objects[0]), 36u);
  const std::string ledger = read_file(root() / "data" / "ledger.tsv");
  // One stall gives exactly one line in the ledger. The test creates nothing in the engine root
  // itself, so the ledger and the rule file checked next were both put there by the command.
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1);
  EXPECT_EQ(fs::file_size(root() / "catalog" / "staves" / "eicar.yar"), 169u);

  const std::string id = member(stalled, "stallId").as_string();
  const json::Value finding = member(stalled, "findings").as_array().at(0);
  EXPECT_EQ(finding.find("id")->as_string(), "vantrel-remediation:stall:" + id);
  EXPECT_EQ(finding.find("detail")->as_string(), "stall target=" + empty.string() + " stall_id=" + id +
                                                     " stalled=" + objects[0].string() +
                                                     " original_absent=true quarantine_present=true success=true");
  const fs::path store = home.path() / "local" / "OSTEL" / "SecurityFindings" / "findings.jsonl";
  EXPECT_NE(read_file(store).find("vantrel-remediation:stall:" + id), std::string::npos);

  const std::string restored =
      resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"));
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(member(restored, "detail").as_string(), "live restore postcondition verified");
  EXPECT_EQ(member(restored, "restoredPath").as_string(), empty.string());
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);

  // A file with content comes back byte for byte.
  const fs::path doc = home.path() / "files" / "doc.bin";
  // The length is given because the text holds a zero byte; without it the string would end after
  // the first nine bytes. The count is 9 for the first line, 3 for the escaped bytes and 5 for "
  // tail", 17 in all.
  const std::string bytes("line one\n\x00\x01\xfe tail", 17);
  write_file(doc, bytes);
  const std::string second = stall(doc);
  const std::string id2 = member(second, "stallId").as_string();
  ASSERT_FALSE(resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id2) + ",\"dryRun\":false}"))
                   .empty());
  EXPECT_EQ(read_file(doc), bytes);
}

TEST_F(ControlledEndToEnd, ATamperedVaultObjectIsRefused) {
  const fs::path doc = home.path() / "files" / "doc.txt";
  write_file(doc, "keep me");
  const std::string id = member(stall(doc), "stallId").as_string();
  const std::vector<fs::path> objects = vault_objects();
  ASSERT_EQ(objects.size(), 1u);
  const fs::path object = objects[0];
  std::string raw = read_file(object);
  ASSERT_FALSE(raw.empty());
  // Flipping the lowest bit of the last byte keeps the size and the name, so the change can only
  // be noticed by checking the content. The restore must then refuse and leave no file at the
  // original path, not even a damaged one.
  raw.back() = static_cast<char>(raw.back() ^ 0x01);
  write_file(object, raw);
  EXPECT_EQ(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"),
            "{\"rejected\": \"vault decrypt failed\"}\n");
  EXPECT_FALSE(fs::exists(doc));
}

TEST_F(ControlledEndToEnd, ALedgerLockLeftByADeadHolderNeverBlocks) {
  const fs::path lock = root() / "data" / "ledger.tsv.lock";
  const fs::path doc = home.path() / "files" / "doc.txt";
  write_file(doc, "keep me");
  write_file(lock, "4000000\n");  // what a killed holder used to leave: its pid
  const std::string id = member(stall(doc), "stallId").as_string();
  EXPECT_FALSE(fs::exists(doc));

  // A holder killed while it has the lock.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = LockFile::acquire(lock, "busy", 1);
    if (held.ok()) kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::string restored =
      resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"));
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(read_file(doc), "keep me");

  // Really held by a live process: the ledger's busy text, and nothing moves.
  {
    // The lock is held by this process while velk-invoke runs as another one. The busy text looked
    // for below is the ledger's own, not the "unexpected" given here, which would only appear if
    // this acquire failed.
    auto held = LockFile::acquire(lock, "unexpected");
    ASSERT_TRUE(held.ok()) << held.error();
    const std::string refused =
        invoke("vantrel_controlled_stall", "{\"path\":" + quoted(doc.string()) + ",\"dryRun\":false}");
    EXPECT_TRUE(refused.starts_with("{\"rejected\": ")) << refused;
    EXPECT_NE(refused.find("vault ledger busy"), std::string::npos) << refused;
    EXPECT_EQ(read_file(doc), "keep me");
  }
  EXPECT_FALSE(stall(doc).empty());
  // The lock file is still there after its holders are gone, so its mere presence does not mean
  // that the ledger is locked.
  EXPECT_TRUE(fs::exists(lock));
}

// A folder the guard protects (everything below PROGRAMDATA) holding a file
// that must never be touched.
class GuardedEndToEnd : public ControlledEndToEnd {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it creates the home layout and the engine root setting. The
    // stat is taken last, once the file is written, and is the state that the later check compares
    // with.
    ControlledEndToEnd::SetUp();
    fs::create_directories(guarded);
    env.set("PROGRAMDATA", guarded.string());
    write_file(guarded / "target.bin", kGuardedBytes);
    ASSERT_EQ(::stat((guarded / "target.bin").c_str(), &guarded_before), 0);
  }
  void expect_guarded_file_untouched() {
    struct stat now {};
    ASSERT_EQ(::stat((guarded / "target.bin").c_str(), &now), 0) << "the protected file is gone";
    // The inode is compared as well as the bytes, so a file that was taken away and written anew
    // with the same text can be told from the original. The ledger is searched too: a row naming
    // the protected folder would mean that a stall had got through to it.
    EXPECT_EQ(now.st_ino, guarded_before.st_ino);
    EXPECT_EQ(read_file(guarded / "target.bin"), kGuardedBytes);
    const std::string ledger = read_file(root() / "data" / "ledger.tsv");
    EXPECT_EQ(ledger.find(guarded.string()), std::string::npos) << ledger;
  }
  static constexpr const char* kGuardedBytes = "the protected file";
  // Built from home, which belongs to the base class and is therefore already constructed when
  // this initialiser runs.
  fs::path guarded = home.path() / "programdata";
  struct stat guarded_before {};
};

TEST_F(GuardedEndToEnd, RacedStallsNeverTouchTheProtectedFile) {
  // work/dir keeps trading its name with a link into the protected folder
  // while the stalls run.
  velk::testing::LinkSwapRace race(fs::canonical(home.path() / "files"), guarded);
  int stalled = 0;
  for (int i = 0; i < 200; ++i) {
    // The real folder holds a decoy of the same name, whichever name the folder has now.
    ASSERT_TRUE(race.put("target.bin", "decoy " + std::to_string(i)));
    const std::string value = resolved(
        invoke("vantrel_controlled_stall", "{\"path\":" + quoted((race.path() / "target.bin").string()) + ",\"dryRun\":false}"));
    // Both outcomes are allowed in a round: a refusal gives "" and is passed over. A success must
    // name a target outside the protected folder.
    if (!value.empty()) {
      ++stalled;
      EXPECT_EQ(member(value, "target").as_string().find(guarded.string()), std::string::npos) << value;
    }
  }
  // These two checks keep the test from passing for nothing. The name must have been swapped more
  // than 200 times during the 200 stalls, and at least one stall must have gone through.
  EXPECT_GT(race.swaps(), 200);
  EXPECT_GT(stalled, 0);
  expect_guarded_file_untouched();
}

TEST_F(GuardedEndToEnd, RestoreIntoAParentReplacedByALinkIsRefused) {
  // The canonical form is needed because the edit further down looks for this text in the ledger
  // row. If a link in the temporary path made the two spellings differ, the search would find
  // nothing and the replace would throw.
  const fs::path folder = fs::canonical(home.path() / "files") / "sub";
  fs::create_directories(folder);
  write_file(folder / "target.bin", "stalled bytes");
  const std::string id = member(stall(folder / "target.bin"), "stallId").as_string();
  // The ledger row still names the old path. With the real folder moved aside and a link put in
  // its place, that same path now leads into the protected folder.
  fs::rename(folder, folder.string() + ".moved");
  fs::create_directory_symlink(guarded, folder);
  // The guard follows the link and refuses (the vault itself never goes
  // through a link: see the vault's own tests).
  EXPECT_EQ(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"),
            "{\"rejected\": \"restore destination is forbidden\"}\n");
  // Exactly one entry, target.bin, may be in the protected folder; a second one would be a file
  // that the restore had written through the link, perhaps beside the first.
  EXPECT_EQ(std::distance(fs::directory_iterator(guarded), fs::directory_iterator()), 1);
  expect_guarded_file_untouched();
  // A row whose original lies in the protected folder itself is refused too.
  const std::string row = read_file(root() / "data" / "ledger.tsv");
  const std::string edited = std::string(row).replace(row.find(folder.string()), folder.string().size(), guarded.string());
  write_file(root() / "data" / "ledger.tsv", edited);
  EXPECT_EQ(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"),
            "{\"rejected\": \"restore destination is forbidden\"}\n");
  // Only the bytes are compared here. The edit has just written the protected folder's path into
  // the ledger, so the fuller check, which wants no such path there, would fail on the test's own
  // change.
  EXPECT_EQ(read_file(guarded / "target.bin"), kGuardedBytes);
}

TEST_F(ControlledEndToEnd, RestoringOneOfTwoRowsThatShareAnObjectSucceeds) {
  const fs::path a = home.path() / "files" / "a.bin", b = home.path() / "files" / "b.bin";
  write_file(a, "same content");
  write_file(b, "same content");
  const std::string ida = member(stall(a), "stallId").as_string();
  const std::string idb = member(stall(b), "stallId").as_string();
  // Objects are named by digest, so two files with the same content share one object while each
  // has its own ledger row and stall id.
  ASSERT_EQ(vault_objects().size(), 1u);

  const std::string first = resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(ida) + ",\"dryRun\":false}"));
  ASSERT_FALSE(first.empty());
  // Success does not mean that the object is gone: as long as another row still needs it, the
  // restore leaves it there and counts that as the expected state. Only the restore of the second
  // row removes it, and the vault is then empty.
  EXPECT_TRUE(member(first, "success").as_bool());
  EXPECT_EQ(member(first, "status").as_string(), "succeeded");
  EXPECT_TRUE(member(first, "quarantinePresent").as_bool());  // kept for the other row
  EXPECT_EQ(member(first, "detail").as_string(), "live restore postcondition verified");
  EXPECT_EQ(read_file(a), "same content");
  ASSERT_EQ(vault_objects().size(), 1u);

  const std::string second = resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(idb) + ",\"dryRun\":false}"));
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(member(second, "success").as_bool());
  EXPECT_FALSE(member(second, "quarantinePresent").as_bool());
  EXPECT_EQ(read_file(b), "same content");
  EXPECT_TRUE(vault_objects().empty());
}

TEST_F(ControlledEndToEnd, AKillAtEveryStepLeavesTheOriginalInPlaceOrRestorable) {
  struct Step {
    const char* point;
    bool latch;        // the vault key is gone, so the latch path runs
    bool row;          // the process ends after the row is written
    bool unrecorded;   // a stored file without its row is left (and listed at start-up)
  };
  // The points are in the order of the two ways a stall can go. A file counts as unrecorded only
  // between being put in place and having its row written, so stall.object-written, which comes
  // before the placing, expects none. The original is gone only after source-removed, by which
  // time the row exists; at no step are both the original and the row missing.
  const Step steps[] = {
      {"stall.object-written", false, false, false}, {"stall.object-placed", false, false, true},
      {"stall.row-written", false, true, false},     {"stall.source-removed", false, true, false},
      {"latch.copy-written", true, false, true},     {"latch.row-written", true, true, false},
      {"latch.source-removed", true, true, false},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.point);
    // A new engine root for each step keeps the ledger, the key and the stored files of one killed
    // run out of the next. The counter goes up here, so the first step uses vantrel-0 together
    // with victim-1.bin.
    const fs::path engine_root = home.path() / ("vantrel-" + std::to_string(n++));
    env.set("OSTEL_VANTREL_ROOT", engine_root.string());
    const fs::path data = engine_root / "data";
    if (step.latch) {
      // The latch path needs a vault that has been used and whose key is then lost. Stalling a
      // seed file sets up the vault, and removing the key afterwards leaves it in that state for
      // the stall under test.
      const fs::path seed = home.path() / "files" / ("seed-" + std::to_string(n));
      write_file(seed, "seed");
      ASSERT_FALSE(stall(seed).empty());
      fs::remove(data / "quarantine" / ".host.key");
    }
    const fs::path original = home.path() / "files" / ("victim-" + std::to_string(n) + ".bin");
    const std::string bytes = "victim bytes " + std::string(step.point);
    write_file(original, bytes);

    // Set for this one process and unset straight after it, so that the start-up pass and the
    // restore below run to their end.
    env.set("VELK_FAULT_POINT", step.point);
    const auto killed = velk::testing::run_with_home(
        VELK_INVOKE_PATH, {"vantrel_controlled_stall", "{\"path\":" + quoted(original.string()) + ",\"dryRun\":false}"},
        home.path());
    env.unset("VELK_FAULT_POINT");
    // The special exit status shows that the process really stopped at the named point. A point
    // that was misspelt or not reached would let the stall finish and would fail here, not pass
    // unnoticed.
    ASSERT_EQ(killed.status, velk::kFaultPointExit) << killed.out;
    // The process ended holding the ledger lock; its owner is gone, so its
    // lock file (where the lock is a file that stays, nothing) goes too.
    fs::remove(data / "ledger.tsv.lock");

    const bool removed = std::string_view(step.point).ends_with("source-removed");
    EXPECT_EQ(fs::exists(original), !removed);
    if (!removed) {
      EXPECT_EQ(read_file(original), bytes);  // in place, whole
    }
    // Looks the row up by its original path, since the killed process gave no answer to take the
    // id from. An empty id means that no row was written. For the latch steps this also passes
    // over the seed's row.
    const std::string id = [&] {
      for (const auto& row : engine::read_quarantine_ledger(data / "ledger.tsv")) {
        if (row.original == original.string()) return row.id;
      }
      return std::string();
    }();
    EXPECT_EQ(!id.empty(), step.row);
    // The pass runs before the restore, so the restore also shows that tidying up leaves a
    // recorded file alone.
    const engine::VaultTidyReport tidy = engine::vault_startup_tidy({data / "quarantine", data / "ledger.tsv"});
    EXPECT_EQ(!tidy.unrecorded.empty(), step.unrecorded);
    if (step.row) {
      // A row that restores it: the bytes come back (beside the original when it is still there).
      const std::string restored =
          resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"));
      ASSERT_FALSE(restored.empty());
      // The path is taken from the answer because it depends on the step: after row-written the
      // original is still in its place and the bytes go beside it, after source-removed they go
      // back to the original path.
      EXPECT_EQ(read_file(member(restored, "restoredPath").as_string()), bytes);
    }
  }
}

TEST_F(ControlledEndToEnd, ARestoreKilledBeforeItPlacesTheFileLeavesATemporaryTheStartUpPassRemoves) {
  const fs::path original = home.path() / "files" / "victim.bin";
  write_file(original, "victim bytes");
  const std::string stalled = stall(original);
  ASSERT_FALSE(stalled.empty());
  const std::string id = member(stalled, "stallId").as_string();
  // At this point the bytes are in a temporary beside the destination but not yet under the final
  // name, so the kill leaves the temporary and no original.
  env.set("VELK_FAULT_POINT", "restore.temporary-written");
  const auto killed = velk::testing::run_with_home(
      VELK_INVOKE_PATH, {"vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"}, home.path());
  env.unset("VELK_FAULT_POINT");
  ASSERT_EQ(killed.status, velk::kFaultPointExit) << killed.out;
  fs::remove(root() / "data" / "ledger.tsv.lock");
  const fs::path temporary = original.string() + ".restoring.tmp";
  ASSERT_TRUE(fs::is_regular_file(temporary));
  ASSERT_FALSE(fs::exists(original));

  const engine::VaultPaths paths{root() / "data" / "quarantine", root() / "data" / "ledger.tsv"};
  EXPECT_TRUE(engine::vault_startup_tidy(paths).removedTemporaries.empty());  // it may still be written to
  const auto now = static_cast<std::int64_t>(velk::unix_now_secs());
  // Sets both the access and the modification time two minutes back, so the pass takes the file
  // for abandoned without the test having to wait. Just written, the same file was left alone by
  // the call above.
  struct timespec times[2] = {{now - 120, 0}, {now - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
  EXPECT_EQ(engine::vault_startup_tidy(paths).removedTemporaries, std::vector<fs::path>{temporary});
  EXPECT_FALSE(fs::exists(temporary));
  // The killed restore had not used up the stored object or its row, so the same id still brings
  // the bytes back after the temporary has been cleared away.
  const std::string restored =
      resolved(invoke("vantrel_controlled_restore", "{\"stallId\":" + quoted(id) + ",\"dryRun\":false}"));
  ASSERT_FALSE(restored.empty());
  EXPECT_EQ(read_file(member(restored, "restoredPath").as_string()), "victim bytes");
}

}  // namespace
}  // namespace velk::commands::vantrel
