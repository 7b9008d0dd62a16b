// The protection bridge's commands of the pages: path scans, finding
// persistence, behaviour signals and the engine vault the bridge owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/protection_bridge/bridge_scan.h"
#include "bridge/protection_bridge/path_scans.h"
#include "bridge/protection_bridge/vault_ops.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/result.h"

namespace velk::commands::av_bridge {

using dispatch::Arg;
using dispatch::OptArg;

// The string in Arg is the JSON key the caller must send, and it also appears in the error text,
// so renaming it changes the command's interface. A missing Arg is rejected before the body runs;
// an OptArg may be left out.
Result<bridge::ScanPathResult> scan_path(Arg<"path", std::string> path, OptArg<"autoQuarantine", bool> autoQuarantine);
Result<bridge::BatchScanResult> scan_paths_batch(Arg<"paths", std::vector<std::string>> paths,
                                                 OptArg<"persist", bool> persist);
Result<bridge::PersistedScanResult> scan_and_persist_finding(Arg<"path", std::string> path);
// The score must be a JSON number, and a string is rejected by name. An integer is accepted: pid
// 1, technique "t", score 2 and detail "d" answer with score 1.0 and the evidence "t:1:d".
Result<bridge::VerdictAnswer> ingest_lineage_signal(Arg<"pid", std::uint32_t> pid,
                                                    Arg<"parentPid", std::uint32_t> parentPid,
                                                    Arg<"technique", std::string> technique,
                                                    Arg<"score", float> score, Arg<"detail", std::string> detail);
// All six counts are required, so a caller sends 0 for signs it has not seen. For example,
// massRename 2 with noteDrop 1 and zeros elsewhere blocks with "hits=3" and score 0.85.
bridge::BridgeVerdict evaluate_behavior_state(Arg<"massRename", std::uint32_t> massRename,
                                              Arg<"noteDrop", std::uint32_t> noteDrop,
                                              Arg<"shadowTouch", std::uint32_t> shadowTouch,
                                              Arg<"beaconCadence", std::uint32_t> beaconCadence,
                                              Arg<"persistenceWrite", std::uint32_t> persistenceWrite,
                                              Arg<"hiddenProcessTell", std::uint32_t> hiddenProcessTell);
// Takes the id that scan_path reports as quarantineId, or that quarantine_blocked_path reports as
// id.
Result<bridge::StallRecordView> restore_quarantine_item(Arg<"id", std::string> id);
// Needs consent=true as well as a token from issue_purge_confirmation, issued for the subject
// "av-stall:" followed by this id. A second purge with the same token is refused.
Result<bridge::StallRecordView> purge_quarantine_item(Arg<"id", std::string> id, Arg<"consent", bool> consent,
                                                      Arg<"confirmationToken", std::string> confirmationToken);
Result<bridge::StallRecordView> quarantine_blocked_path(Arg<"path", std::string> path);
Result<std::uint64_t> enrol_known_bad_digest(Arg<"sha256Hex", std::string> sha256Hex);

}  // namespace velk::commands::av_bridge

namespace velk::commands {
void register_av_bridge_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
