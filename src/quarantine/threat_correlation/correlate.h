// The join of threat signals into one result per affected object, and the
// scoring of a whole correlation report. Both only explain: nothing is
// stored and nothing is decided here.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quarantine/threat_correlation/correlation_records.h"
#include "quarantine/threat_correlation/correlation_score.h"
#include "velk/base/json/codec.h"

namespace velk::correlation {

struct CorrelationReport {
  std::vector<CorrelationResult> objects;
  std::vector<ContributingSignal> hostContext;
  std::string correlatedAt;
  std::string methodology;
  bool operator==(const CorrelationReport&) const = default;
};

struct ScoredCorrelationReport {
  std::vector<CorrelationScore> objects;
  std::string hostContextNote;
  std::string scoredAt;
  std::string methodology;
};

extern const std::string_view kCorrelationMethodology;
extern const std::string_view kScoringMethodology;

// The join-key rule: both texts non-empty and equal, or one contains the
// other (exact bytes, case-sensitive).
bool join_keys_match(std::string_view a, std::string_view b);

// Joins every supplied channel's signals by path (and persistence program)
// with a union-find over all pairs; reads nothing but its argument and the
// clock (for `correlatedAt`).
CorrelationReport correlate_signals(const CorrelationInput& input);

// Scores every object of `report` in order; host context is only counted.
ScoredCorrelationReport score_correlation_report(const CorrelationReport& report);

}  // namespace velk::correlation

template <>
struct velk::json::RecordShape<velk::correlation::CorrelationReport> {
  using T = velk::correlation::CorrelationReport;
  static constexpr std::string_view name = "CorrelationReport";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("objects", &T::objects), field("hostContext", &T::hostContext),
                                            field("correlatedAt", &T::correlatedAt),
                                            field("methodology", &T::methodology)};
};

template <>
struct velk::json::RecordShape<velk::correlation::ScoredCorrelationReport> {
  using T = velk::correlation::ScoredCorrelationReport;
  static constexpr std::string_view name = "ScoredCorrelationReport";
  static constexpr auto fields = std::tuple{field("objects", &T::objects), field("hostContextNote", &T::hostContextNote),
                                            field("scoredAt", &T::scoredAt), field("methodology", &T::methodology)};
};
