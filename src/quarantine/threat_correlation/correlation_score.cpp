/*
 * Turns the signals of one object into a weighted average of cleanliness, where 100 means the
 * checked detectors saw nothing. The scorer walks the channel table, boils the object's signals
 * down to one state per channel, and sums weight and weight times score over the channels that
 * gave an answer. The used weight then decides the completeness word, whether a score exists and
 * whether remediation is eligible. The texts and words that explain the result are built from the
 * same numbers.
 */
#include "quarantine/threat_correlation/correlation_score.h"

#include <array>

#include <fmt/format.h>

namespace velk::correlation {

namespace {

// With the other three channels absent, one present channel gives 65 for yara, 70 for
// defender_detection, 80 for persistence and 94 for signature.
struct Channel {
  std::string_view key;
  std::string_view label;
  std::uint32_t weight;
  std::uint32_t present_score;  // the channel's cleanliness when the detector saw the sign
  SignalKind kind;
};

// The four scored channels, in report order; their weights add up to 100.
constexpr std::array<Channel, 4> kChannels = {{
    {"yara", "YARA rule match", 35, 0, SignalKind::Yara},
    {"defender_detection", "Defender detection (Get-MpThreatDetection)", 30, 0, SignalKind::DefenderDetection},
    {"persistence", "Persistence path/program", 25, 20, SignalKind::Persistence},
    {"signature", "Code signature triage", 10, 45, SignalKind::Signature},
}};

constexpr std::uint32_t kAbsentScore = 100;
constexpr std::string_view kNotPresentNote = "Channel not present on this CorrelationResult.";
constexpr std::string_view kWithheldReason = "No joinable signal channels were checked for this object — score withheld. Not assessed is not the same as clean.";

// Present beats Absent whatever the order of the signals, and among several of the winning state
// the last one supplies the detail. An Unknown signal changes nothing, so its own detail is
// dropped and the default note stays.
ScoredChannel score_channel(const Channel& c, const std::vector<ContributingSignal>& signals) {
  ScoredChannel out;
  out.key = c.key;
  out.label = c.label;
  out.weight = c.weight;
  out.presence = Presence::Unknown;
  out.detail = kNotPresentNote;
  for (const ContributingSignal& s : signals) {
    if (s.kind != c.kind) continue;
    if (s.presence == Presence::Present) {
      out.presence = Presence::Present;
      out.detail = s.detail;
    } else if (s.presence == Presence::Absent && out.presence != Presence::Present) {
      out.presence = Presence::Absent;
      out.detail = s.detail;
    }
  }
  // From here on, available and a filled score go together; the caller relies on that when it
  // dereferences the score.
  out.available = out.presence != Presence::Unknown;
  if (out.presence == Presence::Present) out.score = c.present_score;
  if (out.presence == Presence::Absent) out.score = kAbsentScore;
  return out;
}

// Lower bounds are inclusive: 85 is strong, 84 adequate, 50 weak and 49 critical.
std::string_view verdict_for(std::uint32_t score) {
  if (score >= 85) return "strong";
  if (score >= 70) return "adequate";
  if (score >= 50) return "weak";
  return "critical";
}

// The limited/partial border is the eligibility constant, so partial and full coincide with
// remediationEligible. Defender alone (30) is limited, yara alone (35) is partial.
std::string_view completeness_for(std::uint32_t used_weight) {
  if (used_weight == 0) return "none";
  if (used_weight < kEligibleWeight) return "limited";
  if (used_weight < kMaxChannelWeight) return "partial";
  return "full";
}

std::string_view capitalised(std::string_view completeness) {
  if (completeness == "limited") return "Limited";
  if (completeness == "partial") return "Partial";
  if (completeness == "full") return "Full";
  return "None";
}

// The weights come from kChannels by position, but the present scores 0, 20 and 45 are written
// into the text, so a change to the table's order or scores must be repeated here.
std::string how_calculated(std::uint32_t used_weight, std::string_view completeness) {
  std::string out{"Correlation cleanliness = Σ(channel_score × weight) / Σ(weights of checked channels). Unknown channels shrink the denominator — they are never assumed clean (same discipline as VELK Index / security_posture). Present detections contribute a low cleanliness score (YARA/Defender=0, persistence=20, signature=45); Absent=100. Published weights: yara "};
  out += fmt::format("{}, defender_detection {}, persistence {}, signature {} (max {}; this object used {}). Evidence completeness: ", kChannels[0].weight,
                     kChannels[1].weight, kChannels[2].weight, kChannels[3].weight, kMaxChannelWeight, used_weight);
  out += capitalised(completeness);
  out += ". remediationEligible is true only when completeness is Partial or Full — never act on verdict alone when evidence is None or Limited. Host Gatekeeper/XProtect/Defender aggregate status is not scored here — use Security Centre posture.";
  return out;
}

}  // namespace

CorrelationScore correlation_channel_report(const CorrelationResult& result) {
  CorrelationScore out;
  out.objectKey = result.objectKey;
  std::uint32_t total = 0;
  for (const Channel& c : kChannels) {
    ScoredChannel ch = score_channel(c, result.signals);
    // Counts channels, not signals: two yara hits on one object add one.
    if (ch.presence == Presence::Present) ++out.presentSignalCount;
    if (ch.available) {
      ++out.checkedChannelCount;
      out.usedWeight += ch.weight;
      total += ch.weight * *ch.score;
    }
    out.inputs.push_back(std::move(ch));
  }
  out.maxWeight = kMaxChannelWeight;
  out.evidenceCompleteness = completeness_for(out.usedWeight);
  // Leaving early from the average here also keeps the division below from having a zero divisor.
  if (out.usedWeight == 0) {
    out.scoreAvailable = false;
    out.verdict = "not_assessed";
    out.remediationEligible = false;
    out.unavailableReason = std::string(kWithheldReason);
  } else {
    // Integer division drops the fraction: yara present and Defender absent give (0 × 35 + 100 ×
    // 30) / 65 = 46.
    const std::uint32_t score = total / out.usedWeight;
    out.score = score;
    out.scoreAvailable = true;
    out.verdict = verdict_for(score);
    out.remediationEligible = out.usedWeight >= kEligibleWeight;
  }
  out.howCalculated = how_calculated(out.usedWeight, out.evidenceCompleteness);
  return out;
}

}  // namespace velk::correlation
