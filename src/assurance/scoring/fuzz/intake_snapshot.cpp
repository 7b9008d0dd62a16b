// Fuzz entry for the intake snapshots that come from the page: any bytes read
// as a save-intake request, and as a snapshot file alone. Every snapshot that
// reads writes back in both forms and reads again equal, and is scored; the
// assessment must hold the eight dimensions in order, no score or index above
// 100, an index exactly when the used weight reaches 35, one action in the
// index and the assessment, and evidence that names its own findings.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "assurance/case_model/case_json.h"
#include "assurance/case_model/intake_snapshot.h"
#include "assurance/scoring/scoring.h"
#include "velk/base/json/parse.h"

namespace {

using namespace velk::assurance;

// A clock that moves on a millisecond at every reading.
class SteppingClock : public velk::platform::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1900000000) + std::chrono::milliseconds(++n_));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(++n_));
  }
  long utc_offset_seconds(std::chrono::system_clock::time_point) const override { return 0; }

 private:
  mutable std::int64_t n_ = 0;
};

void check_snapshot_round_trip(const IntakeSnapshot& s) {
  auto from_compact = read_intake_snapshot(write_intake_snapshot_compact(s));
  auto from_indented = read_intake_snapshot(write_intake_snapshot_indented(s));
  if (!from_compact.ok() || !(*from_compact == s)) std::abort();
  if (!from_indented.ok() || !(*from_indented == s)) std::abort();
}

void check_scored(const IntakeSnapshot& s) {
  const SteppingClock clock;
  const ConditionAssessment a = score_intake(s, clock);
  const VelkDeviceIndex& index = a.index;
  if (index.dimensions.size() != kDimensions.size()) std::abort();
  std::set<std::string> finding_ids;
  for (const AssessmentFinding& f : a.findings) finding_ids.insert(f.id);
  std::uint32_t used = 0;
  for (std::size_t i = 0; i < kDimensions.size(); ++i) {
    const CategoryScore& d = index.dimensions[i];
    if (d.categoryId != kDimensions[i].id || d.label != kDimensions[i].label || d.weight != kDimensions[i].weight) {
      std::abort();
    }
    if (d.available != d.score.has_value() || d.available == d.unavailableReason.has_value()) std::abort();
    if (d.score && *d.score > 100) std::abort();
    if (d.available) {
      used += d.weight;
      if (d.confidence != Confidence::High && d.confidence != Confidence::Medium) std::abort();
      if (d.evidenceIds.empty()) std::abort();
    } else if (d.confidence != Confidence::InsufficientData || !d.evidenceIds.empty() || d.statusLabel != "Unavailable") {
      std::abort();
    }
    for (const std::string& id : d.evidenceIds) {
      if (finding_ids.count(id) == 0) std::abort();
    }
  }
  if (index.dimensions[4].available) std::abort();  // thermal telemetry is never collected
  if (index.usedWeight != used || index.maxWeight != 100) std::abort();
  if (index.overallAvailable != (index.usedWeight >= kIndexRequiredWeight)) std::abort();
  if (index.overallAvailable != index.overall.has_value()) std::abort();
  if (index.overallAvailable == index.overallUnavailableReason.has_value()) std::abort();
  if (index.overall && *index.overall > 100) std::abort();
  if (index.recommendedAction.empty() || index.recommendedAction != a.recommendedAction) std::abort();
  if (a.cosmeticGrade != ConditionGrade::Ungraded || !a.cosmeticNotes.empty()) std::abort();
  if (!index.overall && a.technicalGrade != ConditionGrade::Ungraded && a.technicalGrade != ConditionGrade::NotSuitable) {
    std::abort();
  }

  // The assessment is stored in the case file: it writes and reads back equal.
  auto again = read_json_text<ConditionAssessment>(store_json(a));
  if (!again.ok() || !(*again == a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The snapshot file alone.
  auto file = read_intake_snapshot(input);
  if (file.ok()) {
    check_snapshot_round_trip(*file);
    check_scored(*file);
  } else if (file.error().empty()) {
    std::abort();
  }

  // The save-intake request, as the dispatcher decodes its `request` argument.
  auto value = velk::json::parse(input);
  if (!value.ok()) return 0;
  auto request = velk::json::decode<SaveIntakeRequest>(*value);
  if (!request.ok()) {
    if (request.error().empty()) std::abort();
    return 0;
  }
  check_snapshot_round_trip(request->snapshot);
  check_scored(request->snapshot);
  return 0;
}
