// Ransomware signal records: the eleven signal kinds, the assessment of a
// process's signal set, and the command-word splitter.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::mosk {

enum class RansomSignal : std::uint8_t {
  DecoyTouched,
  HoneyTouched,
  HighEntropyBurst,
  HighEntropyCumulative,
  ExtensionChangeBurst,
  ExtensionChangeCumulative,
  RansomNote,
  ShadowCopyDelete,
  BackupDelete,
  RecoveryDisable,
  ServiceStop,
};
inline constexpr std::size_t kRansomSignalCount = 11;

std::string_view ransom_signal_name(RansomSignal s);
std::uint32_t ransom_signal_weight(RansomSignal s);
std::string_view ransom_signal_family(RansomSignal s);

// The kinds raised so far for one process, each at most once.
class RansomSignalSet {
 public:
  void insert(RansomSignal s) { bits_ |= bit(s); }
  bool contains(RansomSignal s) const { return (bits_ & bit(s)) != 0; }
  bool empty() const { return bits_ == 0; }

 private:
  static constexpr std::uint16_t bit(RansomSignal s) {
    const auto i = static_cast<unsigned>(s);
    return i < kRansomSignalCount ? static_cast<std::uint16_t>(1u << i) : 0;
  }
  std::uint16_t bits_ = 0;
};

enum class RansomVerdict : std::uint8_t { None = 0, Suspected = 1, Confirmed = 2 };

inline constexpr std::uint32_t kRansomSuspectedScore = 50;
inline constexpr std::uint32_t kRansomConfirmedScore = 100;

struct RansomAssessment {
  std::vector<RansomSignal> signals;  // ordered by name
  std::uint32_t score = 0;            // each family's weight once
  RansomVerdict verdict = RansomVerdict::None;
};

RansomAssessment assess_signal_set(const RansomSignalSet& set, std::uint32_t suspected_at = kRansomSuspectedScore,
                                   std::uint32_t confirmed_at = kRansomConfirmedScore);

// The detector's per-process signal sets, with its thresholds.
struct ProcessSignalSets {
  std::unordered_map<std::uint32_t, RansomSignalSet> by_pid;
  std::uint32_t suspected_at = kRansomSuspectedScore;
  std::uint32_t confirmed_at = kRansomConfirmedScore;
};

// A process never seen answers no signals, score 0, verdict none.
RansomAssessment assess_process(const ProcessSignalSets& sets, std::uint32_t pid);

// The words of a command line, split at Unicode white space and at "&", ",",
// ";" and "|". A switch ("/all": one leading "/", no other separator) is kept
// as it is; any other piece gives its last path component with a final
// lower-case ".exe" removed. The views point into `command_line`.
std::vector<std::string_view> command_words(std::string_view command_line);

}  // namespace velk::mosk
