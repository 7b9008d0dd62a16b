// Fuzz entry for the signal join, the scorer and the finding-line reader.
// Any bytes read as a correlation input (bounded: at most 2,000 signals, no
// text over 4 KiB) are joined and scored; the report must keep its
// invariants. The same bytes are also read as a findings file.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "quarantine/findings/security_finding_store.h"
#include "quarantine/threat_correlation/correlate.h"
#include "velk/base/json/parse.h"

namespace {

using namespace velk::correlation;

// Shared by the four detector lists together; the host list is held to the same number on its own.
// The join compares pairs, so its cost grows with the square of the signal count.
constexpr std::size_t kMaxSignals = 2000;
constexpr std::size_t kMaxText = 4096;

// Checks one optional list and adds its size to a count the caller keeps across lists. With 1,500
// yara signals, 600 Defender signals bring the count to 2,100 and the second call refuses. An
// absent list passes and adds nothing.
template <class L, class F>
bool within(const std::optional<L>& list, std::size_t& count, F&& fits) {
  if (!list) return true;
  count += list->size();
  for (const auto& s : *list)
    if (!fits(s)) return false;
  return count <= kMaxSignals;
}

// The && chain runs the lists in order on one running count and stops at the first that does not
// fit.
bool bounded(const CorrelationInput& in) {
  std::size_t count = 0;
  auto path = [](const PathSignal& s) { return s.path.size() <= kMaxText && s.detail.size() <= kMaxText; };
  auto persistence = [](const PersistenceSignal& s) {
    return s.path.size() <= kMaxText && s.label.size() <= kMaxText && s.detail.size() <= kMaxText &&
           (!s.program || s.program->size() <= kMaxText);
  };
  return within(in.yara, count, path) && within(in.defenderDetections, count, path) &&
         within(in.persistence, count, persistence) && within(in.signatures, count, path) &&
         in.hostContext.size() <= kMaxSignals;
}

// Aborts on the first broken rule, which the fuzzer records as a crash together with the input.
void check_report(const CorrelationInput& in, const CorrelationReport& report) {
  // Host signals are carried over one for one and do not become objects.
  if (report.hostContext.size() != in.hostContext.size()) std::abort();
  std::set<std::string> keys;
  for (std::size_t i = 0; i < report.objects.size(); ++i) {
    const CorrelationResult& r = report.objects[i];
    // Objects come in strictly ascending byte order of their keys, which also rules out equal
    // neighbours.
    if (i > 0 && !(report.objects[i - 1].objectKey < r.objectKey)) std::abort();
    if (!keys.insert(r.objectKey).second) std::abort();
    // The key is the first related path, so an object without paths cannot exist.
    if (r.relatedPaths.empty() || r.objectKey != r.relatedPaths.front()) std::abort();
    std::size_t present = 0;
    for (const ContributingSignal& s : r.signals) present += s.presence == Presence::Present ? 1 : 0;
    // An object exists because some detector saw something, and its signals cover the four scored
    // channels, whether seen or not.
    if (present == 0 || r.signals.size() < 4) std::abort();
    const CorrelationScore score = correlation_channel_report(r);
    if (score.inputs.size() != 4 || score.usedWeight > score.maxWeight) std::abort();
    // A score must be there exactly when some channel was checked; a 0 for an unchecked object
    // would read as a detection.
    if (score.score.has_value() != (score.usedWeight > 0)) std::abort();
    if (score.score && *score.score > 100) std::abort();
    if (score.remediationEligible && score.usedWeight < kEligibleWeight) std::abort();
  }
  const ScoredCorrelationReport scored = score_correlation_report(report);
  if (scored.objects.size() != report.objects.size()) std::abort();
}

}  // namespace

// Runs both readers on the same bytes. Returning 0 for refused input is the normal outcome; only
// an abort or a crash counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const velk::findings::FindingsFileRead read = velk::findings::parse_findings_text(input);
  std::set<std::string> ids;
  for (const velk::SecurityFinding& f : read.findings) {
    // Findings the reader accepts must have distinct ids and pass the validator on their own.
    if (!ids.insert(f.id).second) std::abort();
    if (!velk::findings::validate_security_finding(f).ok()) std::abort();
  }
  // The list of rejected lines may be shorter than the count of rejections, but not longer.
  if (read.rejected_lines.size() > read.rejected) std::abort();

  auto value = velk::json::parse(input);
  if (!value.ok()) return 0;
  auto in = read_correlation_input(*value);
  if (!in.ok() || !bounded(*in)) return 0;
  check_report(*in, correlate_signals(*in));
  return 0;
}
