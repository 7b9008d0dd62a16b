// The entry record, the lenient reading of script items, kinds,
// executables, ages, the risk rules, the Task Manager state and the rows.
#include "posture/persistence/persistence_item.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fake_clock.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::posture {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeClock;

// Meant for literals known to be valid JSON, since the parse result is unwrapped without a check.
JsonValue parsed(std::string_view text) { return json::parse(text).value(); }

// Sets a file's modification time to `days` days before `now`.
void age_file(const fs::path& p, std::chrono::system_clock::time_point now, int days) {
  // The subtraction happens on the system clock and the result is converted, because
  // last_write_time takes a file_clock time. A negative count gives a time ahead of `now`: -2
  // stamps the file 48 hours in the future.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(now - std::chrono::hours(24 * days)));
}

TEST(PersistenceItemRecord, KeysInOrderNullsWrittenAndAbsentStateLeftOut) {
  // Comparing the entire text pins the key order as well as the values. An empty program,
  // signingAuthority or ageDays is written as null, while an unset enabled or iconDataUrl leaves
  // its key out, so a reader can tell "no state known" from "disabled".
  EXPECT_EQ(json::encode(persistence_sentinel_item("why")),
            R"({"path":"persistence-audit","label":"Persistence audit","program":null,"runAtLoad":false,)"
            R"("keepAlive":false,"signed":false,"signingAuthority":null,"notarized":false,"appleSigned":false,)"
            R"("ageDays":null,"risk":"medium","reasons":["why"],"name":"Persistence audit","sourceKind":"sentinel",)"
            R"("startupImpact":"not_measured","isStartupApplication":false})");
  // The cap row is also a sentinel, as the sourceKind in the encoded text below shows, but it
  // carries low risk where the plain sentinel carries medium.
  PersistenceItem row = persistence_cap_item();
  EXPECT_EQ(row.path, "persistence-audit-cap");
  EXPECT_EQ(row.risk, "low");
  EXPECT_EQ(row.reasons, std::vector<std::string>{"Showing first 500 entries (risk-sorted). Enumeration was larger "
                                                  "\u2014 not truncated silently without this note."});
  // Once set, the two optional keys must land at fixed places: enabled right after sourceKind,
  // iconDataUrl right after startupImpact. The negative age has to come through unclamped.
  row.enabled = false;
  row.iconDataUrl = "data:image/png;base64,AA==";
  row.ageDays = -2;
  const std::string text = json::encode(row);
  EXPECT_NE(text.find(R"("ageDays":-2,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sourceKind":"sentinel","enabled":false,"startupImpact":"not_measured",)"
                      R"("iconDataUrl":"data:image/png;base64,AA==","isStartupApplication":false})"),
            std::string::npos)
      << text;
}

TEST(PersistenceScriptItems, ReadLenientlyNeverRefused) {
  // The doubled backslashes in the raw string are JSON escapes, so the path read back holds single
  // ones, the same text as the ordinary C++ literal compared below.
  const PersistenceScriptItem full = read_script_item(parsed(
      R"({"Source":"HKCU Run","Path":"HKCU:\\R\\A","Label":"A","Program":"a.exe","RunAtLoad":true,"KeepAlive":true})"));
  EXPECT_EQ(full.source, "HKCU Run");
  EXPECT_EQ(full.path, "HKCU:\\R\\A");
  EXPECT_EQ(full.label, "A");
  EXPECT_EQ(full.program, "a.exe");
  EXPECT_TRUE(full.runAtLoad);
  EXPECT_TRUE(full.keepAlive);

  // Fields of the wrong type, a bare number and null all end in the same defaults. An empty
  // Program becomes no program at all, and "yes" is not a JSON boolean, so RunAtLoad stays false.
  for (std::string_view odd : {R"({"Source":1,"Path":null,"Label":[],"Program":"","RunAtLoad":"yes"})", "42", "null"}) {
    const PersistenceScriptItem item = read_script_item(parsed(odd));
    EXPECT_EQ(item.source, "?") << odd;
    EXPECT_EQ(item.path, "") << odd;
    EXPECT_EQ(item.label, "(unnamed)") << odd;
    EXPECT_FALSE(item.program) << odd;
    EXPECT_FALSE(item.runAtLoad || item.keepAlive) << odd;
  }
  // The "?" stands in for a Source that is absent or not a string. An empty string is still a
  // string and is kept.
  EXPECT_EQ(read_script_item(parsed(R"({"Source":""})")).source, "");

  EXPECT_TRUE(script_items(parsed(R"({"ok":true})")).empty());
  EXPECT_TRUE(script_items(parsed(R"({"ok":false,"__error":"x"})")).empty());
  EXPECT_TRUE(script_items(parsed("[1,2]")).empty());
  // Elements are not filtered by type here: {} and 3 both count, and read_script_item later gives
  // such elements their defaults.
  EXPECT_EQ(script_items(parsed(R"({"Items":[{},3]})")).size(), 2u);
  // A lone object in place of the array is taken as a list of one.
  EXPECT_EQ(script_items(parsed(R"({"Items":{"Source":"x"}})")).size(), 1u);
}

TEST(StartupApproved, OneDisabledRecordWinsAndOddRecordsAreSkipped) {
  // Names are trimmed and lowercased before they are merged, so " OneDrive " and "onedrive" share
  // a key. The first record says disabled and the later enabled one does not lift it. Skipped are
  // the blank name, the record whose Enabled is the number 1 rather than a boolean, the record
  // without a name, and the bare 7.
  const StartupApprovedMap map = startup_approved_map(script_items(parsed(
      R"({"Items":[{"Name":" OneDrive ","Scope":"Run","Enabled":false,"Flag":3},)"
      R"({"Name":"onedrive","Scope":"Run","Enabled":true,"Flag":2},)"
      R"({"Name":"Teams","Scope":"Run","Enabled":true,"Flag":2},{"Name":"teams","Scope":"Run","Enabled":true},)"
      R"({"Name":"  ","Enabled":false},{"Name":"NoState","Enabled":1},{"Enabled":false},7]})")));
  EXPECT_EQ(map, (StartupApprovedMap{{"onedrive", false}, {"teams", true}}));

  // The label is folded to lower case for the lookup, matching the keys that startup_approved_map
  // writes.
  EXPECT_EQ(startup_approved_state("run_key", "ONEDRIVE", map), false);
  EXPECT_EQ(startup_approved_state("startup_folder", "OneDrive.lnk", map), false);  // by its file stem
  EXPECT_EQ(startup_approved_state("startup_folder", "Teams", map), true);
  // No record for a name means enabled, and so does an empty map. A caller therefore cannot tell
  // "approved" from "never recorded" by this value.
  EXPECT_EQ(startup_approved_state("run_key", "Other", map), true);
  EXPECT_EQ(startup_approved_state("run_key", "OneDrive", {}), true);
  // EXPECT_FALSE on an optional tests that it is empty, not that it holds false. The map does hold
  // a disabled "onedrive", so these kinds must be ruled out before the lookup.
  for (std::string_view kind : {"service", "scheduled_task", "wmi", "unknown"})
    EXPECT_FALSE(startup_approved_state(kind, "OneDrive", map)) << kind;
}

TEST(PersistenceKinds, FirstMatchingRuleGivesTheKind) {
  struct Case {
    std::string_view source, kind;
  };
  // Several rows exist to pin rule order and matching. "Wmi Run" would fit the WMI rule too, but
  // the run rule comes first. "shortrun" shows that the run test needs neither a separate word nor
  // a capital letter. "SERVICE" matches while "Services" does not, so the service rule compares
  // the whole source without regard to case.
  for (const Case& c : std::initializer_list<Case>{{"HKLM Run", "run_key"},
                                                   {"HKLM RunOnce", "run_key"},
                                                   {"HKLM-Wow64 Run", "run_key"},
                                                   {"HKCU-Wow64 RunOnce", "run_key"},
                                                   {"StartupFolder", "startup_folder"},
                                                   {"ScheduledTask", "scheduled_task"},
                                                   {"Service", "service"},
                                                   {"SERVICE", "service"},
                                                   {"Services", "unknown"},
                                                   {"WmiEventFilter", "wmi"},
                                                   {"WmiBinding", "wmi"},
                                                   {"Win32_StartupCommand", "run_key"},
                                                   {"shortrun", "run_key"},
                                                   {"Wmi Run", "run_key"},
                                                   {"?", "unknown"},
                                                   {"", "unknown"}})
    EXPECT_EQ(persistence_kind(c.source), c.kind) << c.source;
  // These two kinds are also the ones for which startup_approved_state gives a value.
  EXPECT_TRUE(is_startup_application_kind("run_key"));
  EXPECT_TRUE(is_startup_application_kind("startup_folder"));
  EXPECT_FALSE(is_startup_application_kind("service"));
}

TEST(ExecutableFromCommand, QuotesWordsAndNothing) {
  struct Case {
    std::string_view command;
    std::optional<std::string> exe;
  };
  // Leading blanks are skipped. A command that opens with a quote yields the text up to the
  // closing quote, and without a closing quote there is no result. Otherwise the first word is
  // taken, ended by a space or a tab, and a trailing quote is dropped while an inner one stays:
  // a"b.exe" becomes a"b.exe. Note that "" followed by text gives an engaged but empty string,
  // which differs from nullopt, the answer for a blank command.
  for (const Case& c : std::initializer_list<Case>{
           {"  \"C:\\Program Files\\A\\a.exe\" --min", "C:\\Program Files\\A\\a.exe"},
           {"rundll32.exe shell32.dll,Control_RunDLL", "rundll32.exe"},
           {"C:\\x.exe\t-a", "C:\\x.exe"},
           {"a\"b.exe\" c", "a\"b.exe"},
           {"x.exe\" y", "x.exe"},
           {"\"\" rest", ""},
           {"\"C:\\never closed.exe", std::nullopt},
           {"   ", std::nullopt},
           {"", std::nullopt}})
    EXPECT_EQ(executable_from_command(c.command), c.exe) << c.command;
}

TEST(ExecutableFromCommand, OnlyLocalAbsoluteNamesWithoutVariablesAreExamined) {
  velk::testing::TempDir tmp;
  velk::testing::write_file(tmp.path() / "a.exe", "MZ");
  // A real file is needed here because executable_exists looks at the disk, whereas the made-up
  // /opt names below show that examinable is judged from the name alone.
  const std::string here = (tmp.path() / "a.exe").string();
  EXPECT_TRUE(executable_is_examinable(here));
  EXPECT_TRUE(executable_exists(here));
  EXPECT_FALSE(executable_exists((tmp.path() / "gone.exe").string()));
  for (std::string_view name : {"\\\\server\\share\\x.exe", "//server/share/x.exe", "\\\\?\\UNC\\server\\x.exe",
                                "\\\\.\\pipe\\x", "rundll32.exe", "C:\\Windows\\x.exe", "/opt/%APPDATA%/x.exe", ""})
    EXPECT_FALSE(executable_is_examinable(name)) << name;
  EXPECT_TRUE(executable_is_examinable("/opt/100%/x.exe"));  // one "%" is no variable
  // A pair of percent signs with nothing between them names no variable either.
  EXPECT_TRUE(executable_is_examinable("/opt/%%/x.exe"));
}

TEST(BinaryAge, WholeDaysTruncatedTowardZero) {
  struct Case {
    std::int64_t mtime, now;
    std::optional<std::int64_t> days;
  };
  // Integer division gives the day count. 86399 seconds is still 0 days and 86400 is 1; 14 * 86400
  // + 5 gives 14. For a time ahead of now, (0 - 100) / 86400 is 0 and not -1, as rounding down
  // would give. A modification time before the epoch has no age.
  for (const Case& c : std::initializer_list<Case>{{0, 86399, 0},
                                                   {0, 86400, 1},
                                                   {1000, 1000 + 14 * 86400 + 5, 14},
                                                   {86400 * 3, 0, -3},
                                                   {100, 0, 0},  // less than a day ahead
                                                   {-1, 100, std::nullopt}})
    EXPECT_EQ(age_days_between(c.mtime, c.now), c.days) << c.mtime << " " << c.now;

  FakeClock clock;
  // The files below are stamped relative to this clock, so binary_age_days must read the same one
  // for the differences to come out at exactly 20 and -2. The clock is declared before the
  // override and so outlives it.
  ScopedOverride<platform::Clock> o(clock);
  velk::testing::TempDir tmp;
  const fs::path f = tmp.path() / "old.exe";
  velk::testing::write_file(f, "MZ");
  age_file(f, clock.wall_now(), 20);
  EXPECT_EQ(binary_age_days(f.string()), 20);
  age_file(f, clock.wall_now(), -2);
  EXPECT_EQ(binary_age_days(f.string()), -2);
  // An unreadable time gives no age instead of 0, which would count as a recent change in the risk
  // rules. A network name likewise gives none.
  EXPECT_FALSE(binary_age_days((tmp.path() / "missing.exe").string()));
  EXPECT_FALSE(binary_age_days("\\\\server\\share\\old.exe"));
}

// --- Risk rules -------------------------------------------------------------------

SignatureVerdict valid_by(std::string authority, bool microsoft = false) {
  // The members are, in order: checked, valid, Microsoft publisher, and the authority text.
  return SignatureVerdict{true, true, microsoft, std::move(authority)};
}
// Unchecked and unsigned must stay apart. Unchecked merely adds a note that Authenticode was not
// looked at, while unsigned, on an entry with an executable, raises the risk.
const SignatureVerdict kUnchecked{};
const SignatureVerdict kUnsigned{true, false, false, std::nullopt};

const std::string kSource = "Source: HKCU Run.";
const std::string kNotChecked = "Authenticode was not checked for this entry.";
const std::string kScriptHost = "Launches a script host or living-off-the-land binary \u2014 review arguments.";
const std::string kNoMarkers = "No high-risk markers. Confirm with the client that they expect this entry.";

// The default age of 30 days lies outside the recency rule, so a test that does not mention age
// gets no recency reason. keepAlive keeps its default.
RiskAssessment assess(std::string_view label, std::optional<std::string_view> program, std::string_view exe,
                      SignatureVerdict sig, std::optional<std::int64_t> age = 30,
                      std::string_view source = "HKCU Run") {
  RiskFacts f;
  f.source = source;
  f.label = label;
  f.program = program;
  f.executable = exe;
  f.ageDays = age;
  f.signature = std::move(sig);
  return assess_persistence_risk(f);
}

TEST(PersistenceRisk, TheRulesInOrderWithTheirLevels) {
  velk::testing::TempDir tmp;
  velk::testing::write_file(tmp.path() / "tool.exe", "MZ");
  const std::string real = (tmp.path() / "tool.exe").string();
  const std::string gone = (tmp.path() / "gone.exe").string();
  // This one path contains both '\temp\' and '\appdata\local\temp\', compared without regard to
  // case. Each match adds its own reason, and together they reach high even with a valid
  // signature.
  const std::string temp = "C:\\Users\\User\\AppData\\Local\\Temp\\x.exe";

  auto r = assess("Updater", temp, temp, valid_by("CN=Vendor"));
  EXPECT_EQ(r.level, "high");
  EXPECT_EQ(r.reasons, (std::vector<std::string>{
                           kSource, "Executable path involves '\\temp\\' \u2014 unusual for legitimate autoruns.",
                           "Executable path involves '\\appdata\\local\\temp\\' \u2014 unusual for legitimate autoruns."}));

  // The command names two script hosts, powershell.exe and cmd.exe, yet the reason is written
  // once.
  r = assess("Task", "powershell.exe -c cmd.exe /c x", "powershell.exe", valid_by("CN=Vendor"));
  EXPECT_EQ(r.level, "medium");
  EXPECT_EQ(r.reasons, (std::vector<std::string>{kSource, kScriptHost}));

  // The path is local and absolute, so its absence can be established. Being orphaned is not
  // enough on its own to leave the low level.
  r = assess("Old", gone, gone, kUnchecked, std::nullopt);
  EXPECT_EQ(r.level, "low");
  EXPECT_EQ(r.reasons, (std::vector<std::string>{
                           kSource, "Points at '" + gone + "', which does not exist \u2014 orphaned leftover.",
                           kNotChecked}));

  // A Microsoft signature takes one point off but does not cancel the other rules. The sums below
  // also mark the levels: a total of 2 is still low, and 4 is medium.
  const SignatureVerdict ms = valid_by("CN=Microsoft Windows, O=Microsoft Corporation", true);
  EXPECT_EQ(assess("A", "rundll32.exe x", "rundll32.exe", ms).level, "low");                        // 2 - 1
  EXPECT_EQ(assess("A", "C:\\tmp\\a.exe", "C:\\tmp\\a.exe", ms).level, "low");                      // 3 - 1
  EXPECT_EQ(assess("A", "C:\\tmp\\cmd.exe", "C:\\tmp\\cmd.exe", ms).level, "medium");               // 3 + 2 - 1
  // The signature reason takes the place of the "no markers" text, which appears when no other
  // rule has added a reason.
  EXPECT_EQ(assess("A", real, real, ms).reasons, (std::vector<std::string>{kSource, "Signed by a Microsoft publisher."}));

  // The fragment is found in the label here, as the file is called tool.exe. It gives medium alone
  // and high together with an unsigned executable. The signature reason precedes the fragment
  // reason.
  EXPECT_EQ(assess("PC Optimizer", real, real, valid_by("CN=V")).level, "medium");
  r = assess("PC Optimizer", real, real, kUnsigned);
  EXPECT_EQ(r.level, "high");
  EXPECT_EQ(r.reasons, (std::vector<std::string>{kSource, "Executable is unsigned (Authenticode not Valid).",
                                                 "Name/path matches suspicious fragment 'optimizer'."}));

  // A WMI consumer reaches medium with no executable to examine. The next case adds a binary
  // changed 3 days ago, and the level becomes high.
  EXPECT_EQ(assess("Consumer", "cmd", "", kUnchecked, std::nullopt, "WmiEventConsumer").level, "medium");
  r = assess("Consumer", real, real, valid_by("CN=V"), 3, "WmiEventConsumer");
  EXPECT_EQ(r.level, "high");
  EXPECT_EQ(r.reasons.back(), "Binary modified 3 day(s) ago \u2014 recent; correlate with when the problem started.");
  EXPECT_EQ(assess("A", real, real, valid_by("CN=V"), -1).level, "low");  // a future time counts as recent
  EXPECT_EQ(assess("A", real, real, valid_by("CN=V"), -1).reasons.size(), 2u);

  r = assess("Dropbox", real, real, valid_by("CN=Dropbox"));
  EXPECT_EQ(r.level, "low");
  EXPECT_EQ(r.reasons, (std::vector<std::string>{kSource, kNoMarkers}));
  EXPECT_EQ(assess("A", real, real, valid_by("CN=V"), 15).reasons.size(), 2u);  // 15 days is no longer recent

  // An unclosed quote yields no executable: steps 4 and 5b do not apply, the
  // haystack still holds the whole command line.
  r = assess("A", "\"C:\\Temp\\never closed.exe", "", kUnsigned);
  EXPECT_EQ(r.reasons, (std::vector<std::string>{
                           kSource, "Executable path involves '\\temp\\' \u2014 unusual for legitimate autoruns."}));
  // A signature read as invalid never counts as Microsoft's, whatever its subject.
  r = assess("A", real, real, SignatureVerdict{true, false, false, std::string("O=Microsoft Corporation")});
  // Being unsigned is enough for medium by itself: the file exists, is 30 days old, and neither
  // its name nor its source adds anything.
  EXPECT_EQ(r.level, "medium");
}

TEST(PersistenceRisk, NamesThatAreNotLocalFilesAreNeverFoundMissing) {
  // A share, a bare name and a path with a variable cannot be looked up on this disk, so no "does
  // not exist" reason may appear. What remains is the note that the signature was not checked.
  for (std::string_view exe : {"\\\\server\\share\\x.exe", "helper.exe", "/opt/%APPDATA%/x.exe"}) {
    const RiskAssessment r = assess("A", exe, exe, kUnchecked, std::nullopt);
    EXPECT_EQ(r.reasons, (std::vector<std::string>{kSource, kNotChecked})) << exe;
    EXPECT_EQ(r.level, "low") << exe;
  }
}

TEST(PersistenceRisk, TheTwoRulesNoScriptItemMeets) {
  RiskFacts f;
  f.source = "ScheduledTask";
  f.label = "T";
  // Engaged but empty, which is not the same as nullopt. The service row further down has no
  // program at all and gets no "No program/command recorded." reason.
  f.program = std::string_view("");
  f.keepAlive = true;
  f.signature = kUnchecked;
  const RiskAssessment r = assess_persistence_risk(f);
  EXPECT_EQ(r.reasons, (std::vector<std::string>{"Source: ScheduledTask.",
                                                 "Scheduled task with boot/logon/session-style trigger.",
                                                 "No program/command recorded.", kNotChecked}));
  EXPECT_EQ(r.level, "medium");
  // Reading turns an empty program into none, so the scripts never reach them.
  EXPECT_FALSE(read_script_item(parsed(R"({"Source":"ScheduledTask","Program":""})")).program);
}

// --- Rows -----------------------------------------------------------------------

TEST(PersistenceRows, AssemblyNamesStateAndSignatureFields) {
  // Keys must be lower case, as startup_approved_map would have written them.
  const StartupApprovedMap map = {{"dropbox", false}};
  // The path is left empty on purpose: the row then builds one from the source and the label,
  // joined by a backslash.
  PersistenceScriptItem item{"StartupFolder", "", "Dropbox.lnk", "C:\\D\\Dropbox.exe", true, false};
  PersistenceItem row =
      assemble_persistence_row(item, "startup_folder", "C:\\D\\Dropbox.exe", valid_by("CN=Dropbox"), 40, map);
  EXPECT_EQ(row.path, "StartupFolder\\Dropbox.lnk");
  EXPECT_EQ(row.label, "[StartupFolder] Dropbox.lnk");
  // For a startup folder entry the name is the label's file stem. The same item assembled as a
  // run_key below keeps "Dropbox.lnk" whole.
  EXPECT_EQ(row.name, "Dropbox");
  EXPECT_EQ(row.enabled, false);
  EXPECT_TRUE(row.signed_);
  EXPECT_FALSE(row.appleSigned);
  EXPECT_EQ(row.signingAuthority, "CN=Dropbox");
  EXPECT_EQ(row.ageDays, 40);
  EXPECT_TRUE(row.isStartupApplication);
  EXPECT_EQ(row.sourceKind, "startup_folder");
  // Guards the size() - 2 index below, which would wrap around on a shorter list. The approval
  // line comes just before the impact line, and the impact line is last.
  ASSERT_GE(row.reasons.size(), 2u);
  EXPECT_EQ(row.reasons[row.reasons.size() - 2], "StartupApproved: disabled (Task Manager Startup apps evidence).");
  EXPECT_EQ(row.reasons.back(), "Startup impact: not measured (no trustworthy impact API in this build).");

  EXPECT_EQ(assemble_persistence_row(item, "run_key", "", kUnchecked, std::nullopt, map).name, "Dropbox.lnk");
  item.label = "  ";
  EXPECT_EQ(assemble_persistence_row(item, "run_key", "", kUnchecked, std::nullopt, map).name, "(unnamed)");

  PersistenceScriptItem svc{"Service", "Service\\x", "X", std::nullopt, true, true};
  // No executable is passed, so the unsigned verdict adds no reason. A service also has no Task
  // Manager state: enabled is empty, not false, and the StartupApproved line is left out. That
  // leaves the three reasons counted below.
  row = assemble_persistence_row(svc, "service", "", kUnsigned, std::nullopt, map);
  EXPECT_FALSE(row.enabled);
  EXPECT_FALSE(row.isStartupApplication);
  EXPECT_FALSE(row.signingAuthority);
  EXPECT_EQ(row.reasons.back(), "Startup impact: not measured (no trustworthy impact API in this build).");
  EXPECT_EQ(row.reasons.size(), 3u);  // source, no markers, impact

  // Both slashes separate folders, and just the last extension is cut. A leading dot does not
  // start an extension, so ".hidden" stays whole, and a name ending in a separator has an empty
  // stem.
  EXPECT_EQ(label_file_stem("a\\b/c.tar.gz"), "c.tar");
  EXPECT_EQ(label_file_stem(".hidden"), ".hidden");
  EXPECT_EQ(label_file_stem("dir\\"), "");
}

TEST(PersistenceRows, RiskOrderIsStable) {
  std::vector<PersistenceItem> rows;
  for (std::string_view risk : {"low", "high", "odd", "medium", "high", "low", "medium"}) {
    PersistenceItem r;
    r.risk = std::string(risk);
    // The path records the insertion index, so the result shows whether equal risks kept their
    // order.
    r.path = std::to_string(rows.size());
    rows.push_back(r);
  }
  sort_by_risk(rows);
  std::vector<std::string> order;
  for (const PersistenceItem& r : rows) order.push_back(r.risk + r.path);
  // An unknown level ranks with low: "odd", inserted at 2, stays between low0 and low5 instead of
  // going to the end.
  EXPECT_EQ(order, (std::vector<std::string>{"high1", "high4", "medium3", "medium6", "low0", "odd2", "low5"}));
}

}  // namespace
}  // namespace velk::posture
