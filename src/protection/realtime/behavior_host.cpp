/*
 * Turns file changes into events for the behaviour engine and carries out the answer. A reported
 * change goes through engine_step; an alert then leads either to contain_behavior_alert or to a
 * pending hit with a notice. Containment needs a second opinion from the detection engine and
 * leaves undo records, a receipt and an evidence row. The engine cell is locked for short steps
 * only, so neither scanning nor moving a file happens under its lock. The note functions feed the
 * write cache of the mosk runtime instead.
 */
#include "protection/realtime/behavior_host.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "protection/resident/mosk_host.h"
#include "protection/resident/pending_hits.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"
#include "quarantine/behavior_response/behavior_response.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/scan_ext/notify.h"
#include "support/clock.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/behavior/engine.h"
#include "velk/behavior/event.h"
#include "velk/behavior/fanout.h"
#include "velk/behavior/pack.h"
#include "velk/behavior/step.h"
#include "velk/mosk/runtime.h"
#include "velk/mosk/write_cache.h"
#include "velk/platform/folder_walk.h"
#include "velk/removal/action.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// Holds copies of the two alert fields used later, so that they outlive the engine's lock.
struct Alert {
  std::string rule_id;
  std::optional<std::string> target;
};

// The behaviour step for one event (fan-out, mosk runtime, rule engine);
// nothing without an alert.
std::optional<Alert> engine_step(const behavior::BehaviorEvent& event) {
  ensure_behavior_step_services();
  behavior::BehaviorEngineGuard cell = behavior::lock_behavior_engine_cell();
  behavior::StepOutcome outcome = behavior::behavior_engine_ingest(*cell, event);
  // Both the kind and the alert itself are checked, because the next line dereferences the alert.
  if (outcome.kind != behavior::StepOutcome::Kind::Alert || !outcome.alert) return std::nullopt;
  return Alert{outcome.alert->rule_id, outcome.alert->quarantine_path};
}

bool containment_allowed() {
  std::optional<bool> override_choice;
  {
    // The choice is copied out in a scope of its own, so the lock is released before the
    // preferences are loaded.
    behavior::BehaviorEngineGuard cell = behavior::lock_behavior_engine_cell();
    override_choice = cell->containment_override;
  }
  // Tests whether an override is present, not its value: an override of false forbids containment
  // even when the preference allows it.
  if (override_choice) return *override_choice;
  return load_resident_prefs().background_auto_quarantine;
}

// Gives the name under which the held copy is looked for: a.exe becomes 000_a.exe, and an empty or
// non-UTF-8 name becomes 000_item. It has to agree with the naming done by batch_move, since the
// receipt and the returned path are built from it.
std::string quarantined_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string text = name.string();
  if (text.empty() || !is_valid_utf8(text)) return "000_item";
  return "000_" + text;
}

}  // namespace

// Runs the checks first, then prepares folders, moves the file and writes the records. An error
// before batch_move leaves the target in place; a later one does not bring the file back, it only
// tells the caller that a record could not be completed.
Result<fs::path> contain_behavior_alert(const fs::path& target, const std::string& rule_id) {
  auto decision = detection_engine().scan(target);
  if (!decision) return err(decision.error());
  const auto* prevention = std::get_if<ScanPrevention>(&*decision);
  // The behaviour alert alone does not authorise a move; only a prevention from the scan does, and
  // its reason goes into the batch, the receipt and the evidence.
  if (prevention == nullptr) return err("not authorised: vantrel did not block");
  const std::string reason = prevention->reason;

  const quarantine::BehaviorResponsePaths paths = quarantine::behavior_response_paths();
  if (trim_ascii(rule_id).empty()) return err("not authorised: behaviour rule missing");
  if (platform::kind(target, platform::Links::Followed) != platform::EntryKind::Regular) return err("not a file");
  QuarantineService& q = quarantine_service();
  if (q.is_protected_path(path_text(target))) return err("protected path");

  // A failed import is logged and noted as evidence but does not stop the containment of the new
  // file.
  if (auto migrated = quarantine::import_existing_held(paths); !migrated) {
    std::fprintf(stderr, "behaviour hold migration failed: %s\n", migrated.error().c_str());
    (void)quarantine::append_behavior_evidence(paths.evidence, "hold_migration=failed " + migrated.error());
  }
  // The autostart folders are created ahead of the move, so a folder that cannot be made ends the
  // call while the target is still untouched.
  for (const fs::path& folder :
       {paths.autostart, paths.systemdUser, paths.launchAgents, paths.runKeys, paths.scheduledTasks}) {
    if (auto ec = platform::create_directories(folder)) return err(ec.message());
  }

  const QuarantineMoveResult moved =
      q.batch_move({path_text(target)}, "behavior_response", "behaviour rule " + rule_id + "; " + reason);
  if (!moved.ok) return err(moved.summary);
  // The batch id names the batch folder, the undo file and the receipt, so a move without one
  // counts as failed.
  if (!moved.batch_id) return err("quarantine batch missing");
  const fs::path batch = q.quarantine_root() / utf8_path(*moved.batch_id);
  const fs::path copy = batch / utf8_path(quarantined_name(target));

  std::vector<removal::PersistenceRemoval> undo;
  const std::pair<const char*, fs::path> kinds[] = {{"autostart", paths.autostart},
                                                    {"systemd-user", paths.systemdUser},
                                                    {"launch-agent", paths.launchAgents},
                                                    {"run-key", paths.runKeys},
                                                    {"scheduled-task", paths.scheduledTasks}};
  // Entries that refer to the target are gathered from all five folders into one list, each
  // searched under its own kind label.
  for (const auto& [kind, folder] : kinds) {
    for (auto& r : removal::disable_persistence_in_folder(folder, kind, path_text(target))) undo.push_back(r);
  }
  // The same list is saved twice, beside the held copy and under the undo folder by batch id. It
  // is written even when no entry was turned off.
  if (auto st = removal::save_removal_records(batch / "persistence-undo.json", undo); !st) return err(st.error());
  auto undo_path = quarantine::behavior_undo_path(paths.undo, *moved.batch_id);
  if (!undo_path) return err(undo_path.error());
  if (auto st = removal::save_removal_records(*undo_path, undo); !st) return err(st.error());

  const quarantine::Receipt receipt{.original = path_text(target),
                                    .held = path_text(copy),
                                    .rule = rule_id,
                                    .vantrelReason = reason,
                                    .batchId = *moved.batch_id};
  if (auto st = quarantine::write_behavior_receipt(paths.receipt, receipt); !st) return err(st.error());
  const std::string summary = "block rule=" + rule_id + " vantrel=" + reason + " quarantine=" + path_text(copy) +
                              " persistence_disabled=" + std::to_string(undo.size()) + " process_stop=refused";
  if (auto row = quarantine::append_behavior_evidence(paths.evidence, summary); !row) return err(row.error());
  notify_quarantined(target);
  return copy;
}

// Both events use one time stamp. Without an alert the call ends quietly; a contained alert also
// ends it, and everything else falls through to the pending hit.
void behavior_host_report_change(const fs::path& path, bool renamed) {
  const std::uint64_t now_ms = unix_now_ms();
  const std::string text = path_text(path);
  // The layer may be unregistered or inactive. Its event is fanned out separately and does not
  // affect the engine's alert below.
  if (behavior::DecoyLayerAccess* layer = behavior::registered_decoy_layer(); layer != nullptr && layer->active()) {
    behavior::behavior_event_fanout(behavior::decoy_file_event(text, renamed, now_ms));
  }
  const std::optional<Alert> alert = engine_step(behavior::file_change_event(text, renamed, now_ms));
  if (!alert) return;

  if (containment_allowed() && alert->target && !alert->target->empty() &&
      !quarantine_service().is_protected_path(*alert->target)) {
    // Only success returns here. Any containment error is dropped and the user is told through the
    // pending hit instead.
    if (contain_behavior_alert(utf8_path(*alert->target), alert->rule_id)) return;
  }
  // Names the file that changed, which may differ from the alert's target.
  const PendingResidentHit hit{.path = text,
                               .rule = alert->rule_id,
                               .family = kBehaviorHitFamily,
                               .rule_author = std::nullopt,
                               .detected_at = now_rfc3339(0, true)};
  (void)pending_hit_append(resident_runtime_dir(), hit);
  notify_harmful_found(path);
}

void behavior_host_note_created(const fs::path& path, std::optional<std::uint32_t> pid) {
  ensure_behavior_step_services();
  mosk::MoskRuntimeGuard rt = mosk::mosk_runtime();
  // The guard is empty when there is no runtime, and the note is then skipped.
  if (rt) mosk::note_created_file(rt->cache, pid, path);
}

void behavior_host_note_renamed(const fs::path& from, const fs::path& to, std::optional<std::uint32_t> pid) {
  ensure_behavior_step_services();
  mosk::MoskRuntimeGuard rt = mosk::mosk_runtime();
  if (rt) mosk::note_renamed_file(rt->cache, pid, from, to);
}

void behavior_host_warm_up() {
  behavior::BehaviorEngineGuard cell = behavior::lock_behavior_engine_cell();
  if (cell->engine) (void)behavior::engine_status_snapshot(*cell->engine);
}

}  // namespace velk
