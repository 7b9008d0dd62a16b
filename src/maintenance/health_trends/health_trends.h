// Health trends: a local, append-only history of a few machine-health
// readings (samples.jsonl, one compact TrendSample a line), the seven chart
// series made from it and the free-disk forecast. A reading that was not
// taken is null, a gap: it is never filled in, carried forward or made zero.
// The forecast gives months with a range, never a calendar date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::health_trends {

// One line of samples.jsonl. Numbers that are not finite are written null.
struct TrendSample {
  std::string recordedAt;
  std::string sessionId;
  std::optional<double> freeDiskGb;
  std::optional<double> diskUsedPct;
  std::optional<double> memUsedGb;
  std::optional<double> memTotalGb;
  std::optional<double> swapUsedGb;
  std::optional<std::uint32_t> postureScore;
  std::optional<std::uint32_t> ostelIndexScore;
  std::optional<double> ssdWearPct;
  std::string note;
  bool operator==(const TrendSample&) const = default;
};

// The readings a producer took; each may be missing.
struct TrendReadings {
  std::optional<double> freeDiskGb;
  std::optional<double> diskUsedPct;
  std::optional<double> memUsedGb;
  std::optional<double> memTotalGb;
  std::optional<double> swapUsedGb;
  std::optional<std::uint32_t> postureScore;
  std::optional<std::uint32_t> ostelIndexScore;
  std::optional<double> ssdWearPct;
};

struct TrendPoint {
  std::string recordedAt;  // as the sample has it
  std::optional<double> value;
  bool unavailable = true;
  bool operator==(const TrendPoint&) const = default;
};

struct TrendSeries {
  std::string metricKey;
  std::string unit;
  std::vector<TrendPoint> points;
  std::string note;
  bool operator==(const TrendSeries&) const = default;
};

struct HealthForecast {
  bool ok = false;
  std::uint32_t sampleCount = 0;
  std::optional<double> monthsMid;
  std::optional<double> monthsLow;
  std::optional<double> monthsHigh;
  std::string phrase;
  std::string assumptions;
  bool operator==(const HealthForecast&) const = default;
};

inline constexpr std::string_view kSeriesNote = "Unavailable points are gaps (value null) \u2014 never interpolate.";
inline constexpr std::string_view kTrendsNote =
    "Health Trends persist locally. Unavailable metrics appear as gaps \u2014 never interpolated. Forecasts use "
    "range phrasing, never a bare date.";

struct HealthTrendsStatus {
  bool available = true;
  bool stub = false;
  std::uint32_t sampleCount = 0;
  std::vector<TrendSeries> series;
  HealthForecast forecast;
  std::string storePath;  // the folder, not the file
  std::string note{kTrendsNote};
  bool operator==(const HealthTrendsStatus&) const = default;
};

// The store folder (paths::trends_root), created owner-only with its
// parents; a failure shows at the first file operation.
std::filesystem::path trends_root();
std::filesystem::path trend_samples_path();

// One compact line appended to samples.jsonl (folder and file created
// owner-only when missing); the operating system's error text on failure.
Status append_trend_sample(const TrendSample& sample);

// A sample of `readings` taken now: recordedAt now, sessionId `prefix` +
// Unix milliseconds (strictly increasing within the process), ssdWearPct
// only when given.
TrendSample new_trend_sample(std::string_view prefix, const TrendReadings& readings, std::string note);

// Records one sample from a producer ("fc-" session id, ssdWearPct null).
// Never fails its caller: a failed append is dropped.
void capture_trend_sample(const TrendReadings& readings, std::string_view note);

// The readable samples in file order. A line is skipped when recordedAt,
// sessionId or note is missing, a key occurs twice, a value has the wrong
// type (text for a number, a score that is negative, fractional or above
// 4294967295) or text follows the object; a line that is not UTF-8 ends the
// reading. A missing file gives none.
std::vector<TrendSample> load_trend_samples();
std::vector<TrendSample> trend_samples_from_text(std::string_view text);

// The seven series, one point for every sample in file order.
std::vector<TrendSeries> build_trend_series(const std::vector<TrendSample>& samples);

// The linear fit of free disk over days since the first usable sample and
// where it reaches zero, in months with a ±30% slope range.
HealthForecast free_disk_forecast(const std::vector<TrendSample>& samples);

HealthTrendsStatus health_trends_status_of(const std::vector<TrendSample>& samples, std::string store_path);
HealthTrendsStatus build_health_trends_status();

}  // namespace velk::health_trends

template <>
struct velk::json::RecordShape<velk::health_trends::TrendSample> {
  using T = velk::health_trends::TrendSample;
  static constexpr std::string_view name = "TrendSample";
  static constexpr auto fields =
      std::tuple{field("recordedAt", &T::recordedAt),
                 field("sessionId", &T::sessionId),
                 nullable_field("freeDiskGb", &T::freeDiskGb),
                 nullable_field("diskUsedPct", &T::diskUsedPct),
                 nullable_field("memUsedGb", &T::memUsedGb),
                 nullable_field("memTotalGb", &T::memTotalGb),
                 nullable_field("swapUsedGb", &T::swapUsedGb),
                 nullable_field("postureScore", &T::postureScore),
                 nullable_field("ostelIndexScore", &T::ostelIndexScore),
                 nullable_field("ssdWearPct", &T::ssdWearPct),
                 field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::health_trends::TrendPoint> {
  using T = velk::health_trends::TrendPoint;
  static constexpr std::string_view name = "TrendPoint";
  static constexpr auto fields = std::tuple{field("recordedAt", &T::recordedAt), nullable_field("value", &T::value),
                                            field("unavailable", &T::unavailable)};
};

template <>
struct velk::json::RecordShape<velk::health_trends::TrendSeries> {
  using T = velk::health_trends::TrendSeries;
  static constexpr std::string_view name = "TrendSeries";
  static constexpr auto fields = std::tuple{field("metricKey", &T::metricKey), field("unit", &T::unit),
                                            field("points", &T::points), field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::health_trends::HealthForecast> {
  using T = velk::health_trends::HealthForecast;
  static constexpr std::string_view name = "HealthForecast";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("sampleCount", &T::sampleCount),
                 nullable_field("monthsMid", &T::monthsMid),
                 nullable_field("monthsLow", &T::monthsLow),
                 nullable_field("monthsHigh", &T::monthsHigh),
                 field("phrase", &T::phrase),
                 field("assumptions", &T::assumptions)};
};

template <>
struct velk::json::RecordShape<velk::health_trends::HealthTrendsStatus> {
  using T = velk::health_trends::HealthTrendsStatus;
  static constexpr std::string_view name = "HealthTrendsStatus";
  static constexpr auto fields =
      std::tuple{field("available", &T::available), field("stub", &T::stub),
                 field("sampleCount", &T::sampleCount), field("series", &T::series),
                 field("forecast", &T::forecast),   field("storePath", &T::storePath),
                 field("note", &T::note)};
};
