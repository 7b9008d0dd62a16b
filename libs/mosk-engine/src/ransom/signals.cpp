/*
 * Holds the weight and family of each ransom signal, scores sets of signals, and splits command
 * lines into plain words. Scoring counts a family once, however many of its signals are set, and
 * compares the sum with two thresholds given by the caller. The word splitter is independent of
 * the scoring.
 */
#include <algorithm>
#include <array>

#include "velk/base/text.h"
#include "velk/mosk/ransom.h"

namespace velk::mosk {
namespace {

struct SignalRow {
  std::string_view name;
  std::uint32_t weight;
  std::string_view family;
};

// Rows are found by enum value, so their order must follow RansomSignal.
constexpr std::array<SignalRow, kRansomSignalCount> kSignals = {{
    {"decoy_touched", 100, "decoy_touched"},
    {"honey_touched", 100, "honey_touched"},
    {"high_entropy_burst", 60, "entropy"},
    {"high_entropy_cumulative", 60, "entropy"},
    {"extension_change_burst", 60, "extension"},
    {"extension_change_cumulative", 60, "extension"},
    {"ransom_note", 40, "ransom_note"},
    {"shadow_copy_delete", 60, "shadow_copy_delete"},
    {"backup_delete", 60, "backup_delete"},
    {"recovery_disable", 60, "recovery_disable"},
    {"service_stop", 20, "service_stop"},
}};

// The remainder keeps the index inside the table; a value past the end wraps to another row.
const SignalRow& row(RansomSignal s) { return kSignals[static_cast<std::size_t>(s) % kRansomSignalCount]; }

bool is_piece_break(char32_t c) { return c == '&' || c == ',' || c == ';' || c == '|' || is_unicode_white_space(c); }

// The piece must not be empty, as its first character is read. "/all" stays whole as a switch,
// "/usr/bin/tool" becomes "tool", and "c:\x\app.exe" becomes "app". The suffix test is
// case-sensitive.
std::string_view word_of(std::string_view piece) {
  const bool switch_like = piece.front() == '/' && piece.find('/', 1) == std::string_view::npos &&
                           piece.find('\\') == std::string_view::npos;
  if (switch_like) return piece;
  const auto sep = piece.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? piece : piece.substr(sep + 1);
  if (last.ends_with(".exe")) last.remove_suffix(4);
  return last;
}

}  // namespace

std::string_view ransom_signal_name(RansomSignal s) { return row(s).name; }
std::uint32_t ransom_signal_weight(RansomSignal s) { return row(s).weight; }
std::string_view ransom_signal_family(RansomSignal s) { return row(s).family; }

// Both entropy signals together score 60, not 120; a ransom note then brings the sum to 100.
RansomAssessment assess_signal_set(const RansomSignalSet& set, std::uint32_t suspected_at, std::uint32_t confirmed_at) {
  RansomAssessment a;
  for (std::size_t i = 0; i < kRansomSignalCount; ++i) {
    const auto s = static_cast<RansomSignal>(i);
    if (set.contains(s)) a.signals.push_back(s);
  }
  std::sort(a.signals.begin(), a.signals.end(),
            [](RansomSignal x, RansomSignal y) { return ransom_signal_name(x) < ransom_signal_name(y); });
  std::vector<std::string_view> counted;
  for (RansomSignal s : a.signals) {
    const std::string_view family = ransom_signal_family(s);
    // The first signal of a family supplies the weight. Signals that share a family have equal
    // weights in the table, so the sort order does not affect the score.
    if (std::find(counted.begin(), counted.end(), family) != counted.end()) continue;
    counted.push_back(family);
    a.score += ransom_signal_weight(s);
  }
  // The higher verdict is tested first; a score below both thresholds leaves the default verdict.
  if (a.score >= confirmed_at) {
    a.verdict = RansomVerdict::Confirmed;
  } else if (a.score >= suspected_at) {
    a.verdict = RansomVerdict::Suspected;
  }
  return a;
}

RansomAssessment assess_process(const ProcessSignalSets& sets, std::uint32_t pid) {
  auto it = sets.by_pid.find(pid);
  return assess_signal_set(it == sets.by_pid.end() ? RansomSignalSet{} : it->second, sets.suspected_at,
                           sets.confirmed_at);
}

// "cmd.exe /c a&b" gives "cmd", "/c", "a" and "b". The words are views into the line, which must
// outlive them.
std::vector<std::string_view> command_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  const auto close_piece = [&](std::size_t end) {
    if (end > piece_start) {
      const std::string_view w = word_of(line.substr(piece_start, end - piece_start));
      if (!w.empty()) words.push_back(w);
    }
  };
  while (i < line.size()) {
    const std::size_t at = i;
    char32_t c = 0;
    const bool well_formed = next_utf8(line, i, c);
    if (well_formed && is_piece_break(c)) {
      // The piece ends where the separator began and the next starts behind it, so a separator of
      // several bytes is left out whole. Malformed bytes stay in the piece.
      close_piece(at);
      piece_start = i;
    }
  }
  // The last piece has no separator after it to close it.
  close_piece(line.size());
  return words;
}

}  // namespace velk::mosk
