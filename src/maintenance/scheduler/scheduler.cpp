/*
 * Keeps the maintenance schedule on disk and runs its checks when a caller asks; no timer here
 * starts them. A run loads the schedule and the notice state, picks the rows to run, turns each
 * domain's reading into a CheckOutcome, hands trends and evidence on, and writes both files back
 * at the end. The rules and outcome builders work only on their arguments, the time included,
 * while the command bodies supply clock, files and readings.
 */
#include "maintenance/scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "dispatch/runtime.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/time.h"
#include "velk/platform/clock.h"
#include "velk/platform/folder_walk.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::uint64_t kSecondsPerDay = 86'400;
// Seven days: the time after a sent notice during which the same check stays quiet.
constexpr std::int64_t kNoticeQuietSecs = 604'800;
// The longest period whose length in nanoseconds still fits a signed 64-bit
// count; a stored period beyond it never comes due.
constexpr std::uint64_t kLongestComparablePeriodSecs = 9'000'000'000;
constexpr std::uint64_t kStoreFileMaxBytes = 1 << 20;

// Indexed by the numeric value of the kind, so the rows must stay in the order of the enumerators.
// The last column is the key in the notify file; changing one forgets when that check last sent a
// notice.
constexpr std::array<CheckInfo, 6> kChecks = {{
    {"Storage health snapshot", "M3 Disk + M19 Trends", 7, "StorageHealth"},
    {"Security posture scan", "M6 Vovizive Zadadu", 7, "SecurityPosture"},
    {"Backup status check", "M18 Backup Assurance", 7, "BackupStatus"},
    {"Software update scan", "M17 Update & Patch", 7, "SoftwareUpdates"},
    {"Performance baseline", "M4 Performance", 30, "PerformanceBaseline"},
    {"Value Ledger summary", "Value Ledger", 30, "LedgerSummary"},
}};

StoredCheck default_row(MaintenanceCheckKind kind) {
  StoredCheck row;
  row.kind = kind;
  row.frequencyDays = check_info(kind).defaultFrequencyDays;
  return row;
}

// Any failure, be it a missing file or one over the bound of 1 MiB, becomes nullopt, and the
// loaders then go on with defaults.
std::optional<std::string> read_store_file(const fs::path& path) {
  auto text = read_regular_file_bounded(path, kStoreFileMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// maintenance_root() is called for its side effect, so that the folder is there before the write.
Status write_store_file(const fs::path& path, const std::string& bytes) {
  (void)maintenance_root();
  return atomic_write_private(path, bytes);
}

// Absent and unparsable times give the same nullopt, so a damaged time counts as never run: the
// check is due and has no missed periods.
std::optional<TimePoint> stored_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_rfc3339(*text);
}

std::string fixed(double v, int digits) { return fmt::format("{:.{}f}", v, digits); }

}  // namespace

const CheckInfo& check_info(MaintenanceCheckKind kind) { return kChecks[static_cast<std::size_t>(kind)]; }

// ---- Store -----------------------------------------------------------------

fs::path maintenance_root() {
  fs::path root = paths::maintenance_root();
  (void)platform::create_directories(root);  // a failure shows at the first file operation
  return root;
}

fs::path maintenance_schedule_path() { return maintenance_root() / "schedule.json"; }
fs::path maintenance_notify_path() { return maintenance_root() / "notify.json"; }

// Yields one row per kind in kCheckKinds order, whatever the text holds. Text that does not decode
// gives default rows throughout, a kind that is absent gets its default, and of duplicates the
// first wins.
std::vector<StoredCheck> schedule_from_text(std::string_view text) {
  std::vector<StoredCheck> stored;
  if (auto parsed = json::decode_text<std::vector<StoredCheck>>(text)) stored = std::move(*parsed);
  std::vector<StoredCheck> rows;
  for (MaintenanceCheckKind kind : kCheckKinds) {
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const StoredCheck& s) { return s.kind == kind; });
    rows.push_back(it != stored.end() ? *it : default_row(kind));
  }
  return rows;
}

std::vector<StoredCheck> maintenance_store_load() {
  return schedule_from_text(read_store_file(maintenance_schedule_path()).value_or(""));
}

Status maintenance_store_save(const std::vector<StoredCheck>& rows) {
  return write_store_file(maintenance_schedule_path(), json::encode_pretty(rows));
}

// Text that does not decode gives an empty state, so each check may send its notice again.
MaintenanceNotifyState notify_state_from_text(std::string_view text) {
  auto parsed = json::decode_text<MaintenanceNotifyState>(text);
  return parsed ? std::move(*parsed) : MaintenanceNotifyState{};
}

MaintenanceNotifyState maintenance_notify_load() {
  return notify_state_from_text(read_store_file(maintenance_notify_path()).value_or(""));
}

Status maintenance_notify_save(const MaintenanceNotifyState& state) {
  return write_store_file(maintenance_notify_path(), json::encode_pretty(state));
}

// ---- Rules -----------------------------------------------------------------

bool maintenance_is_due(const StoredCheck& row, TimePoint now) {
  const auto last = stored_time(row.lastRunAt);
  if (!last) return true;
  // Widened before multiplying, since 32 bits would overflow from 49,711 days on.
  const std::uint64_t period_secs = static_cast<std::uint64_t>(row.frequencyDays) * kSecondsPerDay;
  // 104,166 days still pass this test and 104,167 do not; the multiplication below relies on it.
  if (period_secs > kLongestComparablePeriodSecs) return false;
  const auto period = nanoseconds(static_cast<std::int64_t>(period_secs) * 1'000'000'000);
  // Due from the exact end of the period: a weekly row is due at 604,800 seconds, not one second
  // earlier. A last run in the future gives a negative age and is not due.
  return duration_cast<nanoseconds>(now - *last) >= period;
}

// Counts whole periods beyond the one now due. A weekly row last run 22 days ago gives 22 / 7 - 1
// = 2; at 13 days it gives 0, because the first period is merely due.
std::uint32_t maintenance_periods_missed(const StoredCheck& row, TimePoint now) {
  const auto last = stored_time(row.lastRunAt);
  if (!last) return 0;
  const std::int64_t days = duration_cast<seconds>(now - *last).count() / static_cast<std::int64_t>(kSecondsPerDay);
  // A stored period of 0 days counts as 1, which keeps the division below defined.
  const std::int64_t period = row.frequencyDays == 0 ? 1 : static_cast<std::int64_t>(row.frequencyDays);
  // Also catches a last run in the future, whose negative day count must not reach the unsigned
  // result.
  if (days <= period) return 0;
  return static_cast<std::uint32_t>(days / period - 1);
}

std::string maintenance_frequency_label(std::uint32_t days) {
  switch (days) {
    case 7: return "Weekly";
    case 14: return "Fortnightly";
    case 30: return "Monthly";
    default: return fmt::format("Every {} days", days);
  }
}

// Keeps a chosen period within 1 to 90 days: 0 becomes 1 and 200 becomes 90. Rows read from the
// file do not pass through here.
std::uint32_t clamp_frequency_days(std::uint32_t days) { return days == 0 ? 1 : std::min<std::uint32_t>(days, 90); }

// Builds the page's rows from the given schedule and time, and sums what is due and missed. Two
// weekly rows last run 22 days ago add 2 each, so the note speaks of 4 periods.
MaintenanceStatus maintenance_status_rows(const std::vector<StoredCheck>& rows, TimePoint now) {
  MaintenanceStatus status;
  std::uint64_t missed = 0;
  for (const StoredCheck& r : rows) {
    const CheckInfo& info = check_info(r.kind);
    MaintenanceStatusRow row{r.kind,         std::string(info.label), std::string(info.engines), r.frequencyDays,
                             r.enabled,      r.lastRunAt,             r.lastSummary,             r.lastNeedsAttention,
                             false,          0};
    // A disabled row keeps due false and zero missed periods, so it adds nothing to either total.
    if (r.enabled) {
      row.due = maintenance_is_due(r, now);
      row.periodsMissed = maintenance_periods_missed(r, now);
    }
    if (row.due) ++status.dueCount;
    missed += row.periodsMissed;
    status.schedule.push_back(std::move(row));
  }
  if (missed > 0) {
    status.missedNote = fmt::format(
        "{} scheduled period(s) passed while VELK was not running. Checks catch up now \xE2\x80\x94 nothing ran in "
        "the background.",
        missed);
  }
  return status;
}

// ---- Checks ----------------------------------------------------------------

CheckOutcome storage_health_outcome(const diagnostics::DiskOverview& overview) {
  const auto& volumes = overview.volumes;
  auto it = std::find_if(volumes.begin(), volumes.end(), [](const diagnostics::DiskVolume& v) { return v.mountPoint == "/"; });
  if (it == volumes.end() && !volumes.empty()) it = volumes.begin();
  // Written as a negated comparison so that a size that is not a number is refused along with
  // zero, before it becomes a divisor.
  if (it == volumes.end() || !(it->sizeGb > 0)) {
    return {"Storage reading unavailable this run \xE2\x80\x94 reported honestly, not assumed.", std::nullopt, std::nullopt};
  }
  // Free and used need not add up to 100: with 100 GB in all, 80 used and 15 free, this is 15 and
  // the trend below gets 80. The attention limit is tested on this unrounded value.
  const double pct = it->freeGb / it->sizeGb * 100;
  CheckOutcome out;
  health_trends::TrendReadings readings;
  readings.freeDiskGb = it->freeGb;
  // Used is what no free block holds (the volume's own reading): the reserve
  // a user may not write is neither used nor free to the user.
  readings.diskUsedPct = std::clamp(it->usedGb / it->sizeGb * 100, 0.0, 100.0);
  out.trend = TrendCapture{readings, "M30 scheduled storage snapshot"};
  out.summary = it->name + ": " + fixed(it->freeGb, 1) + " GB free of " + fixed(it->sizeGb, 1) + " GB (" +
                fixed(pct, 0) + "% free); SMART " + it->smartStatus;
  if (pct < 10) {
    out.attentionNote = "Free space is below 10% (" + fixed(pct, 0) + "% free) \xE2\x80\x94 worth reviewing storage soon.";
  }
  return out;
}

// Counts a check as measured only in the states pass, warn and fail; any other state counts
// neither as measured nor as needing attention. The number in the summary is still that of all
// checks in the report.
CheckOutcome security_posture_outcome(const std::optional<posture::PostureReport>& report) {
  if (!report) return {"Posture scan worker failed \xE2\x80\x94 no reading.", std::nullopt, std::nullopt, false};
  std::size_t measured = 0;
  std::size_t attention = 0;
  for (const posture::PostureCheck& c : report->checks) {
    if (c.state == "pass" || c.state == "warn" || c.state == "fail") ++measured;
    if (c.state == "warn" || c.state == "fail") ++attention;
  }
  // A score over checks that did not run is no reading.
  if (measured == 0) {
    return {"Posture not measured this run \xE2\x80\x94 no check could run.", std::nullopt, std::nullopt, false};
  }
  CheckOutcome out;
  out.summary = fmt::format("Posture score {}/100 ({}); {} check(s)", report->score, report->verdict, report->checks.size());
  if (attention > 0) out.attentionNote = fmt::format("{} posture item(s) need attention.", attention);
  return out;
}

// The first branch wins: a report that could not be verified but carries an age alert gets the
// stronger note.
CheckOutcome backup_status_outcome(const assurance::BackupAssuranceReport& report) {
  CheckOutcome out;
  out.summary = report.summary;
  if (report.state == assurance::kBackupVerifiedStale || report.state == assurance::kBackupNotConfigured ||
      report.ageAlert) {
    out.attentionNote = "Backup needs attention \xE2\x80\x94 see Backup Assurance for detail.";
  } else if (report.state == assurance::kBackupCouldNotVerify) {
    out.attentionNote = "Backup could not be verified this run (not the same as no backup).";
  }
  return out;
}

CheckOutcome software_updates_outcome(const diagnostics::UpdatePostureScan& scan) {
  CheckOutcome out;
  out.summary = scan.summary;
  // Carries the scan's own success flag on, so that a failed scan is not written to the ledger as
  // all clear.
  out.measured = scan.ok;
  if (scan.outdatedCount > 0) {
    out.attentionNote = fmt::format(
        "{} update(s) available \xE2\x80\x94 report only; applying updates requires technician approval.", scan.outdatedCount);
  }
  return out;
}

// Records figures without judging them: it sets no attention note, so this check leads to no
// notice.
CheckOutcome performance_baseline_outcome(const care::PerformanceOverview& o) {
  CheckOutcome out;
  out.summary = fmt::format(
      "Baseline recorded: {} process(es), {} login item(s), {} launch agent(s); {}/{} GB memory used.", o.processes.size(),
      o.loginItems.size(), o.launchAgents.size(), fixed(o.memUsedGb, 1), fixed(o.memTotalGb, 1));
  health_trends::TrendReadings readings;
  readings.memUsedGb = o.memUsedGb;
  readings.memTotalGb = o.memTotalGb;
  readings.swapUsedGb = o.swapUsedGb;
  out.trend = TrendCapture{readings, "M30 scheduled performance baseline"};
  return out;
}

CheckOutcome ledger_summary_outcome(const value_ledger::LedgerTotals& t) {
  // The plural is built from its ending: 1 gives "entry", 0 and 2 give "entries".
  return {fmt::format("Ledger summary: {} entr{}; {} measured domain(s); {} check(s) recorded under restraint.",
                      t.entryCount, t.entryCount == 1 ? "y" : "ies", t.measured.size(), t.restraintCheckCount),
          std::nullopt, std::nullopt};
}

std::string maintenance_ledger_evidence(const std::string& frequency, const std::string& label,
                                        const CheckOutcome& outcome) {
  // A check that could not take its reading found nothing clear.
  const bool clear = !outcome.attentionNote && outcome.measured;
  return frequency + " " + label + ": " + outcome.summary + (clear ? " \xE2\x80\x94 all clear" : "");
}

namespace {

// Takes the reading for one kind and hands it to the matching outcome builder. This is where the
// live readings enter; the builders themselves can be called with made-up ones.
CheckOutcome run_check(MaintenanceCheckKind kind) {
  switch (kind) {
    case MaintenanceCheckKind::StorageHealth: return storage_health_outcome(diagnostics::disk_overview_task());
    case MaintenanceCheckKind::SecurityPosture: {
      auto done = dispatch::join_blocking([] { return posture::security_posture_windows(); });
      // A scan that did not finish becomes nullopt, which the builder reports as not measured.
      return security_posture_outcome(done ? std::optional(std::move(*done)) : std::nullopt);
    }
    case MaintenanceCheckKind::BackupStatus: return backup_status_outcome(assurance::run_backup_assurance_worker());
    case MaintenanceCheckKind::SoftwareUpdates: return software_updates_outcome(diagnostics::update_posture_scan_task());
    case MaintenanceCheckKind::PerformanceBaseline: return performance_baseline_outcome(care::performance_overview_task());
    case MaintenanceCheckKind::LedgerSummary:
      return ledger_summary_outcome(value_ledger::ledger_totals(value_ledger::ledger_read_entries()));
  }
  return {};
}

}  // namespace

// ---- Commands' bodies --------------------------------------------------------

MaintenanceStatus maintenance_status() {
  return maintenance_status_rows(maintenance_store_load(), platform::clock().wall_now());
}

// Changes only period and enabled flag and leaves the last run as it was. Shortening 30 days to 7
// on a check run 10 days ago therefore shows it as due in the returned status. If the save fails,
// the error is returned and no status.
Result<MaintenanceStatus> maintenance_set_schedule(const MaintenanceScheduleUpdate& update) {
  std::vector<StoredCheck> rows = maintenance_store_load();
  for (StoredCheck& r : rows) {
    if (r.kind != update.kind) continue;
    r.frequencyDays = clamp_frequency_days(update.frequencyDays);
    r.enabled = update.enabled;
  }
  if (Status saved = maintenance_store_save(rows); !saved) {
    return err("Could not save the maintenance schedule: " + saved.error());
  }
  return maintenance_status_rows(rows, platform::clock().wall_now());
}

MaintenanceRunResult maintenance_run_due_task(const std::optional<std::string>& trigger, bool force_all) {
  MaintenanceRunResult result;
  // The trigger is only echoed, with absent or unknown words read as "manual"; force_all alone
  // decides whether the period is ignored.
  result.trigger = trigger == "launch" ? "launch" : trigger == "forceAll" ? "forceAll" : "manual";
  // Taken once, so that every row is judged against the same moment however long earlier checks
  // take.
  const TimePoint now = platform::clock().wall_now();
  const std::string now_text = rfc3339_exact(now, false);
  std::vector<StoredCheck> rows = maintenance_store_load();
  MaintenanceNotifyState notify = maintenance_notify_load();
  std::size_t attention = 0;
  for (StoredCheck& row : rows) {
    const CheckInfo& info = check_info(row.kind);
    const std::string label(info.label);
    // Tested before force_all, so a forced run leaves disabled checks alone too.
    if (!row.enabled) {
      result.skipped.push_back(label + " \xE2\x80\x94 disabled");
      continue;
    }
    if (!maintenance_is_due(row, now) && !force_all) {
      result.skipped.push_back(label + " \xE2\x80\x94 not due");
      continue;
    }
    // Must come before lastRunAt is overwritten below, since the count is derived from the old
    // time.
    if (const std::uint32_t n = maintenance_periods_missed(row, now); n > 0) {
      result.missed.push_back(fmt::format("{}: {} period(s) missed while VELK was not running \xE2\x80\x94 caught up now.",
                                          label, n));
    }
    // The steady clock measures the duration, so a change of the wall clock during a check does
    // not distort it. The trend capture is part of the measured time.
    const auto started = std::chrono::steady_clock::now();
    CheckOutcome outcome = run_check(row.kind);
    if (outcome.trend) health_trends::capture_trend_sample(outcome.trend->readings, outcome.trend->note);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::string ran_at = now_rfc3339_exact();
    const bool needs_attention = outcome.attentionNote.has_value();
    const std::string frequency = maintenance_frequency_label(row.frequencyDays);

    const std::string evidence = maintenance_ledger_evidence(frequency, label, outcome);
    auto entry = value_ledger::record_restraint_outcome(fmt::format("m30-{}", unique_now_ms()), 1, evidence,
                                                        std::string("m30.scheduled_maintenance.checks_run"));
    // A ledger entry that could not be recorded leaves the id empty; the check still counts as
    // run.
    std::optional<std::string> entry_id;
    if (entry) entry_id = entry->id;

    if (needs_attention) {
      ++attention;
      const std::string key(info.noticeKey);
      // A time that does not parse counts as no earlier notice, so the notice goes out.
      const auto last = notify.contains(key) ? parse_rfc3339(notify[key]) : std::nullopt;
      // The stored time moves only when a notice is sent, not when one is held back. With daily
      // checks and a notice on day 0, days 1 to 6 are suppressed and day 7 sends again.
      if (last && duration_cast<seconds>(now - *last).count() < kNoticeQuietSecs) {
        result.suppressedNotices.push_back(label + " \xE2\x80\x94 needs attention (notice already sent this week)");
      } else {
        result.notices.push_back({row.kind, frequency + " " + label + ": " + *outcome.attentionNote});
        notify[key] = now_text;
      }
    }
    row.lastRunAt = ran_at;
    // Copied here because the next statement moves the summary and the note out of the outcome;
    // nothing may read them after that.
    row.lastSummary = outcome.summary;
    row.lastNeedsAttention = needs_attention;
    result.ran.push_back({row.kind, label, std::move(outcome.summary), needs_attention, std::move(outcome.attentionNote),
                          std::move(entry_id), ran_at, static_cast<std::uint64_t>(elapsed.count())});
  }
  // Both files are written once, after the loop, even when no check ran. A failed schedule save is
  // added to the summary, while the result of saving the notify state is dropped.
  const Status saved = maintenance_store_save(rows);
  (void)maintenance_notify_save(notify);
  if (result.ran.empty()) {
    result.summary = "No checks due \xE2\x80\x94 schedule is up to date.";
  } else if (attention > 0) {
    result.summary = fmt::format("{} check(s) completed: {} item(s) need attention.", result.ran.size(), attention);
  } else {
    result.summary = fmt::format("{} check(s) completed: all clear.", result.ran.size());
  }
  if (!saved) result.summary += " Schedule not saved: " + saved.error();
  result.completedAt = now_rfc3339_exact();
  return result;
}

}  // namespace velk::maintenance
