/*
 * Builds the resident's status record from the caller's inputs, the gate flag and files under the
 * runtime folder, then writes it out and returns it. The two engine readers answer with fixed
 * placeholder values when their file gives nothing usable, so the assembly never stops on a
 * missing engine. Everything that does not depend on the counters is filled in first. The counts
 * are then read and the record written inside one hold of the counters lock.
 */
#include "protection/resident/services/resident_status_assembly.h"

#include <optional>
#include <string_view>

#include "protection/resident/gate_port.h"
#include "protection/resident/services/helper_status.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/resident_runtime.h"
#include "support/files.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/process_identity.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAutoQuarantineOn =
    "Automatic quarantine is on: threats are moved into secure quarantine and listed in Harmful software scan.";
constexpr std::string_view kAutoQuarantineOff =
    "Automatic quarantine is off: threats are listed in Harmful software scan for you to review.";
// 4 << 20 is 4,194,304 bytes (4 MiB), the bound passed to the status file read.
constexpr std::uint64_t kMoskStatusMaxBytes = 4 << 20;

constexpr std::string_view kNoBaselineVerdict = "No baseline";
constexpr std::string_view kNoBaselineDetail = "Capture a baseline with teyo-capture-baseline to start monitoring.";

MoskHealth mosk_default(std::string_view health) {
  return MoskHealth{"MOSK Engine", std::string(health), false, ""};
}

}  // namespace

std::string resident_statement(bool auto_quarantine, bool change_attribution) {
  std::string s(kResidentStatement);
  if (!auto_quarantine) {
    // The sentence must stay a word-for-word part of the fixed statement. If the two drift apart,
    // the search finds nothing and the "on" wording stays, without an error.
    const auto at = s.find(kAutoQuarantineOn);
    if (at != std::string::npos) s.replace(at, kAutoQuarantineOn.size(), kAutoQuarantineOff);
  }
  if (!change_attribution) s.append(" ").append(kRollbackProtectedWritesOnly);
  return s;
}

MoskHealth read_mosk_health(const fs::path& runtime_dir) {
  auto text = read_regular_file_bounded(runtime_dir / kMoskStatusFolder / kMoskStatusFile, kMoskStatusMaxBytes);
  if (!text.ok()) return mosk_default("not running");
  auto status = json::decode_text<MoskStatus>(text.value());
  if (!status.ok()) return mosk_default("unreadable status");
  MoskHealth h{status->engine, status->health, true, ""};
  // Reasons "a" and "b" under "block_and_kill" give "block_and_kill (a, b)"; no reasons still
  // leave "()". Without an anomaly the text stays empty.
  if (status->last_anomaly)
    h.last_anomaly = status->last_anomaly->action + " (" + join(status->last_anomaly->reasons, ", ") + ")";
  return h;
}

dravik::DravikStatus system_integrity_status_summary_in(const fs::path& dravik_folder) {
  std::optional<dravik::DravikStatus> read = dravik::dravik_status_read(dravik_folder);
  dravik::DravikStatus s = read.value_or(dravik::DravikStatus{});
  // Only the verdict and detail are replaced; other values read from the file, such as the
  // baseline generation, are kept.
  if (!s.equilibrium) {
    s.verdict = std::string(kNoBaselineVerdict);
    s.detail = std::string(kNoBaselineDetail);
  }
  // Set after the read so that the file cannot override them: a file that allows process kill is
  // still shown as false.
  s.engine = "DRAVIK Engine";
  s.sandbox = "windows job object + AppContainer";
  s.sandbox_is_virtual_machine = false;
  s.automatic_remediation = false;
  s.process_kill_allowed = false;
  s.host_isolation_allowed = false;
  return s;
}

dravik::DravikStatus system_integrity_status_summary() { return system_integrity_status_summary_in(dravik_dir()); }

ResidentStatus assemble_resident_status(const fs::path& runtime_dir, const ResidentStatusInputs& in) {
  ResidentStatus s;
  s.running = true;
  for (const fs::path& root : in.watch_roots) s.roots.push_back(utf8_lossy(root.string()));
  s.pid = platform::process_identity().pid();
  s.kernel_minifilter = gate_port_connected().load();
  s.blocks_access = gate_port_connected().load();
  // With the inline loop on, the helper's file is not read at all.
  s.live_deny = in.inline_deny_loop ? true : read_fanotify_helper_status_in(runtime_dir).live_deny;
  s.files_scanned = in.files_scanned;
  s.quarantine_refused = in.quarantine_refused;
  // Refusals change only "healthy"; a state such as "unavailable" passes through, so the worse
  // news is not hidden.
  s.state = in.watcher_state == "healthy" && in.quarantine_refused > 0 ? "degraded" : in.watcher_state;
  s.statement = resident_statement(in.auto_quarantine, in.change_attribution);
  s.mosk = read_mosk_health(runtime_dir);
  s.dravik = system_integrity_status_summary_in(runtime_dir / "dravik");
  // One hold covers both the read and the write, so a process that takes the same lock cannot
  // change the counts in between and have its status overwritten with older numbers.
  auto lock = acquire_counts_lock(runtime_dir);
  const MachineCounts counts = read_machine_counts(runtime_dir);
  s.hit_count = counts.hits.size();
  s.quarantined = counts.quarantined.size();
  (void)write_resident_status(runtime_dir, s);
  if (lock) release_counts_lock(*lock);
  return s;
}

}  // namespace velk
