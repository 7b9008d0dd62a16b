// The OS-boundary reports end to end through velk-invoke, with the bridge,
// resident and temporary folders inside a test folder. Sequences that need
// one process's state run through "velk-invoke -".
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
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::av_os {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::write_file;

std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

// Used in three places: as the helper row's statement in the matrix, as the helper status's own
// statement, and as the end of the protocol status. A change of wording has to reach all three.
constexpr const char* kNoHelper =
    "velk-fanotify-helper is not running. FAN_DENY requires the privileged systemd unit (CAP_SYS_ADMIN via "
    "AmbientCapabilities). Not live on this host.";
// The same text serves as the endpoint-security row's statement and as the detail of a "status"
// request when no extension status file exists.
constexpr const char* kNoEs =
    "macOS Endpoint Security System Extension not loaded \u2014 ES_EVENT_TYPE_AUTH_EXEC unavailable; cannot "
    "es_respond_auth_result";

class AvOsCommands : public ::testing::Test {
 protected:
  // The runtime folder is created here because tests write status files into it before a child
  // starts. The variables at the end are removed since an inherited value could change an answer:
  // with VELK_WINDOWS_SERVICE_RECOVERY set, the process protection report shows recovery as true.
  void SetUp() override {
    fs::create_directories(runtime());
    fs::create_directories(temp());
    env_.set("VELK_AV_BRIDGE_ROOT", (home_.path() / "bridge").string());
    env_.set("VELK_RESIDENT_RUNTIME", runtime().string());
    env_.set("OSTEL_SECURITY_FINDINGS_ROOT", (home_.path() / "findings").string());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("TEMP", temp().string());
    env_.set("TMPDIR", temp().string());
    for (const char* v : {"USERPROFILE", "VELK_ES_STATUS_PATH", "VELK_WINDOWS_SERVICE_RECOVERY"}) env_.unset(v);
  }
  fs::path runtime() const { return home_.path() / "resident"; }
  fs::path temp() const { return home_.path() / "temp"; }

  // "NAME JSON" lines in one process: "ok " + JSON or "err " + JSON each.
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    // One child answers all lines, so state such as the session log builds up within a call and is
    // gone in the next one. Status files written between two calls are met by a new process.
    auto answers = velk::testing::run_invoke_session(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
    for (auto& a : answers) a = velk::testing::invoke_answer_word(a);
    return answers;
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }
  // id -> live, mayClaimPreExec of the matrix answer.
  static std::vector<std::string> live_rows(const json::Value& matrix) {
    std::vector<std::string> ids;
    for (const auto& s : matrix.find("surfaces")->as_array())
      if (s.find("live")->as_bool()) ids.push_back(s.find("id")->as_string());
    return ids;
  }
  static std::vector<std::string> claimable_rows(const json::Value& matrix) {
    std::vector<std::string> ids;
    for (const auto& s : matrix.find("surfaces")->as_array())
      if (s.find("mayClaimPreExec")->as_bool()) ids.push_back(s.find("id")->as_string());
    return ids;
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(AvOsCommands, MatrixAndPostureWithoutStatusFilesClaimNothing) {
  const auto a = session({"protection_capability_matrix", "continuous_protection_posture"});
  ASSERT_EQ(a.size(), 2u);
  ASSERT_THAT(a[0], StartsWith("ok "));
  const json::Value m = parsed(a[0]);
  // The order of the rows is fixed as well as their names, because the tests pick rows by
  // position: 2 is the endpoint-security row, 7 the fanotify helper and 8 the process protection.
  std::vector<std::string> ids;
  for (const auto& s : m.find("surfaces")->as_array()) ids.push_back(s.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"pre_exec", "windows_minifilter", "macos_endpoint_security", "memory_guard",
                                           "snapshot_trap", "script_stream", "mailguard_l4", "fanotify_helper",
                                           "process_protect"}));
  // Being live and being allowed to claim pre-exec are separate: two rows are live without any
  // status file, yet no row may make the claim, and anyPreExec stays false.
  EXPECT_EQ(live_rows(m), (std::vector<std::string>{"memory_guard", "mailguard_l4"}));
  EXPECT_TRUE(claimable_rows(m).empty());
  EXPECT_FALSE(m.find("anyPreExec")->as_bool());
  EXPECT_TRUE(m.find("zeroDilution")->as_bool());
  EXPECT_EQ(m.find("summary")->as_string(),
            "No pre-exec surface live on this host \u2014 user-mode ServiceCore / watch only (honest).");
  const auto& rows = m.find("surfaces")->as_array();
  EXPECT_EQ(rows[2].find("statement")->as_string(), kNoEs);
  // With no status file the helper row carries the host's platform; the next test shows a file's
  // own platform replacing it.
  EXPECT_EQ(rows[7].find("platform")->as_string(), "windows");
  EXPECT_EQ(rows[7].find("statement")->as_string(), kNoHelper);
  EXPECT_EQ(rows[8].find("backend")->as_string(), "prctl-systemd-scm-dacl");

  ASSERT_THAT(a[1], StartsWith("ok {\"preExec\":false,"));
  const json::Value p = parsed(a[1]);
  EXPECT_FALSE(p.find("killswitchAvailable")->as_bool());
  EXPECT_FALSE(p.find("isolationAvailable")->as_bool());
  EXPECT_FALSE(p.find("watchRunning")->as_bool());
  EXPECT_TRUE(p.find("must4Ok")->as_bool());
  // Whether the core is ready is not settled by this test, so the flag is read first and the claim
  // has to match it. Both sentences stop short of claiming pre-exec blocking.
  const bool ready = p.find("serviceCoreReady")->as_bool();
  EXPECT_EQ(p.find("customerClaim")->as_string(),
            ready ? "Threat Detection / ServiceCore ready in user mode \u2014 not a claim of kernel block-before-open "
                    "on this host."
                  : "Protection incomplete \u2014 do not claim continuous OS-level AV.");
}

TEST_F(AvOsCommands, StatusFilesThatClaimLiveBlockingMakeTheirRowsClaimable) {
  // All three flags are true here. The file is written before the session so that each of the four
  // commands reads the same state and their answers can be compared with one another.
  write_file(runtime() / "es-extension-status.json",
             R"({"entitlementPresent":true,"systemExtensionLoaded":true,"authExecSubscribed":true})");
  const auto es = session({"protection_capability_matrix", "es_entitlement_ship_checklist", "macos_es_extension_status",
                           R"(macos_es_extension_request {"action":"status"})"});
  ASSERT_EQ(es.size(), 4u);
  const json::Value m = parsed(es[0]);
  // One status file makes one row claimable, and that is enough to turn anyPreExec and the summary
  // for the whole matrix.
  EXPECT_EQ(claimable_rows(m), (std::vector<std::string>{"macos_endpoint_security"}));
  EXPECT_TRUE(m.find("anyPreExec")->as_bool());
  EXPECT_EQ(m.find("summary")->as_string(),
            "At least one surface reports live pre-exec \u2014 verify CAP/driver/entitlement before customer claims.");
  // The bundle name comes from the build settings. The sentence has to be the same in the matrix
  // row and in the detail of the extension request.
  const std::string loaded =
      std::string("Endpoint Security System Extension ") + VELK_ES_EXTENSION_BUNDLE_ID + " loaded and subscribed to AUTH_EXEC";
  EXPECT_EQ(m.find("surfaces")->as_array()[2].find("statement")->as_string(), loaded);
  EXPECT_TRUE(parsed(es[1]).find("shipPathReady")->as_bool());
  EXPECT_TRUE(parsed(es[2]).find("preExecAvailable")->as_bool());
  EXPECT_EQ(es[3], "ok {\"ok\":true,\"summary\":\"Endpoint Security System Extension reports AUTH_EXEC available\","
                   "\"detail\":" + js(loaded) + ",\"command\":\"macos_es_extension_request\",\"state\":\"available\"}");

  // Removed before the helper's turn; otherwise the endpoint-security row would stay claimable and
  // the list below would have two entries.
  fs::remove(runtime() / "es-extension-status.json");
  // The file says linux although the host reports windows. Platform and statement are taken over
  // as written, which shows that the row repeats the file and does not check it against the host.
  write_file(runtime() / "fanotify-helper-status.json",
             R"({"platform":"linux","helperName":"velk-fanotify-helper","privileged":true,"running":true,)"
             R"("liveDeny":true,"roots":["/a","/b","/c"],"denied":5,"allowed":9,"timeouts":0,"failOpen":true,)"
             R"("deadlineMs":80,"statement":"helper says live"})");
  const auto helper = session({"protection_capability_matrix", "helper_protocol_status", "fanotify_helper_status",
                               "continuous_protection_posture"});
  ASSERT_EQ(helper.size(), 4u);
  const json::Value hm = parsed(helper[0]);
  EXPECT_EQ(claimable_rows(hm), (std::vector<std::string>{"fanotify_helper"}));
  const auto& row = hm.find("surfaces")->as_array()[7];
  EXPECT_EQ(row.find("platform")->as_string(), "linux");
  EXPECT_EQ(row.find("statement")->as_string(), "helper says live");
  // roots=3 is the length of the file's list and denied=5 its counter. The allowlist names
  // operations, but the statement still rules out free-form requests, so a running helper does not
  // widen what can be dispatched.
  EXPECT_EQ(helper[1],
            "ok {\"helperInstalled\":true,\"transport\":\"unix-hmac-fanotify-helper\",\"allowlistedOps\":"
            "[\"fanotify_mark\",\"fanotify_loop_start\",\"network_isolate\",\"network_killswitch\",\"snapshot_freeze\"],"
            "\"statement\":\"velk-fanotify-helper live_deny=true roots=3 denied=5 (fail-open on timeout). UI still "
            "cannot dispatch free-form privilege ops.\"}");
  EXPECT_THAT(helper[2], StartsWith("ok {\"platform\":\"linux\",\"helperName\":\"velk-fanotify-helper\","));
  // The posture reads the realtime backend row, not the helper's claim.
  EXPECT_THAT(helper[3], StartsWith("ok {\"preExec\":false,"));

  // An unreadable file is a case of its own, apart from an absent one: the matrix still resolves
  // and the row is not live, but its statement names the bad JSON instead of the missing helper.
  write_file(runtime() / "fanotify-helper-status.json", "{not json");
  const auto broken = session({"protection_capability_matrix", "helper_protocol_status"});
  ASSERT_EQ(broken.size(), 2u);
  // The matrix is kept in a named value because broken_row refers into it; a reference into the
  // temporary result of parsed() would be left dangling.
  const json::Value broken_matrix = parsed(broken[0]);
  const auto& broken_row = broken_matrix.find("surfaces")->as_array()[7];
  EXPECT_FALSE(broken_row.find("live")->as_bool());
  EXPECT_EQ(broken_row.find("statement")->as_string(), "helper status JSON unreadable \u2014 live_deny=false (honest).");
  EXPECT_THAT(broken[1], HasSubstr("live_deny=false). Install"));
}

TEST_F(AvOsCommands, HelperProtocolDispatchAndStatusWithoutAHelper) {
  // The four requests separate the steps: spaces around the id are dropped, letter case counts, an
  // empty id is refused by the allowlist, and a missing one fails while the arguments are read.
  // The first three resolve with ok false; the last is rejected.
  const auto a = session({
      R"(helper_protocol_dispatch {"opId":" network_isolate ","arg":"ignored"})",
      R"(helper_protocol_dispatch {"opId":"Network_Isolate"})",
      R"(helper_protocol_dispatch {"opId":""})",
      R"(helper_protocol_dispatch {})",
      "helper_protocol_status",
      "fanotify_helper_status",
  });
  ASSERT_EQ(a.size(), 6u);
  // The answer holds the trimmed id. An allowed operation is still not applied, and its detail
  // blames the missing helper, whereas an unknown id is told that it is not on the list.
  EXPECT_EQ(a[0], "ok {\"op\":\"network_isolate\",\"ok\":false,\"unavailable\":true,\"detail\":" +
                      js("network_isolate Unavailable: signed helper not installed (honest \u2014 not fake Applied)") + "}");
  EXPECT_EQ(a[1], "ok {\"op\":\"Network_Isolate\",\"ok\":false,\"unavailable\":true,\"detail\":" +
                      js("op not on privilege allowlist \u2014 refused") + "}");
  EXPECT_EQ(a[2], "ok {\"op\":\"\",\"ok\":false,\"unavailable\":true,\"detail\":" +
                      js("op not on privilege allowlist \u2014 refused") + "}");
  EXPECT_THAT(a[3], StartsWith("err \"invalid args `opId` for command `helper_protocol_dispatch`: "));
  const json::Value s = parsed(a[4]);
  EXPECT_FALSE(s.find("helperInstalled")->as_bool());
  EXPECT_EQ(s.find("transport")->as_string(), "none-until-privileged-unit");
  const std::string st = s.find("statement")->as_string();
  EXPECT_THAT(st, StartsWith("Privileged fanotify helper not live (privileged=false running=false live_deny=false)."));
  // The protocol status puts its own three flags first and then appends the helper's statement
  // unchanged, so both ends are checked and the text between them is left open.
  EXPECT_TRUE(st.ends_with(kNoHelper)) << st;
  // The full set of defaults without a status file: counters at zero, but failOpen true and a
  // deadline of 80 ms, so those two don't mean that a helper is there.
  EXPECT_EQ(a[5], "ok {\"platform\":\"windows\",\"helperName\":\"velk-fanotify-helper\",\"privileged\":false,"
                  "\"running\":false,\"liveDeny\":false,\"roots\":[],\"denied\":0,\"allowed\":0,\"timeouts\":0,"
                  "\"failOpen\":true,\"deadlineMs\":80,\"statement\":" + js(kNoHelper) + "}");
}

TEST_F(AvOsCommands, ProbesAnswerWithoutTouchingAnyProcessOrRule) {
  // Overrides the removal in SetUp and must come before the session, as the child gets its
  // environment at the start. The word itself has no meaning; it is enough to make
  // windowsServiceRecovery true in a[0].
  env_.set("VELK_WINDOWS_SERVICE_RECOVERY", "anything");
  const auto a = session({
      "process_protect_status",
      R"(killswitch_capability_probe {"pid":4})",
      R"(killswitch_capability_probe {"pid":4294967295})",
      R"(killswitch_capability_probe {"pid":-1})",
      "fleet_isolation_honesty",
      "pre_exec_contract_probe",
      R"(pre_exec_contract_probe {"path":"   "})",
      R"(pre_exec_contract_probe {"path":"/bin/sh"})",
  });
  ASSERT_EQ(a.size(), 8u);
  EXPECT_THAT(a[0], StartsWith("ok {\"platform\":\"windows\",\"dumpableDisabled\":false,\"systemdRestart\":false,"
                               "\"systemdWatchdog\":false,\"windowsServiceRecovery\":true,\"windowsProtectedDacl\":false,"
                               "\"elamPpl\":false,\"macosAuthSignal\":false,\"antiKill\":false,\"statement\":"));
  // "attempted" is true although nothing was applied, so a caller has to look at "applied". The
  // statement repeats the whole detail, pid included, between its own opening and ending.
  EXPECT_EQ(a[1], "ok {\"attempted\":true,\"applied\":false,\"privileged\":false,\"detail\":"
                  "\"network killswitch honest-absent for pid=4: no CAP_NET_ADMIN / Network Extension / minifilter "
                  "helper wired\",\"statement\":" +
                      js("Killswitch Unavailable (honest): network killswitch honest-absent for pid=4: no CAP_NET_ADMIN "
                         "/ Network Extension / minifilter helper wired \u2014 never claim network cut without "
                         "CAP_NET_ADMIN / helper.") +
                      "}");
  EXPECT_THAT(a[2], HasSubstr("pid=4294967295:"));
  EXPECT_THAT(a[3], StartsWith("err \"invalid args `pid` for command `killswitch_capability_probe`: "));
  EXPECT_EQ(a[4], "ok {\"applied\":false,\"unavailable\":true,\"detail\":" +
                      js("network isolation requires CAP_NET_ADMIN / admin helper \u2014 honest-absent (no fake "
                         "isolate); planned=4") +
                      ",\"statement\":" + js("Isolation Unavailable without privileged helper \u2014 never fake Applied.") +
                      "}");
  // One expected text for three requests: no path, a path of spaces and a real-looking one. The
  // path must not change the verdict while pre-exec is unavailable, and that verdict is unknown,
  // not allow.
  const std::string probe =
      "ok {\"backend\":\"process-suspension-interceptor-absent\",\"preExecAvailable\":false,\"selfBypassAllows\":false,"
      "\"foreignMayExecute\":false,\"foreignVerdict\":\"unknown\",\"statement\":" +
      js("Pre-exec unavailable on this host \u2014 foreign path fail-closed (not Allow/clean).") + "}";
  EXPECT_EQ(a[5], probe);
  EXPECT_EQ(a[6], probe);
  EXPECT_EQ(a[7], probe);
}

TEST_F(AvOsCommands, ExtensionRequestsAreAllLoggedAndTheAttestationIsConstant) {
  env_.set("CSC_NAME", "");
  // Four extension requests go in before the log is read, and three entries come out. The one with
  // a number as its action fails while the arguments are read, so it never reaches the code that
  // logs.
  const auto a = session({
      R"(macos_es_extension_request {"action":" activate "})",
      R"(macos_es_extension_request {"action":"Status"})",
      R"(macos_es_extension_request {"action":"status"})",
      R"(macos_es_extension_request {"action":7})",
      "session_log_read",
      "owner_signing_readiness",
      "programme_close_attestation",
      "programme_close_attestation",
  });
  ASSERT_EQ(a.size(), 8u);
  // The action is trimmed before it is compared, so " activate " is recognised and found
  // unavailable. "Status" with a capital is not recognised and ends as refused.
  EXPECT_EQ(a[0], "ok {\"ok\":false,\"summary\":\"Cannot activate the System Extension on this host\",\"detail\":"
                  "\"OSSystemExtensionRequest is macOS-only. Bundle " + std::string(VELK_ES_EXTENSION_BUNDLE_ID) +
                      " is not loaded here.\",\"command\":\"macos_es_extension_request\",\"state\":\"unavailable\"}");
  EXPECT_THAT(a[1], HasSubstr("\"state\":\"refused\""));
  // Here ok is true because the question could be answered, not because an extension is there; the
  // state "absent" carries the result.
  EXPECT_EQ(a[2], "ok {\"ok\":true,\"summary\":" + js("Endpoint Security System Extension not loaded \u2014 AUTH_EXEC absent") +
                      ",\"detail\":" + js(kNoEs) + ",\"command\":\"macos_es_extension_request\",\"state\":\"absent\"}");
  EXPECT_THAT(a[3], StartsWith("err \"invalid args `action` for command `macos_es_extension_request`: "));
  const json::Value log = parsed(a[4]);
  ASSERT_EQ(log.as_array().size(), 3u);
  const auto& first = log.as_array()[0];
  EXPECT_EQ(first.find("module")->as_string(), "endpoint-security");
  // The log keeps the action as it was sent. The first of the two spaces is the separator and the
  // second belongs to " activate ", as does the one at the end.
  EXPECT_EQ(first.find("command")->as_string(), "macos_es_extension_request  activate ");
  EXPECT_EQ(first.find("result")->as_string(), "ok=false state=unavailable");
  EXPECT_THAT(first.find("undoHint")->as_string(), StartsWith("If you approved advanced protection"));
  EXPECT_EQ(log.as_array()[1].find("command")->as_string(), "macos_es_extension_request Status");
  // A refused request is logged like any other, with its state, so the log also shows what was
  // asked for and not done.
  EXPECT_EQ(log.as_array()[1].find("result")->as_string(), "ok=false state=refused");
  EXPECT_EQ(log.as_array()[2].find("result")->as_string(), "ok=true state=absent");

  EXPECT_THAT(a[5], StartsWith("ok {\"platform\":\"windows\",\"developerIdEnvPresent\":true,"));
  EXPECT_THAT(a[5], HasSubstr("\"claimsReleaseSigned\":false,"));
  // Asked twice in one process, with the same text both times: the attestation holds nothing that
  // changes from call to call, such as a time or a counter.
  EXPECT_EQ(a[6], a[7]);
  EXPECT_THAT(a[6], StartsWith("ok {\"programme\":\"VELK-OS-EPP-boundary\",\"phasesClosedThrough\":73,"
                               "\"releaseReady\":false,\"honestResiduals\":["));
  // The last residual is matched together with the field after it, which fixes the end of the
  // list; the entries before it are not checked here.
  EXPECT_THAT(a[6], HasSubstr("\"No default outbound definition CDN (MUST-4)\"],\"zeroDilution\":true,"));
}

}  // namespace
}  // namespace velk::commands::av_os
