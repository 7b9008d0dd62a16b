/*
 * Runs the controlled scan, watch, stall and restore commands against one shared engine. Each
 * command first checks its input, then gets the engine handle, does its work and turns the result
 * into an answer, with findings stored on the way where there are any. Stall and restore look at
 * the disk again after acting, and that look, not the engine's return alone, decides success.
 * Engine state is touched under the engine lock, which is taken in short blocks and released
 * before the answer is built.
 */
#include "scanning/controlled/controlled_mode.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "quarantine/path_guard/path_guard.h"
#include "scanning/controlled/controlled_findings.h"
#include "vantrel/engine/controlled_scan.h"
#include "vantrel/engine/controlled_watch.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scanning::controlled {

namespace fs = std::filesystem;

namespace {

// True when a component of the path (split at "/" and "\") is "..".
bool has_parent_component(std::string_view path) {
  // Whole components are compared, so "a/../b" is refused while "a..b" passes. The loop also runs
  // with start equal to the size: "a/" leaves an empty last part at 2, which is a valid substr
  // position, and the missing separator then ends the loop.
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool path_exists(const std::string& p) {
  return platform::exists(utf8_path(p), platform::Links::Followed);
}

// Counts as readable only when the kind query reports no error and finds an entry. The query
// returns an error code, hence the negation.
bool metadata_readable(const std::string& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return !platform::kind(utf8_path(p), platform::Links::Followed, kind) && kind != platform::EntryKind::Missing;
}

const char* word(bool b) { return b ? "true" : "false"; }

// autostall is a parameter of its own because a stop answers false whatever the snapshot holds.
ControlledWatchStatus watch_status(const engine::WatchSnapshot& snap, bool autostall) {
  ControlledWatchStatus s;
  s.running = snap.running;
  s.folder = snap.folder;
  s.autostall = autostall;
  s.eventCount = static_cast<std::uint32_t>(snap.events.size());
  return s;
}

// The texts of one remediation action that do not depend on its target.
struct ActionTexts {
  // These are views that own nothing, so each must refer to text that lives as long as the
  // program, as the literals and constants below do. The designated initializers must keep this
  // field order.
  std::string_view action;
  std::string_view command;
  std::string_view expectedPostcondition;
  std::string_view rollbackOption;
  std::string_view risk;
  std::string_view missingObserved;
  std::string_view missingDetail;
  std::string_view plannedDetail;
  std::string_view verifiedDetail;
  std::string_view mismatchDetail;
};

constexpr ActionTexts kStallTexts{
    .action = "stall",
    .command = kStallCommand,
    .expectedPostcondition = kStallPostcondition,
    .rollbackOption = "vantrel_controlled_restore with the stall id",
    .risk = "reversible quarantine move; original is removed after a local copy",
    .missingObserved = "target missing; no fallback",
    .missingDetail = "stall refused: target missing",
    .plannedDetail = "dry-run stall plan; no file moved",
    .verifiedDetail = "live stall postcondition verified",
    .mismatchDetail = "live stall executed but postcondition mismatch; not marked successful",
};

constexpr ActionTexts kRestoreTexts{
    .action = "restore",
    .command = kRestoreCommand,
    .expectedPostcondition = kRestorePostcondition,
    .rollbackOption = "re-stall the restored path if the finding still warrants isolation",
    .risk = "writes original or original.restored; does not destroy the artefact",
    .missingObserved = "unknown stall id; no fallback",
    .missingDetail = "restore refused: unknown stall id",
    .plannedDetail = "dry-run restore plan; artefact remains stalled",
    .verifiedDetail = "live restore postcondition verified",
    .mismatchDetail = "live restore executed but postcondition mismatch; not marked successful",
};

// An answer about `target` with the action's fixed fields filled in.
ControlledRemediationResult remediation_result(const ActionTexts& t, bool dry_run, std::string target) {
  ControlledRemediationResult r;
  r.dryRun = dry_run;
  r.action = std::string(t.action);
  r.target = std::move(target);
  r.expectedPostcondition = std::string(t.expectedPostcondition);
  r.rollbackOption = std::string(t.rollbackOption);
  r.risk = std::string(t.risk);
  return r;
}

// Nothing to act on: refused without trying anything else.
ControlledRemediationResult missing_target(const ActionTexts& t, bool dry_run, std::string target) {
  ControlledRemediationResult r = remediation_result(t, dry_run, std::move(target));
  r.status = "missing_target";
  r.observedPostcondition = std::string(t.missingObserved);
  r.detail = std::string(t.missingDetail);
  return r;
}

// A dry run: what would be done; nothing moves.
ControlledRemediationResult planned(const ActionTexts& t, std::string target, std::string observed) {
  ControlledRemediationResult r = remediation_result(t, true, std::move(target));
  r.planned = true;
  r.status = "planned";
  r.observedPostcondition = std::move(observed);
  r.detail = std::string(t.plannedDetail);
  return r;
}

// What a live action found on disk afterwards.
struct Observed {
  // originalAbsent, quarantinePresent and restoredPath go into the answer as separate fields, and
  // text carries the same observation as one line.
  bool originalAbsent = false;
  bool quarantinePresent = false;
  std::optional<std::string> restoredPath;
  std::string text;
};

// A live action that ran on the vault row `rec`: successful only when its
// postcondition held. Its finding is stored before the answer is made.
velk::Result<ControlledRemediationResult> executed(const ActionTexts& t, const engine::StallRecord& rec, bool success,
                                                   Observed seen, std::string finding_detail,
                                                   std::string finding_object) {
  // The action is part of the finding id, so stalling and then restoring row 7 gives
  // "vantrel-remediation:stall:7" and "vantrel-remediation:restore:7", two findings rather than
  // one.
  const std::string action(t.action);
  SecurityFinding finding = remediation_finding("vantrel-remediation:" + action + ":" + rec.id,
                                                "Vantrel " + action + " " + rec.id, std::move(finding_detail),
                                                std::move(finding_object), t.command, finding_time_now());
  auto stored = store_controlled_finding(finding);
  // The file has already been acted on by this point. A store failure therefore returns an error
  // for an action that did take place, and the vault row remains the record of it.
  if (!stored) return velk::err(stored.error());

  ControlledRemediationResult r = remediation_result(t, false, rec.original);
  r.stallId = rec.id;
  r.planned = true;
  r.executed = true;
  r.success = success;
  // A mismatch is an answer, not an error: executed stays true, success is false, and the finding
  // is stored all the same.
  r.status = success ? "succeeded" : "postcondition_mismatch";
  r.originalAbsent = seen.originalAbsent;
  r.quarantinePresent = seen.quarantinePresent;
  r.restoredPath = std::move(seen.restoredPath);
  r.observedPostcondition = std::move(seen.text);
  r.findings.push_back(std::move(finding));
  r.persistedCount = *stored;
  r.detail = std::string(success ? t.verifiedDetail : t.mismatchDetail);
  return r;
}

// The guard asked again about what a stall or restore actually opened: a
// folder on the path may have been swapped for a link since the path was
// checked.
engine::PlaceJudge guard_judge(std::string refusal) {
  // The closure owns its refusal text, so it can outlive this call. It returns a copy each time
  // and may be asked more than once. An empty optional means no objection.
  return [refusal = std::move(refusal)](const fs::path& real) -> std::optional<std::string> {
    if (quarantine::is_protected_path(real.string())) return refusal;
    return std::nullopt;
  };
}

}  // namespace

// Keeps one fixed key order for planned and live answers. Without a restored path the text ends in
// "restored_path=", with nothing after it.
std::string postcondition_text(bool original_absent, bool quarantine_present, std::string_view restored_path) {
  return std::string("original_absent=") + word(original_absent) + "; quarantine_present=" + word(quarantine_present) +
         "; restored_path=" + std::string(restored_path);
}

engine::EngineResult<engine::StallRecord> restore_under_engine_lock(engine::EngineLock<engine::EngineState>& engine,
                                                                    const std::string& id) {
  // Takes the engine lock itself and holds it through the whole restore, because the vault belongs
  // to the locked state. A caller must not hold that lock already, which is why controlled_restore
  // closes its ledger block first.
  auto guard = engine::lock_engine(engine);
  if (!guard) return Err{std::move(guard).error()};
  return engine::vault_restore((*guard)->vault, id, guard_judge("restore destination is forbidden"));
}

velk::Result<ControlledScanResult> controlled_scan(std::string_view path_text) {
  const std::string text(path_text);
  // The text checks come before any disk access, and the kind check comes before the engine is
  // opened, so a refused path costs no engine work. A link to a regular file passes, since links
  // are followed.
  if (text.empty()) return velk::err("controlled scan path must be non-empty");
  if (has_parent_component(text)) return velk::err("controlled scan path must not contain '..'");
  if (quarantine::is_protected_path(text)) return velk::err("controlled scan path is forbidden");
  const fs::path path(utf8_path(text));
  if (platform::kind(path, platform::Links::Followed) != platform::EntryKind::Regular) return velk::err("CVG-4 controlled scan accepts a single file path");

  auto handle = engine::controlled_engine();
  if (!handle) return velk::err(handle.error());
  auto report = engine::controlled_scan_report(**handle, path);
  if (!report) return velk::err(report.error().display());

  // The single report goes through the same list function as watch events, so a clean file without
  // hits gives an empty list and a count of 0, which is still a successful scan.
  auto stored = report_findings({*report}, kScanCollector);
  if (!stored) return velk::err(stored.error());
  ControlledScanResult out;
  out.scannedPath = text;
  out.findings = std::move(stored->findings);
  out.persistedCount = stored->count;
  return out;
}

velk::Result<ControlledWatchStatus> controlled_watch_start(std::string_view folder_text) {
  const std::string text(folder_text);
  if (text.empty()) return velk::err("controlled watch folder must be non-empty");
  if (has_parent_component(text)) return velk::err("controlled watch folder must not contain '..'");
  if (quarantine::is_protected_path(text)) return velk::err("controlled watch folder is forbidden");
  if (platform::kind(utf8_path(text), platform::Links::Followed) != platform::EntryKind::Folder) return velk::err("CVG-4 controlled watch accepts a directory path");

  auto handle = engine::controlled_engine();
  if (!handle) return velk::err(handle.error());
  {
    // Held from stopping the former watch until the new thread has been launched, so no other
    // holder of the engine lock sees a half-replaced watch.
    auto guard = engine::lock_engine(**handle);
    if (!guard) return velk::err(guard.error().display());
    engine::EngineState& state = **guard;
    // Copied while the lock is held and later moved into the job, so the thread does not reach
    // into the engine state for its indicators.
    engine::OwnedIndicators indicators = state.indicators;
    // From here on an error return leaves the former watch stopped and no new one running.
    engine::watch_stop(state.watch);

    fs::path folder(utf8_path(text));
    if (auto ec = platform::create_directories(folder)) return velk::err(ec.message());
    fs::path resolved;
    // A returned error code means the folder could not be resolved. The watch then goes on with
    // the folder as given.
    if (platform::canonical(folder, resolved)) resolved = folder;

    {
      auto watch = engine::lock_engine(*state.watch.state);
      // The watch state has a lock of its own, taken while the engine lock is held. Code that
      // needs both must take them in this order to avoid a deadlock. Events of the former folder
      // are cleared, so they cannot be reported as the new one's.
      if (!watch) return velk::err(watch.error().display());
      (*watch)->folder = resolved.string();
      (*watch)->autostall = false;
      (*watch)->events.clear();
    }

    // A new flag rather than a reset of the old one: a former thread that still holds the old flag
    // must keep seeing its stop request.
    state.watch.stop = std::make_shared<std::atomic<bool>>(false);
    // Set before the launch, so the snapshot below does not depend on how soon the thread gets to
    // run.
    state.watch.running->store(true);
    engine::WatchJob job{resolved, std::move(indicators), state.watch.state, state.watch.stop};
    // The thread is never joined and can outlive this call, so the job has to own or share
    // everything it uses. A reference to a local or to the guarded state would not do.
    std::thread(engine::watch_run, std::move(job)).detach();
  }

  auto snap = engine::watch_snapshot(**handle);
  if (!snap) return velk::err(snap.error().display());
  return watch_status(*snap, snap->autostall);
}

velk::Result<ControlledWatchStatus> controlled_watch_stop() {
  auto handle = engine::controlled_engine();
  if (!handle) return velk::err(handle.error());
  {
    // This block ends the guard before watch_snapshot is given the same engine.
    auto guard = engine::lock_engine(**handle);
    if (!guard) return velk::err(guard.error().display());
    engine::watch_stop((*guard)->watch);
  }
  auto snap = engine::watch_snapshot(**handle);
  if (!snap) return velk::err(snap.error().display());
  return watch_status(*snap, false);
}

velk::Result<ControlledWatchStatus> controlled_watch_drain() {
  auto handle = engine::controlled_engine();
  if (!handle) return velk::err(handle.error());
  // Works on a snapshot and removes no events itself. Event reports are copied in order, and
  // report_findings drops the clean ones without hits. With no events the answer still carries the
  // watch status, with an empty finding list.
  auto snap = engine::watch_snapshot(**handle);
  if (!snap) return velk::err(snap.error().display());
  std::vector<engine::HouseholdReport> reports;
  reports.reserve(snap->events.size());
  for (const engine::WatchEvent& e : snap->events) reports.push_back(e.report);
  auto stored = report_findings(reports, kWatchCollector);
  if (!stored) return velk::err(stored.error());
  ControlledWatchStatus out = watch_status(*snap, snap->autostall);
  out.findings = std::move(stored->findings);
  out.persistedCount = stored->count;
  return out;
}

velk::Result<ControlledRemediationResult> controlled_stall(std::string_view path_text, bool dry_run) {
  const std::string text(path_text);
  if (text.empty()) return velk::err("stall target must be non-empty");
  if (has_parent_component(text)) return velk::err("stall target must not contain '..'");
  if (quarantine::is_protected_path(text)) return velk::err("stall target is forbidden");

  platform::EntryKind kind = platform::EntryKind::Missing;
  // An unreadable target and an absent one are answered alike, as missing_target rather than as an
  // error. This comes before the dry-run return, so a plan is made only for a file that is there.
  if (platform::kind(utf8_path(text), platform::Links::Followed, kind) || kind == platform::EntryKind::Missing) {
    ControlledRemediationResult r = missing_target(kStallTexts, dry_run, text);
    r.originalAbsent = true;
    return r;
  }
  if (kind != platform::EntryKind::Regular) return velk::err("CVG-5 stall accepts a single file path");
  // Returned before the engine is opened. Both flags are false because the original is still in
  // place and nothing has been stored.
  if (dry_run) return planned(kStallTexts, text, postcondition_text(false, false, ""));

  auto handle = engine::controlled_engine();
  if (!handle) return velk::err(handle.error());
  // The path was checked as text only. The judge lets the engine repeat the check on the real
  // location.
  auto stalled = engine::engine_stall(**handle, utf8_path(text), guard_judge("stall target is forbidden"));
  if (!stalled) return velk::err(stalled.error().display());
  const engine::StallRecord& rec = *stalled;

  const bool original_absent = !path_exists(rec.original);
  const bool quarantine_present = path_exists(rec.stalled);
  // Both halves are needed: an original still in place means the file was not isolated, and a
  // missing stored copy means it cannot be restored. Either one gives "postcondition_mismatch".
  const bool success = original_absent && quarantine_present;
  return executed(kStallTexts, rec, success,
                  {.originalAbsent = original_absent,
                   .quarantinePresent = quarantine_present,
                   .restoredPath = std::nullopt,
                   .text = postcondition_text(original_absent, quarantine_present, "")},
                  "stall target=" + rec.original + " stall_id=" + rec.id + " stalled=" + rec.stalled +
                      " original_absent=" + word(original_absent) + " quarantine_present=" + word(quarantine_present) +
                      " success=" + word(success),
                  rec.original);
}

velk::Result<ControlledRemediationResult> controlled_restore(std::string_view stall_id, bool dry_run) {
  const std::string id(trim_unicode_white_space(stall_id));
  if (id.empty()) return velk::err("restore stall id must be non-empty");

  auto handle = engine::controlled_engine();
  if (!handle) return velk::err(handle.error());
  std::vector<engine::StallRecord> rows;
  {
    // Even a dry run needs the ledger, since the id is the only link to the paths. The rows are
    // copied out, so the search runs without the lock.
    auto guard = engine::lock_engine(**handle);
    if (!guard) return velk::err(guard.error().display());
    rows = engine::read_quarantine_ledger((*guard)->vault.ledger);
  }
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const engine::StallRecord& s) { return s.id == id; });

  if (row == rows.end()) return missing_target(kRestoreTexts, dry_run, id);
  if (dry_run) {
    ControlledRemediationResult r = planned(kRestoreTexts, row->original, "dry-run restore plan; no file moved");
    r.stallId = row->id;
    // A plan reports the disk as it is now: a normally stalled file shows the original absent and
    // the quarantine copy present.
    r.originalAbsent = !metadata_readable(row->original);
    r.quarantinePresent = metadata_readable(row->stalled);
    return r;
  }

  // The lock was free since the ledger was read, so the row may have changed. The restore goes by
  // id and its own result is used from here on, not the row found above.
  auto restored = restore_under_engine_lock(**handle, id);
  if (!restored) return velk::err(restored.error().display());
  const engine::StallRecord& rec = *restored;

  // A restore without a recorded destination cannot succeed, even when some file exists at the
  // original path.
  const bool restored_present = rec.restoredTo.has_value() && path_exists(*rec.restoredTo);
  const bool artefact_present = path_exists(rec.stalled);
  // An object shared with other rows stays for them: then the file back is
  // the whole postcondition.
  const bool success = restored_present && (!artefact_present || rec.storedKeptForOtherRows);
  const bool original_missing = !path_exists(rec.original);
  const std::string restored_to = rec.restoredTo.value_or("");
  return executed(kRestoreTexts, rec, success,
                  {.originalAbsent = original_missing && (!rec.restoredTo || *rec.restoredTo != rec.original),
                   .quarantinePresent = artefact_present,
                   .restoredPath = rec.restoredTo,
                   .text = postcondition_text(original_missing, artefact_present, restored_to)},
                  "restore stall_id=" + rec.id + " restored_to=" + restored_to +
                      " quarantine_present=" + word(artefact_present) + " success=" + word(success),
                  rec.restoredTo.value_or(rec.original));
}

}  // namespace velk::scanning::controlled
