// The security posture: nine checks of a Windows machine's settings, each
// read through one PowerShell script, and the score and rating they give.
// Report only: nothing is changed on the machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "posture/security_posture/defender_status.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"

namespace velk::posture {

struct PostureReport {
  std::uint32_t score = 0;
  std::string verdict;  // "strong", "adequate", "weak", "critical"; "unknown" when the worker failed
  std::vector<PostureCheck> checks;
  std::string scannedAt;
};

// earned × 100 / counted over the pass, warn (half weight, rounded down per
// check) and fail checks; 0 when nothing could be counted.
std::uint32_t posture_score(const std::vector<PostureCheck>& checks);
// "strong" from 90, "adequate" from 70, "weak" from 40, else "critical".
std::string_view posture_rating(std::uint32_t score);
// The report of these checks, finished now.
PostureReport posture_report(std::vector<PostureCheck> checks);
// Whether any check of the report could run (passed, warned or failed): a
// report without one measured nothing, whatever its score.
bool posture_measured(const PostureReport& report);

// The nine checks, one script after another on the calling thread: the
// antivirus query first, then BitLocker, Defender, firewall, account control,
// SmartScreen, TPM, Secure Boot and Windows Update, then the antivirus check
// from the same query. Blocking; never fails.
PostureReport security_posture_windows();

// The report when the posture worker itself failed: the one "posture_worker"
// check, score 0, verdict "unknown".
PostureReport posture_worker_failure_report();

// Writes "check" and one check object into the object `w` is writing.
void serialize_check_field(json::Writer& w, const PostureCheck& check);

}  // namespace velk::posture

template <>
struct velk::json::RecordShape<velk::posture::PostureReport> {
  using T = velk::posture::PostureReport;
  static constexpr std::string_view name = "PostureReport";
  static constexpr auto fields = std::tuple{field("score", &T::score), field("verdict", &T::verdict),
                                            field("checks", &T::checks), field("scannedAt", &T::scannedAt)};
};
