// The event-log search from scripted answers, and the crash-report walk over
// folders the tests plant (links back up the walk included).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "diagnostics/event_logs/event_logs.h"
#include "fake_folders.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::diagnostics {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;

// Scripted JSON goes in as the runner's Result, so a case can hold either an answer or an err() in
// the same column.
Result<json::Value> answer(std::string_view text) { return velk::testing::script_answer_of(text); }

// Every way of having nothing to show must still give a full result: the query as displayed, the
// window in the command text and one note. A failure reads "Unavailable: " plus the runner's error
// or the script's __error, and falls back to "Get-WinEvent failed" when neither is given.
TEST(EventLogSearch, ReadsTheScriptAnswerOrSaysWhyNot) {
  struct Case {
    const char* name;
    Result<json::Value> answer;
    const char* needle;
    const char* query;
    const char* note;
  };
  // The string "true" is not accepted for ok, so that case counts as a failure. With a boolean ok,
  // Rows of the wrong type is treated like an empty list, not as an error. An empty needle is
  // displayed as the default level filter.
  const Case cases[] = {
      {"runner failed", err("failed to execute powershell.exe: No such file"), "disk", "disk",
       "Unavailable: failed to execute powershell.exe: No such file"},
      {"script raised", answer(R"({"ok":false,"__error":"bad pattern","Rows":[]})"), "[", "[",
       "Unavailable: bad pattern"},
      {"ok not boolean", answer(R"({"ok":"true","Rows":[]})"), "", "", "Unavailable: Get-WinEvent failed"},
      {"not an object", answer("[1]"), "x", "x", "Unavailable: Get-WinEvent failed"},
      {"no rows", answer(R"({"ok":true,"Rows":[]})"), "", "Level=Error|Warning (default)",
       "No matching Application/System events in the selected window."},
      {"rows not an array", answer(R"({"ok":true,"Rows":{}})"), "disk", "disk",
       "No matching Application/System events in the selected window."},
  };
  for (const Case& c : cases) {
    const EventLogSearchResult r = event_log_result_from(c.answer, c.needle, 6);
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_EQ(r.note, c.note) << c.name;
    EXPECT_TRUE(r.entries.empty()) << c.name;
    EXPECT_EQ(r.command, "Get-WinEvent Application+System last 6h (filter/query); MaxEvents 80") << c.name;
  }
}

// The answer holds 91 rows, one malformed and 90 good, against a cap of 80. The malformed row
// comes first so that it survives the cap and its replacements can be checked.
TEST(EventLogSearch, RowsAreCappedAndMissingTextsMarked) {
  std::string rows = R"({"ok":true,"Rows":[{"Timestamp":7,"Process":null,"Message":false})";
  for (int i = 0; i < 90; ++i) rows += R"(,{"Timestamp":"t","Process":"p","Message":"EventID 1000: m"})";
  rows += "]}";
  const EventLogSearchResult r = event_log_result_from(answer(rows), "1000", 1);
  ASSERT_EQ(r.entries.size(), 80u);
  // Timestamp 7 and Process null are not strings, so each becomes an em dash (the three UTF-8
  // bytes), while Message false becomes an empty text. The row itself is kept.
  EXPECT_EQ(r.entries[0], (EventLogEntry{"\xE2\x80\x94", "\xE2\x80\x94", ""}));
  EXPECT_EQ(r.entries[1], (EventLogEntry{"t", "p", "EventID 1000: m"}));
  EXPECT_EQ(r.query, "1000");
  // The note counts the rows kept, 80, and not the 91 received.
  EXPECT_EQ(r.note, "80 event(s) shown (capped). Windows Event Log \xE2\x80\x94 not macOS unified log.");
}

// User text must reach PowerShell as an argument value and leave the script text unchanged,
// whatever quotes it contains. The cases also pin the range of hours: 0 is raised to 1, 1000 is
// lowered to 72 and 48 passes as it is.
TEST(EventLogSearch, HoursAndQueryTravelAsNamedArgumentsNeverInTheScript) {
  velk::testing::FakePowerShellRunner ps;
  ps.otherwise(CannedRun::output(R"({"ok":true,"Rows":[]})"));
  // The fake is declared before the override, so it is destroyed after it and the override never
  // refers to a dead runner.
  ScopedOverride<PowerShellRunner> use(ps);
  struct Case {
    const char* query;
    std::uint32_t hours;
    const char* hours_arg;
    const char* needle;
    const char* shown;
  };
  // Blanks around the query are trimmed before it is sent or shown. A query of blanks alone
  // travels as an empty argument but is displayed as the default filter.
  const Case cases[] = {
      {"  disk\t", 0, "1", "disk", "disk"},
      {"   ", 1000, "72", "", "Level=Error|Warning (default)"},
      {"x'; Remove-Item C:\\ -Recurse; '", 48, "48", "x'; Remove-Item C:\\ -Recurse; '",
       "x'; Remove-Item C:\\ -Recurse; '"},
  };
  for (const Case& c : cases) {
    const EventLogSearchResult r = event_log_search(c.query, c.hours);
    EXPECT_EQ(r.query, c.shown);
    EXPECT_EQ(r.command, "Get-WinEvent Application+System last " + std::string(c.hours_arg) +
                             "h (filter/query); MaxEvents 80");
    const auto call = ps.calls().back();
    // Comparing with the constant proves that nothing was spliced into the script, even for the
    // query that tries to close a quote.
    EXPECT_EQ(call.script, kEventLogScript);
    EXPECT_EQ(call.timeout_secs, 25u);
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0].name, "Hours");
    EXPECT_EQ(call.args[0].value, c.hours_arg);
    EXPECT_EQ(call.args[1].name, "Query");
    EXPECT_EQ(call.args[1].value, c.needle);
  }
  // The failure result keeps the query exactly as given, blanks included, unlike a search that
  // ran.
  EXPECT_EQ(failed_event_log_search(" q ", "boom").note, "log search worker failed: boom");
  EXPECT_EQ(failed_event_log_search(" q ", "boom").query, " q ");
}

// Gives each test its own empty folder tree and points the known folders at it for as long as the
// test lives. The member order matters: folders_ is built from dir_ and use_ from folders_, and
// destruction runs the other way, so the override ends before the folders it refers to are gone.
class CrashWalk : public ::testing::Test {
 protected:
  CrashWalk() : folders_(dir_.path()), use_(folders_) {}
  fs::path local() const { return folders_.get(platform::KnownFolder::LocalAppData); }
  fs::path machine() const { return folders_.get(platform::KnownFolder::ProgramData); }
  // A file whose last write was `age` seconds before a fixed instant.
  static void plant(const fs::path& p, int age) {
    fs::create_directories(p.parent_path());
    // A fatal assertion leaves only plant(), not the test that called it, so the test goes on
    // after a failed write.
    ASSERT_TRUE(velk::testing::write_file(p, "MDMP"));
    // A larger age means an older file: age 0 lies one hour back and age 490 lies 490 seconds
    // before that.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::seconds(age));
  }

  velk::testing::TempDir dir_;
  platform::testing::FakeFolders folders_;
  ScopedOverride<platform::Folders> use_;
};

// The first root alone can use up the whole list. Ages run from 0 to 490 seconds, so the 40 newest
// are app0 to app39, in that order. Report.wer has age 0 too but sits in a later root, and is left
// out because the list is already full.
TEST_F(CrashWalk, FortyNewestDumpsFillTheListAndLeaveNoRoomForTheOtherRoots) {
  // Steps of ten seconds keep the order stable although each call reads the clock anew.
  for (int i = 0; i < 50; ++i) plant(local() / "CrashDumps" / ("app" + std::to_string(i) + ".dmp"), i * 10);
  plant(local() / "Microsoft/Windows/WER/ReportArchive/r1/Report.wer", 0);
  // A folder link back to CrashDumps, and one from the archive into it.
  fs::create_directory_symlink(local() / "CrashDumps", local() / "CrashDumps" / "loop");
  // Following this link would reach the same dumps again under the archive's kind.
  fs::create_directory_symlink(local() / "CrashDumps", local() / "Microsoft/Windows/WER/ReportArchive/r1/back");
  const CrashBrowseResult r = crash_report_walk();
  ASSERT_EQ(r.items.size(), 40u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    EXPECT_EQ(r.items[i].name, "app" + std::to_string(i) + ".dmp");
    EXPECT_EQ(r.items[i].kind, "user CrashDumps");
    names.insert(r.items[i].name);
  }
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(r.plainEnglish,
            "Found 40 recent report(s); ~40 look like dumps/bugcheck related. Open in Event Viewer / WinDbg for the "
            "full stack \xE2\x80\x94 VELK lists them for triage, it does not invent culprits.");
  EXPECT_NE(r.scannedAt.find("+00:00"), std::string::npos);
}

// Calls the walk on one folder directly, so that links are tested apart from the limits across
// roots. Three links offer a way round: a cycle to the root, a second path into sub and a second
// name for a file.
TEST_F(CrashWalk, LinkCyclesEndAndNothingIsListedTwice) {
  const fs::path dumps = local() / "CrashDumps";
  plant(dumps / "a.dmp", 1);
  plant(dumps / "sub" / "b.txt", 2);
  fs::create_directory_symlink(dumps, dumps / "sub" / "up");       // back to the root
  fs::create_directory_symlink(dumps / "sub", dumps / "sideways");  // a second way into sub
  fs::create_symlink(dumps / "a.dmp", dumps / "again.dmp");         // a second name for a.dmp
  std::vector<CrashReportItem> items;
  walk_report_folder(dumps, "user CrashDumps", items, 40);
  // A multiset keeps repeated names, which a set would hide.
  std::multiset<std::string> names;
  for (const CrashReportItem& i : items) names.insert(i.name);
  EXPECT_EQ(names.count("b.txt"), 1u);
  // Either name may be the one listed, since directory order is unspecified, so only the sum is
  // fixed.
  EXPECT_EQ(names.count("a.dmp") + names.count("again.dmp"), 1u);
  EXPECT_EQ(items.size(), 2u);
}

// At i == 30 the path has 31 folders below the root, so shallow.dmp is still found. After the loop
// it has 40, which is past the limit, so too-deep.dmp is not.
TEST_F(CrashWalk, DeepFoldersStopAtThirtyTwoLevels) {
  fs::path deep = local() / "CrashDumps";
  for (int i = 0; i < 40; ++i) {
    deep /= "d";
    if (i == 30) plant(deep / "shallow.dmp", 0);
  }
  plant(deep / "too-deep.dmp", 0);
  std::vector<CrashReportItem> items;
  walk_report_folder(local() / "CrashDumps", "user CrashDumps", items, 40);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "shallow.dmp");
}

// Checks which names count as reports, which kind each root gives, and that a root's limit applies
// to the list as a whole and not to that root's own share. Extensions match in any case, as
// inner.XML and KERNEL.DMP show.
TEST_F(CrashWalk, KindsExtensionsAndRunningLimits) {
  plant(local() / "Microsoft/Windows/WER/ReportArchive/AppCrash_1/Report.wer", 5);
  plant(local() / "Microsoft/Windows/WER/ReportArchive/AppCrash_1/memory.HDMP", 5);  // not a report name
  plant(local() / "Microsoft/Windows/WER/ReportArchive/KERNEL.DMP", 6);
  fs::create_directories(local() / "CrashDumps" / "folder.dmp");  // walked, not listed
  plant(local() / "CrashDumps" / "folder.dmp" / "inner.XML", 1);
  // Three items are already listed when the queue is read, so 17 of these 25 fit under 20: q0 to
  // q16, at indexes 3 to 19.
  for (int i = 0; i < 25; ++i) plant(local() / "Microsoft/Windows/WER/ReportQueue" / ("q" + std::to_string(i) + ".txt"), i);
  plant(machine() / "Microsoft/Windows/WER/ReportArchive/sys.wer", 0);
  const CrashBrowseResult r = crash_report_walk();
  // 1 from CrashDumps, 2 from the archive, the queue up to a running total
  // of 20, then the system archive.
  ASSERT_EQ(r.items.size(), 21u);
  EXPECT_EQ(r.items[0].name, "inner.XML");
  EXPECT_EQ(r.items[0].kind, "user CrashDumps");
  EXPECT_EQ(r.items[0].path, (local() / "CrashDumps" / "folder.dmp" / "inner.XML").string());
  EXPECT_EQ(r.items[1].name, "Report.wer");
  EXPECT_EQ(r.items[1].kind, "user WER Archive");
  EXPECT_EQ(r.items[2].name, "KERNEL.DMP");
  EXPECT_EQ(r.items[3].kind, "user WER Queue");
  EXPECT_EQ(r.items[19].name, "q16.txt");
  // The system archive is still read after the queue stopped at 20, so its limit must be higher.
  EXPECT_EQ(r.items[20].name, "sys.wer");
  EXPECT_EQ(r.items[20].kind, "system WER Archive");
  // Only one of the 21 items counts as dump-like, so this figure is not simply the length of the
  // list.
  EXPECT_NE(r.plainEnglish.find("~1 look like"), std::string::npos) << r.plainEnglish;
}

// With nothing planted the walk must return normally with an empty list and an explanation; a
// failed worker has its own wording.
TEST_F(CrashWalk, NothingFoundSaysSo) {
  const CrashBrowseResult r = crash_report_walk();
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.plainEnglish,
            "No WER/CrashDumps reports readable. This can be normal on a healthy PC, or access may be limited.");
  EXPECT_EQ(failed_crash_walk("gone").plainEnglish, "Crash browse worker failed: gone");
}

}  // namespace
}  // namespace velk::diagnostics
