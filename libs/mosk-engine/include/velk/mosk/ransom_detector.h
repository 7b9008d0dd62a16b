// The ransomware detector: per process, bursts and totals of high-entropy
// writes and extension changes, ransom notes in distinct folders, decoy and
// honey touches and backup sabotage, each turning into a signal that stays
// set. Also the sampled entropy of a file that feeds the write observations.
// (The ransom-note name test, is_ransom_note_name, is in classify.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "velk/base/result.h"
#include "velk/mosk/destructive.h"
#include "velk/mosk/ransom.h"

namespace velk::mosk {

struct RansomConfig {
  std::uint64_t burst_window_ms = 10'000;
  std::uint64_t retention_window_ms = 1'800'000;  // older entries leave the time queues
  std::uint64_t entropy_burst = 8;                // high-entropy writes in the burst window: high_entropy_burst
  std::uint64_t entropy_cumulative = 25;          // kept high-entropy writes: high_entropy_cumulative
  std::uint64_t extension_burst = 5;              // extension changes in the burst window: extension_change_burst
  std::uint64_t extension_cumulative = 15;        // kept extension changes: extension_change_cumulative
  std::uint64_t note_folders = 2;                 // distinct folders holding a ransom note: ransom_note
  std::uint32_t suspect_score = kRansomSuspectedScore;
  std::uint32_t confirm_score = kRansomConfirmedScore;
};

// The most entries a time queue keeps, whatever the windows.
inline constexpr std::size_t kRansomQueueCap = 100'000;

struct ProcessRansomState {
  std::uint32_t pid = 0;
  std::deque<std::uint64_t> entropy_writes;     // event times in ms, oldest first
  std::deque<std::uint64_t> extension_changes;  // the same
  std::unordered_set<std::uint64_t> note_folders;
  RansomSignalSet signals;  // never cleared
};

namespace ransom_observation {
struct HighEntropyWrite {
  bool high = false;  // the written file has 7.5 bits per byte or more
};
struct ExtensionChange {
  bool flagged = false;  // the event carried EXTENSION_CHANGED
};
struct RansomNote {
  std::uint64_t folder_hash = 0;  // FNV-1a of the note's parent folder path
};
struct DecoyTouched {};
struct HoneyTouched {};
struct BackupSabotage {
  DestructiveKind kind = DestructiveKind::ShadowCopyDelete;
};
}  // namespace ransom_observation

using RansomObservation =
    std::variant<ransom_observation::HighEntropyWrite, ransom_observation::ExtensionChange,
                 ransom_observation::RansomNote, ransom_observation::DecoyTouched, ransom_observation::HoneyTouched,
                 ransom_observation::BackupSabotage>;

class RansomDetector {
 public:
  explicit RansomDetector(RansomConfig config = {}) : config_(config) {}

  const RansomConfig& config() const { return config_; }
  // The entry of a process seen before, or nothing.
  const ProcessRansomState* find(std::uint32_t pid) const;
  // Drops the entry of a process that has exited.
  void forget(std::uint32_t pid) { by_pid_.erase(pid); }
  std::size_t size() const { return by_pid_.size(); }

 private:
  friend RansomAssessment observe_ransom(RansomDetector&, std::uint32_t, std::uint64_t, const RansomObservation&);
  RansomConfig config_;
  std::unordered_map<std::uint32_t, ProcessRansomState> by_pid_;
};

// Records one observation of `pid` at `now_ms` (the event's own time) and
// answers the process's assessment. Cannot fail.
RansomAssessment observe_ransom(RansomDetector& detector, std::uint32_t pid, std::uint64_t now_ms,
                                const RansomObservation& observation);

// The assessment of a process without a new observation: a process without
// an entry has no signals, score 0 and verdict none.
RansomAssessment assess_ransom_process(const RansomDetector& detector, std::uint32_t pid);

// Entropy in bits per byte (0 to 8) of a non-empty buffer; 0 when empty.
double shannon_entropy(std::span<const std::uint8_t> bytes);

// The entropy of at most 12,288 sampled bytes of a regular file: 4,096 bytes
// from its start, and for a file larger than 12,288 bytes also from its
// middle and its end. Nothing when fewer than 512 bytes were read. Anything
// that is not a regular file (a FIFO, a socket, a device) is an error and is
// never waited on; so is a failed open or read ("<path>: <reason>").
Result<std::optional<double>> sample_entropy(const std::filesystem::path& path);

}  // namespace velk::mosk
