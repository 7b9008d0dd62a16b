#pragma once
// The advisory rails: advice from fixed rules over untrusted text, a
// governed check of proposed response actions, and the dual rail that sets
// a statistical verdict (entropy) against the bridge's deterministic one so
// that statistics can make a verdict stricter, never looser. Behind them the
// side-effect policy: free-form commands never, writes and process starts
// never from a tainted context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/bytes.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

struct AdvisoryContext {
  std::string sessionId;
  std::optional<std::string> sourceLabel;
  bool tainted = false;
};

enum class SideEffectKind { DiskWrite, ProcessSpawn, FreeFormCommand };

struct SideEffectDenial {
  SideEffectKind kind = SideEffectKind::FreeFormCommand;
  std::string text;
};

// Nothing when the side effect may happen, else the refusal.
std::optional<SideEffectDenial> authorise_side_effect(const AdvisoryContext& context, SideEffectKind kind);

struct AdviceAnswer {
  std::string sessionId;
  bool tainted = true;
  bool freeFormDenied = false;
  bool sideEffectsDenied = false;
  std::string summary;
  std::vector<std::string> recommendedReview;
  bool mayAutoRemediate = false;
  std::string statement;
};
AdviceAnswer constrained_ai_advise(const std::string& session_id, std::string_view evidence_summary);

struct GovernedResponseAnswer {
  std::string actionId;
  bool allowed = false;
  bool requiresConsent = true;
  std::string detail;
};
GovernedResponseAnswer governed_response_propose(std::string_view action_id, bool consent);

// Headers are read from at most this many first bytes of a file.
inline constexpr std::size_t kDualRailHeaderBytes = 1048576;

// The length of the image body the statistical rail measures: for a PE image
// the end of its furthest section (each end saturated at 32 bits; the file
// length without sections), within [64, file length] and never past the
// file; for an ELF image the end of its furthest program header (the file
// length without any), never past the file; anything else the whole file.
// Headers come from `file.head`; ELF tables past it through `file.read`.
std::uint64_t dual_rail_image_body(const bin::FileBytes& file);

// Shannon entropy in bits per byte of counted byte values (0 for none).
double entropy_of_counts(const std::uint64_t (&counts)[256], std::uint64_t length);

struct DualRailAnswer {
  std::string finalRail;
  std::string deterministic;
  std::string ml;
  bool deterministicVeto = false;
  std::string reason;
  bool mayExecute = false;
};

// The statistical verdict for an entropy: "malicious" above 7.5, "abstain"
// below 1.0, else "benign".
std::string_view ml_rail_for_entropy(double entropy);
// The arbitration of the two rails ("block"/"allow"/"unknown" and the ML word).
DualRailAnswer arbitrate_rails(std::string_view deterministic, std::string_view ml);

// Errors: the system's text when the file cannot be read, the bridge scan's error.
Result<DualRailAnswer> dual_rail_arbitrate_path(const std::string& path);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::AdviceAnswer> {
  using T = velk::bridge::AdviceAnswer;
  static constexpr std::string_view name = "AdviceAnswer";
  static constexpr auto fields =
      std::tuple{field("sessionId", &T::sessionId),
                 field("tainted", &T::tainted),
                 field("freeFormDenied", &T::freeFormDenied),
                 field("sideEffectsDenied", &T::sideEffectsDenied),
                 field("summary", &T::summary),
                 field("recommendedReview", &T::recommendedReview),
                 field("mayAutoRemediate", &T::mayAutoRemediate),
                 field("statement", &T::statement)};
};

template <>
struct velk::json::RecordShape<velk::bridge::GovernedResponseAnswer> {
  using T = velk::bridge::GovernedResponseAnswer;
  static constexpr std::string_view name = "GovernedResponseAnswer";
  static constexpr auto fields = std::tuple{field("actionId", &T::actionId), field("allowed", &T::allowed),
                                            field("requiresConsent", &T::requiresConsent),
                                            field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::bridge::DualRailAnswer> {
  using T = velk::bridge::DualRailAnswer;
  static constexpr std::string_view name = "DualRailAnswer";
  static constexpr auto fields =
      std::tuple{field("finalRail", &T::finalRail),   field("deterministic", &T::deterministic),
                 field("ml", &T::ml),                 field("deterministicVeto", &T::deterministicVeto),
                 field("reason", &T::reason),         field("mayExecute", &T::mayExecute)};
};
