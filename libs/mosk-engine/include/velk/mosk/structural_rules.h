// The eight structural rules over a process's sentence (well-known attack
// shapes, each with a fixed score) and the anomaly gate that decides whether
// the behaviour is unusual enough to ask the model about.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/mosk/graph_hash.h"
#include "velk/mosk/profile.h"
#include "velk/mosk/sentence.h"

namespace velk::mosk {

enum class StructuralRule : std::uint8_t {
  ProcessHollowing,
  RemoteThreadInjection,
  CredentialDumping,
  RunKeyPersistence,
  FilePersistence,
  MassEncryptionRewrite,
  MassExtensionChange,
  BackupSabotage,
};
inline constexpr std::size_t kStructuralRuleCount = 8;

struct StructuralHit {
  std::uint32_t score = 0;
  std::uint8_t rule = 0;  // a StructuralRule
  bool operator==(const StructuralHit&) const = default;
};

// "mosk.process_hollowing" ... "mosk.backup_sabotage"; empty for an unknown rule.
std::string_view structural_rule_id(std::uint8_t rule);
// 90, 60, 85, 70, 60, 85, 85, 80; 0 for an unknown rule.
std::uint32_t structural_rule_score(std::uint8_t rule);

// The rules in their fixed order; at most one hit per rule, in the order found.
std::vector<StructuralHit> evaluate_structural_rules(const ProcessSentence& sentence);
// The largest hit score, 0 without hits.
std::uint32_t max_structural_score(const std::vector<StructuralHit>& hits);
// The hits' rule ids in hit order.
std::vector<std::string> structural_rule_ids(const std::vector<StructuralHit>& hits);

struct AnomalyGate {
  bool open = false;
  bool distance_flag = false;  // the benign-profile distance passed the threshold
  bool operator==(const AnomalyGate&) const = default;
};

// With a profile: open (and flagged) when the sentence's embedding lies
// further than the threshold from the centroid (cosine distance in 32-bit
// floats; 2.0 for mismatched lengths, an empty centroid or a zero vector).
// Without one: open when any rule hit.
AnomalyGate anomaly_gate(const std::optional<BenignProfile>& profile, const GraphHashScheme& embedder,
                         const ProcessSentence& sentence, const std::vector<StructuralHit>& hits);

}  // namespace velk::mosk
