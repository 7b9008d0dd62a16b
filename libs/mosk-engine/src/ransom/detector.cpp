/*
 * Collects signs of ransomware for each pid and turns them into a verdict. An observation updates
 * the pid's state, may add signals to its set, and the whole set is then scored. Signals are not
 * removed here, so a burst still counts after its events have left the queue. Separately,
 * sample_entropy estimates how random a file's content is from at most three pieces of it.
 */
#include "velk/mosk/ransom_detector.h"

#include <array>
#include <system_error>
#include <type_traits>
#include <vector>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "velk/base/entropy.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;
namespace obs = ransom_observation;

// A timestamp later than now counts as age 0; the unsigned subtraction would otherwise wrap to a
// huge age.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t at) { return at > now ? 0 : now - at; }

// The oldest entries sit at the front. One whose age equals the window stays, and the cap then
// drops the oldest of what is left.
void trim(std::deque<std::uint64_t>& queue, std::uint64_t now, std::uint64_t window) {
  while (!queue.empty() && elapsed(now, queue.front()) > window) queue.pop_front();
  while (queue.size() > kRansomQueueCap) queue.pop_front();
}

// Entries from the newest back while they lie within the window; the walk
// stops at the first older one, or once `enough` are counted (all the
// threshold test needs, so a full queue is never walked on every event).
std::uint64_t count_within(const std::deque<std::uint64_t>& queue, std::uint64_t now, std::uint64_t window,
                           std::uint64_t enough) {
  std::uint64_t n = 0;
  for (auto it = queue.rbegin(); n < enough && it != queue.rend() && elapsed(now, *it) <= window; ++it) ++n;
  return n;
}

// With a burst of 3 in a 1000 ms window, events at 0, 600 and 1200 raise nothing, since only two
// lie within reach of 1200; one more at 1500 counts 1500, 1200 and 600 and sets the signal. The
// cumulative test uses the trimmed queue, so its threshold must not exceed kRansomQueueCap.
void add_time(std::deque<std::uint64_t>& queue, RansomSignalSet& signals, const RansomConfig& c, std::uint64_t now,
              std::uint64_t burst, RansomSignal burst_signal, std::uint64_t cumulative, RansomSignal cumulative_signal) {
  queue.push_back(now);
  trim(queue, now, c.retention_window_ms);
  if (count_within(queue, now, c.burst_window_ms, burst) >= burst) signals.insert(burst_signal);
  if (queue.size() >= cumulative) signals.insert(cumulative_signal);
}


}  // namespace

const ProcessRansomState* RansomDetector::find(std::uint32_t pid) const {
  const auto it = by_pid_.find(pid);
  return it == by_pid_.end() ? nullptr : &it->second;
}

RansomAssessment observe_ransom(RansomDetector& detector, std::uint32_t pid, std::uint64_t now_ms,
                                const RansomObservation& observation) {
  const RansomConfig& c = detector.config_;
  // Finds the pid's state or creates it, so even an observation that raises no signal leaves an
  // entry behind.
  auto [it, created] = detector.by_pid_.try_emplace(pid);
  ProcessRansomState& s = it->second;
  if (created) s.pid = pid;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, obs::HighEntropyWrite>) {
          if (o.high) {
            add_time(s.entropy_writes, s.signals, c, now_ms, c.entropy_burst, RansomSignal::HighEntropyBurst,
                     c.entropy_cumulative, RansomSignal::HighEntropyCumulative);
          }
        } else if constexpr (std::is_same_v<T, obs::ExtensionChange>) {
          if (o.flagged) {
            add_time(s.extension_changes, s.signals, c, now_ms, c.extension_burst, RansomSignal::ExtensionChangeBurst,
                     c.extension_cumulative, RansomSignal::ExtensionChangeCumulative);
          }
        } else if constexpr (std::is_same_v<T, obs::RansomNote>) {
          // The folders form a set, so several notes in one folder count once.
          s.note_folders.insert(o.folder_hash);
          if (s.note_folders.size() >= c.note_folders) s.signals.insert(RansomSignal::RansomNote);
        } else if constexpr (std::is_same_v<T, obs::DecoyTouched>) {
          s.signals.insert(RansomSignal::DecoyTouched);
        } else if constexpr (std::is_same_v<T, obs::HoneyTouched>) {
          s.signals.insert(RansomSignal::HoneyTouched);
        } else {
          // Stops the build when a new observation type is added without a branch of its own.
          static_assert(std::is_same_v<T, obs::BackupSabotage>);
          // Out-of-range kinds name no signal; RansomSignalSet ignores them.
          s.signals.insert(static_cast<RansomSignal>(static_cast<unsigned>(RansomSignal::ShadowCopyDelete) +
                                                     static_cast<unsigned>(o.kind)));
        }
      },
      observation);
  return assess_signal_set(s.signals, c.suspect_score, c.confirm_score);
}

// Reads without creating state; an unknown pid is scored as an empty set.
RansomAssessment assess_ransom_process(const RansomDetector& detector, std::uint32_t pid) {
  const RansomConfig& c = detector.config();
  const ProcessRansomState* s = detector.find(pid);
  return assess_signal_set(s ? s->signals : RansomSignalSet{}, c.suspect_score, c.confirm_score);
}

double shannon_entropy(std::span<const std::uint8_t> bytes) { return byte_entropy(bytes); }

// Fewer than 512 bytes read gives an empty optional, which is a success; failures to check, open
// or read the file are errors.
Result<std::optional<double>> sample_entropy(const fs::path& path) {
  constexpr std::uint64_t kPiece = 4'096;
  constexpr std::uint64_t kWhole = 12'288;
  constexpr std::size_t kLeast = 512;
  const auto fail = [&](std::string_view reason) { return err(path.string() + ": " + std::string(reason)); };
  const auto fail_code = [&](const std::error_code& ec) { return fail(ec.message()); };

  // Only a regular file is sampled; a FIFO named by an event could otherwise
  // hold the open until a writer comes. The path is checked first so that no
  // device is opened, and the open descriptor again, since the path may
  // change in between; the open itself never waits.
  platform::FileInfo info;
  if (auto ec = platform::stat_path(path, info)) return fail_code(ec);
  if (!info.regular) return fail("not a regular file");
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return fail_code(f.error);
  if (auto ec = platform::stat_fd(f.fd.get(), info)) return fail_code(ec);
  if (!info.regular) return fail("not a regular file");

  // Taken from the open descriptor, so the offsets fit the file that is actually read.
  const std::uint64_t size = info.size;
  std::array<std::uint64_t, 3> offsets = {0, 0, 0};
  std::size_t count = 1;
  // A file of 20000 bytes is read at 0, 7952 and 15904. Above 12288 bytes the three pieces cannot
  // overlap; at or below it only the first 4096 bytes are read.
  if (size > kWhole) {
    offsets = {0, size / 2 - 2'048, size - kPiece};
    count = 3;
  }
  std::vector<std::uint8_t> sample(static_cast<std::size_t>(kPiece * count));
  std::size_t got = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::error_code ec;
    // Each piece is placed right after the bytes already read, so a short read leaves no gap of
    // zeros to lower the entropy.
    const auto n = read_full_at(f.fd.get(), std::span<std::uint8_t>(sample.data() + got, kPiece), offsets[i], ec);
    if (n < 0) return fail_code(ec);
    got += static_cast<std::size_t>(n);
  }
  // Judged by the bytes read, not by the size, since the file may shrink meanwhile.
  if (got < kLeast) return std::optional<double>{};
  return std::optional<double>(shannon_entropy(std::span<const std::uint8_t>(sample.data(), got)));
}

}  // namespace velk::mosk
