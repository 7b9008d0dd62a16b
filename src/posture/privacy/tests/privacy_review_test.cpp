/*
 * Tests the Windows privacy review against a temporary folder tree and canned PowerShell answers,
 * so neither the real registry nor a real browser profile is read. The fixture tests run the
 * review or the footprint scan over files they plant themselves, while the plain tests hand parsed
 * JSON straight to the item builders. Sizes are chosen around the limits: 99999 bytes is left out
 * of the footprints and 100000 is listed. The expected texts are written out in full because they
 * are what the review returns for display.
 */
#include "posture/privacy/privacy_review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_folders.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::privacy {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// The first test registers no scripts and expects each item's note to end with this text, so it
// must match the fake runner's answer to an unregistered script word for word.
constexpr const char* kNoPowerShell =
    "failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or directory "
    "(os error 2)";

// Unwraps the parse at once, so the literals passed in must be valid JSON. A malformed answer from
// PowerShell cannot be tested through this helper.
Result<JsonValue> answer(std::string_view text) { return json::parse(text).value(); }

// Only the size matters, so the content is filler. Callers rely on the missing parent folders
// being created, as the profile folders are not made beforehand.
void plant(const fs::path& p, std::size_t bytes) { velk::testing::write_file(p, std::string(bytes, 'x')); }

std::vector<std::string> ids(const std::vector<BrowserFootprint>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id);
  return out;
}

// Member order matters: the fake folders need the temporary directory's path, and each override
// needs its fake. Destruction runs in reverse, so the overrides end before the fakes they refer to
// are gone.
class PrivacyReviewTest : public ::testing::Test {
 protected:
  fs::path local() const { return tmp_.path() / "local"; }
  fs::path roaming() const { return tmp_.path() / "roaming"; }
  fs::path edge() const { return local() / "Microsoft" / "Edge" / "User Data" / "Default"; }
  fs::path chrome() const { return local() / "Google" / "Chrome" / "User Data" / "Default"; }
  // Firefox is looked up under the roaming root while Edge and Chrome sit under the local one, so
  // a mix-up of the two roots would lose footprints.
  fs::path firefox() const { return roaming() / "Mozilla" / "Firefox" / "Profiles"; }

  // Points the two known folders at the same paths the helpers above build. Without this the
  // review would look for profiles somewhere other than where the tests plant them.
  void SetUp() override {
    folders_.set(platform::KnownFolder::LocalAppData, local());
    folders_.set(platform::KnownFolder::AppData, roaming());
  }

  velk::testing::TempDir tmp_;
  platform::testing::FakeFolders folders_{tmp_.path() / "folders"};
  ScopedOverride<platform::Folders> folders_override_{folders_};
  FakePowerShellRunner powershell_;
  ScopedOverride<PowerShellRunner> powershell_override_{powershell_};
};

TEST_F(PrivacyReviewTest, WithoutPowerShellEveryItemCarriesTheFailureAndFootprintsAreMeasured) {
  // The two files straddle the size limit by one byte: 100000 must be listed and 99999 must not.
  plant(edge() / "History", 100000);
  plant(chrome() / "History", 99999);
  const PrivacyScanResult r = privacy_review_windows();

  ASSERT_EQ(r.tcc.size(), 4u);
  const std::string e = kNoPowerShell;
  // A script that cannot run still yields its item, with a fixed detail and the runner's error
  // after the dash, so the list keeps its four entries in order.
  EXPECT_EQ(r.tcc[0], (TccItem{"App permissions", "ConsentStore read unavailable.", "Unavailable — " + e}));
  EXPECT_EQ(r.tcc[1], (TccItem{"Advertising ID", "Unavailable.", "Could not read AdvertisingInfo — " + e}));
  EXPECT_EQ(r.tcc[2], (TccItem{"Activity history", "Unavailable.", "Could not read activity-history policies — " + e}));
  EXPECT_EQ(r.tcc[3], (TccItem{"Diagnostic data (DiagTrack)", "DiagTrack / AllowTelemetry unavailable.",
                               "Could not read telemetry policy — " + e}));
  EXPECT_EQ(r.telemetryDetail, r.tcc[3].detail);
  EXPECT_FALSE(r.telemetryLevel);

  // Chrome's file falls below the limit, so it is missing from the list and also from the total,
  // which stays at 100000 instead of 199999.
  ASSERT_EQ(ids(r.footprints), (std::vector<std::string>{"edge_history"}));
  EXPECT_EQ(r.footprints[0].browser, "Edge");
  EXPECT_EQ(r.footprints[0].kind, "History");
  EXPECT_EQ(r.footprints[0].path, (edge() / "History").string());
  EXPECT_EQ(r.footprints[0].sizeBytes, 100000u);
  EXPECT_EQ(r.totalFootprintBytes, 100000u);

  // The two fragments pin the field order as well as the values: the note follows the total, and
  // the telemetry detail is the last field, right before the closing brace. An unknown level is
  // written as null and not left out.
  const std::string text = json::encode(r);
  EXPECT_TRUE(text.find(R"("totalFootprintBytes":100000,"note":"Windows App Permissions (ConsentStore), )") !=
              std::string::npos)
      << text;
  EXPECT_TRUE(text.find(R"(,"telemetryLevel":null,"telemetryDetail":"DiagTrack / AllowTelemetry unavailable."})") !=
              std::string::npos)
      << text;

  // All four scripts are tried even though the first already failed, so one failure must not end
  // the review early. The consent script has the longer limit of 45 seconds, and the other three
  // get 30.
  const auto calls = powershell_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].script, kConsentScript);
  EXPECT_EQ(calls[0].timeout_secs, 45u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(calls[i].timeout_secs, 30u);
    EXPECT_TRUE(calls[i].args.empty());
  }
  EXPECT_EQ(calls[3].script, kTelemetryScript);
}

TEST_F(PrivacyReviewTest, ScriptAnswersBecomeItemsInOrder) {
  // Canned answers are looked up by the script's text, so the constants registered here must be
  // the very ones the review sends.
  powershell_.on_script(kConsentScript, CannedRun::output(R"({"Rows":[]})"));
  powershell_.on_script(kAdvertisingIdScript, CannedRun::output(R"({"Present":true,"Enabled":0})"));
  powershell_.on_script(kActivityHistoryScript, CannedRun::output(R"({"EnableActivityFeed":null})"));
  powershell_.on_script(kTelemetryScript, CannedRun::output(
                                              R"({"Level":1,"Source":"HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection","DiagTrack":"Running"})"));
  const PrivacyScanResult r = privacy_review_windows();
  ASSERT_EQ(r.tcc.size(), 4u) << "no grants gives exactly one consent item";
  EXPECT_EQ(r.tcc[0].detail, "No ConsentStore camera/mic/location grants found (or store empty).");
  EXPECT_EQ(r.tcc[1].detail, "Advertising ID disabled.");
  EXPECT_EQ(r.tcc[2].service, "Activity history");
  // The raw JSON holds doubled backslashes which the parser reduces to single ones. The doubled
  // ones in this ordinary literal stand for the same single backslashes, so both spell one
  // registry path.
  EXPECT_EQ(r.tcc[3].detail,
            "AllowTelemetry = 1 (Basic (1)) from HKLM:\\SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection. "
            "DiagTrack service: Running.");
  EXPECT_EQ(r.telemetryLevel, 1);
  EXPECT_EQ(r.telemetryDetail, r.tcc[3].detail);
  // Nothing was planted, so missing browser folders must give an empty list and a zero total, not
  // an error.
  EXPECT_TRUE(r.footprints.empty());
  EXPECT_EQ(r.totalFootprintBytes, 0u);
}

TEST(ConsentItems, OneItemPerGrantWithItsLabel) {
  // The rows cover the label rules: "webcam" becomes Camera, "MICROPHONE" is recognised despite
  // its capitals, and the unlisted "bluetooth" keeps its own name. The value is passed through, so
  // "Prompt" is as acceptable as "Allow".
  const auto items = consent_items(powershell_record<ConsentWrap>(answer(
      R"({"Rows":[{"Capability":"webcam","App":"C:\\Program Files\\Zoom\\bin\\Zoom.exe","Value":"Allow"},
                  {"Capability":"MICROPHONE","App":"Teams","Value":"Deny"},
                  {"Capability":"location","App":"Maps","Value":"Prompt"},
                  {"Capability":"bluetooth","App":"X","Value":"Allow"}]})")));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (TccItem{"App permission · Camera", "C:\\Program Files\\Zoom\\bin\\Zoom.exe → Allow",
                               "ConsentStore registry. Review in Settings → Privacy & security. VELK does not "
                               "silently reset grants."}));
  EXPECT_EQ(items[1].service, "App permission · Microphone");
  EXPECT_EQ(items[1].detail, "Teams → Deny");
  EXPECT_EQ(items[2].service, "App permission · Location");
  EXPECT_EQ(items[3].service, "App permission · bluetooth");

  // A null Value makes the decoding fail, and the result is one unavailable item carrying the
  // parse error. It must not turn into an empty list, which would read as if no grants existed.
  const auto broken = consent_items(
      powershell_record<ConsentWrap>(answer(R"({"Rows":[{"Capability":"webcam","App":"A","Value":null}]})")));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].detail, "ConsentStore read unavailable.");
  // Only the start of the note is compared, so the position details a parser may append do not
  // matter.
  EXPECT_TRUE(broken[0].note.starts_with("Unavailable — PowerShell JSON parse failed: invalid type: null"))
      << broken[0].note;
}

TEST(PrivacyItems, AdvertisingActivityAndTelemetryReadings) {
  struct Ad {
    const char* json;
    const char* detail;
  };
  // Present must be the boolean true, so "yes", false or an array all read as a missing key, even
  // when Enabled is 1. With the key present, an integer other than 0 or 1 is shown as unexpected,
  // while a missing value or the string "1" counts as unread and is not converted.
  for (const Ad& c : std::initializer_list<Ad>{
           {R"({"Present":true,"Enabled":1})", "Advertising ID enabled (Apps can use advertising ID)."},
           {R"({"Present":true,"Enabled":2})", "AdvertisingInfo Enabled = 2 (unexpected value)."},
           {R"({"Present":true,"Enabled":-3})", "AdvertisingInfo Enabled = -3 (unexpected value)."},
           {R"({"Present":true,"Enabled":"1"})", "AdvertisingInfo key present; Enabled value unread."},
           {R"({"Present":true})", "AdvertisingInfo key present; Enabled value unread."},
           {R"({"Present":false,"Enabled":1})", "AdvertisingInfo key not present."},
           {R"({"Present":"yes","Enabled":1})", "AdvertisingInfo key not present."},
           {R"([true,1])", "AdvertisingInfo key not present."},
       }) {
    const TccItem item = advertising_id_item(answer(c.json));
    EXPECT_EQ(item.detail, c.detail) << c.json;
    EXPECT_EQ(item.note, "HKCU AdvertisingInfo. Change via Settings → Privacy & security → General, or leave as-is.");
  }

  // One readable policy value is enough to switch to the "(policy)" label. Null and the string "1"
  // both print as None, since text is not converted to a number.
  const TccItem policy =
      activity_history_item(answer(R"({"EnableActivityFeed":0,"PublishUserActivities":null,"UploadUserActivities":"1"})"));
  EXPECT_EQ(policy.service, "Activity history (policy)");
  EXPECT_EQ(policy.detail, "EnableActivityFeed=Some(0); PublishUserActivities=None; UploadUserActivities=None");
  EXPECT_EQ(policy.note, "HKLM Policies\\Microsoft\\Windows\\System. MDM/GPO may lock these — do not fight policy silently.");
  // The flag saying that the key exists does not count as an override by itself; without any of
  // the three values the plain label is used.
  const TccItem none = activity_history_item(answer(R"({"PolicyKeyPresent":true})"));
  EXPECT_EQ(none.service, "Activity history");
  EXPECT_EQ(none.detail, "No HKLM policy overrides for Activity Feed / Publish / Upload.");

  struct Telemetry {
    const char* json;
    std::optional<std::uint8_t> level;
    const char* detail;
  };
  // The cases 5, -1 and the string "2" all leave the level unset, and the source is then dropped
  // from the text even if it was given. With a valid level, a missing source prints as "(none)". A
  // DiagTrack value that is absent or not text reads as Unavailable.
  for (const Telemetry& c : std::initializer_list<Telemetry>{
           {R"({"Level":3,"Source":"K","DiagTrack":"Stopped"})", 3,
            "AllowTelemetry = 3 (Full (3)) from K. DiagTrack service: Stopped."},
           {R"({"Level":0})", 0, "AllowTelemetry = 0 (Security (0)) from (none). DiagTrack service: Unavailable."},
           {R"({"Level":5,"Source":"K","DiagTrack":"Running"})", std::nullopt,
            "AllowTelemetry not set in DataCollection policies. DiagTrack service: Running."},
           {R"({"Level":-1,"DiagTrack":4})", std::nullopt,
            "AllowTelemetry not set in DataCollection policies. DiagTrack service: Unavailable."},
           {R"({"Level":"2","Source":"K"})", std::nullopt,
            "AllowTelemetry not set in DataCollection policies. DiagTrack service: Unavailable."},
           {R"("text")", std::nullopt,
            "AllowTelemetry not set in DataCollection policies. DiagTrack service: Unavailable."},
       }) {
    // Starts at a value no case expects, so a reading that forgets to clear the level shows up as
    // a leftover 9 instead of passing as unset.
    std::optional<std::uint8_t> level = 9;
    const TccItem item = diagnostic_data_item(answer(c.json), level);
    EXPECT_EQ(item.detail, c.detail) << c.json;
    EXPECT_EQ(level, c.level) << c.json;
    EXPECT_EQ(item.note,
              "Levels: 0 Security · 1 Basic · 2 Enhanced · 3 Full. Home editions may refuse 0. Adjust only with "
              "ConfirmModal.");
  }
}

TEST(TreeSize, CountsRegularFilesOnlyFollowsNoLinkAndStopsAfterTheBudget) {
  velk::testing::TempDir tmp;
  const fs::path tree = tmp.path() / "tree";
  plant(tree / "a", 10);
  plant(tree / "sub" / "deeper" / "b", 20);
  plant(tmp.path() / "outside" / "big", 500000);
  // One link points to a file and one to a folder. Following either would add 500000 bytes to the
  // expected 10 + 20 = 30.
  fs::create_symlink(tmp.path() / "outside" / "big", tree / "file-link");
  fs::create_symlink(tmp.path() / "outside", tree / "folder-link");
  EXPECT_EQ(tree_size_bytes(tree), 30u);
  EXPECT_EQ(tree_size_bytes(tmp.path() / "missing"), 0u);

  const fs::path many = tmp.path() / "Local Storage";
  fs::create_directories(many);
  // The files are equal in size, so the result does not depend on the order in which the folder is
  // listed: 8000 counted files give 24000 bytes, where a full walk would give 27000.
  for (int i = 0; i < 9000; ++i) plant(many / std::to_string(i), 3);
  EXPECT_EQ(tree_size_bytes(many), 8000u * 3);
}

TEST_F(PrivacyReviewTest, FootprintsLargestFirstEqualSizesInDiscoveryOrder) {
  plant(edge() / "Network" / "Cookies", 150000);
  plant(edge() / "Cookies", 200000);
  // Each log alone is under the limit, but the folder is measured as a whole: 60000 + 60000 =
  // 120000, which is enough to be listed.
  plant(edge() / "Local Storage" / "leveldb" / "000003.log", 60000);
  plant(edge() / "Local Storage" / "leveldb" / "000004.log", 60000);
  // Same size as Edge's network cookies, to check that a tie keeps the order of discovery, with
  // Edge before Chrome.
  plant(chrome() / "History", 150000);
  fs::create_directories(chrome() / "Network");
  // The target is 200000 bytes, so a followed link would appear near the top as a Chrome cookies
  // entry. The parent folder is made by hand because creating a link does not create it.
  fs::create_symlink(edge() / "Cookies", chrome() / "Network" / "Cookies");
  // One profile more than the scan measures, each exactly at the limit, so that the number of
  // profiles and not their size decides who is missing.
  for (int i = 0; i < 9; ++i) plant(firefox() / ("p" + std::to_string(i)) / "places.sqlite", 100000);
  plant(firefox() / "p0" / "cookies.sqlite", 99999);

  const auto list = browser_footprints(local(), roaming());
  // Guards the iterator arithmetic below, which would run past the end of a shorter list.
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(ids({list.begin(), list.begin() + 4}),
            (std::vector<std::string>{"edge_cookies_legacy", "edge_cookies", "chrome_history", "edge_local_storage"}));
  EXPECT_EQ(list[1].sizeBytes, list[2].sizeBytes);
  EXPECT_EQ(list[3].sizeBytes, 120000u);
  EXPECT_EQ(list[3].kind, "Local Storage");
  EXPECT_EQ(list.size(), 4u + 8u) << "a ninth Firefox profile is never measured";
  for (std::size_t i = 4; i < list.size(); ++i) {
    EXPECT_EQ(list[i].browser, "Firefox");
    EXPECT_EQ(list[i].kind, "History (places)");
    // Only the prefix is compared, so the test does not depend on which eight of the nine profiles
    // were measured.
    EXPECT_TRUE(list[i].id.starts_with("firefox_places_p"));
    EXPECT_EQ(list[i].riskNote, kFootprintRiskNote);
  }
}

}  // namespace
}  // namespace velk::privacy
