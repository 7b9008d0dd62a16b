// The health-trend commands: the status with its series and forecast, a
// manual capture, and the series and the forecast alone. Each reads
// samples.jsonl afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "maintenance/health_trends/health_trends.h"
#include "velk/base/result.h"

namespace velk::commands {

// Stores exactly the readings given ("trends-" session id; note "manual
// capture" when none is given); the stored sample, or the error text of the
// append.
Result<health_trends::TrendSample> health_trends_capture(
    dispatch::OptArg<"freeDiskGb", double> free_disk_gb, dispatch::OptArg<"diskUsedPct", double> disk_used_pct,
    dispatch::OptArg<"memUsedGb", double> mem_used_gb, dispatch::OptArg<"memTotalGb", double> mem_total_gb,
    dispatch::OptArg<"swapUsedGb", double> swap_used_gb, dispatch::OptArg<"postureScore", std::uint32_t> posture_score,
    dispatch::OptArg<"ostelIndexScore", std::uint32_t> ostel_index_score,
    dispatch::OptArg<"ssdWearPct", double> ssd_wear_pct, dispatch::OptArg<"note", std::string> note);

std::vector<health_trends::TrendSeries> health_trends_series();
health_trends::HealthForecast health_trends_forecast();

void register_health_trends_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
