/*
 * Checks the refusal text for single exclusion paths from a table, then runs whole updates against
 * a temporary settings folder and a fixed clock. Each update test sends settings, compares the
 * answer with what is loaded back, and counts or reads the audit lines written on the way. Updates
 * within one test build on each other, because each is compared with the settings the previous one
 * stored, so their order matters.
 */
#include "scanning/scan_ext/settings_update/settings_update.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "scanning/scan_ext/settings_store.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// The table also fixes which text wins when a path breaks two rules: C:\.. climbs out of its root
// and is refused as a root, while C:\Temp\..\Windows is refused for its parent segment.
TEST(ExclusionPathRefusal, WindowsFormsAndThisMachinesNativeForm) {
  const std::string root = "refusing to exclude a filesystem root";
  const std::string relative = "exclusion path must be absolute";
  const std::string parent = "exclusion path must not contain a parent segment";
  const std::string control = "path is empty or contains a control character";
  // The NUL case needs its explicit length of 6. Built from the bare literal, the string would end
  // at the NUL and become C:\a, an ordinary absolute path that tests nothing about control
  // characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\", root},
      {"c:/", root},
      {"C:", root},
      {"C:\\..", root},
      {"\\\\server\\share", root},
      {"\\\\server\\share\\", root},
      {"\\", root},
      {"/", root},
      {"//", root},
      {"\\Temp", relative},
      {"Temp\\x", relative},
      {"C:Temp", relative},
      {"C:\\Temp\\..\\Windows", parent},
      {"\\\\server\\share\\a\\..\\b", parent},
      {"/data/../x", parent},
      {"", control},
      {std::string("C:\\a\0b", 6), control},
      {"C:\\a\nb", control},
      {"C:\\a\rb", control},
      {"C:\\Temp", ""},
      {"C:/Users/me/./build", ""},
      {"\\\\server\\share\\dir", ""},
      {"\\\\?\\C:\\Temp", ""},
      {"\\\\?\\UNC\\server\\share\\dir", ""},
      {"/data/x", ""},  // absolute on this machine
  };
  // An accepted path gives no text, which value_or turns into the empty string the table uses for
  // it.
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(exclusion_path_refusal(path).value_or(""), want) << path;
  }
}

// The clock must be declared before the override that refers to it, since members are destroyed in
// reverse order.
class SettingsUpdate : public ::testing::Test {
 protected:
  SettingsUpdate() { env.set("VELK_SCAN_EXT_DIR", tmp.path().string()); }
  // A missing audit file reads as empty, so a test can expect zero lines when nothing was ever
  // logged.
  std::string audit() const {
    const fs::path p = tmp.path() / "scan-ext-audit.jsonl";
    return fs::exists(p) ? velk::testing::read_file(p) : "";
  }
  std::size_t audit_lines() const {
    const std::string a = audit();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), '\n'));
  }
  velk::testing::TempDir tmp;
  velk::testing::ScopedEnv env;
  platform::testing::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  ScopedOverride<platform::Clock> clock_override{clock};
};

TEST_F(SettingsUpdate, PathsAreTrimmedAndDuplicatesDroppedBeforeTheLimit) {
  ScanExtSettings sent;
  // These four entries leave one: trimming makes the second a duplicate, and blank entries are
  // dropped rather than refused, although the path check alone refuses an empty path.
  sent.exclusion_paths = {"C:\\Data", "  C:\\Data  ", "", "   "};
  for (int i = 0; i < 250; ++i) sent.exclusion_paths.push_back("C:\\d" + std::to_string(i));
  for (int i = 0; i < 50; ++i) sent.exclusion_paths.push_back("C:\\d" + std::to_string(i));
  auto saved = scan_ext_settings_update(sent);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // 304 paths were sent, above the limit of 256, but only C:\Data and d0 to d249 remain, which
  // makes 251. The limit must therefore be applied after the clean-up.
  ASSERT_EQ(saved->exclusion_paths.size(), 251u);
  EXPECT_EQ(saved->exclusion_paths[0], "C:\\Data");
  EXPECT_EQ(saved->exclusion_paths[1], "C:\\d0");
  EXPECT_EQ(audit_lines(), 251u);
  EXPECT_EQ(scan_ext_settings_load().exclusion_paths, saved->exclusion_paths);

  // Now 1 + 300 = 301 distinct paths remain, more than 256. The refusal adds one reject line (251
  // + 1 = 252) and no add lines, and the stored list stays as it was.
  for (int i = 250; i < 300; ++i) sent.exclusion_paths.push_back("C:\\d" + std::to_string(i));
  auto refused = scan_ext_settings_update(sent);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many exclusions");
  EXPECT_EQ(audit_lines(), 252u);
  EXPECT_TRUE(audit().ends_with(R"("action":"reject","kind":"settings","value":"","reason":"too many exclusions"})" "\n"));
  EXPECT_EQ(scan_ext_settings_load().exclusion_paths.size(), 251u);
}

TEST_F(SettingsUpdate, SwitchingTheScheduleOnStampsTheTimeAndOffKeepsWhatWasSent) {
  ScanExtSettings sent;
  sent.schedule = ScanSchedule::Daily;
  sent.last_scan_unix = 5;
  auto saved = scan_ext_settings_update(sent);
  ASSERT_TRUE(saved.ok());
  // Going from off to daily replaces the 5 that was sent with the clock's time.
  EXPECT_EQ(saved->last_scan_unix, std::optional<std::uint64_t>(1'800'000'000));

  sent = *saved;  // unchanged daily: the value sent stays, older or newer than the stored one
  sent.last_scan_unix = 1'850'000'000;
  EXPECT_EQ(scan_ext_settings_update(sent)->last_scan_unix, std::optional<std::uint64_t>(1'850'000'000));
  sent.last_scan_unix = 7;
  EXPECT_EQ(scan_ext_settings_update(sent)->last_scan_unix, std::optional<std::uint64_t>(7));
  // A change from daily to weekly stamps the time again, so the 7 accepted just before does not
  // survive.
  sent.schedule = ScanSchedule::Weekly;
  EXPECT_EQ(scan_ext_settings_update(sent)->last_scan_unix, std::optional<std::uint64_t>(1'800'000'000));
  // Back to "off" after the stamp: the value sent is saved and answered, be it
  // earlier than the stamp, later, or none.
  sent.schedule = ScanSchedule::Off;
  // Only the first pass switches from weekly to off; the other two send off again over a stored
  // off.
  for (const std::optional<std::uint64_t> value :
       {std::optional<std::uint64_t>(5), std::optional<std::uint64_t>(1'900'000'000), std::optional<std::uint64_t>()}) {
    sent.last_scan_unix = value;
    EXPECT_EQ(scan_ext_settings_update(sent)->last_scan_unix, value);
    EXPECT_EQ(scan_ext_settings_load().last_scan_unix, value);
  }
  // Changes to the schedule and the last scan time write no audit line.
  EXPECT_EQ(audit_lines(), 0u);
}

TEST_F(SettingsUpdate, ChangesAreAuditedInOrder) {
  ScanExtSettings first;
  first.exclusion_paths = {"C:\\a", "C:\\b"};
  first.exclusion_extensions = {"iso"};
  ASSERT_TRUE(scan_ext_settings_update(first).ok());

  ScanExtSettings second = first;
  second.exclusion_paths = {"C:\\b", "C:\\c"};
  // Sent in capitals, the extension is expected in the audit in lower case.
  second.exclusion_extensions = {"VMDK"};
  ASSERT_TRUE(scan_ext_settings_update(second).ok());
  const std::string a = audit();
  // Paths come before extensions, and within each kind additions come before removals. C:\b is in
  // both updates and so gets no second line. The doubled backslashes are the JSON escapes as they
  // stand in the file.
  const std::vector<std::string> expected = {
      R"("action":"add","kind":"path","value":"C:\\a")", R"("action":"add","kind":"path","value":"C:\\b")",
      R"("action":"add","kind":"extension","value":"iso")", R"("action":"add","kind":"path","value":"C:\\c")",
      R"("action":"remove","kind":"path","value":"C:\\a")", R"("action":"add","kind":"extension","value":"vmdk")",
      R"("action":"remove","kind":"extension","value":"iso")"};
  // Each search resumes at the previous match, which proves the order because the expected texts
  // all differ. The line count afterwards rules out extra entries.
  std::size_t at = 0;
  for (const std::string& e : expected) {
    const std::size_t found = a.find(e, at);
    ASSERT_NE(found, std::string::npos) << e << "\n" << a;
    at = found;
  }
  EXPECT_EQ(audit_lines(), expected.size());
}

}  // namespace
}  // namespace velk
