// The correlation score: one cleanliness score from 0 to 100 over the four
// weighted detector channels of a `CorrelationResult`. A channel nobody
// checked never counts as clean: it leaves the denominator, and with no
// checked channel the score is withheld.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quarantine/threat_correlation/correlation_records.h"
#include "velk/base/json/codec.h"

namespace velk::correlation {

// Must equal the sum of the weights in the channel table: completeness becomes "full" only when
// the used weight reaches this value, and it is reported as maxWeight.
inline constexpr std::uint32_t kMaxChannelWeight = 100;
// The checked weight from which a score is complete enough to act on.
inline constexpr std::uint32_t kEligibleWeight = 35;

// One row of the explanation, filled for a channel even when nobody checked it, so a reader can
// see what is missing from the score.
struct ScoredChannel {
  std::string key;
  std::string label;
  std::uint32_t weight = 0;
  // True for Present and Absent, false for Unknown; a false value keeps the weight out of the
  // average.
  bool available = false;
  // Empty when the channel is Unknown, which differs from 0, the score of a yara or Defender hit.
  std::optional<std::uint32_t> score;
  Presence presence = Presence::Unknown;
  std::string detail;
  bool operator==(const ScoredChannel&) const = default;
};

// The score with the evidence behind it. The verdict has to be read together with
// evidenceCompleteness: a lone Absent persistence channel scores 100 and "strong", yet its weight
// of 25 is only "limited" and not eligible.
struct CorrelationScore {
  std::string objectKey;
  // Has a value exactly when usedWeight is above 0, in step with scoreAvailable; otherwise
  // unavailableReason is filled and the verdict is "not_assessed".
  std::optional<std::uint32_t> score;
  bool scoreAvailable = false;
  std::optional<std::string> unavailableReason;
  std::string verdict;
  std::string evidenceCompleteness;
  // Depends on the checked weight alone, not on the verdict, so a clean object with enough
  // evidence has it set too.
  bool remediationEligible = false;
  // Sum of the weights of the available inputs, and the divisor of the score.
  std::uint32_t usedWeight = 0;
  std::uint32_t maxWeight = kMaxChannelWeight;
  std::uint32_t presentSignalCount = 0;
  std::uint32_t checkedChannelCount = 0;
  // One entry per scored channel, in table order, including the unavailable ones.
  std::vector<ScoredChannel> inputs;
  std::string howCalculated;
  bool operator==(const CorrelationScore&) const = default;
};

// Scores one result. Pure: reads nothing but its argument.
CorrelationScore correlation_channel_report(const CorrelationResult& result);

}  // namespace velk::correlation

// The order of the fields here is the order of the keys in the JSON.
template <>
struct velk::json::RecordShape<velk::correlation::ScoredChannel> {
  using T = velk::correlation::ScoredChannel;
  static constexpr std::string_view name = "ScoredChannel";
  static constexpr auto fields =
      std::tuple{field("key", &T::key),           field("label", &T::label),
                 field("weight", &T::weight),     field("available", &T::available),
                 nullable_field("score", &T::score), field("presence", &T::presence),
                 field("detail", &T::detail)};
};

// The two nullable fields are written as null when empty, so a withheld score still shows its key.
template <>
struct velk::json::RecordShape<velk::correlation::CorrelationScore> {
  using T = velk::correlation::CorrelationScore;
  static constexpr std::string_view name = "CorrelationScore";
  static constexpr auto fields = std::tuple{field("objectKey", &T::objectKey),
                                            nullable_field("score", &T::score),
                                            field("scoreAvailable", &T::scoreAvailable),
                                            nullable_field("unavailableReason", &T::unavailableReason),
                                            field("verdict", &T::verdict),
                                            field("evidenceCompleteness", &T::evidenceCompleteness),
                                            field("remediationEligible", &T::remediationEligible),
                                            field("usedWeight", &T::usedWeight),
                                            field("maxWeight", &T::maxWeight),
                                            field("presentSignalCount", &T::presentSignalCount),
                                            field("checkedChannelCount", &T::checkedChannelCount),
                                            field("inputs", &T::inputs),
                                            field("howCalculated", &T::howCalculated)};
};
