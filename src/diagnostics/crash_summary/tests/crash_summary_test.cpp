// The crash summary from scripted event rows and failed runs.
#include <gtest/gtest.h>

#include "diagnostics/crash_summary/crash_summary.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"

namespace velk::diagnostics {
namespace {

// EXPECT_TRUE is used because ASSERT_TRUE can only return from a void function. Text that does not
// parse marks the test as failed, and a default Value lets it run on.
Result<json::Value> answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Both parts of a pair are pasted in as raw JSON, so callers write the quotes themselves. That
// lets a row hold a number or null: {"7", "null"} becomes {"Name":7,"TimeCreated":null}.
std::string rows_of(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = R"({"ok":true,"Rows":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"Name":)") + rows[i].first + R"(,"TimeCreated":)" + rows[i].second + "}";
  }
  return out + "]}";
}

// Seven rows give zeta.exe and app.exe three each and beta.exe one. The tie goes to app.exe by
// name although zeta.exe comes first in the rows.
TEST(CrashSummary, GroupsByCountThenNameAndNamesTheFirst) {
  const CrashSummary s = crash_summary_from(answer(rows_of({{R"("zeta.exe")", R"("2025-03-01T10:00:00.0000000+01:00")"},
                                                           {R"("app.exe")", R"("2025-03-01T10:00:00.0000000+01:00")"},
                                                           {R"("beta.exe")", "null"},
                                                           {R"("zeta.exe")", R"("2025-03-02T09:00:00.0000000+01:00")"},
                                                           {R"("app.exe")", R"("2025-02-01T00:00:00.0000000+01:00")"},
                                                           {R"("zeta.exe")", R"("2025-01-01T00:00:00.0000000+01:00")"},
                                                           {R"("app.exe")", "5"}})));
  EXPECT_EQ(s.totalCrashes, 7u);
  EXPECT_EQ(s.appCrashes, 7u);
  EXPECT_EQ(s.kernelPanics, 0u);
  EXPECT_EQ(s.windowDays, 30u);
  // The time kept is the latest of the group, not that of its first or last row: zeta.exe has its
  // latest in the middle. The number 5 and the null are no times, so beta.exe ends with an empty
  // one.
  EXPECT_EQ(s.topOffenders, (std::vector<CrashOffender>{{"app.exe", 3, "2025-03-01T10:00:00.0000000+01:00"},
                                                        {"zeta.exe", 3, "2025-03-02T09:00:00.0000000+01:00"},
                                                        {"beta.exe", 1, ""}}));
  EXPECT_EQ(s.plainEnglish, "7 Application Error event(s) in the last 30 days. Most frequent: app.exe. Review Reliability "
                            "Monitor / Event Viewer for detail.");
}

TEST(CrashSummary, EightOffendersAtMostNamesCaseSensitive) {
  std::vector<std::pair<std::string, std::string>> rows;
  // The names arrive in reverse, so the expected order can only come from sorting.
  for (const char* n : {"j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}) rows.push_back({std::string("\"") + n + "\"", "null"});
  rows.push_back({"7", "null"});  // not a string: Unknown
  rows.push_back({R"("A")", "null"});
  const CrashSummary s = crash_summary_from(answer(rows_of(rows)));
  // The total counts all rows, 10 + 1 + 1 = 12, including those whose names fall outside the eight
  // listed.
  EXPECT_EQ(s.totalCrashes, 12u);
  ASSERT_EQ(s.topOffenders.size(), 8u);
  std::string names;
  for (const auto& o : s.topOffenders) names += o.name + ",";
  // With every count at 1 the order is by byte value, upper case before lower case, and g, h, i
  // and j are cut off.
  EXPECT_EQ(names, "A,Unknown,a,b,c,d,e,f,");
}

TEST(CrashSummary, NoRowsAndFailures) {
  const std::string none = "No Application Error (Event ID 1000) records in the last 30 days \xE2\x80\x94 or the log could not "
                           "be read. Not a fabricated clean bill of health for kernel faults.";
  EXPECT_EQ(crash_summary_from(answer(R"({"ok":true,"Rows":[]})")).plainEnglish, none);
  // Rows that are not an array read the same as an empty array.
  EXPECT_EQ(crash_summary_from(answer(R"({"ok":true,"Rows":{}})")).plainEnglish, none);
  // A false ok wins over the rows sent with it: the row named x is not counted.
  EXPECT_EQ(crash_summary_from(answer(R"({"ok":false,"__error":"no log","Rows":[{"Name":"x"}]})")),
            (CrashSummary{30, 0, 0, 0, {}, "Unavailable: could not read Application Error events (no log). Crash counts not invented."}));
  // An array at the top has neither ok nor __error, so the fallback error text is used.
  EXPECT_EQ(crash_summary_from(answer("[]")).plainEnglish,
            "Unavailable: could not read Application Error events (unknown error). Crash counts not invented.");

  velk::testing::FakePowerShellRunner shell;  // powershell.exe cannot start here
  // The fake is declared before the override, so it is still alive when the override ends.
  ScopedOverride<PowerShellRunner> s{shell};
  const CrashSummary failed = app_crash_events();
  // Only the start and the end are compared, since the middle carries the system's own launch
  // error.
  EXPECT_EQ(failed.plainEnglish.rfind("Unavailable: Application Error scan failed (failed to execute ", 0), 0u);
  // 29 is the length of the expected ending.
  EXPECT_EQ(failed.plainEnglish.substr(failed.plainEnglish.size() - 29), "). Crash counts not invented.");
  EXPECT_EQ(shell.calls().at(0).timeout_secs, 45u);
  EXPECT_EQ(json::encode(failed_crash_summary()),
            "{\"windowDays\":30,\"totalCrashes\":0,\"kernelPanics\":0,\"appCrashes\":0,\"topOffenders\":[],"
            "\"plainEnglish\":\"Unavailable: crash-summary worker failed. Crash counts not invented.\"}");
}

}  // namespace
}  // namespace velk::diagnostics
