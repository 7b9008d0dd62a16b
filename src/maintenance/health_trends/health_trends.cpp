/*
 * Stores health readings as one JSON line per sample and turns them into chart series and a
 * forecast of when free disk space runs out. Readings go through new_trend_sample and
 * append_trend_sample into the file; the status path loads them back and feeds the same list to
 * the series and to the forecast. A line that does not decode is dropped without affecting the
 * others. A reading that was not taken stays absent all the way, as a gap in a series and a
 * skipped point in the fit, and never becomes 0.
 */
#include "maintenance/health_trends/health_trends.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>

#include "support/clock.h"
#include "support/files.h"
#include "support/json_lines.h"
#include "support/paths.h"
#include "velk/base/time.h"

namespace velk::health_trends {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotEnough =
    "Not enough available free-disk samples for a forecast (need \u22653; Unavailable gaps do not count).";
constexpr std::string_view kGapAssumption = "Linear fit on available points only; no interpolation of gaps.";
// Average month length: 365.25 / 12, rounded.
constexpr double kDaysPerMonth = 30.44;

// Stops at the largest 32-bit value instead of wrapping, so a huge list cannot report a small
// count.
std::uint32_t count_of(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Absence is passed on, so a score that was not taken shows as a gap and not as 0.
std::optional<double> as_number(std::optional<std::uint32_t> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

struct SeriesDef {
  std::string_view key;
  std::string_view unit;
  // A plain function pointer: the lambdas below capture nothing, so they convert to it and the
  // table can be constexpr.
  std::optional<double> (*reading)(const TrendSample&);
};

// The table order is the order of the series in the status. The fuzz target expects exactly seven,
// so adding or removing a row means changing it too.
constexpr SeriesDef kSeries[] = {
    {"storage.free_disk_gb", "GB", [](const TrendSample& s) { return s.freeDiskGb; }},
    {"storage.disk_used_pct", "%", [](const TrendSample& s) { return s.diskUsedPct; }},
    {"memory.used_gb", "GB", [](const TrendSample& s) { return s.memUsedGb; }},
    {"memory.swap_gb", "GB", [](const TrendSample& s) { return s.swapUsedGb; }},
    {"security.posture_score", "score", [](const TrendSample& s) { return as_number(s.postureScore); }},
    {"ostel.index_score", "score", [](const TrendSample& s) { return as_number(s.ostelIndexScore); }},
    {"disk.ssd_wear_pct", "%", [](const TrendSample& s) { return s.ssdWearPct; }},
};

// Leaves the month fields unset, which keeps the rule that `ok` is true exactly when `monthsMid`
// has a value.
HealthForecast no_forecast(std::uint32_t n, std::string_view phrase, std::string assumptions) {
  HealthForecast f;
  f.ok = false;
  f.sampleCount = n;
  f.phrase = std::string(phrase);
  f.assumptions = std::move(assumptions);
  return f;
}

std::optional<TrendSample> read_sample_line(std::string_view line) {
  auto sample = json::decode_text<TrendSample>(line);
  if (!sample) return std::nullopt;
  return std::move(*sample);
}

}  // namespace

// Tries to create the folder on each lookup, including lookups made only to read.
fs::path trends_root() {
  fs::path root = paths::trends_root();
  (void)platform::make_private_dir(root);  // a failure shows at the first file operation
  return root;
}

fs::path trend_samples_path() { return trends_root() / "samples.jsonl"; }

// Creates the folder again because trends_root() ignores a failure; here it is returned together
// with the path.
Status append_trend_sample(const TrendSample& sample) {
  const fs::path file = trend_samples_path();
  if (auto ec = platform::make_private_dir(file.parent_path())) {
    return err(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
  }
  return append_line(file, json::encode(sample));
}

TrendSample new_trend_sample(std::string_view prefix, const TrendReadings& r, std::string note) {
  // One clock reading serves both the timestamp and the session id, so the two cannot disagree.
  const auto now = platform::clock().wall_now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  TrendSample s;
  s.recordedAt = rfc3339_exact(now, false);
  s.sessionId = fmt::format("{}{}", prefix, unique_stamp_ms(static_cast<std::int64_t>(ms)));
  s.freeDiskGb = r.freeDiskGb;
  s.diskUsedPct = r.diskUsedPct;
  s.memUsedGb = r.memUsedGb;
  s.memTotalGb = r.memTotalGb;
  s.swapUsedGb = r.swapUsedGb;
  s.postureScore = r.postureScore;
  s.ostelIndexScore = r.ostelIndexScore;
  s.ssdWearPct = r.ssdWearPct;
  s.note = std::move(note);
  return s;
}

// Records a sample as a side job of the caller: a failed write is ignored. SSD wear is cleared on
// a copy, so samples stored this way have no wear reading.
void capture_trend_sample(const TrendReadings& readings, std::string_view note) {
  TrendReadings r = readings;
  r.ssdWearPct.reset();
  (void)append_trend_sample(new_trend_sample("fc-", r, std::string(note)));
}

std::vector<TrendSample> trend_samples_from_text(std::string_view text) {
  std::vector<TrendSample> out;
  for_each_json_line(text, [&](std::string_view line) {
    if (auto s = read_sample_line(line)) out.push_back(std::move(*s));
  });
  return out;
}

std::vector<TrendSample> load_trend_samples() {
  std::vector<TrendSample> out;
  for_each_json_line_of_file(trend_samples_path(), [&](std::string_view line) {
    if (auto s = read_sample_line(line)) out.push_back(std::move(*s));
  });
  return out;
}

// Each series gets one point per sample, in the given order, so index i means the same sample in
// all of them. A missing reading keeps its place as a point flagged unavailable.
std::vector<TrendSeries> build_trend_series(const std::vector<TrendSample>& samples) {
  std::vector<TrendSeries> out;
  out.reserve(std::size(kSeries));
  for (const SeriesDef& def : kSeries) {
    TrendSeries series{std::string(def.key), std::string(def.unit), {}, std::string(kSeriesNote)};
    series.points.reserve(samples.size());
    for (const TrendSample& s : samples) {
      const std::optional<double> v = def.reading(s);
      series.points.push_back(TrendPoint{s.recordedAt, v, !v.has_value()});
    }
    out.push_back(std::move(series));
  }
  return out;
}

// Fits a least-squares line through free space over time and finds where it meets zero. For 100,
// 90 and 80 GB on days 0, 10 and 20 the slope is -200 / 200 = -1 GB/day and the intercept 100, so
// zero falls on day 100, or 3.29 months.
HealthForecast free_disk_forecast(const std::vector<TrendSample>& samples) {
  // 1-2. The usable points: days since the first usable sample, free GB.
  std::vector<std::pair<double, double>> pts;
  std::optional<std::chrono::system_clock::time_point> t0;
  for (const TrendSample& s : samples) {
    if (!s.freeDiskGb) continue;
    const auto at = parse_rfc3339(s.recordedAt);
    if (!at) continue;
    // Set only after both checks above, so day 0 belongs to a sample that is really in the fit.
    if (!t0) t0 = *at;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*at - *t0).count();
    pts.emplace_back(static_cast<double>(secs) / 86400.0, *s.freeDiskGb);
  }
  const std::uint32_t n = count_of(pts.size());
  // 3.
  if (pts.size() < 3) return no_forecast(n, kNotEnough, std::string(kGapAssumption));
  // 4.
  double sx = 0, sy = 0;
  for (const auto& [x, y] : pts) {
    sx += x;
    sy += y;
  }
  const double mx = sx / static_cast<double>(pts.size());
  const double my = sy / static_cast<double>(pts.size());
  // Samples that all share one time leave sxx at 0, and the slope divides by it; the check after
  // the loop returns before that happens.
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : pts) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  // 5.
  if (std::fabs(sxx) < 1e-9) {
    return no_forecast(n, "Free disk is essentially flat across available samples \u2014 no zero-crossing forecast.",
                       "Slope \u2248 0 on available points.");
  }
  // Readings so large that the sums overflow give no forecast, never NaN.
  const auto out_of_range = [&] {
    return no_forecast(n, "Free-disk samples are out of range \u2014 no zero-crossing forecast.",
                       std::string(kGapAssumption));
  };
  // 6.
  const double slope = sxy / sxx;
  // Must come before the next comparison: NaN >= x is false, so a NaN slope would pass as a
  // declining one.
  if (!std::isfinite(slope)) return out_of_range();
  // Past this point the slope is clearly negative, so the divisions below neither hit zero nor
  // change sign.
  if (slope >= -0.000001) {
    return no_forecast(n, "Available samples do not show free space declining \u2014 no zero-crossing forecast.",
                       fmt::format("Fitted slope {:.4f} GB/day on available points only.", slope));
  }
  // 7-8.
  const double intercept = my - slope * mx;
  if (!std::isfinite(intercept)) return out_of_range();
  // A line that is already below zero at day 0 would give a negative time, which is raised to 0.
  const double d_mid = std::max(-intercept / slope, 0.0);
  // A decline 30% slower reaches zero later and one 30% faster sooner: in the example above, day
  // 142.9 and day 76.9.
  const double d_a = std::max(intercept / (-0.7 * slope), 0.0);
  const double d_b = std::max(intercept / (-1.3 * slope), 0.0);
  HealthForecast f;
  f.ok = true;
  f.sampleCount = n;
  f.monthsMid = d_mid / kDaysPerMonth;
  f.monthsLow = std::min(d_a, d_b) / kDaysPerMonth;
  f.monthsHigh = std::max(d_a, d_b) / kDaysPerMonth;
  // Very large readings can still overflow in these divisions; the partly filled result is then
  // dropped for one without months.
  if (!std::isfinite(*f.monthsMid) || !std::isfinite(*f.monthsLow) || !std::isfinite(*f.monthsHigh)) {
    return out_of_range();
  }
  // 9-11.
  // (+ 0.0 keeps a negative zero from being written "-0")
  const double mid = std::max(std::floor(*f.monthsMid), 0.0) + 0.0;
  // The low end is rounded down and the high end up, so the printed range never gets narrower than
  // the computed one: 2.53 to 4.69 months prints as 2–5.
  const double low = std::max(std::floor(*f.monthsLow), 0.0) + 0.0;
  const double high = std::max(std::ceil(*f.monthsHigh), low) + 0.0;
  f.phrase = fmt::format(
      "At the average free-space change of the last {} available samples, free space reaches zero in ~{:.0f} months "
      "(range: {:.0f}\u2013{:.0f}).",
      n, mid, low, high);
  f.assumptions = fmt::format(
      "Linear fit on available free_disk_gb only (Unavailable gaps skipped, never interpolated). Slope {:.4f} GB/day. "
      "Range widens slope \u00b130%. Not a calendar date.",
      slope);
  return f;
}

HealthTrendsStatus health_trends_status_of(const std::vector<TrendSample>& samples, std::string store_path) {
  HealthTrendsStatus st;
  // Counts each sample given, while the forecast's own count covers only those with a free-space
  // reading and a readable time.
  st.sampleCount = count_of(samples.size());
  st.series = build_trend_series(samples);
  st.forecast = free_disk_forecast(samples);
  st.storePath = std::move(store_path);
  return st;
}

HealthTrendsStatus build_health_trends_status() {
  return health_trends_status_of(load_trend_samples(), trends_root().string());
}

}  // namespace velk::health_trends
