// Redacted telemetry, intel tells, technique tags and process-tree correlation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "vantrel/engine/intel.h"
#include "vantrel/engine/telemetry.h"
#include "velk/base/text.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"
#include <velk/platform/facility.h>
#include "fake_clock.h"

namespace fs = std::filesystem;
using namespace velk::engine;
using velk::testing::read_file;
using velk::testing::TempDir;

namespace {

// Checks the engine's text and scoring helpers by feeding them literal inputs and comparing exact
// results. Telemetry text is redacted while an event is built, and the append then writes the
// event as one tab-separated line and starts a new file once the old one is full. Rule text is
// parsed into named needles, which are then searched for in raw bytes. The correlation test is the
// one where earlier calls matter, since its scores pile up in one correlator; the other tests
// build what they need afresh.
TEST(Redaction, Table) {
  // A user name ends at a separator or a space, so "bob x" loses only "bob", and an empty name
  // after "/Users/" still gets the mark. An address needs text on both sides of the at sign: in
  // "a@b@c" the match takes "a@b", and the "@c" left over has nothing before it and stays.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\user1\\Downloads\\x.exe", "C:\\Users\\<redacted>\\Downloads\\x.exe"},
      {"c:\\Users\\bob x", "c:\\Users\\<redacted> x"},
      {"/home/user2", "/home/<redacted>"},
      {"/Users/", "/Users/<redacted>"},
      {"open /Users/ann/a and /home/bo/b", "open /Users/<redacted>/a and /home/<redacted>/b"},
      // User folders are matched whatever the case; the prefix stays as written.
      {"C:\\USERS\\user1\\x", "C:\\USERS\\<redacted>\\x"},
      {"/HOME/bob/x", "/HOME/<redacted>/x"},
      {"mail a.b+c_d@ex-ample.com now", "mail <redacted-email> now"},
      {"a@b@c", "<redacted-email>@c"},
      {"a @ b", "a @ b"},
      {"@start", "@start"},
      {"end@", "end@"},
      {"@", "@"},
      {"x@ y", "x@ y"},
      {"tab\there", "tab here"},
      {"/home/j\xC3\xB6rg/Fotos/caf\xC3\xA9.jpg", "/home/<redacted>/Fotos/caf\xC3\xA9.jpg"},
      {"D:\\Daten\\\xC3\x9C" "bersicht.txt", "D:\\Daten\\\xC3\x9C" "bersicht.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(Redaction, LongTextIsCutOnACharacterBoundary) {
  const std::string ascii(500, 'a');
  const std::string cut = redact_text(ascii);
  EXPECT_EQ(cut, std::string(400, 'a') + "\xE2\x80\xA6");
  // 400 bytes kept plus the three-byte ellipsis: the limit counts the text before the mark, not
  // the whole result.
  EXPECT_EQ(cut.size(), 403u);

  // Exactly 400 bytes is still within the limit, so no mark is added.
  EXPECT_EQ(redact_text(std::string(400, 'a')), std::string(400, 'a'));

  // Byte 400 is the second byte of "é": the whole character goes.
  const std::string accented = std::string(399, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::string out = redact_text(accented);
  EXPECT_EQ(out, std::string(399, 'a') + "\xE2\x80\xA6");
  EXPECT_TRUE(velk::is_valid_utf8(out));
}

TEST(Telemetry, EventsAndLines) {
  velk::platform::testing::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  velk::platform::ScopedOverride<velk::platform::Clock> use(clock);
  TempDir dir;
  // The test makes no "data" folder, so the later read succeeds only if the engine creates it.
  const TelemetrySink sink{dir / "data" / "telemetry.jsonl"};

  const TelemetryEvent api = telemetry_api_event("scan /home/eve/a\tb");
  EXPECT_EQ(api.kind, "api");
  EXPECT_EQ(api.ts, 1700000000u);
  EXPECT_EQ(api.text, "scan /home/<redacted>/a b");
  EXPECT_EQ(telemetry_process_event("engine open").kind, "process");

  telemetry_append(sink, api);
  // A name holding line breaks still gives one line.
  telemetry_append(sink, TelemetryEvent{"process", "stall /tmp/evil\nname\r.exe", 7});
  // The second event was filled in by hand, so the append itself has to turn the line feed and the
  // carriage return into one space each.
  EXPECT_EQ(read_file(sink.file),
            "1700000000\tapi\tscan /home/<redacted>/a b\n7\tprocess\tstall /tmp/evil name .exe\n");

  // An unwritable place loses the event without failing.
  TempDir other;
  // A plain file stands where the sink needs a folder, so the write fails whatever rights the test
  // runs with.
  velk::testing::write_file(other / "file", "x");
  telemetry_append(TelemetrySink{other / "file" / "telemetry.jsonl"}, api);
  EXPECT_EQ(read_file(other / "file"), "x");
}

TEST(Telemetry, FileStartsAnewAtFourMiB) {
  TempDir dir;
  const fs::path file = dir / "telemetry.jsonl";
  const fs::path older = dir / "telemetry.jsonl.1";
  const TelemetrySink sink{file};
  const TelemetryEvent e{"api", "inspect", 1};
  const std::string line = "1\tapi\tinspect\n";

  velk::testing::write_file(file, std::string(4194303, 'x'));
  velk::testing::write_file(older, "stale");
  telemetry_append(sink, e);
  // The size is judged before the write, so a line may carry the file over the bound: 4194303 + 14
  // = 4194317 bytes.
  EXPECT_EQ(fs::file_size(file), 4194303u + line.size());  // below the bound: appended
  EXPECT_EQ(read_file(older), "stale");

  telemetry_append(sink, e);  // now at or above 4,194,304 bytes
  EXPECT_EQ(read_file(file), line);
  EXPECT_EQ(fs::file_size(older), 4194303u + line.size());
}

TEST(IntelRules, Parsing) {
  // The closing brace is missing on purpose: the end of the text also ends a rule.
  const auto demo = parse_intel_rules("rule demo {\n  $a = \"evil\"\n  condition: $a\n");
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(demo[0].name, "demo");
  EXPECT_EQ(demo[0].needles, std::vector<std::string>{"evil"});

  const auto mixed = parse_intel_rules(
      "$x = \"orphan\"\r\n"
      "rule empty { condition: true }\r\n"
      "rule  two{ $a = \"one\" \r\n"
      "  $b = \"unterminated\r\n"
      "  $c = { 4D 5A }\r\n"
      "  $d = \"a\\\"b\"\r\n"
      "rule last\n"
      "$e = \"tail\"");
  // Three headers give two rules, because "empty" has no strings and is left out. The orphan
  // string stands before any header and belongs to no rule.
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0].name, "two");
  // A needle ends at the next quote even after a backslash, so "a\"b" gives the letter a and the
  // backslash. The unterminated string and the hex pattern give nothing.
  EXPECT_EQ(mixed[0].needles, (std::vector<std::string>{"one", "a\\"}));
  EXPECT_EQ(mixed[1].name, "last");
  EXPECT_EQ(mixed[1].needles, std::vector<std::string>{"tail"});

  EXPECT_TRUE(parse_intel_rules("").empty());
}

TEST(IntelRules, Matching) {
  const auto tells = builtin_intel_tells();
  ASSERT_EQ(tells.size(), 2u);
  EXPECT_EQ(tells[0].name, "eicar_public_test");
  EXPECT_EQ(tells[1].needles, (std::vector<std::string>{"-enc", "FromBase64String"}));

  auto names = [&](const std::string& s, const std::vector<IntelTell>& t) {
    return match_intel_tells(velk::testing::bytes_of(s), t);
  };
  EXPECT_TRUE(names("x eicar-standard-antivirus-test-file", tells).empty());
  EXPECT_EQ(names(velk::testing::eicar(), tells), std::vector<std::string>{"eicar_public_test"});
  // Both needles occur, one of them twice, yet the tell is named once.
  EXPECT_EQ(names("powershell -enc AAAA; FromBase64String -enc", tells),
            std::vector<std::string>{"encoded_powershell_tell"});
  // An empty needle would be found in any input, so it must not count: "also" matches through "zz"
  // alone.
  const std::vector<IntelTell> blank{{"blank", {""}}, {"also", {"", "zz"}}};
  EXPECT_EQ(names("zz", blank), std::vector<std::string>{"also"});
  EXPECT_TRUE(names("", tells).empty());
}

TEST(TechniqueTags, OrderOfFirstAppearance) {
  EXPECT_EQ(heuristic_rule_catalogue({"packed-section", "packer-section-name", "cmd-fetch"}),
            (std::vector<std::string>{"T1027", "T1105"}));
  // An unknown name adds nothing, and the tags are not sorted: T1204 comes before T1059.
  EXPECT_EQ(heuristic_rule_catalogue({"unknown", "office-macro-project", "invoke-expression", "rtl-override-name"}),
            (std::vector<std::string>{"T1204", "T1059"}));
  // Names are compared with their case: "cmd-fetch" gave T1105 above, "Cmd-Fetch" gives nothing.
  EXPECT_TRUE(heuristic_rule_catalogue({"eicar-test", "Cmd-Fetch"}).empty());
}

TEST(Correlation, ScoresAddUpPerTree) {
  // Shared by all the calls below, so their order matters: parent 100 goes 0.3, 0.6, 0.9 and so
  // from clean through inconclusive to prevention.
  ProcessTreeCorrelator c;
  auto signal = [](std::uint32_t pid, std::uint32_t parent, float w) {
    return LineageSignal{"spawn", "child", pid, parent, w};
  };
  EXPECT_TRUE(std::holds_alternative<ScanClean>(correlate_process_tree(c, signal(201, 100, 0.3f))));
  const auto second = correlate_process_tree(c, signal(202, 100, 0.3f));
  ASSERT_TRUE(std::holds_alternative<ScanInconclusive>(second));
  EXPECT_EQ(std::get<ScanInconclusive>(second).message, "correlated score 0.60 below block threshold");
  const auto third = correlate_process_tree(c, signal(203, 100, 0.3f));
  ASSERT_TRUE(std::holds_alternative<ScanPrevention>(third));
  const auto& p = std::get<ScanPrevention>(third);
  EXPECT_EQ(p.reason, "correlated process-tree risk");
  EXPECT_EQ(p.rules, (std::vector<std::string>{"spawn:201:child", "spawn:202:child", "spawn:203:child"}));
  EXPECT_NEAR(p.score, 0.9f, 1e-6);

  // The score stops at 1.0; another tree starts from nothing.
  const auto capped = correlate_process_tree(c, signal(204, 100, 0.5f));
  // 0.9 + 0.5 would be 1.4; the cap yields exactly 1.0, so no tolerance is needed here.
  EXPECT_EQ(std::get<ScanPrevention>(capped).score, 1.0f);
  EXPECT_EQ(c.entries.at(100).key, 100u);

  // Without a parent the process is its own tree.
  EXPECT_TRUE(std::holds_alternative<ScanClean>(correlate_process_tree(c, signal(555, 0, 0.2f))));
  // Keyed by its own pid: under key 0, all processes without a parent would add up into one score.
  ASSERT_EQ(c.entries.count(555), 1u);
  EXPECT_EQ(c.entries.at(555).evidence, std::vector<std::string>{"spawn:555:child"});
}

}  // namespace
