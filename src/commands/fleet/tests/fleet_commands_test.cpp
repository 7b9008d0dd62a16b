// The fleet commands end to end through velk-invoke on this machine, where
// PowerShell and explorer.exe cannot be started: the store's capture,
// overview, export and import; isolation with the system's own executor;
// the agent's thread, heartbeat and absence of sockets; the status; the
// refused kill; the snapshot restore; the policy patch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/hash.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::invoke_answer_word;
using velk::testing::json_quoted;
using velk::testing::worded_json;

// Reads in binary mode so that stored and exported files can be compared byte for byte. A file
// that cannot be opened reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next command looks for it.
  std::ofstream(p, std::ios::binary) << text;
}

// A missing key or a value that is no string gives "<missing>", so the test fails with a readable
// difference instead of following a null pointer.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<missing>");
}

// The threads of process `pid` named `name`, and its open sockets.
int threads_named(pid_t pid, std::string_view name) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // Linux keeps 15 characters of a thread name: "velk-fleet-agent" has 16 and shows up as
    // "velk-fleet-agen". Without the cut the names would never match.
    if (comm == name.substr(0, 15)) ++n;
  }
  return n;
}
int sockets_of(pid_t pid) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // A socket's link reads "socket:[...]". With the error code, a descriptor closed since the
    // listing gives an empty path and is passed over instead of throwing.
    if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Both variables lead into the temporary home, so the store and the exports stay inside it. The
// home comes first because the other members build their paths from it.
class FleetCommands : public ::testing::Test {
 protected:
  velk::testing::TempDir home;
  velk::testing::ScopedEnv env{"LOCALAPPDATA", (home / "local").string()};
  velk::testing::ScopedEnv profile{"USERPROFILE", (home / "profile").string()};
  fs::path store() const { return home / "local" / "OSTEL" / "Fleet" / "devices.json"; }
};

// Carries one device through capture, overview, export and import. PowerShell cannot start, yet
// the capture succeeds and records a dash or "unknown" for what it could not read.
TEST_F(FleetCommands, CaptureOverviewExportAndImportOnThisMachine) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home.path());
  const std::string capture = invoke_answer_word(s.call(R"(fleet_capture_this_device {"site":"  Main office ","notes":""})"));
  ASSERT_THAT(capture, StartsWith("ok ")) << capture;
  const json::Value c = worded_json(capture);
  // The three bytes are an em dash in UTF-8, standing where the host name would be.
  EXPECT_EQ(text_of(c, "summary"), "Captured \xE2\x80\x94 into site fleet.");
  EXPECT_THAT(text_of(c, "detail"),
              ::testing::EndsWith("\nencryption=unknown firewall=unknown gatekeeper=n/a sip=n/a score=0"));

  auto stored = json::parse(read_all(store()));
  ASSERT_TRUE(stored);
  // The site was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(text_of(*stored, "site"), "Main office");
  const json::Value& d = stored->find("devices")->as_array().at(0);
  EXPECT_EQ(text_of(d, "hostName"), "\xE2\x80\x94");
  EXPECT_EQ(text_of(d, "serial"), "\xE2\x80\x94");
  // The start failure is kept in the version text, which is why it names powershell.
  EXPECT_THAT(text_of(d, "osVersion"), HasSubstr("powershell"));
  EXPECT_EQ(text_of(d, "filevault"), "unknown");
  ASSERT_TRUE(d.find("postureScore")->is_integer());
  // A score that is not unsigned is replaced by 1, so it fails the comparison with 0 without being
  // read as the wrong type.
  EXPECT_EQ(d.find("postureScore")->is_uint() ? d.find("postureScore")->as_uint() : 1u, 0u);
  // Just the owner may read or write the store, and just the owner may enter its folder.
  EXPECT_EQ(velk::testing::mode_of(store()), 0600u);
  EXPECT_EQ(velk::testing::mode_of(store().parent_path()), 0700u);

  const json::Value overview = worded_json(invoke_answer_word(s.call("fleet_overview {}")));
  // The unknown encryption and firewall states are not counted as off.
  EXPECT_EQ(text_of(overview, "complianceSummary"),
            "1 device(s). Avg compliance score 0/100. BitLocker off: 0. Firewall off: 0.");

  const json::Value exported = worded_json(invoke_answer_word(s.call("fleet_bulk_export {}")));
  EXPECT_EQ(text_of(exported, "summary"), "Exported 1 device(s) to Downloads.");
  const fs::path file = text_of(exported, "detail");
  EXPECT_EQ(file.parent_path(), home / "profile" / "Downloads");
  // The space in "Main office" becomes an underscore in the file name.
  EXPECT_THAT(file.filename().string(), StartsWith("VELK-fleet-Main_office-"));
  EXPECT_EQ(read_all(file), read_all(store()));

  const std::string before = read_all(store());
  // With the store gone, the one device counted after the import can come from the exported text
  // alone.
  fs::remove(store());
  const std::string imported =
      invoke_answer_word(s.call("fleet_import_json {\"json\":" + json_quoted(read_all(file)) + "}"));
  EXPECT_EQ(text_of(worded_json(imported), "summary"), "Imported \xE2\x80\x94 fleet now has 1 device(s).");
  // Export followed by import gives back the same bytes, not merely an equal list of devices.
  EXPECT_EQ(read_all(store()), before);

  // The id is sent as a number where a string is wanted, so the call ends while its arguments are
  // read.
  const std::string refused = invoke_answer_word(s.call(R"(fleet_remove_device {"id":7})"));
  EXPECT_THAT(refused, StartsWith("err "));
  EXPECT_THAT(refused, HasSubstr("invalid args `id` for command `fleet_remove_device`"));
}

// Neither start failure becomes an error of the command. The status puts its text in the host name
// field and in its single service entry, and the settings call answers with "ok" false.
TEST_F(FleetCommands, RemoteAccessCommandsReportTheirStartFailures) {
  const auto answers = velk::testing::run_invoke_worded(
      VELK_INVOKE_PATH, {"fleet_remote_status {}", "fleet_open_sharing_settings {}"}, home.path());
  ASSERT_EQ(answers.size(), 2u);
  const json::Value status = worded_json(answers[0]);
  EXPECT_EQ(text_of(status, "hostName"), "\xE2\x80\x94");
  EXPECT_THAT(text_of(status, "localHostname"), HasSubstr("powershell"));
  EXPECT_TRUE(status.find("ipAddresses")->as_array().empty());
  const json::Array& services = status.find("services")->as_array();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(text_of(services[0], "id"), "remote");
  EXPECT_EQ(text_of(services[0], "detail"), text_of(status, "localHostname"));
  EXPECT_EQ(status.find("enableChecklist")->as_array().size(), 6u);

  const json::Value open = worded_json(answers[1]);
  EXPECT_EQ(open.find("ok")->as_bool(), false);
  EXPECT_EQ(text_of(open, "summary"), "Could not open Remote Desktop settings.");
  EXPECT_THAT(text_of(open, "detail"), HasSubstr("explorer.exe"));
  EXPECT_EQ(text_of(open, "command"), "explorer.exe ms-settings:remotedesktop");
}

// The agent's thread lives in the velk-invoke process, so start, status and stop have to go to one
// session, whose pid is used to look into /proc.
TEST_F(FleetCommands, TheAgentRunsOneNamedThreadWithoutSocketsInOneSession) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home.path());
  const json::Value fresh = worded_json(invoke_answer_word(s.call("fleet_get_status {}")));
  ASSERT_TRUE(fresh.is_object());
  EXPECT_TRUE(fresh.find("agent")->find("lastHeartbeatUnixMs")->is_null());
  const pid_t pid = s.pid();
  ASSERT_GT(pid, 0);
  // The process may have sockets of its own already, so the count before the start is the one to
  // compare with.
  const int sockets_before = sockets_of(pid);
  EXPECT_EQ(threads_named(pid, "velk-fleet-agent"), 0);

  const std::string first = invoke_answer_word(s.call("fleet_agent_start {}"));
  const std::string second = invoke_answer_word(s.call("fleet_agent_start {}"));
  // The second start gives the same answer and, as the thread count below shows, adds no second
  // thread.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, "ok " R"({"ok":true,"summary":"Fleet agent loop started (opt-in).","detail":"MUST-4: FleetAgentClient )"
                   R"(disabled by default; WSS/asio loop only after explicit start(); never auto-connect on app start.",)"
                   R"("command":"fleet_agent_start"})");
  EXPECT_EQ(threads_named(pid, "velk-fleet-agent"), 1);
  EXPECT_EQ(sockets_of(pid), sockets_before);

  json::Value running;
  // The first heartbeat may come after the start has answered. The loop asks up to 100 times with
  // 20 ms between, about two seconds of waiting, and leaves as soon as the value is there.
  for (int i = 0; i < 100; ++i) {
    running = worded_json(invoke_answer_word(s.call("fleet_get_status {}")));
    if (!running.find("agent")->find("lastHeartbeatUnixMs")->is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Refers into `running`, which must not be assigned again while `agent` is in use.
  const json::Value& agent = *running.find("agent");
  EXPECT_TRUE(agent.find("running")->as_bool());
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::uint64_t beat = agent.find("lastHeartbeatUnixMs")->as_uint();
  EXPECT_LE(beat, now_ms);
  // The heartbeat has to be less than ten seconds old: a beat at 1,000,000 passes up to a clock of
  // 1,009,999.
  EXPECT_GT(beat + 10'000, now_ms);

  EXPECT_EQ(invoke_answer_word(s.call("fleet_agent_stop {}")),
            "ok " R"({"ok":true,"summary":"Fleet agent loop stopped.","detail":"MUST-4: no silent reconnect after stop.",)"
            R"("command":"fleet_agent_stop"})");
  // Checked right after the answer with no waiting, so the stop must not answer before the thread
  // has ended.
  EXPECT_EQ(threads_named(pid, "velk-fleet-agent"), 0);
  const json::Value stopped = worded_json(invoke_answer_word(s.call("fleet_get_status {}")));
  EXPECT_FALSE(stopped.find("agent")->find("running")->as_bool());
  // Stopping keeps the last heartbeat instead of setting it back to null.
  EXPECT_EQ(stopped.find("agent")->find("lastHeartbeatUnixMs")->as_uint(), beat);
}

// One session throughout, because the isolation state and the policy are held in the process and
// each status call reads what the step before it left.
TEST_F(FleetCommands, IsolationStatusKillPolicyAndRestoreInOneSession) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home.path());
  const json::Value fresh = worded_json(invoke_answer_word(s.call("fleet_get_status {}")));
  EXPECT_EQ(text_of(fresh, "isolation"), "open");
  const json::Value& policy = *fresh.find("policy");
  EXPECT_EQ(policy.find("docWriteThreshold")->as_uint(), 50u);
  EXPECT_EQ(policy.find("ransomExtThreshold")->as_uint(), 10u);
  EXPECT_EQ(policy.find("protectedRoots")->as_uint(), 3u);
  EXPECT_EQ(policy.find("allowlist")->as_uint(), 0u);
  EXPECT_EQ(fresh.find("inventoryDevices")->as_uint(), 0u);

  const json::Value unconfirmed = worded_json(invoke_answer_word(s.call(R"(fleet_trigger_local_isolate {"confirmed":false})")));
  EXPECT_EQ(text_of(unconfirmed, "detail"),
            "Refused: confirmed=false. Isolate host requires explicit ConfirmModal acknowledgement (core-enforced).");
  // A refused request leaves the state as it was.
  EXPECT_EQ(text_of(worded_json(invoke_answer_word(s.call("fleet_get_status {}"))), "isolation"), "open");

  // Confirmed, but this machine cannot apply it: the state moves from "open" to "unavailable", and
  // the four rules are listed all the same.
  const json::Value isolate = worded_json(invoke_answer_word(s.call(R"(fleet_trigger_local_isolate {"confirmed":true})")));
  EXPECT_EQ(text_of(isolate, "summary"), "Isolation unavailable (honest-absent).");
  EXPECT_EQ(text_of(isolate, "command"), "fleet_trigger_local_isolate");
  ASSERT_EQ(isolate.find("rules")->as_array().size(), 4u);
  EXPECT_THAT(isolate.find("rules")->as_array()[1].as_string(), ::testing::EndsWith("remoteip=127.0.0.1 remoteport=8443"));
  EXPECT_EQ(text_of(worded_json(invoke_answer_word(s.call("fleet_get_status {}"))), "isolation"), "unavailable");
  // The failed way back does not return the state to "open".
  const json::Value unisolate =
      worded_json(invoke_answer_word(s.call(R"(fleet_trigger_local_unisolate {"confirmed":true})")));
  EXPECT_EQ(text_of(unisolate, "detail"), "unisolate requires privilege \xE2\x80\x94 honest-absent");
  EXPECT_EQ(text_of(worded_json(invoke_answer_word(s.call("fleet_get_status {}"))), "isolation"), "unavailable");

  // A well-formed, confirmed kill is refused inside an "ok" answer, while a pid of -1 below does
  // not get past the reading of the arguments.
  EXPECT_EQ(invoke_answer_word(s.call(R"(fleet_kill_pid {"pid":4242,"confirmed":true})")),
            "ok " R"({"ok":false,"pid":4242,"actionKind":"terminate_tree","detail":"process kill not admitted"})");
  EXPECT_THAT(invoke_answer_word(s.call(R"(fleet_kill_pid {"pid":-1,"confirmed":true})")),
              HasSubstr("invalid args `pid` for command `fleet_kill_pid`"));

  // The applied line repeats the 0 that was sent, whereas the next status reports a threshold of
  // 1. The unknown key "x" does not make the update fail.
  EXPECT_EQ(invoke_answer_word(s.call(R"(fleet_apply_policy_update {"update":{"docWriteThreshold":0,"x":1}})")),
            "ok " R"j({"ok":true,"applied":["io_velocity.doc_write_threshold=0"],"detail":"policy patch applied locally (no outbound)"})j");
  EXPECT_EQ(worded_json(invoke_answer_word(s.call("fleet_get_status {}"))).find("policy")->find("docWriteThreshold")->as_uint(),
            1u);

  const fs::path snap = home / "snap-1";
  write_file(snap / "data" / "one.txt", "one");
  write_file(snap / "data" / "deep" / "two.txt", "two");
  // Each manifest line is a hash, two spaces and a path relative to the data folder, with forward
  // slashes for subfolders.
  write_file(snap / "MANIFEST.sha256", sha256_hex("one") + "  one.txt\n" + sha256_hex("two") + "  deep/two.txt\n");
  const std::string restore = "fleet_restore_snapshot {\"snapshotPath\":" + json_quoted(snap.string()) + ",\"confirmed\":true}";
  const json::Value restored = worded_json(invoke_answer_word(s.call(restore)));
  EXPECT_EQ(text_of(restored, "detail"), "restored 2 files from freeze snapshot");
  // The copies go to "restored" inside the snapshot and keep their subfolders.
  EXPECT_EQ(read_all(snap / "restored" / "deep" / "two.txt"), "two");

  // Cleared first, so that the folder's absence at the end says something about the second
  // restore.
  fs::remove_all(snap / "restored");
  // The hash of one.txt still matches and just that of deep/two.txt is wrong. A single mismatch
  // must fail the whole restore and leave not even the matching file behind.
  write_file(snap / "MANIFEST.sha256", sha256_hex("one") + "  one.txt\n" + sha256_hex("2") + "  deep/two.txt\n");
  const json::Value wrong = worded_json(invoke_answer_word(s.call(restore)));
  EXPECT_THAT(text_of(wrong, "detail"), StartsWith("integrity check failed: "));
  EXPECT_FALSE(fs::exists(snap / "restored"));
}

}  // namespace
}  // namespace velk::commands
