/*
 * Takes a vitals sample, stamps it with the time after sampling and rounds it into a record; the
 * conversion itself reads no clock or machine state, so equal inputs give equal records.
 */
#include "care/session_capture/session_capture.h"

#include <algorithm>
#include <cmath>

#include "support/clock.h"

namespace velk::care {

namespace {
double hundredths(double v) { return std::round(v * 100.0) / 100.0; }
}  // namespace

maintenance::SessionMetrics session_metrics_from(const diagnostics::VitalsReading& reading, std::string captured_at) {
  maintenance::SessionMetrics m;
  m.capturedAt = std::move(captured_at);
  const double total = reading.diskTotalGb;
  const double used = reading.diskUsedGb;
  // Rounds the raw difference, not rounded operands, and gives 0 when used exceeds total.
  m.freeDiskGb = hundredths(std::max(total - used, 0.0));
  m.diskTotalGb = hundredths(total);
  // Without the test, 0 / 0 would store a NaN.
  m.diskUsedPct = total > 0 ? std::round(used / total * 100.0) : 0.0;
  m.memUsedGb = hundredths(reading.memUsedGb);
  m.memTotalGb = hundredths(reading.memTotalGb);
  m.swapUsedGb = hundredths(reading.swapUsedGb);
  m.cpuPercent = reading.cpuPercent;
  m.processCount = static_cast<std::uint32_t>(reading.topProcesses.size());
  return m;
}

maintenance::SessionMetrics capture_session_metrics() {
  const diagnostics::VitalsReading reading = diagnostics::sample_vitals();
  return session_metrics_from(reading, now_rfc3339_exact());
}

}  // namespace velk::care
