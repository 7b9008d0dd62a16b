// The watch and honesty commands end to end through velk-invoke, with the
// bridge, resident, findings and temporary folders inside a test folder.
// Sequences that need one process's state run through "velk-invoke -", and
// every sequence that starts the watch ends by stopping it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::av_bridge {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::read_file;
using velk::testing::write_file;

std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

// The end of the refusal text for a root inside a program folder; the root as given goes before
// it. The watch start and the autostart apply are both expected to answer with exactly this tail.
constexpr const char* kRefused = " \u2014 full Applications/Program Files walk forbidden";
// The idle form with the given note.
std::string not_running(const std::string& note) {
  return R"({"running":false,"roots":[],"intervalMs":2000,"ticks":0,"filesSeen":0,"blocks":0,"unknowns":0,)"
         R"("allows":0,"pretendsPreExec":false,"note":)" + js(note) + "}";
}
// The two forms differ in the note alone. A stop answers with kStopped and a status asked
// afterwards with kIdle, so the stopped note belongs to the stop's own answer and is not kept as
// state.
const std::string kIdle = not_running("user-mode ServiceCore watch idle (opt-in; LKG-bounded; not pre-exec)");
const std::string kStopped = not_running("user-mode watch stopped \u2014 never claimed block-before-open");

class AvBridgeWatchCommands : public ::testing::Test {
 protected:
  // A session's child takes these variables at its start, so they have to be set before the first
  // session() call. Two of the folders are created here because tests put files into one and
  // compare or list the other.
  void SetUp() override {
    fs::create_directories(files());
    fs::create_directories(temp());
    env_.set("VELK_AV_BRIDGE_ROOT", bridge().string());
    env_.set("VELK_RESIDENT_RUNTIME", (home_.path() / "resident").string());
    env_.set("OSTEL_SECURITY_FINDINGS_ROOT", (home_.path() / "findings").string());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("TEMP", temp().string());
    env_.unset("USERPROFILE");
  }
  fs::path bridge() const { return home_.path() / "bridge"; }
  fs::path files() const { return home_.path() / "files"; }
  fs::path temp() const { return home_.path() / "temp"; }
  std::string put(const std::string& name, const std::string& bytes) const {
    write_file(files() / name, bytes);
    return (files() / name).string();
  }
  // "NAME JSON" lines in one process: the answers, each without its
  // {"resolved": …} or {"rejected": …} wrapping but with the word kept:
  // "ok " + JSON or "err " + JSON.
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    // All lines go to one child, so the watch, its queued events and the counters last from line
    // to line and end with the session. The answers keep the order of the lines, which is why the
    // tests can pick them by index.
    auto answers = velk::testing::run_invoke_session(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
    for (auto& a : answers) a = velk::testing::invoke_answer_word(a);
    return answers;
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }
  // Yields the largest 64-bit value when the answer is no object, lacks the key or holds something
  // other than an unsigned integer. A comparison with 0 or 1 then fails, where a fallback of 0
  // would pass a missing key off as a zero counter.
  static std::uint64_t number(const std::string& answer, const std::string& key) {
    const json::Value v = parsed(answer);
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f != nullptr && f->is_uint() ? f->as_uint() : ~std::uint64_t{0};
  }

  // Members are destroyed in reverse order, so env_ goes first and the folder outlives the
  // variables that name it. Keep this order.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(AvBridgeWatchCommands, StartRefusesInTheOrderOfItsChecksAndClampsTheInterval) {
  const std::string root = files().string();
  const std::string missing = (files() / "gone").string();
  // Five entries but two distinct values: the existing folder four times, then "/x". The expected
  // answer speaks of the maximum, so entries are counted before any path is looked up, and repeats
  // are not merged first.
  const std::string five = "[" + js(root) + "," + js(root) + "," + js(root) + "," + js(root) + "," + js("/x") + "]";
  // The third and fourth lines hold the same two kinds of bad root in opposite order, and the one
  // standing first is reported: roots are checked one after the other, not kind by kind. The
  // upper-case spelling must be refused like the mixed-case one in the autostart test. The five
  // good starts follow each other without a stop, so a start while a watch runs has to succeed and
  // take over.
  const auto a = session({
      R"(service_watch_start {"roots":[]})",
      "service_watch_start {\"roots\":" + five + "}",
      "service_watch_start {\"roots\":[" + js(root) + R"(,"C:\\PROGRAM FILES (x86)\\Tool",)" + js(missing) + "]}",
      "service_watch_start {\"roots\":[" + js(root) + "," + js(missing) + R"(,"D:\\Apps\\program files\\x"]})",
      "service_watch_start {\"roots\":[" + js(root) + "]}",
      "service_watch_start {\"roots\":[" + js(root) + R"(],"intervalMs":100})",
      "service_watch_start {\"roots\":[" + js(root) + R"(],"intervalMs":500})",
      "service_watch_start {\"roots\":[" + js(root) + R"(],"intervalMs":501})",
      "service_watch_start {\"roots\":[" + js(root) + R"(],"intervalMs":60000})",
      R"(service_watch_start {})",
      "service_watch_stop",
      "service_watch_status",
  });
  // Stops the test when an answer is missing, since the indexes below would otherwise run past the
  // end of the vector.
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[0], "err \"service watch requires at least one root\"");
  EXPECT_EQ(a[1], "err \"service watch max roots is 4\"");
  EXPECT_EQ(a[2], "err " + js("root refused (LKG): C:\\PROGRAM FILES (x86)\\Tool" + std::string(kRefused)));
  EXPECT_EQ(a[3], "err " + js("root does not exist: " + missing));
  // Expected for no interval, 100, 500, 501 and 60000 in turn. The default is 2000, 100 is raised
  // to 500 and 60000 is lowered to 30000. 500 and 501 pin the lower edge: the bound itself and the
  // first value above it must both come through unchanged.
  const std::uint64_t intervals[] = {2000, 500, 500, 501, 30000};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_THAT(a[4 + i], StartsWith("ok {\"running\":true,\"roots\":[" + js(root) + "],\"intervalMs\":" +
                                     std::to_string(intervals[i]) + ","))
        << a[4 + i];
    EXPECT_THAT(a[4 + i], HasSubstr("\"pretendsPreExec\":false,\"note\":\"user-mode poll \u2192 ServiceCore;"));
  }
  // A missing list fails while the arguments are read, unlike the empty list of a[0], which
  // reaches the command's own check. The comparison ends at the colon because the parser's wording
  // follows it.
  EXPECT_THAT(a[9], StartsWith("err \"invalid args `roots` for command `service_watch_start`: "));
  // The last good start ran at 30000 ms over one root, yet the stop reports no roots and the
  // default 2000. Nothing of the ended watch may show in its answer.
  EXPECT_EQ(a[10], std::string("ok ") + kStopped);
  EXPECT_EQ(a[11], std::string("ok ") + kIdle);
}

// Two rounds over the same file in one process: the first takes the event with the plain drain,
// the second restarts the watch and takes it with the persisting drain. The file exists before the
// start, so a poll has to judge what is already there and not just later changes.
TEST_F(AvBridgeWatchCommands, AWatchedEicarBecomesOneBlockEventThenOneStoredFinding) {
  const std::string root = files().string();
  const std::string bad = put("eicar.com", velk::testing::eicar());
  // The soak stands in for a wait of more than one interval; the status
  // after it shows that a poll has finished (a poll holds the watch lock).
  const std::string start = "service_watch_start {\"roots\":[" + js(root) + R"(],"intervalMs":500})";
  // 600 is a number of evaluations, not of milliseconds. If evaluation became much faster, the
  // soak could end before the 500 ms interval has passed and the number would have to grow.
  const std::string wait = R"(fanotify_cap_soak {"n":600})";
  const auto a = session({
      start, wait, "service_watch_status", R"(service_watch_drain {"max":0})", "service_watch_drain",
      "service_watch_drain",
      start, wait, "service_watch_status", "service_watch_drain_and_persist",
      "service_watch_stop", "service_watch_status",
  });
  ASSERT_EQ(a.size(), 12u);
  EXPECT_GE(number(a[2], "ticks"), 1u) << a[2];
  EXPECT_EQ(number(a[2], "blocks"), 1u) << a[2];
  // A maximum of 0 returns nothing and takes nothing from the queue, as the next drain still gets
  // the event. Treating 0 as "no limit" would fail here and leave a[4] empty.
  EXPECT_EQ(a[3], "ok []");
  EXPECT_THAT(a[4], StartsWith("ok [{\"path\":" + js(bad) + R"(,"verdict":"block","reason":")")) << a[4];
  EXPECT_EQ(parsed(a[4]).as_array().size(), 1u);
  // A drain removes what it returns, so the event is handed out once.
  EXPECT_EQ(a[5], "ok []");

  // The result is 1 and not 2. The restart also forgets which files were judged, or the unchanged
  // file would give no event for the persisting drain.
  EXPECT_EQ(number(a[8], "blocks"), 1u) << a[8];  // the new watch counts afresh
  EXPECT_THAT(a[9], StartsWith("ok {\"scanned\":" + js(bad) + R"(,"verdict":"block","persisted":1,"findingIds":["watch-)"))
      << a[9];
  EXPECT_EQ(a[10], std::string("ok ") + kStopped);
  EXPECT_EQ(a[11], std::string("ok ") + kIdle);

  // The files are read after the session has returned, when the child has finished writing. One
  // drain leaves two traces: the finding itself here and an evidence line in the bridge folder
  // below.
  const std::string store = read_file(home_.path() / "findings" / "findings.jsonl");
  EXPECT_THAT(store, HasSubstr(R"("id":"watch-)"));
  EXPECT_THAT(store, HasSubstr(R"("severity":"critical")"));
  EXPECT_THAT(store, HasSubstr(R"("signatureNote":"watch_score=1.00")"));
  EXPECT_THAT(read_file(bridge() / "av_bridge_evidence.jsonl"),
              HasSubstr(R"("kind":"watch_persist","summary":"path=)" + bad + " reason="));
}

TEST_F(AvBridgeWatchCommands, AutostartPolicyRoundTripAndItsRefusals) {
  const auto a = session({
      "get_watch_autostart_policy",
      R"(set_watch_autostart_policy {"optIn":true,"roots":["/a","/b","/c","/d","/e"]})",
      "apply_watch_autostart",
      R"(set_watch_autostart_policy {"optIn":true,"roots":["C:\\Program Files\\Tool"]})",
      "apply_watch_autostart",
      "service_watch_status",
      R"(set_watch_autostart_policy {"optIn":true})",
      "apply_watch_autostart",
      "service_watch_stop",
      "service_watch_lkg_roots",
  });
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0], "ok " + std::string(R"({"optIn":false,"roots":[],"statement":)") +
                      js("Watch autostart off (default) \u2014 MUST-4 / no silent realtime claim.") + "}");
  // The refused set must save nothing: the apply in a[2] still sees optIn false and an empty list,
  // so the limit is checked before the policy is written.
  EXPECT_EQ(a[1], "err \"autostart max 4 LKG roots\"");
  EXPECT_EQ(a[2], "ok " + std::string(R"({"optIn":false,"watchStarted":false,"fanotifyLiveDeny":false,"roots":[],)") +
                      "\"statement\":" +
                      js("Watch autostart policy opt_in=false \u2014 nothing started (MUST-4 / no silent realtime).") +
                      "}");
  // Setting the policy accepts a program folder; the path is examined when the policy is applied.
  // That is why a[4] is the refusal, and a[5] shows that the failed apply left no watch running.
  EXPECT_EQ(a[3], "ok " + std::string(R"({"optIn":true,"roots":["C:\\Program Files\\Tool"],"statement":)") +
                      js("Engineer opt-in user-mode watch autostart enabled (local only).") + "}");
  EXPECT_EQ(a[4], "err " + js("root refused (LKG): C:\\Program Files\\Tool" + std::string(kRefused)));
  EXPECT_EQ(a[5], std::string("ok ") + kIdle);
  // Opting in without roots replaces the stored program folder with the default list, the same one
  // that a[9] reports. It holds the folder from TEMP, which SetUp points into the test folder, so
  // the expected text can be built here.
  EXPECT_THAT(a[6], StartsWith("ok {\"optIn\":true,\"roots\":[\"/tmp\"," + js(temp().string()) + "]"));
  // The j delimiter is needed because the text has a closing bracket directly before a quote,
  // which would end a plain raw string too early.
  EXPECT_EQ(a[7], "ok " + std::string(R"({"optIn":true,"watchStarted":true,"fanotifyLiveDeny":false,"roots":["/tmp",)") +
                      js(temp().string()) + R"j(],"statement":"Opt-in apply: user-mode watch running=true; fanotify )j"
                      R"j(live_deny=false (Continuous fanotify DENY loop is Linux-only; honest-absent on this host.)"})j");
  EXPECT_EQ(a[9], "ok [\"/tmp\"," + js(temp().string()) + "]");
  // The stored policy has two fields; the statement is made for the answer. The file is read after
  // the watch was stopped, so a stop does not withdraw the opt-in.
  EXPECT_EQ(read_file(bridge() / "watch-autostart.json"),
            "{\"optIn\":true,\"roots\":[\"/tmp\"," + js(temp().string()) + "]}");
}

TEST_F(AvBridgeWatchCommands, CapabilityRowsClaimNothingLive) {
  const auto a = session({
      "fanotify_capability",
      R"(fanotify_cap_soak {"n":0})",
      R"(fanotify_cap_soak {"n":20000})",
      R"(attempt_fanotify_mark {"path":"   "})",
      R"(attempt_fanotify_mark {"path":"C:\\x"})",
      R"(fanotify_loop_start {"roots":["/a","/b"]})",
      "fanotify_loop_stop",
      "fanotify_loop_status",
      "fanotify_loop_start",
  });
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], R"(ok {"platform":"windows","preExecIntercept":false,"denyEnabled":false,)"
                  R"j("backend":"readdirectorychanges-on-change","statement":"Windows: on-change notify only. )j"
                  R"j(Block-before-open needs signed minifilter/ELAM (honest-absent)."})j");
  // n is held between 1 and 10000, so 0 becomes 1 and 20000 becomes 10000. The counts fit a cycle
  // of three outcomes that begins with a block: 10000 is 3 * 3333 + 1, and the odd one makes 3334
  // blocks.
  EXPECT_THAT(a[1], StartsWith(R"(ok {"n":1,"blocks":1,"allows":0,"unknowns":0,"errors":0,"p99Ms":)"));
  EXPECT_THAT(a[1], HasSubstr(R"("fanotifyProbe":false,"privilegedMark":"skip_or_simulate",)"
                              R"j("statement":"Evaluate-path soak n=1; privileged mark skip_or_simulate (no CAP_SYS_ADMIN / fanotify). )j"));
  EXPECT_THAT(a[1], HasSubstr(R"(,"zeroDilution":true})"));
  EXPECT_THAT(a[2], StartsWith(R"(ok {"n":10000,"blocks":3334,"allows":3333,"unknowns":3333,"errors":0,)"));
  // A path of spaces counts as no path, so the probe picks a name of its own under TEMP. The
  // string is copied because the parsed value is a temporary that ends with this statement.
  const std::string probed = parsed(a[3]).find("path")->as_string();
  EXPECT_THAT(fs::path(probed).filename().string(), StartsWith("velk-mark-"));
  EXPECT_EQ(fs::path(probed).parent_path(), temp());
  EXPECT_TRUE(fs::is_empty(temp()));  // the probe's and the soaks' folders are gone
  EXPECT_EQ(a[4], R"(ok {"platform":"windows","path":"C:\\x","attempted":false,"succeeded":false,"probeOk":false,)"
                  R"("errorKind":"not_linux","claimsLiveDeny":false,"statement":"Live fanotify mark is Linux-only; )"
                  R"j(this host has no CAP_SYS_ADMIN fanotify path (honest-absent)."})j");
  // The empty list is part of the check: /a and /b were asked for and must not be echoed as if
  // they were watched. The start still resolves, with running false, instead of being rejected.
  const std::string zeros = R"("roots":[],"denied":0,"allowed":0,"selfBypass":0,"errors":0,"ticks":0,)";
  EXPECT_EQ(a[5], R"(ok {"platform":"windows","running":false,"liveDeny":false,)" + zeros +
                      "\"statement\":" + js("Continuous fanotify DENY loop is Linux-only; honest-absent on this host.") +
                      "}");
  EXPECT_THAT(a[6], HasSubstr("\"statement\":" + js("fanotify DENY loop stopped \u2014 live_deny=false")));
  EXPECT_THAT(a[7], HasSubstr("\"statement\":" +
                              js("fanotify DENY loop idle \u2014 live_deny=false until CAP-gated start succeeds")));
  // A start without roots is rejected even where the loop can't run, because the arguments are
  // read before the command gives its platform answer.
  EXPECT_THAT(a[8], StartsWith("err \"invalid args `roots` for command `fanotify_loop_start`: "));
}

TEST_F(AvBridgeWatchCommands, TelemetryAndHealthFollowTheScansOfTheProcess) {
  const std::string clean = put("clean.txt", "plain words\n");
  // The counters belong to the process, so the scan has to sit between two telemetry reads of one
  // session. In separate children both reads would show a fresh start.
  const auto a = session({
      "get_engine_telemetry",
      "scan_path {\"path\":" + js(clean) + "}",
      "get_engine_telemetry",
      "engine_health_report",
  });
  ASSERT_EQ(a.size(), 4u);
  for (const char* key : {"scans", "allows", "blocks", "amtsoAllows", "evidenceAppends"}) EXPECT_EQ(number(a[0], key), 0u) << key;
  EXPECT_EQ(number(a[0], "policyGeneration"), 1u);
  EXPECT_THAT(a[0], HasSubstr(R"("definitionSyncConfigured":false,)"));
  EXPECT_THAT(a[0], HasSubstr(R"(,"zeroDilution":true,"preExecAuthority":false})"));
  EXPECT_EQ(number(a[2], "scans"), 1u) << a[2];
  EXPECT_EQ(number(a[2], "allows"), 1u);
  EXPECT_EQ(number(a[2], "amtsoAllows"), 1u);
  EXPECT_EQ(number(a[2], "amtsoBlocks"), 0u);
  // No definition set applied: no rules, so no protection claim.
  EXPECT_THAT(a[3], StartsWith(R"(ok {"ready":false,"hashLadderEnrolled":)"));
  // The answer is matched in two pieces that leave out the value of hashLadderEnrolled, which this
  // test does not fix.
  EXPECT_THAT(a[3], HasSubstr(R"(,"yaraRules":0,"updateGeneration":0,"watchRunning":false,"preExecAuthority":false,)"
                              R"("zeroDilution":true,"must4OutboundDefault":false,"summary":)" +
                              js("ServiceCore YARA empty \u2014 incomplete; not a clean protection claim.") + "}"));
}

}  // namespace
}  // namespace velk::commands::av_bridge
