/*
 * Decides how each scan mode runs: its workers and limits, the folders and programs it covers, and
 * when it pauses. lookup_scan_environment asks the system for paths and programs, and
 * build_scan_targets turns that result into a target list without asking again. After a file,
 * charge_file_time works out the pauses due through pacing_due and sleeps. The gate functions move
 * an extensive run between its states, and reset_bucket_for_gate carries the state into the
 * throttle bucket. The bucket has its own mutex, while the gate functions take no lock.
 */
#include "scanning/scan_modes/profiles.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <velk/platform/folders.h>
#include <velk/platform/process_table.h>
#include <velk/platform/system_activity.h>

#include "scanning/scan_modes/schedule.h"
#include "shell/process_runner/program_runner.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxProgramImages = 40;
constexpr std::uint64_t kRegQueryTimeoutSecs = 8;

// Stops at the 64-bit maximum; a wrapped grace deadline in gate_idle_sample would seem long past
// and throttle at once.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Checks by division, since the product itself could already have wrapped; a zero `a` is let
// through first because it would be the divisor.
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// An empty variable counts as unset, so that no target is built from an empty base path.
std::optional<fs::path> env_path(const char* name, bool require_valid_text) {
  auto v = env_value(name);
  if (!v || v->empty()) return std::nullopt;
  if (require_valid_text && !is_valid_utf8(*v)) return std::nullopt;
  return utf8_path(*v);
}

// Links are followed, so a link to a regular file passes and a folder does not.
bool is_existing_file(const fs::path& p) {
  return platform::kind(p, platform::Links::Followed) == platform::EntryKind::Regular;
}

}  // namespace

unsigned hardware_thread_count() {
  const unsigned n = platform::system_activity().processor_count();
  return n == 0 ? 1 : n;
}

ScanModeProfile scan_mode_profile(ScanMode mode, bool throttledAtStart) {
  ScanModeProfile p;
  p.mode = mode;
  switch (mode) {
    case ScanMode::Quick:
      p.workers = 1;
      p.fileLimit = 80;
      p.timeBudget = std::chrono::seconds(20);
      p.pauseEveryFiles = 4;
      p.pauseEveryMs = 8;
      break;
    case ScanMode::Deep:
      p.workers = std::min(hardware_thread_count(), 2u);
      p.overlap = kChunkOverlap;
      // The minimum charge equals the period, so with a bucket set to these values even an instant
      // file earns one 60 ms pause.
      p.minChargeMs = 40;
      p.periodMs = 40;
      p.pauseMs = 60;
      break;
    case ScanMode::Extensive:
      p.workers = hardware_thread_count();
      p.overlap = kChunkOverlap;
      p.archives = true;
      p.minChargeMs = throttledAtStart ? 40 : 1'000;
      p.periodMs = throttledAtStart ? 40 : 1'000;
      // A pause of 0 switches the bucket off in pacing_due, so an unthrottled start runs without
      // bucket pauses.
      p.pauseMs = throttledAtStart ? 60 : 0;
      break;
  }
  // libyara admits a bounded number of scanners at once.
  p.workers = std::clamp(p.workers, 1u, static_cast<unsigned>(kMaxScanThreads));
  return p;
}

ScanEnvironment lookup_scan_environment(ScanMode mode) {
  ScanEnvironment env;
  // A HOME that is not valid UTF-8 is passed over like a missing one, and USERPROFILE is tried
  // next.
  if (auto home = env_path("HOME", true)) {
    env.home = *home;
  } else if (auto profile = env_path("USERPROFILE", false)) {
    env.home = *profile;
  }
  env.localAppData = env_path("LOCALAPPDATA", false);
  env.appData = env_path("APPDATA", false);
  env.temp = platform::folders().get(platform::KnownFolder::Temp);
  // Only the quick mode pays for the process snapshot and the registry queries; build_scan_targets
  // reads neither list for the other modes.
  if (mode == ScanMode::Quick) {
    std::vector<std::filesystem::path> images;
    for (const platform::ProcessEntry& e : platform::process_table().snapshot()) {
      if (e.image_path) images.emplace_back(*e.image_path);
    }
    env.programImages = pick_program_images(images);
    env.runKeyPrograms = run_key_programs();
  } else {
    env.driveRoots = platform::system_activity().drive_roots();
  }
  return env;
}

std::vector<ScanTarget> build_scan_targets(ScanMode mode, const ScanEnvironment& env) {
  std::vector<ScanTarget> out;
  if (mode != ScanMode::Quick) {
    for (const auto& root : env.driveRoots) out.push_back({root, false, 0});
    return out;
  }
  // Nothing is checked for existence or compared with earlier targets here, so a program that is
  // both running and named in a run key is listed twice.
  auto limited = [&](fs::path p, std::uint32_t depth) { out.push_back({std::move(p), true, depth}); };
  limited(env.home / "Downloads", 0);
  limited(env.home / "Desktop", 0);
  limited(env.temp, 1);
  if (env.localAppData) limited(*env.localAppData / "Temp", 1);
  limited(fs::path("C:\\Windows\\Temp"), 1);
  if (env.appData) limited(*env.appData / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup", 1);
  limited(fs::path("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"), 1);
  for (const auto& image : env.programImages) limited(image, 0);
  for (const auto& program : env.runKeyPrograms) limited(program, 0);
  return out;
}

// Keeps the order of `images` and stops at the cap. Paths are compared as spelled, so two
// spellings of one file take two places; the linear search stays cheap because `out` is capped.
std::vector<fs::path> pick_program_images(const std::vector<fs::path>& images) {
  std::vector<fs::path> out;
  for (const auto& image : images) {
    if (out.size() >= kMaxProgramImages) break;
    if (image.empty() || !is_existing_file(image)) continue;
    if (std::find(out.begin(), out.end(), image) != out.end()) continue;
    out.push_back(image);
  }
  return out;
}

std::vector<std::string> run_key_candidates(std::string_view output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = trim_ascii(output.substr(start, end - start));
    start = end + 1;
    std::string_view type = "REG_EXPAND_SZ";
    std::size_t at = line.find(type);
    if (at == std::string_view::npos) {
      type = "REG_SZ";
      at = line.find(type);
    }
    if (at == std::string_view::npos) continue;
    const std::string_view data = trim_ascii(line.substr(at + type.size()));
    // Variables are not expanded here, so data holding a percent sign could not be checked as a
    // path.
    if (data.empty() || data.find('%') != std::string_view::npos) continue;
    std::size_t word_end = 0;
    while (word_end < data.size() && !is_ascii_space(data[word_end])) ++word_end;
    const std::string_view word = data.substr(0, word_end);
    // A bare program name would be looked up relative to the current folder later on, so only
    // words with a separator count.
    if (word.find('\\') == std::string_view::npos && word.find('/') == std::string_view::npos) continue;
    out.emplace_back(word);
  }
  return out;
}

std::vector<fs::path> run_key_programs() {
  static constexpr std::string_view kKeys[] = {
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
      "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
  };
  const std::optional<std::string> root = env_value("SystemRoot");
  const std::string reg = join_windows_path({root ? std::string_view(*root) : "C:\\Windows", "System32", "reg.exe"});
  std::vector<std::string> candidates;
  for (std::string_view key : kKeys) {
    auto run = run_allowlisted_program(reg, {"query", std::string(key)}, kRegQueryTimeoutSecs);
    // A key that cannot be queried is passed over, so the programs of the other keys are still
    // found.
    if (!run.ok() || !run.value().success) continue;
    for (auto& c : run_key_candidates(run.value().stdout_text)) candidates.push_back(std::move(c));
  }
  std::vector<fs::path> out;
  for (const auto& c : candidates)
    if (is_existing_file(utf8_path(c))) out.emplace_back(utf8_path(c));
  return out;
}

// Compares text only and does not touch the file system. Backslashes become slashes first, so both
// spellings of a path meet the same tests.
bool is_skipped_folder(const fs::path& path) {
  std::string raw = path.string();
  std::replace(raw.begin(), raw.end(), '\\', '/');
  const std::string text = utf8_lossy(raw);
  for (std::string_view pseudo : {"/proc", "/sys", "/dev", "/run"}) {
    if (text == pseudo) return true;
    // The character after the prefix must be a slash: "/proc/1" is skipped, "/processes" is not.
    if (text.size() > pseudo.size() && text.compare(0, pseudo.size(), pseudo) == 0 && text[pseudo.size()] == '/')
      return true;
  }
  // The last component as Windows sees it: "D:\$Recycle.Bin" is one
  // component of a native path here.
  const std::size_t slash = raw.find_last_of('/');
  const std::string last = slash == std::string::npos ? raw : raw.substr(slash + 1);
  if (!is_valid_utf8(last)) return false;
  return last == "$Recycle.Bin" || last == "System Volume Information";
}

// Sorting makes the order independent of how the file system lists entries. The walk's result is
// dropped, so a folder that cannot be read gives only the entries reported so far, perhaps none.
std::vector<fs::path> list_folder_sorted(const fs::path& path) {
  std::vector<fs::path> out;
  const platform::WalkOptions listing = platform::one_folder(platform::Links::Followed, platform::Links::NotFollowed);
  (void)platform::FolderWalk(path, listing).run([&](const platform::WalkEntry& e) {
    out.push_back(e.path);
    return platform::WalkStep::Continue;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Time gathered under the old period is dropped, so it cannot set off a pause under the new one.
void ThrottleBucket::reset(std::uint64_t period, std::uint64_t pause) {
  std::lock_guard lock(mu);
  periodMs = period;
  pauseMs = pause;
  accumulatedMs = 0;
}

std::uint64_t ThrottleBucket::pause_now() {
  std::lock_guard lock(mu);
  return pauseMs;
}

PacingDue pacing_due(const ScanModeProfile& profile, Pacing& pacing, std::chrono::nanoseconds elapsed) {
  PacingDue due;
  // A negative duration would become a huge charge once cast to unsigned, so it counts as 0.
  const auto ns = std::max<std::int64_t>(elapsed.count(), 0);
  std::uint64_t charge = static_cast<std::uint64_t>(ns) / 1'000'000;
  if (profile.minChargeMs != 0 && charge < profile.minChargeMs) charge = profile.minChargeMs;
  {
    ThrottleBucket& b = pacing.bucket;
    std::lock_guard lock(b.mu);
    // With a pause of 0 no time is gathered at all; the period test also guards the divisions
    // below.
    if (b.pauseMs != 0 && charge != 0 && b.periodMs != 0) {
      b.accumulatedMs = sat_add(b.accumulatedMs, charge);
      if (b.accumulatedMs >= b.periodMs) {
        // With a period of 40, a pause of 60 and 95 ms gathered, two full periods give 120 ms of
        // pause and 15 ms stay for the next file.
        due.bucketMs = sat_mul(b.accumulatedMs / b.periodMs, b.pauseMs);
        b.accumulatedMs %= b.periodMs;
      }
    }
  }
  if (profile.pauseEveryFiles != 0) {
    // fetch_add returns the count before this file, so each call gets its own number even across
    // threads. With a pause every 4 files, numbers 4, 8 and 12 earn one.
    const std::uint64_t n = pacing.filesCharged.fetch_add(1) + 1;
    if (n % profile.pauseEveryFiles == 0) due.everyNMs = profile.pauseEveryMs;
  }
  return due;
}

// Sleeps only after pacing_due has released the bucket's mutex, so a pausing worker does not block
// the others. The cap applies to each of the two sleeps separately.
void charge_file_time(const ScanModeProfile& profile, Pacing& pacing, std::chrono::nanoseconds elapsed) {
  const PacingDue due = pacing_due(profile, pacing, elapsed);
  throttle_sleep(due.everyNMs);
  throttle_sleep(due.bucketMs);
}

// Whatever exceeds the cap is dropped, not carried over; this also bounds a saturated product from
// sat_mul.
std::uint64_t throttle_sleep_ms(std::uint64_t ms) { return std::min(ms, kMaxSleepMs); }

void throttle_sleep(std::uint64_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(throttle_sleep_ms(ms)));
}

// True means that lowering was attempted, not that it worked, since both results are ignored. A
// bucket without a pause leaves the priorities alone.
bool worker_start_hook(const ScanModeProfile& profile, Pacing& pacing) {
  if (!profile.lowerPriority || pacing.bucket.pause_now() == 0) return false;
  (void)platform::system_activity().lower_process_priority();
  (void)platform::system_activity().lower_thread_priority();
  return true;
}

// Without a grace period, the first busy sample from `now` on throttles the run.
void gate_acknowledged_start(ExtensiveGate& gate, std::uint64_t now) {
  gate.state = GateState::Running;
  gate.startedAt = now;
  gate.graceSeconds = 0;
}

// Only the resource warning can be confirmed away; any other code leaves the gate not started,
// whatever `confirmed` says.
void gate_warning_start(ExtensiveGate& gate, std::string_view code, std::uint64_t now, bool confirmed) {
  if (code == kResourceWarningCode && confirmed) {
    gate.state = GateState::Running;
    gate.startedAt = now;
    gate.graceSeconds = 15;
  } else {
    gate.state = GateState::NotStarted;
  }
}

// With a start at 100 and a grace of 15, a busy sample at 114 changes nothing and one at 115
// throttles. An unknown sample throttles even within the grace, and only an idle one sets the gate
// running again. Samples before the start or after the finish are ignored, so a late one cannot
// revive the run.
void gate_idle_sample(ExtensiveGate& gate, std::uint64_t now, std::optional<bool> idle) {
  if (gate.state == GateState::NotStarted || gate.state == GateState::Finished) return;
  if (!idle) {
    gate.idleUnknown = true;
    gate.state = GateState::Throttled;
    return;
  }
  gate.idleUnknown = false;
  if (*idle) {
    if (gate.state == GateState::Throttled) gate.state = GateState::Running;
  } else if (now >= sat_add(gate.startedAt, gate.graceSeconds)) {
    gate.state = GateState::Throttled;
  }
}

void gate_finish(ExtensiveGate& gate) {
  // A gate that never started keeps that state, so it stays distinct from a finished run.
  if (gate.state != GateState::NotStarted) gate.state = GateState::Finished;
}

// Each call also clears the gathered time, even when the gate's state has not changed.
void reset_bucket_for_gate(ThrottleBucket& bucket, const ExtensiveGate& gate) {
  if (gate.state == GateState::Throttled) {
    bucket.reset(40, 60);
  } else {
    bucket.reset(1'000, 0);
  }
}

IdleSample idle_sample() {
  const auto ticks = platform::system_activity().last_input();
  // Reported as unknown, not as busy, so gate_idle_sample throttles without waiting for the grace
  // to pass.
  if (!ticks) return {std::nullopt, "unavailable", "last_input_unavailable"};
  // Widened before the subtraction: a last-input tick above the current one
  // wraps to a huge age and counts as idle.
  const std::uint64_t age = static_cast<std::uint64_t>(ticks->now) - static_cast<std::uint64_t>(ticks->lastInput);
  return {age >= kIdleAfterMs, "last_input", "get_last_input_info"};
}

}  // namespace velk::scan_modes
