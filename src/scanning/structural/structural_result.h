// The answer of every structural scanner (PE, ELF, Mach-O).
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace velk {

struct StructuralThreat {
  std::string reason;                   // "pe structural threat", ...
  std::vector<std::string> indicators;  // in the order found
  float score = 0.85f;                  // never below 0.85
};

struct StructuralInconclusive {
  std::string message;
};

// Exactly one of: the format's clean report, a threat, or an inconclusive
// message (the image cannot be judged, or its score is in the middle band).
template <class Report>
using StructuralScanResult = std::variant<Report, StructuralThreat, StructuralInconclusive>;

// Raises `score` to at least `w`; scores only ever go up.
inline void raise_score(float& score, float w) {
  if (w > score) score = w;
}

// A hostile image can repeat one finding (an import, a symbol) hundreds of
// thousands of times; past this many, repeats of a per-entry indicator are
// no longer listed. The verdict is already decided by then.
inline constexpr std::size_t kMaxRepeatedIndicators = 1024;

// Short name of our executable-format reader, the first word of its
// "parse failed: " messages.
inline constexpr const char* kExeReaderName = "velk-exe";

inline std::string parse_failed_message(const std::string& error) {
  return std::string(kExeReaderName) + " parse failed: " + error;
}

}  // namespace velk
