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
// The same for a file of which the caller holds the first bytes: the
// scanners judge offsets against the file's size and read the tables and
// entropy windows that lie past those bytes through the file's reader.
ScanOutcome refine_with_structural_scan(const ScanOutcome& given, const bin::FileBytes& file);

}  // namespace velk
