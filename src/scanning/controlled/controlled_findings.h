// The findings that the controlled engine commands leave in the security
// finding store: one per household report worth reporting, and one per live
// stall or restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/records/security_finding.h"
#include "vantrel/engine/household.h"
#include "velk/base/result.h"

namespace velk::scanning::controlled {

inline constexpr std::string_view kScanCollector = "vantrel_controlled_scan";
inline constexpr std::string_view kWatchCollector = "vantrel_controlled_watch";
inline constexpr std::string_view kStallCommand = "vantrel_controlled_stall";
inline constexpr std::string_view kRestoreCommand = "vantrel_controlled_restore";

// RFC 3339 in UTC with "+00:00": no fraction for a whole second, else 3, 6 or
// 9 digits, the fewest that hold the sub-second part exactly.
std::string finding_time_text(std::chrono::system_clock::time_point t);
// finding_time_text of the platform clock's wall time.
std::string finding_time_now();

// The shortest decimal that reads back as `v`, never in exponent form and
// without a trailing ".0" ("1", "0.25", "0.19781611144141825").
std::string model_score_text(double v);

// The finding of one report (not stored).
SecurityFinding report_finding(const engine::HouseholdReport& r, std::string_view collector, const std::string& time);

struct StoredFindings {
  std::vector<SecurityFinding> findings;
  std::uint32_t count = 0;
};

// Stores the finding of every report except a clean one without hits, in
// order; the first store failure ends the call with its text.
velk::Result<StoredFindings> report_findings(const std::vector<engine::HouseholdReport>& reports,
                                             std::string_view collector);

// The finding of one live stall or restore (not stored).
SecurityFinding remediation_finding(std::string id, std::string title, std::string detail, std::string object_key,
                                    std::string_view command, const std::string& time);

// Stores the finding; 1 on success (also when its id was stored before).
velk::Result<std::uint32_t> store_controlled_finding(const SecurityFinding& f);

}  // namespace velk::scanning::controlled
