/*
 * Collects what Windows reports about this machine and shapes it into the input of the signal
 * join. Detections and autostart rows become path-keyed signals, while the host checks become
 * context that is not joined. The snapshot calls the collectors one after another and hands their
 * output to correlate_signals; no state is kept between calls.
 */
#include "quarantine/threat_correlation/signals.h"

#include <cstdint>
#include <string>
#include <utility>

#include "scanning/av_criteria/scan.h"
#include "scanning/threat_scan/threat_scan.h"

namespace velk::correlation {

std::vector<PathSignal> defender_detection_signals() {
  std::uint64_t counter = 0;
  std::vector<PathSignal> out;
  for (ThreatHit& hit : threat_scan::defender_detections(counter)) {
    // The aggregate order is path, sourceId, detail, so the family lands in sourceId. Moving from
    // the hits is fine because the list is a temporary of this loop.
    out.push_back(PathSignal{std::move(hit.path), std::move(hit.family), std::move(hit.detail)});
  }
  return out;
}

std::vector<PersistenceSignal> persistence_signals(const std::vector<posture::PersistenceItem>& rows) {
  std::vector<PersistenceSignal> out;
  for (const posture::PersistenceItem& row : rows) {
    // Sentinel rows do not describe an autostart entry, so they must not become objects.
    if (posture::is_persistence_sentinel(row)) continue;
    std::string detail;
    for (const std::string& reason : row.reasons) {
      if (!detail.empty()) detail += "; ";
      detail += reason;
    }
    // A row's program is the recorded command line; the signal names the file it starts.
    std::optional<std::string> program;
    if (row.program) program = posture::executable_from_command(*row.program);
    // An empty name counts as no program, leaving the path as the row's one join key.
    if (program && program->empty()) program.reset();
    std::optional<std::string> risk;
    if (!row.risk.empty()) risk = row.risk;
    out.push_back(PersistenceSignal{row.path, std::move(program), row.label, std::move(risk), std::move(detail)});
  }
  return out;
}

HostSignal defender_host_signal() {
  const HostDescriptor host = host_os_descriptor();
  return HostSignal{SignalKind::DefenderHost, host.defender.check.detail, host.defender.check.state};
}

// Yara and signatures stay unset and so read as Unknown, which caps the checked weight at 25 + 30
// = 55, "partial". An object with a persistence entry and no detection scores (20 × 25 + 100 × 30)
// / 55 = 63.
CorrelationReport correlation_snapshot() {
  CorrelationInput input;
  input.persistence = persistence_signals(posture::persistence_audit_windows());
  input.defenderDetections = defender_detection_signals();
  input.hostContext.push_back(defender_host_signal());
  input.hostContext.push_back(HostSignal{SignalKind::GatekeeperHost, "NotApplicable \u2014 Gatekeeper is macOS-only.",
                                         std::string("not_applicable")});
  input.hostContext.push_back(HostSignal{SignalKind::XprotectHost, "NotApplicable \u2014 XProtect is macOS-only.",
                                         std::string("not_applicable")});
  return correlate_signals(input);
}

}  // namespace velk::correlation
