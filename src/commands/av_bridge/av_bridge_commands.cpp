/*
 * Unwraps the arguments of the scan, behaviour and vault commands and hands them to one bridge
 * function per command, whose answer goes back unchanged. Nothing is kept here between calls, so
 * state such as vault items belongs to the layers below. Wrappers that return a Result pass a
 * failure through as the rejected answer; evaluate_behavior_state returns a plain verdict and has
 * no such path. Rules for a command therefore belong in the bridge, while this layer settles
 * defaults for absent flags and which confirmation check a purge uses.
 */
#include "commands/av_bridge/av_bridge_commands.h"

#include <utility>

#include "bridge/protection_bridge/signals.h"
#include "velk/removal/confirm.h"

namespace velk::commands::av_bridge {

Result<bridge::ScanPathResult> scan_path(Arg<"path", std::string> path, OptArg<"autoQuarantine", bool> autoQuarantine) {
  // An absent autoQuarantine counts as false, so a plain scan reports a blocked file but leaves it
  // in place; moving it into the vault has to be asked for.
  return bridge::bridge_scan_path(*path, autoQuarantine.value_or(false));
}

Result<bridge::BatchScanResult> scan_paths_batch(Arg<"paths", std::vector<std::string>> paths,
                                                 OptArg<"persist", bool> persist) {
  // Persisting is opt-in for a batch: without the flag, false is passed on.
  // scan_and_persist_finding has no such flag, because persisting is its purpose.
  return bridge::scan_paths_batch(*paths, persist.value_or(false));
}

Result<bridge::PersistedScanResult> scan_and_persist_finding(Arg<"path", std::string> path) {
  return bridge::persist_finding(*path);
}

Result<bridge::VerdictAnswer> ingest_lineage_signal(Arg<"pid", std::uint32_t> pid,
                                                    Arg<"parentPid", std::uint32_t> parentPid,
                                                    Arg<"technique", std::string> technique,
                                                    Arg<"score", float> score, Arg<"detail", std::string> detail) {
  // The initialisers must stay in the order in which LineageSignal declares its members, as C++
  // requires for designated initialisers; that is why they differ from the parameter order. The
  // command's technique becomes the signal's kind, and its score becomes the weight.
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

Result<bridge::StallRecordView> restore_quarantine_item(Arg<"id", std::string> id) {
  return bridge::restore_quarantine_item(*id);
}

Result<bridge::StallRecordView> purge_quarantine_item(Arg<"id", std::string> id, Arg<"consent", bool> consent,
                                                      Arg<"confirmationToken", std::string> confirmationToken) {
  // The confirmation check is handed in as a function pointer, so the bridge decides when to call
  // it. That keeps the order of refusals in one place: consent=false is refused before the token
  // is looked at.
  return bridge::purge_quarantine_item(*id, *consent, *confirmationToken, &removal::verify_purge_confirmation);
}

Result<bridge::StallRecordView> quarantine_blocked_path(Arg<"path", std::string> path) {
  return bridge::quarantine_blocked_path(*path);
}

Result<std::uint64_t> enrol_known_bad_digest(Arg<"sha256Hex", std::string> sha256Hex) {
  return bridge::enrol_known_bad_digest(*sha256Hex);
}

}  // namespace velk::commands::av_bridge
