/*
 * Covers the scan extension's building blocks one by one: reading and printing the settings,
 * deciding whether a path is excluded, writing audit lines, and picking macro streams out of a
 * compound document. Most tests work on values in memory. The two that touch files point
 * VELK_SCAN_EXT_DIR at a temporary folder first, since the functions find their files through it.
 */
#include "scanning/scan_ext/scan_ext.h"

#include <gtest/gtest.h>

#include <sstream>

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;

TEST(ScanExtSettings, DefaultsAndWholeFileRejection) {
  const ScanExtSettings d = parse_scan_ext_settings("{}").value();
  EXPECT_TRUE(d.scan_archives && d.scan_scripts_macros && d.scan_removable);
  EXPECT_FALSE(d.memory_scan);
  EXPECT_EQ(d.schedule, ScanSchedule::Off);
  EXPECT_FALSE(d.last_scan_unix.has_value());

  // An unknown key is ignored and absent keys keep their defaults, unlike the bad values below,
  // which reject the whole text.
  const auto memory = parse_scan_ext_settings(R"({"memoryScan": true, "unknown": 1})");
  ASSERT_TRUE(memory.has_value());
  EXPECT_TRUE(memory->memory_scan);
  EXPECT_TRUE(memory->scan_archives);

  // One fault is enough to lose everything: the first text also holds a valid memoryScan, yet no
  // settings come back. A repeated key, text after the object and a top level that is not an
  // object count as faults too.
  for (std::string_view bad : {R"({"schedule": "hourly", "memoryScan": true})", R"({"lastScanUnix": -1})",
                               R"({"lastScanUnix": 1.5})", R"({"memoryScan": true, "memoryScan": false})",
                               R"({"scanArchives": "yes"})", R"({"exclusionPaths": [1]})", "{} x", "[]"}) {
    EXPECT_FALSE(parse_scan_ext_settings(bad).has_value()) << bad;
  }
  ScanExtSettings s;
  s.schedule = ScanSchedule::Weekly;
  s.last_scan_unix = 7;
  s.exclusion_extensions = {"tmp"};
  // The exact text is compared, so the order of the fields, the two-space indent, the one-line
  // empty list and the absence of a final newline are all fixed here.
  EXPECT_EQ(scan_ext_settings_json(s),
            "{\n  \"scanArchives\": true,\n  \"scanScriptsMacros\": true,\n  \"scanRemovable\": true,\n"
            "  \"memoryScan\": false,\n  \"schedule\": \"weekly\",\n  \"lastScanUnix\": 7,\n"
            "  \"exclusionPaths\": [],\n  \"exclusionExtensions\": [\n    \"tmp\"\n  ]\n}");
}

TEST(ScanExtSettings, ExclusionsByExtensionAndComponentPrefix) {
  ScanExtSettings s;
  // Extensions match without regard to case but are compared without their dot, so the entry
  // ".log" does not exclude x.log.
  s.exclusion_extensions = {"TMP", ".log"};
  s.exclusion_paths = {"C:\\Data"};
  struct Case {
    const char* path;
    bool excluded;
  };
  // Parent segments are resolved before the prefix is compared: C:\Other\..\Data\z becomes
  // C:\Data\z and is excluded, while C:\Data\..\z becomes C:\z and is not. The prefix must end at
  // a whole component, which keeps C:\Database out.
  for (const Case& c : {Case{"report.tmp", true}, Case{"REPORT.Tmp", true}, Case{"x.log", false},
                        Case{"C:\\Data\\a.txt", true}, Case{"C:\\Data\\sub\\b.exe", true},
                        Case{"C:\\Database\\c.txt", false}, Case{"C:\\Data\\x\\..\\y.txt", true},
                        Case{"C:\\Other\\..\\Data\\z", true}, Case{"C:\\Data\\..\\z", false}}) {
    EXPECT_EQ(is_scan_excluded(c.path, s), c.excluded) << c.path;
  }
}

TEST(ScanExtSettings, FileIsReadFromTheScanExtFolder) {
  TempDir tmp;
  ScopedEnv env("VELK_SCAN_EXT_DIR", (tmp.path() / "a" / "b").string());
  EXPECT_FALSE(is_scan_excluded(tmp / "x.tmp"));
  // The file appears only after the first query, so the second one passes only if the earlier
  // absence was not remembered.
  velk::testing::write_file(scan_ext_settings_path(), R"({"exclusionPaths": [")" + tmp.path().string() + R"("]})");
  EXPECT_TRUE(is_scan_excluded(tmp / "x.tmp"));
}

TEST(ScanExtAudit, AppendsOneCompactLinePerEntry) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "ext";
  ScopedEnv env("VELK_SCAN_EXT_DIR", dir.string());
  // With the parent gone, the append has to create both folder levels itself.
  fs::remove_all(tmp.path() / "new");
  ASSERT_TRUE(scan_ext_audit_append("add", "path", "C:\\Data", std::nullopt).ok());
  ASSERT_TRUE(scan_ext_audit_append("reject", "extension", "*", "extension is empty, too broad, or not a plain suffix").ok());
  std::istringstream in(velk::testing::read_file(dir / "scan-ext-audit.jsonl"));
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  // No fixed clock is set here, so the comparison starts behind the time stamp; the line built
  // with time 0 below is compared whole.
  EXPECT_EQ(a.substr(a.find(",\"action\"")), R"(,"action":"add","kind":"path","value":"C:\\Data","reason":null})");
  EXPECT_EQ(b.substr(b.find(",\"action\"")),
            R"(,"action":"reject","kind":"extension","value":"*","reason":"extension is empty, too broad, or not a plain suffix"})");
  EXPECT_EQ(a.rfind("{\"ts\":", 0), 0u);
  EXPECT_EQ(scan_ext_audit_line(0, "remove", "settings", "", std::nullopt),
            R"({"ts":0,"action":"remove","kind":"settings","value":"","reason":null})");
}

TEST(MacroStreams, YieldsStreamsWhosePathNamesVbaOrMacro) {
  using T = CompoundEntry::Type;
  // A stream qualifies through any part of its path: ThisDocument through its folders, MacroSheet1
  // through its own name. Storages are not listed themselves, even when their name matches.
  const std::vector<CompoundEntry> entries = {
      {"", T::Root},        {"Macros", T::Storage}, {"Macros/VBA", T::Storage}, {"Macros/VBA/ThisDocument", T::Stream},
      {"VBA", T::Storage},  {"MacroSheet1", T::Stream}, {"WordDocument", T::Stream}};
  EXPECT_EQ(macro_stream_paths(entries), (std::vector<std::string>{"Macros/VBA/ThisDocument", "MacroSheet1"}));
  EXPECT_TRUE(macro_stream_paths({{"", T::Root}, {"VBA", T::Storage}}).empty());
}

TEST(MacroStreams, DamagedDocumentsAreRefusedWhenOpened) {
  EXPECT_FALSE(CompoundDocument::open("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1 truncated").ok());
  EXPECT_FALSE(CompoundDocument::open("").ok());
}

}  // namespace
}  // namespace velk
