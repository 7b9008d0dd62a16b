// The AV-service front: the engine's decision for one file through the
// process-wide service core, refined by the structural scanners.
#pragma once

#include <filesystem>

#include "vantrel/engine/scan_outcome.h"
#include "velk/base/result.h"

namespace velk::scanning {

// Runs the process-wide core's scan under the "av service lock"; a clean
// answer is refined by the structural scanners. Fails with
// "av service lock poisoned".
velk::Result<ScanOutcome> av_service_scan(const std::filesystem::path& path);

}  // namespace velk::scanning
