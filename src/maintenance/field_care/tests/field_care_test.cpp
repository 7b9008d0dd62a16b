// The field-care visit over scripted services: its rows, findings, index and
// closing records, what it does when the posture or the persistence audit
// measured nothing, and the guarded safe-cache purge over folders laid out by
// the test.
#include "maintenance/field_care/field_care.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_injector.h"
#include "maintenance/health_trends/health_trends.h"
#include "maintenance/value_ledger/value_ledger.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Only free space and used percentage vary between tests. The fixed memory, swap and CPU readings
// each score 100 in the index, so a change in the score comes from what a test sets.
SessionMetrics metrics(double free_gb, double used_pct) {
  SessionMetrics m;
  m.capturedAt = "2025-03-06T10:00:00+00:00";
  m.freeDiskGb = free_gb;
  m.diskTotalGb = 500;
  m.diskUsedPct = used_pct;
  m.memUsedGb = 4;
  m.memTotalGb = 16;
  m.cpuPercent = 12;
  m.processCount = 210;
  m.swapUsedGb = 0.5;
  return m;
}

// The state decides whether anything was measured. The posture score is written by hand into each
// report, not derived from these checks.
posture::PostureCheck check(std::string state) {
  posture::PostureCheck c;
  c.id = "c";
  c.state = std::move(state);
  c.weight = 10;
  return c;
}

posture::PersistenceItem agent(std::string risk) {
  posture::PersistenceItem row;
  row.path = "HKCU\\Run\\x";
  row.risk = std::move(risk);
  return row;
}

// The single row an audit returns when it could list nothing. Its risk is "medium", so code that
// counts elevated rows has to recognise it first, or a failed audit would become a finding.
posture::PersistenceItem placeholder() {
  posture::PersistenceItem row;
  row.path = "persistence-audit";
  row.label = "Persistence audit";
  row.risk = "medium";
  row.reasons = {"Unavailable: persistence enumeration returned no entries. No entries invented."};
  return row;
}

// The services read the fixture's members when they are called, so a test can change them between
// runs. `home` is declared before the two environment overrides because their paths come from it;
// members are destroyed in reverse, so the overrides go before the folder does.
struct Visit : ::testing::Test {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv ledger{"OSTEL_LEDGER_ROOT", (home.path() / "ledger").string()};
  velk::testing::ScopedEnv trends{"OSTEL_TRENDS_ROOT", (home.path() / "trends").string()};
  std::vector<SessionMetrics> samples = {metrics(100, 50), metrics(100.3, 50)};
  std::size_t sample_at = 0;
  posture::PostureReport posture{80, "adequate", {check("pass"), check("warn")}, "t"};
  std::vector<posture::PersistenceItem> persistence = {agent("low"), agent("high")};
  std::vector<ThreatHit> hits;
  std::vector<PurgeTarget> targets;
  std::vector<std::string> events;

  FieldCareServices services() {
    FieldCareServices s;
    // Hands out the samples in order and then repeats the last one, so a one-element list gives
    // equal readings before and after. The list must not be empty, or size() - 1 wraps around and
    // the index runs past the end.
    s.metrics = [this] { return samples[std::min(sample_at++, samples.size() - 1)]; };
    s.space_lens = [] { return SpaceLensReport{{SpaceLensEntry{"a.iso", "/a.iso", 1.5, "Downloads"}}, "n", "t"}; };
    s.posture = [this] { return posture; };
    s.persistence = [this] { return persistence; };
    s.threat = [this] {
      ThreatScanReport r;
      r.hits = hits;
      r.summary = "Checked 3 folder(s) \u00b7 " + std::to_string(hits.size()) + " hit(s)";
      return r;
    };
    s.cache_targets = [this] { return targets; };
    return s;
  }
  // Runs one whole visit with a sink that accepts each event. `events` is not cleared here, so it
  // keeps growing when a test runs several visits.
  FieldCareResult run(bool purge) {
    return field_care_session(
        [this](std::string_view event, std::string_view payload) {
          // Name and payload are joined into one string so that a single comparison checks both.
          events.push_back(std::string(event) + " " + std::string(payload));
          return Status{};
        },
        purge, services());
  }
};

// Eight steps give a "run" row and an end row, while the skipped purge gives one "skip" row: 8 * 2
// + 1 = 17.
TEST_F(Visit, NineStepsWithoutThePurgeGiveSeventeenRowsAndTheirRecords) {
  const FieldCareResult r = run(false);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.steps.size(), 17u);
  ASSERT_EQ(events.size(), 17u);
  int ok = 0;
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    // The streamed rows and the returned rows must agree in content and in order, since a page may
    // show either.
    EXPECT_EQ(events[i], "field-care-progress " + step_row_json(r.steps[i]));
    ok += r.steps[i].status == "ok";
  }
  // The end rows are the odd ones from 1 to 13, and row 16. Row 14 is the skip, which shifts the
  // last step to rows 15 and 16.
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(r.steps[0], (StepRow{"snapshot_before", "Capture before metrics", "run", "Reading vitals\u2026"}));
  EXPECT_EQ(r.steps[1].summary, "100.0 GB free \u00b7 CPU 12% \u00b7 210 processes");
  EXPECT_EQ(r.steps[3].summary, "Disk 50% used \u00b7 RAM 4.0/16.0 GB \u00b7 swap 0.5 GB");
  EXPECT_EQ(r.steps[5].summary, "1 large items mapped");
  EXPECT_EQ(r.steps[7].summary, "Score 80 \u00b7 adequate");
  EXPECT_EQ(r.steps[9].summary, "2 agents \u00b7 1 elevated risk");
  EXPECT_EQ(r.steps[13].summary, "0 suspicious script(s)");
  EXPECT_EQ(r.steps[14], (StepRow{"safe_caches", "Safe large-cache purge", "skip",
                                  "Skipped \u2014 enable purge on the Full System Scan panel if the client agreed."}));
  EXPECT_EQ(r.steps[16].summary, "100.3 GB free (\u0394 +0.30 GB)");
  // Plain subtraction of these doubles gives slightly less than 0.3, so exact equality holds only
  // if the visit rounds the difference.
  EXPECT_EQ(r.freedDiskGb, 0.3);
  // Only the persistence finding: adequate posture raises none.
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].detail, "1 LaunchAgent/Daemon entr(y/ies) marked medium/high risk.");
  // Gatekeeper is not inspected, so it leaves the denominator: 96 of 100.
  EXPECT_EQ(r.ostelIndex.usedWeight, 96u);
  EXPECT_EQ(r.ostelIndex.maxWeight, 100u);
  // Integer division: 9140 / 96 is 95.2, kept as 95. Posture adds its own score of 80, and the one
  // elevated agent brings persistence down to 80.
  EXPECT_EQ(r.ostelIndex.score, (25 * 100 + 20 * 100 + 10 * 100 + 10 * 100 + 20 * 80 + 8 * 100 + 3 * 80) / 96u);
  EXPECT_EQ(r.summary, "Full System Scan complete \u2014 VELK Index 95 (strong), posture 80, 0 threat hit(s), \u0394 disk +0.30 GB.");

  // One restraint pair (no reclaim without the purge) and one trend sample.
  const auto entries = value_ledger::ledger_read_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, value_ledger::LedgerEntryKind::Restraint);
  // The Gatekeeper step inspects nothing here, so it is no check with nothing to fix.
  EXPECT_EQ(entries[0].amount, 7);
  // The step count in the evidence matches the amount above, 7, and not the 8 rows that ended
  // "ok".
  EXPECT_EQ(entries[0].evidenceSummary,
            "Full System Scan visit \u00b7 7 step(s) ok \u00b7 posture 80 \u00b7 threats 0 \u00b7 \u0394 disk +0.30 GB");
  EXPECT_THAT(entries[0].source.sessionId, StartsWith("fieldcare-"));
  const auto trend = health_trends::load_trend_samples();
  ASSERT_EQ(trend.size(), 1u);
  EXPECT_EQ(trend[0].note, "field_care_run");
  EXPECT_EQ(trend[0].freeDiskGb, 100.3);
  EXPECT_EQ(trend[0].memTotalGb, 16.0);
  EXPECT_EQ(trend[0].postureScore, 80u);
  EXPECT_EQ(trend[0].ostelIndexScore, 95u);
  EXPECT_EQ(trend[0].ssdWearPct, std::nullopt);
}

// The disk finding starts at 85% and turns critical at 92%, both inclusive; 84 and 91.9 probe just
// below each limit. The second half checks the order of posture and threat findings and the cap on
// the latter.
TEST_F(Visit, FindingsFollowTheirThresholdsInOrder) {
  struct Case {
    double used_pct;
    const char* disk_severity;  // none when ""
  };
  for (const Case& c : {Case{84, ""}, Case{85, "warn"}, Case{91.9, "warn"}, Case{92, "critical"}}) {
    samples = {metrics(10, c.used_pct)};
    sample_at = 0;
    const FieldCareResult r = run(false);
    // The default "high" agent raises a finding of its own in each run, so the list is not empty
    // at 84% either. The title tells whether the disk finding came first.
    const bool raised = !r.findings.empty() && r.findings[0].title == "Disk space pressure";
    EXPECT_EQ(raised, std::string(c.disk_severity) != "") << c.used_pct;
    if (raised) EXPECT_EQ(r.findings[0].severity, c.disk_severity) << c.used_pct;
  }
  // Half-full disk and a low-risk agent silence those two findings, leaving posture and threats.
  // `sample_at` needs no reset here because the metrics service stops at the last sample.
  samples = {metrics(10, 50)};
  posture = {45, "weak", {check("fail"), check("pass")}, "t"};
  persistence = {agent("low")};
  for (int i = 0; i < 9; ++i) {
    ThreatHit hit;
    hit.path = "/p" + std::to_string(i);
    hit.family = "Fam";
    hit.severity = "high";
    hit.detail = "d";
    hits.push_back(hit);
  }
  const FieldCareResult r = run(false);
  ASSERT_EQ(r.findings.size(), 7u);  // the posture, then six of the nine hits
  EXPECT_EQ(r.findings[0], (FieldCareFinding{"warn", "Security posture below target", "Posture score 45 (weak)",
                                             "Open Vovizive Zadadu and remediate failing checks with client consent."}));
  EXPECT_EQ(r.findings[1], (FieldCareFinding{"high", "Threat: Fam", "/p0 \u2014 d",
                                             "Review in Threat Detection; quarantine with consent."}));
  // The cap limits the findings, not the count: all nine hits are still reported.
  EXPECT_EQ(r.threatHitCount, 9u);
  // Input 5 is the threat factor. One hit scores 75 in the index test below; nine leave nothing.
  EXPECT_EQ(r.ostelIndex.inputs[5].score, 0u);
}

// A missing measurement must differ from both a good and a bad one: no finding, no elevated count,
// and no weight in the index.
TEST_F(Visit, WhatWasNotMeasuredIsNeverCountedAsHealthy) {
  // No posture check could run: the report says 0, "critical".
  posture = {0, "critical", {check("unknown"), check("unknown")}, "t"};
  persistence = {placeholder()};
  const FieldCareResult r = run(false);
  EXPECT_EQ(r.steps[7].summary, "Posture not measured (no check could run)");
  EXPECT_EQ(r.steps[9].summary, "Unavailable: persistence enumeration returned no entries. No entries invented.");
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.postureScore, 0u);
  // The report's own "critical" is replaced, because a score of 0 here means that no check ran.
  // The score stays 0, so readers need the verdict to tell the two apart.
  EXPECT_EQ(r.postureVerdict, "unknown");
  EXPECT_EQ(r.persistenceRiskCount, 0u);
  const auto& in = r.ostelIndex.inputs;
  ASSERT_EQ(in.size(), 8u);
  EXPECT_EQ(in[4], (IndexFactor{"security_posture", "Security posture", 20, false, std::nullopt,
                                "Posture not measured \u2014 weight omitted from denominator."}));
  EXPECT_EQ(in[6], (IndexFactor{"gatekeeper_bypass", "Gatekeeper-bypass heuristics", 4, false, std::nullopt,
                                "Not inspected on this system \u2014 weight omitted from denominator."}));
  EXPECT_EQ(in[7], (IndexFactor{"persistence_risk", "Persistence risk items", 3, false, std::nullopt,
                                "Persistence audit could not enumerate \u2014 weight omitted from denominator."}));
  // Posture (20), Gatekeeper (4) and persistence (3) drop out: 100 - 27 = 73. The remaining
  // factors each score 100, so the index is 100 over the smaller denominator.
  EXPECT_EQ(r.ostelIndex.usedWeight, 73u);
  EXPECT_EQ(r.ostelIndex.score, 100u);
  EXPECT_THAT(r.ostelIndex.howCalculated, HasSubstr("(max 100; this visit used 73)."));
  EXPECT_THAT(r.summary, HasSubstr(", posture \u2014, 0 threat hit(s),"));
  // Neither the posture, the persistence audit nor the Gatekeeper step could look.
  EXPECT_THAT(value_ledger::ledger_read_entries().at(0).evidenceSummary, HasSubstr("visit \u00b7 5 step(s) ok \u00b7 posture \u2014 \u00b7 "));
  // Stored as absent and not as 0, so the posture series shows a gap at this visit instead of a
  // drop.
  EXPECT_EQ(health_trends::load_trend_samples().at(0).postureScore, std::nullopt);
}

// Calls the index directly with readings that lower the factors by different amounts, so a swapped
// weight or a wrong rounding changes the result.
TEST(VelkIndex, ScoresRoundDownOverTheWeightsThatWereMeasured) {
  SessionMetrics a = metrics(10, 95);  // disk 20
  a.memTotalGb = 0;                    // memory left out
  a.swapUsedGb = 4;                    // 30
  a.cpuPercent = 60;                   // 75
  // After the metrics come a posture score of 100, one threat hit and two elevated persistence
  // items.
  const OstelIndex idx = compute_ostel_index({a, 100u, 1, 2u});
  EXPECT_FALSE(idx.inputs[1].available);
  EXPECT_EQ(idx.inputs[1].detail, "Memory total unavailable \u2014 weight omitted from denominator.");
  // Memory (20) and Gatekeeper (4) are left out: 100 - 24 = 76.
  EXPECT_EQ(idx.usedWeight, 76u);
  // 4330 / 76 is 56.97, which must come out as 56; rounding to nearest would give 57.
  EXPECT_EQ(idx.score, (25 * 20 + 10 * 30 + 10 * 75 + 20 * 100 + 8 * 75 + 3 * 60) / 76u);
  EXPECT_EQ(idx.verdict, "weak");
  EXPECT_EQ(idx.inputs[7].detail, "2 elevated persistence item(s)");
  EXPECT_EQ(compute_ostel_index({metrics(1, 10), 100u, 0, 0u}).verdict, "strong");
}

// ---- the purge ----------------------------------------------------------

struct Purge : Visit {
  // The base fixture is built first, so `home` already exists here, and `local` must precede the
  // override that uses it.
  fs::path local = home.path() / "local";
  velk::testing::ScopedEnv local_env{"LOCALAPPDATA", local.string()};
  // Points the home folder into the temporary directory, so the refusal rules are tested against
  // folders the test owns.
  velk::testing::ScopedEnv user_env{"USERPROFILE", (home.path() / "user").string()};

  // Lays out one file at the top and one two levels down, so a purge that does not descend leaves
  // something behind. The few bytes written do not matter: the size that counts is the one given
  // in the PurgeTarget.
  fs::path cache(const std::string& name) {
    const fs::path p = local / name;
    EXPECT_TRUE(velk::testing::write_file(p / "a.bin", "aaaa"));
    EXPECT_TRUE(velk::testing::write_file(p / "sub" / "deep" / "b.bin", "bb"));
    return p;
  }
};

// The folder itself must survive, its content must go, and links in it must be removed as links
// without touching what they point to.
TEST_F(Purge, EmptiesTheLargeFoldersKeepingThemAndNeverEnteringALink) {
  const fs::path outside = home.path() / "outside";
  ASSERT_TRUE(velk::testing::write_file(outside / "keep.txt", "keep"));
  const fs::path big = cache("BigCache");
  // A walk that followed this link would delete keep.txt, which lies outside the target.
  fs::create_directory_symlink(outside, big / "link-to-outside");
  fs::create_symlink(outside / "keep.txt", big / "file-link");
  // The sizes sit on either side of the 100 MB limit, so 99.9 leaves the second folder untouched.
  // The reported "~120 MB" is the first target's stated size, not what was deleted.
  targets = {{"BigCache", big.string(), 120}, {"Small", cache("SmallCache").string(), 99.9}};
  samples = {metrics(100, 50), metrics(100.12, 50)};
  const FieldCareResult r = run(true);
  EXPECT_EQ(r.steps[14], (StepRow{"safe_caches", "Safe large-cache purge", "run", "Purging caches \u2265100 MB (max 5)\u2026"}));
  EXPECT_EQ(r.steps[15], (StepRow{"safe_caches", "Safe large-cache purge", "ok", "Purged 1 large cache folder(s), ~120 MB."}));
  EXPECT_TRUE(fs::is_directory(big));
  EXPECT_TRUE(fs::is_empty(big));
  EXPECT_EQ(velk::testing::read_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(local / "SmallCache" / "a.bin"));
  // With the purge on, its step also has a start and an end row: 9 * 2 = 18.
  ASSERT_EQ(r.steps.size(), 18u);
  // The freed space is recorded as measured, beside the visit's restraint record.
  const auto entries = value_ledger::ledger_read_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, value_ledger::LedgerEntryKind::Measured);
  // A gigabyte is 2^30 bytes here: 0.12 * 1073741824 is 128849018.88, and the cast drops the
  // fraction.
  EXPECT_EQ(entries[0].amount, static_cast<std::int64_t>(0.12 * 1073741824.0));
  EXPECT_EQ(entries[0].source.interventionId, "field_care_safe_cache_purge");
  EXPECT_EQ(entries[0].evidenceSummary,
            "Full System Scan safe-cache purge \u00b7 \u0394 free disk +0.12 GB (floored to bytes for ledger)");
  // One more than in a visit without the purge, because the purge step now ended "ok" as well.
  EXPECT_EQ(entries[1].amount, 8);
}

TEST_F(Purge, OnlyTheFirstFiveLargeTargetsCountAndNoneFoundSaysSo) {
  std::vector<PurgeTarget> seven;
  // Each target is exactly 100 MB, which shows that the limit is inclusive. Indexes 0 to 4 are
  // taken, 5 * 100 = 500 MB, so Cache4 is the last one emptied and Cache5 the first one kept.
  for (int i = 0; i < 7; ++i) seven.push_back({"c", cache("Cache" + std::to_string(i)).string(), 100});
  EXPECT_EQ(purge_large_caches(seven).summary, "Purged 5 large cache folder(s), ~500 MB.");
  EXPECT_TRUE(fs::is_empty(local / "Cache4"));
  EXPECT_FALSE(fs::is_empty(local / "Cache5"));
  EXPECT_EQ(purge_large_caches({{"c", (local / "Cache5").string(), 99}}).summary,
            "No user caches \u2265100 MB found to purge safely.");
  // A small visit frees less than 0.05 GB: no reclaim record.
  targets = {};
  // The purge runs without targets and the disk gains 0.04 GB, so the ledger holds the restraint
  // record alone.
  samples = {metrics(100, 50), metrics(100.04, 50)};
  run(true);
  EXPECT_EQ(value_ledger::ledger_read_entries().size(), 1u);
}

// Covers the guard on its own, then its effect inside a purge, then a removal that fails halfway.
TEST_F(Purge, RefusesWhatIsNoCacheFolderAndStopsAFolderAtItsFirstFailure) {
  const fs::path user = home.path() / "user";
  fs::create_directories(user / "Documents");
  fs::create_directories(local / "OSTEL");
  const fs::path real = cache("RealCache");
  fs::create_directory_symlink(real, local / "LinkedCache");
  const std::vector<fs::path> refused = {user,                          // the home folder
                                         home.path(),                   // above it
                                         local,                         // LOCALAPPDATA itself
                                         local / "LinkedCache",          // a link
                                         real / "a.bin",                 // a file
                                         "/",                           // a drive root
                                         "/usr",                        // a system location
                                         "relative/cache"};
  // Having a value means refused. The path is printed because one failing entry would otherwise be
  // hard to find in the loop.
  for (const fs::path& p : refused) EXPECT_TRUE(cache_folder_refusal(p).has_value()) << p;
  // An ordinary folder under LOCALAPPDATA passes, which shows that the guard does not simply
  // refuse everything.
  EXPECT_EQ(cache_folder_refusal(real), std::nullopt);
  {
    // A folder that holds one of the product's data folders.
    const fs::path holder = cache("HolderCache");
    // Moves the trend store below the holder until the block ends. Emptying the holder would then
    // delete recorded samples, so it is refused, while a sibling branch that does not contain the
    // store is still accepted.
    velk::testing::ScopedEnv moved("OSTEL_TRENDS_ROOT", (holder / "sub" / "trends").string());
    EXPECT_TRUE(cache_folder_refusal(holder).has_value());
    EXPECT_EQ(cache_folder_refusal(holder / "sub" / "deep"), std::nullopt);
  }
  EXPECT_EQ(cache_folder_refusal(user / "Documents"), std::nullopt);

  // The refused target is reported and left alone, yet the next one is still emptied. One refusal
  // is enough to turn the status into "fail".
  const PurgeOutcome home_as_temp = purge_large_caches({{"TEMP", user.string(), 500}, {"ok", real.string(), 100}});
  EXPECT_EQ(home_as_temp.status, "fail");
  EXPECT_EQ(home_as_temp.summary, "Partial purge. " + user.string() + ": refused \u2014 not a removable cache folder");
  EXPECT_TRUE(fs::exists(user / "Documents"));
  EXPECT_TRUE(fs::is_empty(real));

  // A removal that fails ends that folder there; the next target is taken.
  const fs::path first = cache("First"), second = cache("Second");
  velk::platform::testing::FaultInjector faults;
  // Fails only the first removal, which falls in the first folder; later removals work again. That
  // separates stopping one folder from stopping the whole purge.
  faults.fail_nth(velk::platform::FileOp::Remove, 1, std::make_error_code(std::errc::device_or_resource_busy));
  // Active until the end of the test. `faults` is declared earlier so that it outlives this
  // override.
  velk::ScopedOverride<velk::platform::FileOpFaults> use(faults);
  const PurgeOutcome partial = purge_large_caches({{"a", first.string(), 100}, {"b", second.string(), 100}});
  EXPECT_EQ(partial.status, "fail");
  EXPECT_EQ(partial.summary, "Partial purge. " + first.string() + ": " +
                                 std::make_error_code(std::errc::device_or_resource_busy).message());
  EXPECT_FALSE(fs::is_empty(first));
  EXPECT_TRUE(fs::is_empty(second));
}

}  // namespace
}  // namespace velk::maintenance
