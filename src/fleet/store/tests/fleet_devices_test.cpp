// The fleet device commands' work on canned PowerShell answers: the remote
// status, the capture with its score and fallbacks, overview, removal,
// import and export.
#include "fleet/store/fleet_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <velk/platform/facility.h>

#include "fake_clock.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::fleet {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;

// Binary mode keeps the bytes as they lie on disk, because text mode on Windows would turn CR LF
// into LF and hide a difference. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary profile, canned PowerShell answers and a stopped clock. The
// member order matters: `dir` must exist before the two environment overrides that build paths
// from it, and destruction in reverse order ends each override before the object it refers to.
class FleetDevices : public ::testing::Test {
 protected:
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env{"LOCALAPPDATA", (dir / "local").string()};
  velk::testing::ScopedEnv profile{"USERPROFILE", (dir / "profile").string()};
  // Declared before `use_ps`, so the fake outlives the override that hands it out.
  velk::testing::FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> use_ps{ps};
  // 1767323045 seconds after the epoch is 2026-01-02T03:04:05Z. The tests expect it as capturedAt
  // and scannedAt, as the number at the end of device ids, and as 20260102-030405 in file names.
  platform::testing::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'767'323'045))};
  platform::ScopedOverride<platform::Clock> use_clock{clock};

  // The two capture queries' answers, in a runner of their own (installed
  // over the fixture's until the next call).
  void capture_answers(std::string identity, std::string security) {
    // Ends the previous override before the next one is installed. A plain assignment would build
    // the new Answers first and destroy the old one afterwards, so the two overrides would not end
    // in the reverse of the order they began.
    answers.reset();
    answers = std::make_unique<Answers>();
    answers->ps.on_script(kCaptureIdentityScript, CannedRun::output(std::move(identity)));
    answers->ps.on_script(kSecurityStateScript, CannedRun::output(std::move(security)));
  }
  // The runner comes before the override bound to it, and the pair lives on the heap so that the
  // runner's address stays fixed while it is installed.
  struct Answers {
    velk::testing::FakePowerShellRunner ps;
    ScopedOverride<PowerShellRunner> use{ps};
  };
  // Declared last and so destroyed first: this inner override ends while the fixture's own is
  // still in place.
  std::unique_ptr<Answers> answers;
};

// Values of the wrong kind are dropped, not converted. Empty names become the dash, the number 7
// is left out of the address list, and SshEnabled given as the string "yes" counts as false
// because it is not a boolean.
TEST_F(FleetDevices, RemoteStatusReadsEachAnswerByItsRules) {
  ps.on_script(kStatusIdentityScript, CannedRun::output(R"({"ok":true,"HostName":"","DnsHost":""})"));
  ps.on_script(kAddressesScript, CannedRun::output(R"({"ok":true,"Addrs":["10.0.0.5",7,"192.168.1.2"]})"));
  ps.on_script(kRemoteAccessScript,
               CannedRun::output(R"({"ok":true,"RdpEnabled":false,"RdpDetail":"Could not read Terminal Server )"
                                 R"(fDenyTSConnections (may need elevation).","SshEnabled":"yes",)"
                                 R"("SshDetail":"OpenSSH Server (sshd) not installed / not present."})"));
  const FleetRemoteStatus s = fleet_remote_status();
  EXPECT_EQ(s.hostName, kUnknownText);
  EXPECT_EQ(s.localHostname, kUnknownText);
  EXPECT_EQ(s.ipAddresses, (std::vector<std::string>{"10.0.0.5", "192.168.1.2"}));
  ASSERT_EQ(s.services.size(), 2u);
  EXPECT_EQ(s.services[0], (RemoteAccessService{"rdp", "Remote Desktop", false,
                                                "Could not read Terminal Server fDenyTSConnections (may need elevation)."}));
  EXPECT_EQ(s.services[1], (RemoteAccessService{"ssh", "OpenSSH Server", false,
                                                "OpenSSH Server (sshd) not installed / not present."}));
  EXPECT_EQ(s.enableChecklist.size(), 6u);
  EXPECT_EQ(s.scannedAt, "2026-01-02T03:04:05Z");
  // One status makes exactly three PowerShell calls, with limits of 15, 20 and 25 seconds in the
  // order they were recorded.
  const auto calls = ps.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].timeout_secs, 15u);
  EXPECT_EQ(calls[1].timeout_secs, 20u);
  EXPECT_EQ(calls[2].timeout_secs, 25u);
}

// A failed query still gives a filled-in status. The identity query's `__error` text lands in
// localHostname while hostName stays the dash, and a failed remote access query gives one "remote"
// entry in place of the rdp and ssh pair. Without an `__error`, that entry's detail is a fixed
// sentence.
TEST_F(FleetDevices, RemoteStatusFailuresCarryTheirTexts) {
  ps.on_script(kStatusIdentityScript, CannedRun::output(R"({"ok":false,"__error":"CIM denied"})"));
  // Addrs as a bare string is not taken as a list of one; the address list stays empty.
  ps.on_script(kAddressesScript, CannedRun::output(R"({"ok":true,"Addrs":"10.0.0.5"})"));
  ps.on_script(kRemoteAccessScript, CannedRun::output(R"({"ok":false})"));
  const FleetRemoteStatus s = fleet_remote_status();
  EXPECT_EQ(s.hostName, kUnknownText);
  EXPECT_EQ(s.localHostname, "CIM denied");
  EXPECT_TRUE(s.ipAddresses.empty());
  ASSERT_EQ(s.services.size(), 1u);
  EXPECT_EQ(s.services[0], (RemoteAccessService{"remote", "Remote access", false, "remote status query failed"}));

  // Installed over the fixture's runner for the rest of this test. With no script registered every
  // query fails, and the same failure text is expected both as localHostname and as the service's
  // detail.
  velk::testing::FakePowerShellRunner absent;  // powershell.exe cannot start
  ScopedOverride<PowerShellRunner> use(absent);
  const FleetRemoteStatus none = fleet_remote_status();
  EXPECT_EQ(none.hostName, kUnknownText);
  EXPECT_FALSE(none.localHostname.empty());
  EXPECT_EQ(none.services[0].detail, none.localHostname);
}

// BitLocker and the firewall give 50 points each, and only for the exact text "on": on/off scores
// 50, and encryptioninprogress/unknown scores 0.
TEST_F(FleetDevices, CaptureScoresAndStoresTheDevice) {
  const std::string pc1 =
      R"j({"ok":true,"HostName":"PC-1","Model":"Latitude","Serial":"SN1","OsVersion":"Windows 11 Pro (10.0.22631)"})j";
  // One security answer with the two texts and the score it must lead to. A number, a null or an
  // answer that is not an object reads as "unknown", but other texts such as
  // "encryptioninprogress" are stored as given.
  struct Case {
    std::string answer;
    std::string bitlocker, firewall;
    int score;
  } cases[] = {
      {R"({"ok":true,"BitLocker":"on","Firewall":"on"})", "on", "on", 100},
      {R"({"ok":true,"BitLocker":"on","Firewall":"off"})", "on", "off", 50},
      {R"({"ok":true,"BitLocker":"off","Firewall":"on"})", "off", "on", 50},
      {R"({"ok":true,"BitLocker":"encryptioninprogress","Firewall":"unknown"})", "encryptioninprogress", "unknown", 0},
      // The catch block's answer still counts as an object.
      {R"({"ok":false,"__error":"x","BitLocker":"unknown","Firewall":"on"})", "unknown", "on", 50},
      {R"({"ok":true,"BitLocker":1,"Firewall":null})", "unknown", "unknown", 0},
      {R"([1])", "unknown", "unknown", 0},
  };
  // Every round captures the same serial SN1, so the store holds one device after each of the
  // seven cases, and the last case decides what the checks after the loop see.
  for (const Case& c : cases) {
    capture_answers(pc1, c.answer);
    // The blanks around both arguments are there to be trimmed; the stored device holds "Main
    // office" and "n".
    const ActionResult r = fleet_capture_this_device("  Main office ", " n ");
    ASSERT_TRUE(r.ok) << r.detail;
    // "site fleet" is fixed wording: the site passed in does not appear in the summary.
    EXPECT_EQ(r.summary, "Captured PC-1 into site fleet.");
    EXPECT_EQ(r.detail, "Stored at " + fleet_store_path().string() + "\nencryption=" + c.bitlocker + " firewall=" +
                            c.firewall + " gatekeeper=n/a sip=n/a score=" + std::to_string(c.score));
    const FleetStore store = load_fleet_store();
    ASSERT_EQ(store.devices.size(), 1u);  // the same serial replaces the earlier capture
    EXPECT_EQ(store.devices[0].postureScore, c.score);
  }
  // Left by the last case, the array `[1]`, hence two unknowns and a score of 0. The id is the
  // serial, a hyphen and the clock's seconds: SN1-1767323045.
  const FleetDevice d = load_fleet_store().devices[0];
  EXPECT_EQ(d, (FleetDevice{"SN1-1767323045", "Main office", "PC-1", "Latitude", "SN1", "Windows 11 Pro (10.0.22631)",
                            "unknown", "unknown", "n/a", "n/a", 0, "2026-01-02T03:04:05Z", "n"}));
  // A capture also sets the site of the store itself, which merging a device does not do.
  EXPECT_EQ(load_fleet_store().site, "Main office");
}

// An empty serial is stored as the dash, which never matches an earlier device, so capturing the
// same PC twice leaves two records. The id then starts with the host name instead of the serial.
TEST_F(FleetDevices, CaptureWithoutAnswersStillStoresAndUnknownSerialsAccumulate) {
  capture_answers(R"({"ok":true,"HostName":"PC-2","Model":"","Serial":"","OsVersion":""})",
                  R"({"ok":true,"BitLocker":"off","Firewall":"off"})");
  // A site of blanks only becomes "Unnamed site" for the store.
  EXPECT_TRUE(fleet_capture_this_device("   ", "").ok);
  EXPECT_TRUE(fleet_capture_this_device("   ", "").ok);
  FleetStore store = load_fleet_store();
  ASSERT_EQ(store.devices.size(), 2u);
  EXPECT_EQ(store.site, "Unnamed site");
  EXPECT_EQ(store.devices[0].id, "PC-2-1767323045");
  EXPECT_EQ(store.devices[0].serial, kUnknownText);
  EXPECT_EQ(store.devices[0].model, kUnknownText);
  EXPECT_EQ(store.devices[0].osVersion, kUnknownText);

  // Both queries fail here, one by its `ok` flag and one by not being JSON, yet the capture
  // succeeds and stores a device. The identity failure is kept in osVersion, the one place where
  // the record shows it.
  capture_answers(R"({"ok":false})", "not json at all");
  const ActionResult failed = fleet_capture_this_device("B", "");
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.summary, "Captured \xE2\x80\x94 into site fleet.");
  store = load_fleet_store();
  // back() is the newest capture, since merging puts the new device last.
  EXPECT_EQ(store.devices.back().osVersion, "capture identity failed");
  EXPECT_EQ(store.devices.back().filevault, "unknown");
}

TEST_F(FleetDevices, OverviewSummarisesTheStore) {
  // With no store file the summary is a hint on how to begin, and the empty site is shown as the
  // dash.
  EXPECT_EQ(fleet_overview().complianceSummary,
            "No devices in the local fleet file yet \xE2\x80\x94 capture this PC or import a JSON export.");
  EXPECT_EQ(fleet_overview().site, kUnknownText);
  FleetStore store;
  store.site = "S";
  // The scores are averaged as stored, with no limit to 0..100: the -200 pulls the sum down to
  // -67, and -67 / 3 gives -22 where rounding down would give -23. BitLocker is off for a and c,
  // the firewall for b and c.
  for (auto [serial, score, fv, fw] : {std::tuple{"a", 100, "off", "on"}, std::tuple{"b", 33, "on", "off"},
                                       std::tuple{"c", -200, "off", "off"}}) {
    store.devices.push_back(FleetDevice{serial, "S", "h", "m", serial, "o", fv, fw, "n/a", "n/a", score, "t", ""});
  }
  ASSERT_TRUE(save_fleet_store(store).ok());
  const FleetOverview o = fleet_overview();
  // (100 + 33 - 200) / 3 truncates toward zero.
  EXPECT_EQ(o.complianceSummary, "3 device(s). Avg compliance score -22/100. BitLocker off: 2. Firewall off: 2.");
  EXPECT_EQ(o.devices, store.devices);
  EXPECT_EQ(o.site, "S");
  store.devices.resize(2);
  // Without c the sum is 133, and 133 / 2 gives 66, so the half is dropped.
  EXPECT_EQ(compliance_summary(store.devices), "2 device(s). Avg compliance score 66/100. BitLocker off: 1. Firewall off: 1.");
}

TEST_F(FleetDevices, RemoveSavesEvenWhenNothingMatched) {
  // There is no store yet; the change starts from an empty one and saves it although the id
  // matched nothing, which is why the file exists afterwards.
  const ActionResult none = fleet_remove_device("nope");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.summary, "Device id not found.");
  EXPECT_EQ(none.detail, "remaining=0");
  EXPECT_EQ(none.command, "fleet_remove_device nope");
  EXPECT_TRUE(fs::exists(fleet_store_path()));

  // Empty texts are accepted as long as every key is present.
  ASSERT_TRUE(fleet_import_json(R"([{"id":"x","site":"","hostName":"","model":"","serial":"1","osVersion":"",)"
                                R"("filevault":"","firewall":"","gatekeeper":"","sip":"","postureScore":0,)"
                                R"("capturedAt":"","notes":""}])")
                  .ok);
  const ActionResult one = fleet_remove_device("x");
  EXPECT_TRUE(one.ok);
  EXPECT_EQ(one.summary, "Removed device from local fleet.");
}

TEST_F(FleetDevices, RemovalKeepsAnUnreadableStoreAsideAndSaysSo) {
  fs::create_directories(fleet_store_dir());
  // This is valid JSON, but the device lacks required keys, so the whole store counts as
  // unreadable. The temporary stream closes at the end of the statement, so the text is on disk
  // before the removal reads it.
  std::ofstream(fleet_store_path()) << R"({"site":"client","devices":[{"id":"only-half"}]})";
  const ActionResult r = fleet_remove_device("x");
  EXPECT_EQ(r.summary, "Device id not found.");
  const auto nl = r.detail.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.detail;
  EXPECT_EQ(r.detail.substr(0, nl), "remaining=0");
  const fs::path aside = fleet_store_dir() / "devices.unreadable-20260102-030405.json";
  // The note returned by save() begins with its own line feed and is appended to the detail as it
  // stands.
  EXPECT_EQ(r.detail.substr(nl), "\nThe unreadable fleet store was kept as " + aside.string() + ".");
  EXPECT_EQ(read_all(aside), R"({"site":"client","devices":[{"id":"only-half"}]})");
}

TEST_F(FleetDevices, AWriterWaitsForTheStoreLockAndReportsWhenItStaysTaken) {
  // Creates the store folder, where the lock file is about to be placed.
  ASSERT_TRUE(save_fleet_store(FleetStore{}).ok());
  auto held = LockFile::acquire(fleet_store_dir() / "devices.lock", "held by the test", 1);
  ASSERT_TRUE(held.ok());
  const ActionResult r = fleet_remove_device("x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "Could not update fleet store.");
  // Only the start and the end are compared, as the text between the brackets is the lock's own
  // error.
  EXPECT_TRUE(r.detail.starts_with("Fleet store lock busy or unavailable (")) << r.detail;
  EXPECT_TRUE(r.detail.ends_with("). Another VELK instance may be writing.")) << r.detail;
  // Once the lock is free the same call gets through to the store and reports the ordinary miss.
  held->release();
  EXPECT_EQ(fleet_remove_device("x").summary, "Device id not found.");
}

TEST_F(FleetDevices, ImportMergesEitherFormAndExportRoundTrips) {
  const std::string dev =
      R"({"id":"ID","site":"z","hostName":"h","model":"m","serial":"SER","osVersion":"o","filevault":"on",)"
      R"("firewall":"on","gatekeeper":"n/a","sip":"n/a","postureScore":777,"capturedAt":"t","notes":"x"})";
  // Both searches include the quotes, so they find the values and not the lower-case keys; 4 and 5
  // are the lengths of "ID" and "SER" with their quotes.
  auto with_id = [&](std::string id, std::string serial) {
    std::string d = dev;
    d.replace(d.find("\"ID\""), 4, "\"" + id + "\"");
    d.replace(d.find("\"SER\""), 5, "\"" + serial + "\"");
    return d;
  };
  // `{}` is neither a device list nor a store. It is refused before anything is saved, so no store
  // file appears.
  const ActionResult bad = fleet_import_json("{}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.summary, "JSON did not match fleet schema.");
  EXPECT_NE(bad.detail.find("; "), std::string::npos) << bad.detail;
  EXPECT_FALSE(fs::exists(fleet_store_path()));

  // Both devices carry serial S, so b replaces a within a single import and one device remains. A
  // bare list brings no site, and the store's stays empty.
  const ActionResult arr = fleet_import_json("[" + with_id("a", "S") + "," + with_id("b", "S") + "]");
  EXPECT_TRUE(arr.ok);
  EXPECT_EQ(arr.summary, "Imported \xE2\x80\x94 fleet now has 1 device(s).");
  EXPECT_EQ(load_fleet_store().devices[0].id, "b");
  EXPECT_EQ(load_fleet_store().site, "");

  ASSERT_TRUE(fleet_import_json(R"({"site":"Main office","devices":[)" + with_id("c", "T") + "]}").ok);
  const FleetStore before = load_fleet_store();
  EXPECT_EQ(before.site, "Main office");

  // The export goes to Downloads under USERPROFILE, with the blank in the site turned into an
  // underscore, and holds the same bytes as the store file.
  const ActionResult exported = fleet_bulk_export();
  ASSERT_TRUE(exported.ok) << exported.detail;
  const fs::path file = dir / "profile" / "Downloads" / "VELK-fleet-Main_office-20260102-030405.json";
  EXPECT_EQ(exported.detail, file.string());
  EXPECT_EQ(exported.command, "write " + file.string());
  EXPECT_EQ(exported.summary, "Exported 2 device(s) to Downloads.");
  EXPECT_EQ(read_all(file), read_all(fleet_store_path()));
  EXPECT_EQ(velk::testing::mode_of(file), 0600u);

  // Removing the store first means that the equality below rests on the imported file alone.
  fs::remove(fleet_store_path());
  ASSERT_TRUE(fleet_import_json(read_all(file)).ok);
  EXPECT_EQ(load_fleet_store(), before);
}

TEST(FleetExportName, ReplacesBlanksAndCharactersNoFileNameMayHold) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'323'045));
  EXPECT_EQ(fleet_export_file_name("Main office", at), "VELK-fleet-Main_office-20260102-030405.json");
  // An empty site leaves its place empty, hence the two hyphens in a row.
  EXPECT_EQ(fleet_export_file_name("", at), "VELK-fleet--20260102-030405.json");
  // Each forbidden character and the tab becomes one underscore, while the two UTF-8 bytes of the
  // accented letter pass through unchanged.
  EXPECT_EQ(fleet_export_file_name("a\\b/c:d*e?f\"g<h>i|j\tk\xC3\xA9", at),
            "VELK-fleet-a_b_c_d_e_f_g_h_i_j_k\xC3\xA9-20260102-030405.json");
}

TEST_F(FleetDevices, OpenSharingSettingsReportsTheStartFailure) {
  // No program is registered yet, so the first attempt cannot start explorer.exe, and the detail
  // has to name it.
  velk::testing::FakeProgramRunner runner;
  ScopedOverride<ProgramRunner> use(runner);
  const ActionResult r = fleet_open_sharing_settings();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "Could not open Remote Desktop settings.");
  EXPECT_EQ(r.command, "explorer.exe ms-settings:remotedesktop");
  EXPECT_NE(r.detail.find("explorer.exe"), std::string::npos) << r.detail;

  // Standard output and standard error are each trimmed and then joined by a line feed to form the
  // detail.
  runner.on_program(system32_dir("explorer.exe"), CannedRun::output(" opened ", " warn ", 1));
  const ActionResult ok = fleet_open_sharing_settings();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.summary, "Opened Remote Desktop settings.");
  EXPECT_EQ(ok.detail, "opened\nwarn");
  EXPECT_EQ(runner.calls().at(0).args, (std::vector<std::string>{"ms-settings:remotedesktop"}));
  EXPECT_EQ(runner.calls().at(0).timeout_secs, 15u);
}

}  // namespace
}  // namespace velk::fleet
