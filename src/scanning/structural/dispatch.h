// The structural pass after a clean engine decision: recognises PE, ELF and
// Mach-O/fat images by their first bytes, runs the matching scanner and folds
// its answer into the engine's outcome.
#pragma once

#include "velk/base/bytes.h"
#include "vantrel/engine/scan_outcome.h"

namespace velk {

// `leading` are the file's first bytes as the caller read them (the engine
// service reads at most 4 MiB). A non-clean `given` comes back unchanged.
ScanOutcome scan_elf_or_macho(const ScanOutcome& given, bin::Bytes leading);

}  // namespace velk
