// The condition scoring engine: one intake snapshot in, one condition
// assessment out. It reads the snapshot and the clock and nothing else; it
// writes no file and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "assurance/case_model/condition_assessment.h"
#include "assurance/case_model/intake_snapshot.h"
#include "velk/platform/clock.h"

namespace velk::assurance {

inline constexpr std::string_view kScoringAlgorithmVersion = "1.0.0";
// The weight the scored dimensions must reach before the index is given.
inline constexpr std::uint32_t kIndexRequiredWeight = 35;
inline constexpr std::uint32_t kIndexMaxWeight = 100;

struct DimensionDef {
  std::string_view id;
  std::string_view label;
  std::uint32_t weight;
};

// The eight dimensions of the device index, in their order.
inline constexpr std::array<DimensionDef, 8> kDimensions = {{
    {"hardware_integrity", "Hardware integrity", 15},
    {"storage_health", "Storage health", 20},
    {"battery_health", "Battery health", 15},
    {"system_stability", "System stability", 10},
    {"thermal_health", "Thermal health", 5},
    {"peripheral_function", "Peripheral function", 10},
    {"security_posture", "Security posture", 15},
    {"software_health", "Software health", 10},
}};

// The red flags scoring raises.
inline constexpr std::string_view kFlagStorageFail = "rf-storage-fail";
inline constexpr std::string_view kFlagThreatHits = "rf-threat-hits";
inline constexpr std::string_view kFlagPostureWeak = "rf-posture-weak";
inline constexpr std::string_view kFlagBatteryDegraded = "rf-battery-degraded";
inline constexpr std::string_view kFlagPersistence = "rf-persistence";

// Scores one intake. Every finding and red flag is stamped with the clock's
// reading when it is made, and the assessment with a last reading. The
// cosmetic grade of the result is "ungraded" with empty notes: a caller that
// re-scores carries its own over.
ConditionAssessment score_intake(const IntakeSnapshot& snapshot, const velk::platform::Clock& clock);

}  // namespace velk::assurance
