// The ledger's and the trend store's line readers on fuzzer bytes, then
// everything that is built from what they read: the totals and the
// snapshot, the series and the forecast. Whatever the file holds, the
// readers keep only whole records, every count stays within what was read,
// and no number that is not finite reaches a phrase.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "maintenance/health_trends/health_trends.h"
#include "maintenance/value_ledger/value_ledger.h"
#include "velk/base/json/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace velk;

  auto entries = value_ledger::ledger_entries_from_text(text);
  const value_ledger::LedgerTotals totals = value_ledger::ledger_totals(entries);
  if (totals.entryCount != entries.size()) std::abort();
  const value_ledger::ValueLedgerSnapshot snap = value_ledger::value_ledger_snapshot_of(std::move(entries), "ledger");
  if (snap.emptyIsRestraint == snap.restraintMessage.empty()) std::abort();
  for (std::size_t i = 1; i < snap.entries.size(); ++i) {
    if (snap.entries[i - 1].recordedAt < snap.entries[i].recordedAt) std::abort();
  }
  // What a handover bundle embeds reads back as the same record.
  auto again = json::decode_text<value_ledger::ValueLedgerSnapshot>(json::encode(snap));
  if (!again || !(*again == snap)) std::abort();

  const auto samples = health_trends::trend_samples_from_text(text);
  const health_trends::HealthTrendsStatus status = health_trends::health_trends_status_of(samples, "trends");
  if (status.series.size() != 7) std::abort();
  for (const auto& s : status.series) {
    if (s.points.size() != samples.size()) std::abort();
  }
  const health_trends::HealthForecast& f = status.forecast;
  if (f.sampleCount > samples.size()) std::abort();
  if (f.ok != f.monthsMid.has_value()) std::abort();
  for (const auto& m : {f.monthsMid, f.monthsLow, f.monthsHigh}) {
    if (m && (!std::isfinite(*m) || *m < 0)) std::abort();
  }
  if (f.phrase.find("nan") != std::string::npos || f.phrase.find("inf") != std::string::npos) std::abort();
  (void)json::encode(status);
  return 0;
}
