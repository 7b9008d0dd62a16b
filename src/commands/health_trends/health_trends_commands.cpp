/*
 * Stores a new health sample from the readings of a request and answers questions about the stored
 * ones. The series and the forecast keep nothing between calls: each loads the samples again and
 * works from what the store holds then.
 */
#include "commands/health_trends/health_trends_commands.h"

#include <utility>

namespace velk::commands {

Result<health_trends::TrendSample> health_trends_capture(
    dispatch::OptArg<"freeDiskGb", double> free_disk_gb, dispatch::OptArg<"diskUsedPct", double> disk_used_pct,
    dispatch::OptArg<"memUsedGb", double> mem_used_gb, dispatch::OptArg<"memTotalGb", double> mem_total_gb,
    dispatch::OptArg<"swapUsedGb", double> swap_used_gb, dispatch::OptArg<"postureScore", std::uint32_t> posture_score,
    dispatch::OptArg<"ostelIndexScore", std::uint32_t> ostel_index_score,
    dispatch::OptArg<"ssdWearPct", double> ssd_wear_pct, dispatch::OptArg<"note", std::string> note) {
  // A reading that was not sent goes on as an absent value, so it cannot be taken for a measured
  // zero.
  health_trends::TrendReadings r;
  r.freeDiskGb = free_disk_gb.value;
  r.diskUsedPct = disk_used_pct.value;
  r.memUsedGb = mem_used_gb.value;
  r.memTotalGb = mem_total_gb.value;
  r.swapUsedGb = swap_used_gb.value;
  r.postureScore = posture_score.value;
  r.ostelIndexScore = ostel_index_score.value;
  r.ssdWearPct = ssd_wear_pct.value;
  health_trends::TrendSample sample =
      health_trends::new_trend_sample("trends-", r, note ? std::move(*note) : std::string("manual capture"));
  // The sample is given back just when it was stored; a failed append answers with its error
  // instead.
  if (auto st = health_trends::append_trend_sample(sample); !st) return err(st.error());
  return sample;
}

std::vector<health_trends::TrendSeries> health_trends_series() {
  return health_trends::build_trend_series(health_trends::load_trend_samples());
}

health_trends::HealthForecast health_trends_forecast() {
  return health_trends::free_disk_forecast(health_trends::load_trend_samples());
}

}  // namespace velk::commands
