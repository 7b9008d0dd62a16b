// What makes the three scan modes differ: their profiles, the targets each
// walks, the folder helpers of the walk, and the pacing that keeps a scan
// from crowding out the user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/scan_modes/job_status.h"

namespace velk::scan_modes {

inline constexpr std::size_t kChunkSize = 1'048'576;
inline constexpr std::size_t kChunkOverlap = 65'536;
inline constexpr std::uint64_t kMaxSleepMs = 2'000;
inline constexpr std::uint64_t kIdleAfterMs = 300'000;

struct ScanModeProfile {
  ScanMode mode = ScanMode::Quick;
  unsigned workers = 1;
  std::size_t chunkSize = kChunkSize;
  std::size_t overlap = 0;
  bool archives = false;
  std::optional<std::uint64_t> fileLimit;
  std::optional<std::chrono::seconds> timeBudget;
  std::uint64_t minChargeMs = 0;
  std::uint64_t pauseEveryFiles = 0;  // 0: no pause every N files
  std::uint64_t pauseEveryMs = 0;
  bool lowerPriority = true;
  // Bucket at start.
  std::uint64_t periodMs = 0;
  std::uint64_t pauseMs = 0;
};

// The profile of a mode; for the extensive mode `throttledAtStart` picks the
// per-file minimum charge and the starting bucket.
ScanModeProfile scan_mode_profile(ScanMode mode, bool throttledAtStart = false);

unsigned hardware_thread_count();

struct ScanTarget {
  std::filesystem::path path;
  bool depthLimited = false;
  std::uint32_t maxDepth = 0;
  bool operator==(const ScanTarget&) const = default;
};

struct ScanEnvironment {
  std::filesystem::path home;
  std::optional<std::filesystem::path> localAppData;
  std::optional<std::filesystem::path> appData;
  std::filesystem::path temp;
  std::vector<std::filesystem::path> driveRoots;
  std::vector<std::filesystem::path> programImages;     // quick only
  std::vector<std::filesystem::path> runKeyPrograms;    // quick only
};

// Looked up once per run; the program lists only for the quick mode.
ScanEnvironment lookup_scan_environment(ScanMode mode);
std::vector<ScanTarget> build_scan_targets(ScanMode mode, const ScanEnvironment& env);

// At most 40 distinct existing files, in the given order.
std::vector<std::filesystem::path> pick_program_images(const std::vector<std::filesystem::path>& images);
// The program candidates of one "reg query" output.
std::vector<std::string> run_key_candidates(std::string_view reg_output);
// The Run and RunOnce programs that name existing files, through reg.exe.
std::vector<std::filesystem::path> run_key_programs();

bool is_skipped_folder(const std::filesystem::path& path);
// Children sorted by path order, byte by byte; empty when unlistable.
std::vector<std::filesystem::path> list_folder_sorted(const std::filesystem::path& path);

struct ThrottleBucket {
  std::mutex mu;
  std::uint64_t periodMs = 0;
  std::uint64_t pauseMs = 0;
  std::uint64_t accumulatedMs = 0;
  void reset(std::uint64_t period, std::uint64_t pause);
  std::uint64_t pause_now();
};

// The run-wide pacing state shared by the workers.
struct Pacing {
  ThrottleBucket bucket;
  std::atomic<std::uint64_t> filesCharged{0};
};

// The sleeps one file of `elapsed` owes, in order: the every-N pause, then the
// bucket pause (either may be 0). Changes the bucket and the file counter.
struct PacingDue {
  std::uint64_t everyNMs = 0;
  std::uint64_t bucketMs = 0;
};
PacingDue pacing_due(const ScanModeProfile& profile, Pacing& pacing, std::chrono::nanoseconds elapsed);
void charge_file_time(const ScanModeProfile& profile, Pacing& pacing, std::chrono::nanoseconds elapsed);
// The sleep actually taken for a pause: nothing for 0, at most 2 seconds.
std::uint64_t throttle_sleep_ms(std::uint64_t ms);
void throttle_sleep(std::uint64_t ms);
// Called by each worker thread when it starts; true when it lowered the
// priorities.
bool worker_start_hook(const ScanModeProfile& profile, Pacing& pacing);

enum class GateState { NotStarted, Running, Throttled, Finished };

struct ExtensiveGate {
  GateState state = GateState::NotStarted;
  bool idleUnknown = false;
  std::uint64_t startedAt = 0;
  std::uint64_t graceSeconds = 0;
};

void gate_acknowledged_start(ExtensiveGate& gate, std::uint64_t now);
void gate_warning_start(ExtensiveGate& gate, std::string_view code, std::uint64_t now, bool confirmed);
void gate_idle_sample(ExtensiveGate& gate, std::uint64_t now, std::optional<bool> idle);
void gate_finish(ExtensiveGate& gate);
// The bucket an extensive run uses for the gate's state.
void reset_bucket_for_gate(ThrottleBucket& bucket, const ExtensiveGate& gate);

struct IdleSample {
  std::optional<bool> idle;  // nothing: unknown
  std::string source;
  std::string detailCode;
};
IdleSample idle_sample();

}  // namespace velk::scan_modes
