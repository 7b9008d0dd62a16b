// The structural pass after a clean engine decision: recognises PE, ELF and
// Mach-O/fat images by their first bytes, runs the matching scanner and folds
// its answer into the engine's outcome.
#pragma once

#include "vantrel/engine/scan_outcome.h"
#include "velk/base/bytes.h"

namespace velk {

// The engine's clean `given`, refined by the structural scanner of the image
// in `leading` (PE, ELF or Mach-O/fat): a threat becomes a prevention, an
// inconclusive scan an inconclusive outcome. `leading` are the file's first
// bytes as the caller read them (the engine service reads at most 4 MiB). A
// non-clean `given`, or bytes of no known image, come back unchanged.
ScanOutcome refine_with_structural_scan(const ScanOutcome& given, bin::Bytes leading);

}  // namespace velk
