// The signals this machine gives about itself: Defender's recorded
// detections, the autostart inventory, the Defender host check, and the
// correlation snapshot that joins them. Every collector runs on its caller's
// (blocking) thread and fails quietly, contributing nothing.
#pragma once

#include <vector>

#include "posture/persistence/persistence_audit.h"
#include "posture/security_posture/security_posture.h"
#include "quarantine/threat_correlation/correlate.h"

namespace velk::correlation {

// Defender's recorded detections (at most 40), one signal each: the
// resources as the path, the detection text as detail, the threat name as
// source. None when the reader fails.
std::vector<PathSignal> defender_detection_signals();

// The audit's rows as signals, without the two sentinel rows: the
// executable of a row's command line as the program, the reasons joined by
// "; " as the detail.
std::vector<PersistenceSignal> persistence_signals(const std::vector<posture::PersistenceItem>& rows);

// The Defender host check as a "defenderHost" signal (its state word as source).
HostSignal defender_host_signal();

// Persistence and Defender detections (both supplied), YARA and signatures
// not supplied, and the three host signals, joined.
CorrelationReport correlation_snapshot();

}  // namespace velk::correlation
