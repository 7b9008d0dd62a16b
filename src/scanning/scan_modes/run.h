// One scan-mode run from start to end: walk the mode's targets, read every
// file in chunks, scan each chunk with the rules in memory, publish progress
// and the resume point after every batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/scan_modes/chunk_scan.h"
#include "scanning/scan_modes/job_status.h"
#include "scanning/scan_modes/profiles.h"

namespace velk::scan_modes {

inline constexpr std::size_t kMaxRunHits = 200;
inline constexpr std::string_view kFindingsLimitText = "Findings limit reached before the file was fully checked.";
inline constexpr std::string_view kContentsLinePrefix = "Couldn't check file contents (";
inline constexpr std::string_view kArchiveRefusedText = "Archive could not be safely unpacked";

// "Skipped N files already checked by the interrupted scan" ("1 file" for one).
std::string resume_skip_line(std::uint64_t skipped);

// What one file's check adds to the run.
struct FileOutcome {
  std::uint64_t filesScanned = 0;
  std::uint64_t filesSkipped = 0;
  std::uint64_t filesCompleted = 0;
  std::uint64_t bytesStreamed = 0;
  std::uint64_t archiveRefusals = 0;
  std::vector<std::string> couldNotCheckLines;
  std::optional<std::string> refusalLine;
};

struct BatchTotals {
  std::vector<std::string> couldNotCheckLines;
  std::vector<std::string> refusalLines;
  std::uint64_t filesScanned = 0;
  std::uint64_t filesSkipped = 0;
  std::uint64_t filesCompleted = 0;
  std::uint64_t bytesStreamed = 0;
  std::uint64_t archiveRefusals = 0;
  void add(const FileOutcome& file);
  void add(const BatchTotals& batch);
};

class BatchWorkers;
class CheckpointWriter;

// The state one run shares between its thread and its workers.
struct RunContext {
  RunContext();
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  ScanMode mode = ScanMode::Quick;
  ScanModeProfile profile;
  Pacing pacing;
  std::mutex hitsMu;
  std::vector<ThreatHit> hits;
  std::atomic<bool> limitReached{false};
  std::atomic<bool> rulesFailed{false};
  ExtensiveGate gate;
  std::chrono::steady_clock::time_point lastIdleSample{};
  std::uint64_t resumeBase = 0;
  std::uint64_t resumeSkipped = 0;
  std::vector<std::string> carriedLines;
  // Writes the checkpoints while the next batches are checked (their fsyncs
  // would otherwise stall every batch).
  std::unique_ptr<CheckpointWriter> checkpoints;
  // The worker threads, kept from one batch to the next; last, so that they
  // end before anything they use.
  std::unique_ptr<BatchWorkers> workers;

  std::uint8_t origin() const { return static_cast<std::uint8_t>(mode); }
  ChunkSettings chunk_settings() const;
  ChunkScan chunk_scan();
  std::vector<ThreatHit> hits_copy();
};

// Runs one mode on the calling thread; stores the final status with
// scan_mode_status_store and returns it. `acknowledged` matters only for the
// extensive mode. The caller owns scan_mode_job_running and clears
// scan_mode_stop_requested before the call.
ScanJobStatus run_scan_mode(ScanMode mode, bool resume, bool acknowledged);

FileOutcome check_one_file(const std::filesystem::path& path, RunContext& run);
void check_file_batch(const std::vector<std::filesystem::path>& files, RunContext& run, BatchTotals& totals);
// Nothing, or the failure text.
std::optional<std::string> scan_chunk(RunContext& run, std::string_view path, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes);
void report_batch_progress(RunContext& run, const BatchTotals& totals);
// Waits until the newest checkpoint is written.
void finish_checkpoint(RunContext& run);
// The carried lines, the resume skip line, then the could-not-check and the
// refusal lines, each line once.
std::vector<std::string> report_lines(const RunContext& run, const BatchTotals& totals);

}  // namespace velk::scan_modes
