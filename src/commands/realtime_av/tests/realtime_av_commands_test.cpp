// The resident and realtime commands end to end through velk-invoke, one
// call per child process, with the user's folders, the autostart folder and
// the resident runtime folder inside the test's own folder. A resident that a
// call starts is stopped before the test ends.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::json::Value;

// The processes whose environment names `runtime` as their resident runtime
// folder: the residents this test's calls started.
std::vector<pid_t> residents_of(const fs::path& runtime) {
  // Scans /proc from scratch on each call, so the list is a snapshot: a process may start or end
  // right after it.
  std::vector<pid_t> out;
  const std::string needle = "VELK_RESIDENT_RUNTIME=" + runtime.string();
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields an end iterator, and the list
  // comes back empty.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders have all-digit names. Skipping the rest also keeps std::stol below from
    // meeting text it cannot convert.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = velk::testing::read_file(e.path() / "cmdline", 1 << 16);
    // Arguments in cmdline are separated by NUL bytes, so the leading NUL ties the match to the
    // start of an argument. The length 11 (one NUL and ten characters) must be given, since a
    // plain C string would end at its first byte. This filter leaves out other processes that
    // merely inherited the same environment.
    if (cmdline.find(std::string("\0--resident", 11)) == std::string::npos) continue;
    const std::string environ = velk::testing::read_file(e.path() / "environ", 1 << 20);
    std::size_t at = 0;
    // environ is also NUL-separated. Whole entries are compared, not substrings, so a runtime
    // folder /tmp/a does not match a process that uses /tmp/ab. A last entry without a closing NUL
    // is still compared before the loop ends.
    while (at < environ.size()) {
      const std::size_t end = environ.find('\0', at);
      const std::string entry = environ.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (entry == needle) out.push_back(static_cast<pid_t>(std::stol(name)));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// Gives each test its own folder tree and a way to make one call and split its answer. The paths
// are computed from tmp, config and appdata whenever the environment is built, so a test can
// redirect later calls by changing those fields.
class RealtimeAvCommands : public velk::testing::InvokeTest {
 protected:
  // Only these three folders are made up front. The runtime, config and roaming folders are left
  // for the commands or the single tests to create.
  RealtimeAvCommands() {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "velk-resident-watched");
    fs::create_directories(tmp / "temp");
  }
  // Runs even when an ASSERT has ended the test early, so a started resident does not outlive it.
  // SIGKILL cannot be caught or ignored by the process.
  ~RealtimeAvCommands() override {
    for (pid_t pid : residents_of(runtime())) ::kill(pid, SIGKILL);
  }

  std::vector<std::string> child_environment() const override {
    // Inherited values are taken out before the test's own are added. Otherwise a call could reach
    // the real user's folders, or a name could appear twice with two values.
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "APPDATA=", "HOME=", "USERPROFILE=", "TEMP=", "TMP=", "TMPDIR=", "XDG_", "VELK_"});
    env.push_back("HOME=" + (tmp / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp / "local").string());
    env.push_back("APPDATA=" + appdata.string());
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
    env.push_back("TEMP=" + (tmp / "temp").string());
    // residents_of compares this exact entry, so the name and the spelling of the path must stay
    // the same in both places. If they differ, the counts drop to zero and the destructor finds
    // nothing to kill.
    env.push_back("VELK_RESIDENT_RUNTIME=" + runtime().string());
    env.push_back("VELK_RESIDENT_ROOTS=" + (tmp / "velk-resident-watched").string());
    env.push_back("VELK_CANARY_DISABLE=1");
    return env;
  }
  // {"resolved": V} or {"rejected": V}: the key and V.
  std::pair<std::string, Value> call(const std::string& name, const std::string& args = "{}") {
    const std::string out = invoke({name, args});
    auto v = velk::json::parse(out);
    // EXPECT does not end the function, so unreadable output returns an empty key, which then
    // fails the caller's own check of the key.
    EXPECT_TRUE(v.ok()) << out;
    if (!v.ok()) return {"", Value()};
    // The inner value is copied out because the parsed document ends with this function.
    if (const Value* r = v->find("resolved")) return {"resolved", *r};
    if (const Value* r = v->find("rejected")) return {"rejected", *r};
    return {"", Value()};
  }
  fs::path runtime() const { return tmp / "runtime"; }
  fs::path entry() const { return config / "autostart" / "VELK-Antivirus.desktop"; }

  // Not const, as the rollback test points both folders at a plain file halfway through.
  fs::path config = tmp / "config";
  fs::path appdata = tmp / "roaming";
};

// All three preferences are given: a request that leaves one out is rejected, as the rollback test
// shows.
constexpr const char* kBothOn =
    R"({"prefs":{"disclosureAccepted":true,"startAtLogin":true,"backgroundAutoQuarantine":false}})";

TEST_F(RealtimeAvCommands, ConfiguringStartAtSignInInstallsTheEntryAndStartsOneResident) {
  auto [kind, value] = call("resident_prefs_configure", kBothOn);
  ASSERT_EQ(kind, "resolved") << velk::testing::read_file(tmp / "err.txt");
  // Compared byte for byte, so the key order, the two-space indent and the missing final newline
  // are all part of the expectation.
  EXPECT_EQ(velk::testing::read_file(runtime() / "resident-prefs.json"),
            "{\n  \"disclosureAccepted\": true,\n  \"startAtLogin\": true,\n  \"backgroundAutoQuarantine\": false\n}");
  EXPECT_TRUE(fs::exists(entry()));
  // The resident is a process of its own, and its pid file may appear after the command has
  // answered. The loop polls every 50 ms and gives up after 10 s, on a clock that changes to the
  // system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(runtime() / "resident.pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(runtime() / "resident.pid"));
  EXPECT_EQ(residents_of(runtime()).size(), 1u);

  // A second call finds the resident running: the entry is made again, no resident is started.
  EXPECT_EQ(call("resident_prefs_configure", kBothOn).first, "resolved");
  // A resident started by mistake needs a moment to show up in /proc. Counting at once could pass
  // too early.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(residents_of(runtime()).size(), 1u);

  auto [removed_kind, removed] = call("resident_remove_persistence");
  ASSERT_EQ(removed_kind, "resolved");
  EXPECT_EQ(removed.as_string(), "deleted task VELK-Antivirus");
  EXPECT_FALSE(fs::exists(entry()));
  // The command may answer before the resident has exited, so its disappearance is polled for in
  // the same way.
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (!residents_of(runtime()).empty() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(residents_of(runtime()).empty());
}

TEST_F(RealtimeAvCommands, PreferencesWithoutDisclosureRemoveAndAFailedStartIsRolledBack) {
  // The values are echoed as sent, with startAtLogin still true and the unknown key x dropped.
  // Without the accepted disclosure that wish has no effect, so no pid file may appear.
  EXPECT_EQ(invoke({"resident_prefs_configure",
                    R"({"prefs":{"disclosureAccepted":false,"startAtLogin":true,"backgroundAutoQuarantine":true,"x":1}})"}),
            R"({"resolved": {"disclosureAccepted":false,"startAtLogin":true,"backgroundAutoQuarantine":true}})" "\n");
  EXPECT_FALSE(fs::exists(runtime() / "resident.pid"));

  // Neither the autostart folder nor the registry store can be written.
  velk::testing::write_file(tmp / "not-a-folder", "x");
  // A regular file standing where a folder is expected makes every write beneath it fail, even for
  // root, whom permission bits would not stop.
  config = tmp / "not-a-folder";
  appdata = tmp / "not-a-folder";
  auto [failed_kind, failure] = call("resident_prefs_configure", kBothOn);
  ASSERT_EQ(failed_kind, "rejected");
  // rfind with position 0 can match only at the start, so this is a prefix test and the system's
  // reason after it may vary.
  EXPECT_EQ(failure.as_string().rfind("Start at sign-in was not turned on.", 0), 0u) << failure.as_string();
  // The request had startAtLogin true. After the failure it reads false while the accepted
  // disclosure stays, so the stored preferences do not claim an entry that was never made.
  EXPECT_EQ(invoke({"resident_prefs_read"}),
            R"({"resolved": {"disclosureAccepted":true,"startAtLogin":false,"backgroundAutoQuarantine":false}})" "\n");
  EXPECT_TRUE(residents_of(runtime()).empty());

  // backgroundAutoQuarantine is missing here, and the refusal names the whole argument `prefs`.
  auto [bad_kind, bad] = call("resident_prefs_configure", R"({"prefs":{"disclosureAccepted":true,"startAtLogin":true}})");
  EXPECT_EQ(bad_kind, "rejected");
  EXPECT_EQ(bad.as_string().rfind("invalid args `prefs` for command `resident_prefs_configure`", 0), 0u) << bad.as_string();
}

TEST_F(RealtimeAvCommands, PendingHitsAreListedAndClearedByPath) {
  // The hits are written straight into the file, so no resident has to run. The path /a occurs
  // twice, and the authors cover null, a name and a blank.
  velk::testing::write_file(
      runtime() / "resident-pending-hits.json",
      R"([{"path":"/a","rule":"R1","family":"F","ruleAuthor":null,"detectedAt":"2026-01-01T00:00:00+00:00"},)"
      R"({"path":"/b","rule":"R2","family":"G","ruleAuthor":"Ann","detectedAt":"2026-01-02T00:00:00+00:00"},)"
      R"({"path":"/a","rule":"R3","family":"F","ruleAuthor":" ","detectedAt":"2026-01-03T00:00:00+00:00"}])");
  auto [kind, hits] = call("resident_pending_findings");
  ASSERT_EQ(kind, "resolved");
  ASSERT_TRUE(hits.is_array());
  ASSERT_EQ(hits.as_array().size(), 3u);
  const Value& first = hits.as_array()[0];
  // The id joins the hit's position and its path: position 0 and /a give resident-pending-0-/a.
  EXPECT_EQ(first.find("id")->as_string(), "resident-pending-0-/a");
  EXPECT_EQ(first.find("severity")->as_string(), "high");
  EXPECT_EQ(first.find("engine")->as_string(), "yara");
  EXPECT_EQ(first.find("detail")->as_string(),
            "Rule author: (not specified) Background resident scan recorded this hit at 2026-01-01T00:00:00+00:00. "
            "Quarantine from Harmful software scan when ready.");
  EXPECT_TRUE(first.find("downloadUrl")->is_null());
  EXPECT_EQ(hits.as_array()[1].find("detail")->as_string().rfind("Rule author: Ann Background", 0), 0u);
  // An author made of a single space counts as not specified, just like null.
  EXPECT_EQ(hits.as_array()[2].find("detail")->as_string().rfind("Rule author: (not specified)", 0), 0u);

  // An empty list of paths succeeds and clears nothing. It must not be taken as "clear all", and
  // the file keeps its exact bytes.
  const std::string before = velk::testing::read_file(runtime() / "resident-pending-hits.json");
  EXPECT_EQ(call("resident_pending_clear", R"({"paths":[]})").first, "resolved");
  EXPECT_EQ(velk::testing::read_file(runtime() / "resident-pending-hits.json"), before);
  // Clearing goes by path, not by hit: /a takes away both R1 and R3, so three hits become one.
  auto [cleared, null_value] = call("resident_pending_clear", R"({"paths":["/a"]})");
  EXPECT_EQ(cleared, "resolved");
  EXPECT_TRUE(null_value.is_null());
  auto [again, left] = call("resident_pending_findings");
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.as_array()[0].find("path")->as_string(), "/b");
}

TEST_F(RealtimeAvCommands, TheInAppWatcherStartsStopsAndReports) {
  auto [kind, status] = call("antivirus_realtime_status");
  ASSERT_EQ(kind, "resolved");
  EXPECT_FALSE(status.find("running")->as_bool());
  EXPECT_EQ(status.find("detail")->as_string(), "Realtime scanning is off.");

  // Stopping a watcher that is not running is no error, and it still writes the choice to disk.
  auto [stop_kind, stopped] = call("antivirus_realtime_stop");
  ASSERT_EQ(stop_kind, "resolved");
  EXPECT_FALSE(stopped.find("running")->as_bool());
  EXPECT_EQ(stopped.find("detail")->as_string(), "Realtime scanning is off.");
  const fs::path choice = runtime() / "realtime-protection.json";
  EXPECT_EQ(velk::testing::read_file(choice), "{\n  \"enabled\": false\n}");

  auto [start_kind, started] = call("antivirus_realtime_start");
  ASSERT_EQ(start_kind, "resolved");
  // Either outcome of the start is accepted. What must hold is that the saved choice agrees with
  // the reported state, so a failed start is not stored as enabled.
  if (started.find("running")->as_bool()) {
    EXPECT_EQ(velk::testing::read_file(choice), "{\n  \"enabled\": true\n}");
  } else {
    EXPECT_EQ(velk::testing::read_file(choice), "{\n  \"enabled\": false\n}");
  }
  // This call runs in a new process, where a watcher started by the call before has left no
  // findings.
  auto [findings_kind, findings] = call("antivirus_realtime_findings");
  ASSERT_EQ(findings_kind, "resolved");
  EXPECT_TRUE(findings.is_array());
  EXPECT_TRUE(findings.as_array().empty());
}

}  // namespace
