#include "commands/av_bridge/av_bridge_commands.h"

#include <utility>

#include "bridge/protection_bridge/signals.h"
#include "velk/removal/confirm.h"

namespace velk::commands::av_bridge {

Result<bridge::ScanPathResult> scan_path(Arg<"path", std::string> path, OptArg<"autoQuarantine", bool> autoQuarantine) {
  return bridge::bridge_scan_path(*path, autoQuarantine.value_or(false));
}

Result<bridge::BatchScanResult> scan_paths_batch(Arg<"paths", std::vector<std::string>> paths,
                                                 OptArg<"persist", bool> persist) {
  return bridge::scan_paths_batch(*paths, persist.value_or(false));
}

Result<bridge::PersistedScanResult> scan_and_persist_finding(Arg<"path", std::string> path) {
  return bridge::persist_finding(*path);
}

Result<bridge::VerdictAnswer> ingest_lineage_signal(Arg<"pid", std::uint32_t> pid,
                                                    Arg<"parentPid", std::uint32_t> parentPid,
                                                    Arg<"technique", std::string> technique,
                                                    Arg<"score", float> score, Arg<"detail", std::string> detail) {
  return bridge::ingest_lineage_signal(engine::LineageSignal{.kind = std::move(*technique),
                                                             .detail = std::move(*detail),
                                                             .pid = *pid,
                                                             .parentPid = *parentPid,
                                                             .weight = *score});
}

bridge::BridgeVerdict evaluate_behavior_state(Arg<"massRename", std::uint32_t> massRename,
                                              Arg<"noteDrop", std::uint32_t> noteDrop,
                                              Arg<"shadowTouch", std::uint32_t> shadowTouch,
                                              Arg<"beaconCadence", std::uint32_t> beaconCadence,
                                              Arg<"persistenceWrite", std::uint32_t> persistenceWrite,
                                              Arg<"hiddenProcessTell", std::uint32_t> hiddenProcessTell) {
  return bridge::evaluate_behavior_counts(engine::BehaviorObservation{.massRename = *massRename,
                                                                      .noteDrop = *noteDrop,
                                                                      .shadowTouch = *shadowTouch,
                                                                      .beaconCadence = *beaconCadence,
                                                                      .persistenceWrite = *persistenceWrite,
                                                                      .hiddenProcessTell = *hiddenProcessTell});
}

Result<std::vector<bridge::StallRecordView>> list_quarantine() { return bridge::list_quarantine(); }

Result<bridge::StallRecordView> restore_quarantine_item(Arg<"id", std::string> id) {
  return bridge::restore_quarantine_item(*id);
}

Result<bridge::StallRecordView> purge_quarantine_item(Arg<"id", std::string> id, Arg<"consent", bool> consent,
                                                      Arg<"confirmationToken", std::string> confirmationToken) {
  return bridge::purge_quarantine_item(*id, *consent, *confirmationToken, &removal::verify_purge_confirmation);
}

Result<bridge::StallRecordView> quarantine_blocked_path(Arg<"path", std::string> path) {
  return bridge::quarantine_blocked_path(*path);
}

Result<bridge::QuarantineReconcileReport> reconcile_quarantine_ledger() { return bridge::reconcile_quarantine_ledger(); }

Result<bridge::QuarantineAgeReport> quarantine_age_report() { return bridge::quarantine_age_report(); }

Result<std::uint64_t> enrol_known_bad_digest(Arg<"sha256Hex", std::string> sha256Hex) {
  return bridge::enrol_known_bad_digest(*sha256Hex);
}

}  // namespace velk::commands::av_bridge

namespace velk::commands {

void register_av_bridge_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  constexpr Subsystem kBridge = Subsystem::ProtectionBridge;
  t.sync("scan_path", kBridge, &av_bridge::scan_path);
  t.sync("scan_paths_batch", kBridge, &av_bridge::scan_paths_batch);
  t.sync("scan_and_persist_finding", kBridge, &av_bridge::scan_and_persist_finding);
  t.sync("ingest_lineage_signal", kBridge, &av_bridge::ingest_lineage_signal);
  t.sync("evaluate_behavior_state", kBridge, &av_bridge::evaluate_behavior_state);
  t.sync("list_quarantine", kBridge, &av_bridge::list_quarantine);
  t.sync("restore_quarantine_item", kBridge, &av_bridge::restore_quarantine_item);
  t.sync("purge_quarantine_item", kBridge, &av_bridge::purge_quarantine_item);
  t.sync("quarantine_blocked_path", kBridge, &av_bridge::quarantine_blocked_path);
  t.sync("reconcile_quarantine_ledger", kBridge, &av_bridge::reconcile_quarantine_ledger);
  t.sync("quarantine_age_report", kBridge, &av_bridge::quarantine_age_report);
  t.sync("enrol_known_bad_digest", kBridge, &av_bridge::enrol_known_bad_digest);
}

}  // namespace velk::commands
