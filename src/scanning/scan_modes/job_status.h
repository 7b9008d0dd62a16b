// The published progress of the one scan-mode job of the process, and the two
// process-wide flags that start and stop jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/rules/rules.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"

namespace velk::scan_modes {

enum class ScanMode : std::uint8_t { Quick = 0, Deep = 1, Extensive = 2 };

std::string_view mode_word(ScanMode mode);

struct ScanJobStatus {
  std::string mode = "none";
  std::string phase = "idle";
  std::string messageCode = "idle";
  std::uint64_t filesScanned = 0;
  std::uint64_t bytesStreamed = 0;
  std::uint64_t filesSkipped = 0;
  std::uint64_t archiveRefusals = 0;
  std::vector<std::string> skipLines;
  std::vector<ThreatHit> hits;
  bool running = false;
  std::uint64_t checkpointFiles = 0;
};

// One compact JSON object, all eleven keys in order.
void write_scan_job_status(json::Writer& w, const ScanJobStatus& status);
std::string scan_job_status_json(const ScanJobStatus& status);

ScanJobStatus scan_mode_status_snapshot();
void scan_mode_status_store(ScanJobStatus status);

ScanJobStatus initial_scan_mode_status();
// "extensive" for the extensive mode, "deep" for any other; phase "not_started".
ScanJobStatus not_started_status(ScanMode mode, std::string_view code);

// Set with an exchange by a starter (which refuses when it was already set),
// cleared when run_scan_mode returns.
std::atomic<bool>& scan_mode_job_running();
// Cleared by a starter before run_scan_mode; set by the cancel command and by
// the run itself on a rule failure or at the findings limit.
std::atomic<bool>& scan_mode_stop_requested();

}  // namespace velk::scan_modes

template <>
struct velk::json::RecordShape<velk::scan_modes::ScanJobStatus> {
  using T = velk::scan_modes::ScanJobStatus;
  static constexpr std::string_view name = "ScanJobStatus";
  static constexpr auto fields = std::tuple{field("mode", &T::mode),
                                            field("phase", &T::phase),
                                            field("messageCode", &T::messageCode),
                                            field("filesScanned", &T::filesScanned),
                                            field("bytesStreamed", &T::bytesStreamed),
                                            field("filesSkipped", &T::filesSkipped),
                                            field("archiveRefusals", &T::archiveRefusals),
                                            field("skipLines", &T::skipLines),
                                            field("hits", &T::hits),
                                            field("running", &T::running),
                                            field("checkpointFiles", &T::checkpointFiles)};
};
