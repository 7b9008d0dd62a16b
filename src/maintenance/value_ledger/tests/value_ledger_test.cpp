// The value ledger: the two recorders (the comparison line, the entry line
// that points at it, the metric keys, what a failed append leaves), the
// reading rules, the totals and the snapshot.

#include "maintenance/value_ledger/value_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <velk/platform/process_identity.h>
#include "fake_clock.h"

#include "velk/base/json/codec.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk::value_ledger;
using velk::testing::read_file;
namespace json = velk::json;

namespace {

// The members depend on each other in order: root takes its path from home, and use_clock refers
// to clock. The frozen time 1741255200500 ms is 2025-03-06T10:00:00.500 UTC, the text expected in
// the recorded lines.
struct ValueLedger : ::testing::Test {
  velk::testing::TempDir home;
  // Points the ledger at a folder inside the temporary one. It is not created here, so the
  // recorders have to make it themselves.
  velk::testing::ScopedEnv root{"OSTEL_LEDGER_ROOT", (home.path() / "ledger").string()};
  velk::platform::testing::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1741255200500))};
  velk::ScopedOverride<velk::platform::Clock> use_clock{clock};
};

// "prefix-<ms>-<pid>": the millisecond part, or -1 when the id has another form.
long long id_ms(const std::string& id, std::string_view prefix) {
  const std::string pid = "-" + std::to_string(velk::platform::process_identity().pid());
  // The length test makes sure that something stands between prefix and process id before the part
  // is cut out.
  if (id.rfind(std::string(prefix) + "-", 0) != 0 || id.size() <= prefix.size() + pid.size() + 1 ||
      id.compare(id.size() - pid.size(), pid.size(), pid) != 0) {
    return -1;
  }
  // In "cmp-1741255200500-42" the number starts at 3 + 1 = 4 and has 20 - 3 - 3 - 1 = 13 digits.
  return std::stoll(id.substr(prefix.size() + 1, id.size() - pid.size() - prefix.size() - 1));
}

// Compares whole file contents, so the order of the fields, the explicit nulls and the closing
// newline are all part of what is fixed here.
TEST_F(ValueLedger, ReclaimWritesTheComparisonThenTheEntryThatNamesIt) {
  auto entry = record_reclaim_outcome("quarantine-1", "opt-b", 1048576, "moved", std::nullopt);
  ASSERT_TRUE(entry) << entry.error();
  // The ids cannot be known beforehand, so they are taken from the returned entry and put into the
  // expected lines.
  const std::string cmp_id = entry->source.comparisonId;
  // Ids are strictly increasing in the process: never before the clock's
  // millisecond, and the entry's after its comparison's.
  EXPECT_GE(id_ms(cmp_id, "cmp"), 1741255200500);
  // A strict comparison although the clock stands still: the two ids may not share a number.
  EXPECT_GT(id_ms(entry->id, "le"), id_ms(cmp_id, "cmp"));
  const std::string cmp = read_file(home.path() / "ledger" / "comparisons.jsonl");
  EXPECT_EQ(cmp, "{\"id\":\"" + cmp_id +
                     "\",\"sessionId\":\"quarantine-1\",\"interventionId\":\"opt-b\",\"domain\":\"storageReclaimedBytes\","
                     "\"beforeValue\":0,\"afterValue\":1048576,\"unit\":\"bytes\",\"outcome\":\"improved\","
                     "\"material\":true,\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"note\":\"moved\"}\n");
  // The entry repeats the amount, the note and the time of its comparison. Its comparisonId is the
  // only link between the two files.
  EXPECT_EQ(read_file(home.path() / "ledger" / "entries.jsonl"),
            "{\"id\":\"" + entry->id +
                "\",\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"kind\":\"measured\",\"domain\":"
                "\"storageReclaimedBytes\",\"amount\":1048576,\"unit\":\"bytes\",\"titleMetricKey\":"
                "\"storage.reclaimed_bytes.measured\",\"evidenceSummary\":\"moved\",\"assumptionLabel\":null,"
                "\"source\":{\"comparisonId\":\"" +
                cmp_id + "\",\"sessionId\":\"quarantine-1\",\"interventionId\":\"opt-b\"}}\n");
  // The folder is the user's alone, and so are the files.
  EXPECT_EQ(fs::status(home.path() / "ledger").permissions() & fs::perms::all, fs::perms::owner_all);
  // Masking with perms::all leaves just the read, write and execute bits to compare: 0600 for the
  // file, 0700 for the folder above.
  EXPECT_EQ(fs::status(home.path() / "ledger" / "entries.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A visit that changed nothing is recorded too. Its comparison is marked notApplicable and not
// material, has no intervention, and carries the number of checks as its afterValue.
TEST_F(ValueLedger, RestraintWritesANonMaterialComparisonAndARestraintEntry) {
  auto entry = record_restraint_outcome("fieldcare-9", 8, "Full System Scan visit", std::nullopt);
  ASSERT_TRUE(entry) << entry.error();
  const std::string cmp_id = entry->source.comparisonId;
  EXPECT_EQ(read_file(home.path() / "ledger" / "comparisons.jsonl"),
            "{\"id\":\"" + cmp_id +
                "\",\"sessionId\":\"fieldcare-9\",\"interventionId\":null,\"domain\":\"checksRun\","
                "\"beforeValue\":0,\"afterValue\":8,\"unit\":\"count\",\"outcome\":\"notApplicable\","
                "\"material\":false,\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"note\":\"Full System Scan visit\"}\n");
  EXPECT_EQ(read_file(home.path() / "ledger" / "entries.jsonl"),
            "{\"id\":\"" + entry->id +
                "\",\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"kind\":\"restraint\",\"domain\":"
                "\"checksRun\",\"amount\":8,\"unit\":\"count\",\"titleMetricKey\":\"visit.restraint.checks_run\","
                "\"evidenceSummary\":\"Full System Scan visit\",\"assumptionLabel\":null,\"source\":{\"comparisonId\":\"" +
                cmp_id + "\",\"sessionId\":\"fieldcare-9\",\"interventionId\":null}}\n");
  // A metric key from the caller replaces the default one.
  EXPECT_EQ(record_restraint_outcome("m30-1", 1, "e", std::string("m30.scheduled_maintenance.checks_run"))->titleMetricKey,
            "m30.scheduled_maintenance.checks_run");
  // A key made of blanks counts as not given.
  EXPECT_EQ(record_restraint_outcome("m30-1", 1, "e", std::string(" \t"))->titleMetricKey, "visit.restraint.checks_run");
}

TEST_F(ValueLedger, RecordingsInOneMillisecondGetIdsOfTheirOwn) {
  // Six recordings with the clock standing still, as the maintenance runner
  // makes them: every comparison id is new and each entry names its own.
  std::set<std::string> ids;
  // Starts at 0, below any real id, so the first comparison passes whatever its number.
  long long last = 0;
  for (int i = 0; i < 6; ++i) {
    auto e = record_restraint_outcome("m30-1", 1, "e", std::nullopt);
    ASSERT_TRUE(e);
    // Compares across the prefixes: each new comparison must come after the entry of the recording
    // before it, so "cmp" and "le" ids share one rising sequence.
    EXPECT_GT(id_ms(e->source.comparisonId, "cmp"), last);
    last = id_ms(e->id, "le");
    // insert reports false for an id already in the set, which would be a duplicate.
    EXPECT_TRUE(ids.insert(e->source.comparisonId).second);
  }
  // An id drawn directly must continue the same sequence as those used by the recorders.
  EXPECT_GT(id_ms(new_ledger_id("le"), "le"), last);
  const auto entries = ledger_read_entries();
  ASSERT_EQ(entries.size(), 6u);
  // The set above saw the returned entries; this looks at the ones read back from the file.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_NE(entries[i].source.comparisonId, entries[i - 1].source.comparisonId);
}

TEST_F(ValueLedger, MetricKeys) {
  EXPECT_EQ(record_reclaim_outcome("s", "i", 1, "e", std::string("   "))->titleMetricKey,
            "storage.reclaimed_bytes.measured");
  // Blanks decide only whether a key was given. One with content is kept as it is, its leading
  // space included.
  EXPECT_EQ(record_reclaim_outcome("s", "i", 1, "e", std::string(" m26.space_map.reclaimed_bytes.measured"))
                ->titleMetricKey,
            " m26.space_map.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("space_map"), "m26.space_map.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("cloud_storage"), "m28.cloud_storage.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("email_optimizer"), "m32.email_optimizer.reclaimed_bytes.measured");
  // Feature names are matched exactly. Another spelling gives no key at all, not a default one.
  EXPECT_EQ(reclaim_metric_key("Space_Map"), std::nullopt);
  EXPECT_EQ(default_metric_key(LedgerDomain::ChecksRun, LedgerEntryKind::Restraint), "visit.restraint.checks_run");
  // Reclaimed bytes have a default only as a measured entry; with the restraint kind they fall to
  // the generic key.
  EXPECT_EQ(default_metric_key(LedgerDomain::StorageReclaimedBytes, LedgerEntryKind::Restraint), "ledger.generic");
}

TEST_F(ValueLedger, AFailedAppendStopsTheRecording) {
  // The entries file cannot be appended to: the comparison stays, alone.
  fs::create_directories(home.path() / "ledger" / "entries.jsonl");
  // A folder stands where the entries file should be, so the append fails although the ledger
  // folder itself can be written.
  EXPECT_FALSE(record_reclaim_outcome("s", "i", 5, "e", std::nullopt));
  // The comparison is written first and is not taken back when the entry fails, so a comparison
  // without an entry is a state readers may meet.
  EXPECT_NE(read_file(home.path() / "ledger" / "comparisons.jsonl").find("\"afterValue\":5"), std::string::npos);

  // The folder cannot be made: nothing at all.
  velk::testing::write_file(home.path() / "blocker", "x");
  // Replaces the fixture's setting until the end of the test. The path runs through "blocker", an
  // ordinary file, so no folder can be created below it.
  velk::testing::ScopedEnv blocked{"OSTEL_LEDGER_ROOT", (home.path() / "blocker" / "ledger").string()};
  auto failed = record_reclaim_outcome("s", "i", 5, "e", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

// One valid line with the given kind, domain, amount, unit and time.
std::string line(std::string_view kind, std::string_view amount, std::string_view unit = "bytes",
                 std::string_view at = "2025-03-01T10:00:00+00:00", std::string_view domain = "storageReclaimedBytes") {
  // The amount is inserted as raw text without quotes, which lets a case pass 1.5 or a number too
  // large for the type. Doubled braces stand for single ones in the format.
  return fmt::format(
      R"({{"id":"le-1","recordedAt":"{}","kind":"{}","domain":"{}","amount":{},"unit":"{}","titleMetricKey":"k",)"
      R"("evidenceSummary":"e","assumptionLabel":null,"source":{{"comparisonId":"cmp-1","sessionId":"s","interventionId":"i"}}}})",
      at, kind, domain, amount, unit);
}

// Most lines break one rule each, so a line wrongly accepted shows up as an extra entry. Blank
// lines are skipped without ending the reading.
TEST(ValueLedgerReading, SkipsWhatIsNotOneEntryAndStopsAtBytesThatAreNotText) {
  const std::string good = line("measured", "1");
  const std::string text =
      good + "\n" +
      line("guess", "2") + "\n" +                               // unknown kind
      line("measured", "1.5") + "\n" +                          // not an integer
      line("measured", "9223372036854775808") + "\n" +          // past the signed 64-bit range
      line("measured", "3") + " x\n" +                          // text after the object
      R"({"id":"le-1","id":"le-2","recordedAt":"t","kind":"measured","domain":"checksRun","amount":1,"unit":"u",)"
      R"("titleMetricKey":"k","evidenceSummary":"e","source":{"comparisonId":"c","sessionId":"s"}})" "\n"  // id twice
      R"({"recordedAt":"t","kind":"measured","domain":"checksRun","amount":1,"unit":"u","titleMetricKey":"k",)"
      R"("evidenceSummary":"e","source":{"comparisonId":"c","sessionId":"s"}})" "\n"  // no id
      R"({"id":5,"recordedAt":"t","kind":"measured","domain":"checksRun","amount":1,"unit":"u","titleMetricKey":"k",)"
      R"("evidenceSummary":"e","source":{"comparisonId":"c","sessionId":"s"}})" "\n"  // wrong type
      "\n   \t\n" +
      // Read: no assumptionLabel, no interventionId, an unknown key, CR LF.
      R"({"extra":[1],"id":"le-9","recordedAt":"t","kind":"estimate","domain":"checksRun","amount":-4,"unit":"u",)"
      R"("titleMetricKey":"k","evidenceSummary":"e","source":{"comparisonId":"c","sessionId":"s"}})" "\r\n" +
      "\xff\xfe\n" +  // not UTF-8: the reading ends here
      good + "\n";
  const auto entries = ledger_entries_from_text(text);
  // Only the first line and le-9 count. The last line is valid but stands after the bytes that are
  // not UTF-8; a reader that skipped those and went on would return 3.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].amount, 1);
  // This line shows what the reader tolerates: an unknown key, absent optional fields, a negative
  // amount and a carriage return before the newline.
  EXPECT_EQ(entries[1].id, "le-9");
  EXPECT_EQ(entries[1].kind, LedgerEntryKind::Estimate);
  EXPECT_EQ(entries[1].assumptionLabel, std::nullopt);
  EXPECT_EQ(entries[1].source.interventionId, std::nullopt);
  // A field left out of the input is written back as an explicit null, so reading a line and
  // writing it again need not give the same bytes.
  EXPECT_NE(json::encode(entries[1]).find("\"assumptionLabel\":null,"), std::string::npos);
  EXPECT_NE(json::encode(entries[1]).find("\"interventionId\":null}"), std::string::npos);
}

// The lines go through the real reader, and the other fields are the totals and the message
// expected from them. The text in what labels a failed check.
struct TotalsCase {
  const char* what;
  std::vector<std::string> lines;
  std::vector<DomainTotal> measured;
  std::uint32_t restraint_checks;
  std::uint32_t restraint_entries;
  std::string message;
};

TEST(ValueLedgerTotals, SumsEachKindAsItCounts) {
  const std::string i64max = "9223372036854775807";
  // Sums stop at the largest value of their type instead of wrapping: INT64_MAX + 1 stays
  // INT64_MAX, still with two entries counted. Restraint checks are held in 32 bits, so
  // 4,294,967,296 becomes 4,294,967,295, where keeping the low bits would give 0. Likewise 3 +
  // 4,294,967,297 would come out as 4. A restraint of -5 adds no checks but still counts as a
  // visit.
  const std::vector<TotalsCase> cases = {
      {"two restraint visits", {line("restraint", "1", "count", "t", "checksRun"), line("restraint", "9", "count", "t", "checksRun")},
       {}, 10, 2,
       "10 check(s) recorded across 2 restraint visit(s) \u2014 nothing material needed. That is the result you want."},
      {"one pair of domain and unit", {line("measured", "100"), line("measured", "50")},
       {{LedgerDomain::StorageReclaimedBytes, 150, "bytes", 2}}, 0, 0, ""},
      {"units compared exactly", {line("measured", "100"), line("measured", "50", "Bytes")},
       {{LedgerDomain::StorageReclaimedBytes, 100, "bytes", 1}, {LedgerDomain::StorageReclaimedBytes, 50, "Bytes", 1}}, 0, 0, ""},
      {"measured saturates", {line("measured", i64max), line("measured", "1")},
       {{LedgerDomain::StorageReclaimedBytes, INT64_MAX, "bytes", 2}}, 0, 0, ""},
      {"a negative restraint counts the visit only", {line("restraint", "-5", "count")}, {}, 0, 1,
       "0 check(s) recorded across 1 restraint visit(s) \u2014 nothing material needed. That is the result you want."},
      // The whole amount, not its low 32 bits.
      {"2^32 checks", {line("restraint", "4294967296", "count")}, {}, 4294967295u, 1,
       "4294967295 check(s) recorded across 1 restraint visit(s) \u2014 nothing material needed. That is the result you want."},
      {"2^32 + 1 checks after 3", {line("restraint", "3", "count"), line("restraint", "4294967297", "count")}, {}, 4294967295u, 2,
       "4294967295 check(s) recorded across 2 restraint visit(s) \u2014 nothing material needed. That is the result you want."},
      {"inconclusive and regression are counted, not summed", {line("inconclusive", "7"), line("regression", "7")}, {}, 0, 0,
       "0 check(s) recorded across 0 restraint visit(s) \u2014 nothing material needed. That is the result you want."},
  };
  for (const TotalsCase& c : cases) {
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    const auto entries = ledger_entries_from_text(text);
    // Stops here if the reader dropped a line, since the totals below would then be wrong for
    // another reason.
    ASSERT_EQ(entries.size(), c.lines.size()) << c.what;
    const LedgerTotals t = ledger_totals(entries);
    EXPECT_EQ(t.measured, c.measured) << c.what;
    EXPECT_EQ(t.restraintCheckCount, c.restraint_checks) << c.what;
    EXPECT_EQ(t.restraintEntryCount, c.restraint_entries) << c.what;
    EXPECT_EQ(t.entryCount, c.lines.size()) << c.what;
    const ValueLedgerSnapshot snap = value_ledger_snapshot_of(entries, "/l");
    EXPECT_EQ(snap.restraintMessage, c.message) << c.what;
    // Depends on measured totals alone: a ledger that holds only restraint, inconclusive or
    // regression entries still counts as empty in this sense.
    EXPECT_EQ(snap.emptyIsRestraint, c.measured.empty()) << c.what;
  }
  // The table has no columns for these two counts, so its last case is repeated here to check
  // them.
  const LedgerTotals mixed = ledger_totals(ledger_entries_from_text(line("inconclusive", "7") + "\n" + line("regression", "7")));
  EXPECT_EQ(mixed.inconclusiveCount, 1u);
  EXPECT_EQ(mixed.regressionCount, 1u);
}

TEST_F(ValueLedger, SnapshotOfAnEmptyLedgerIsTheRestraintRecord) {
  const ValueLedgerSnapshot snap = build_value_ledger_snapshot();
  // Fixes the whole encoded snapshot, including the names and order of the fields. The ledger path
  // is encoded by the same encoder because it changes with each run and may need escaping.
  EXPECT_EQ(json::encode(snap),
            "{\"status\":{\"available\":true,\"stub\":false,\"reason\":\"Value Ledger is live \u2014 entries derive only "
            "from classified Comparisons and completed interventions. Empty ledgers show the restraint record, never "
            "invented totals.\",\"entryCount\":0,\"ledgerPath\":" + json::encode(std::string((home.path() / "ledger").string())) +
            "},\"entries\":[],\"totals\":{\"measured\":[],\"estimates\":[],\"restraintCheckCount\":0,"
            "\"restraintEntryCount\":0,\"inconclusiveCount\":0,\"regressionCount\":0,\"entryCount\":0,"
            "\"subscriptionCostGbpMinor\":null},\"emptyIsRestraint\":true,\"restraintMessage\":\"No ledger entries yet. "
            "After Full System Scan or a verified quarantine reclaim, this view shows an honest running account \u2014 "
            "never invented totals.\"}");
}

TEST_F(ValueLedger, NewestFirstByTheTimeTextKeepingFileOrderOnTies) {
  // The oldest time stands both first and last in the file, so neither file order nor its reverse
  // gives the expected result.
  ASSERT_TRUE(velk::testing::write_file(
      home.path() / "ledger" / "entries.jsonl",
      line("measured", "1", "bytes", "2025-03-01T10:00:00+00:00") + "\n" +
          line("measured", "2", "bytes", "2025-03-01T10:00:00.500+00:00") + "\n" +
          line("measured", "3", "bytes", "2025-03-01T10:00:00+00:00") + "\n"));
  std::vector<std::int64_t> order;
  for (const auto& e : list_ledger_entries()) order.push_back(e.amount);
  // Times are compared as text. The first two differ after the seconds, where '.' (0x2E) sorts
  // above '+' (0x2B), so the half second is newer. Entries 1 and 3 have equal times and stay in
  // file order.
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_EQ(build_value_ledger_status().entryCount, 3u);
  const ValueLedgerSnapshot snap = build_value_ledger_snapshot();
  EXPECT_EQ(snap.entries.front().amount, 2);
  // One measured entry is enough to clear the flag and the message with it.
  EXPECT_FALSE(snap.emptyIsRestraint);
  EXPECT_EQ(snap.restraintMessage, "");
}

// Eight threads make 40 recordings each, 320 in all, into the same two files. The evidence text is
// 200 to 459 characters long depending on the thread, so lines of different lengths compete.
TEST_F(ValueLedger, ConcurrentRecordersNeverMixTheirLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        (void)record_restraint_outcome("m30-" + std::to_string(t), 1, std::string(200 + t * 37, 'x'), std::nullopt);
      }
    });
  }
  // The threads must be finished before the files are read, or the counts would depend on timing.
  for (auto& th : threads) th.join();
  // Every line reads back, and every entry names a comparison of its own.
  const auto entries = ledger_read_entries();
  // The reader skips damaged lines without an error, so two lines run together would show as a
  // count below 320.
  ASSERT_EQ(entries.size(), 320u);
  std::set<std::string> cmp_ids;
  // A repeated comparison id would mean that two threads drew the same number.
  for (const auto& e : entries) EXPECT_TRUE(cmp_ids.insert(e.source.comparisonId).second) << e.source.comparisonId;
  std::size_t comparisons = 0;
  // Counts newlines by adding the result of the comparison, 1 or 0, for each character.
  for (const char c : read_file(home.path() / "ledger" / "comparisons.jsonl")) comparisons += c == '\n';
  EXPECT_EQ(comparisons, 320u);
}

// Reading and writing treat the same obstacle differently: the readers return nothing and report
// no error, while a recording fails.
TEST_F(ValueLedger, AFolderThatCannotBeMadeReadsAsAnEmptyLedger) {
  velk::testing::write_file(home.path() / "blocker", "x");
  velk::testing::ScopedEnv blocked{"OSTEL_LEDGER_ROOT", (home.path() / "blocker" / "ledger").string()};
  EXPECT_EQ(build_value_ledger_status().entryCount, 0u);
  // The snapshot does not tell an unusable folder from a ledger without entries.
  EXPECT_TRUE(build_value_ledger_snapshot().emptyIsRestraint);
  EXPECT_TRUE(list_ledger_entries().empty());
  // The caller of a recorder does learn that nothing was kept.
  EXPECT_FALSE(record_restraint_outcome("s", 1, "e", std::nullopt));
}

}  // namespace
