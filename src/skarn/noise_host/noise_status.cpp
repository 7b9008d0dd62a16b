/*
 * Converts the decoy status to JSON and back, and moves it through the status file. The host's
 * side checks the numbers, encodes the record and replaces the file by way of a temporary. The
 * reading side turns a missing, oversized or malformed file into the default record, then adjusts
 * the result so that old data does not pass for a live host.
 */
#include "skarn/noise_host/noise_status.h"

#include <cmath>
#include <system_error>

#include "support/clock.h"
#include "support/files.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::skarn {
namespace {

constexpr std::string_view kNotRepresentable = "noise status holds a number that JSON cannot represent";

// JSON has no form for NaN or infinity, so one such value in the suspicion or in a recent hit
// refuses the whole record.
bool finite(const NoiseStatus& s) {
  if (!std::isfinite(s.suspicion)) return false;
  for (const ResonanceSignal& r : s.recent) {
    if (!std::isfinite(r.confidence)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path noise_status_path() { return skarn_dir() / kNoiseStatusFile; }

Result<std::string> serialize_noise_status(const NoiseStatus& status) {
  if (!finite(status)) return err(std::string(kNotRepresentable));
  return json::encode(status);
}

Result<NoiseStatus> parse_noise_status(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    ++start;
  }
  return json::decode_text<NoiseStatus>(text.substr(start));
}

NoiseStatus noise_status_report(const std::filesystem::path& path, std::uint64_t now_ms) {
  Result<std::string> text = read_regular_file_bounded(path, kMaxNoiseStatusBytes);
  // The view points into the local text, which outlives the call.
  return noise_status_report_text(text ? std::optional<std::string_view>(*text) : std::nullopt, now_ms);
}

NoiseStatus noise_status_report_text(std::optional<std::string_view> text, std::uint64_t now_ms) {
  NoiseStatus s;
  if (text) {
    if (Result<NoiseStatus> parsed = parse_noise_status(*text)) {
      s = std::move(*parsed);
      // A record exactly 30,000 ms old still counts as running; one of 30,001 does not. Its
      // suspicion and recent hits are kept as last written.
      if (age_ms(now_ms, s.updated_ms) > kNoiseStatusStaleMs) {
        s.running = false;
        s.objects_active = 0;
      }
      s.enforcement = false;
    }
  }
  // Set outside the branch, so the default record also says "report only" instead of "audit".
  s.mode = std::string(kReportOnlyMode);
  s.kinds.clear();
  return s;
}

Result<NoiseStatus> skarn_noise_status_now() {
  NoiseStatus s = noise_status_report(noise_status_path(), unix_now_ms());
  if (!finite(s)) return err(std::string(kNotRepresentable));
  return s;
}

Status write_noise_status(const std::filesystem::path& path, const NoiseStatus& status) {
  if (const std::error_code ec = platform::create_directories(path.parent_path())) {
    return err(path.parent_path().string() + ": " + ec.message());
  }
  // Encoded before the temporary is touched, so a refused record changes no file.
  Result<std::string> text = serialize_noise_status(status);
  if (!text) return err(text.error());
  const std::filesystem::path temp = path.parent_path() / kNoiseStatusTemp;
  // A temporary that an earlier tick left behind is replaced.
  (void)platform::remove_entry(temp);
  auto staged = StagedFile::create(temp, 0600);
  if (!staged) return err(temp.string() + ": " + staged.error().message());
  std::error_code wrote = staged->write(*text);
  // Each step runs only if the one before succeeded, so a half-written temporary never replaces
  // the status file, and the first error is the one reported.
  if (!wrote) wrote = staged->finish();
  if (!wrote) wrote = staged->replace(path);
  if (wrote) return err(path.string() + ": " + wrote.message());
  return {};
}

}  // namespace velk::skarn
