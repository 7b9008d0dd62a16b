// ScanOutcome: the engine's decision for one path.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace velk {

// The file must be blocked: `reason` names the deciding check, `rules` holds
// the evidence texts in the order found, `score` is in 0..1.
struct ScanPrevention {
  std::string reason;
  std::vector<std::string> rules;
  float score = 0.0f;
};

// The checks could not finish, or the evidence is in the middle band.
struct ScanInconclusive {
  std::string message;
};

struct ScanClean {};

using ScanOutcome = std::variant<ScanClean, ScanPrevention, ScanInconclusive>;

inline ScanOutcome inconclusive_outcome(std::string message) { return ScanInconclusive{std::move(message)}; }

inline bool is_clean(const ScanOutcome& o) { return std::holds_alternative<ScanClean>(o); }

}  // namespace velk
