/*
 * Runs the checks one by one, then reduces their states and weights to a score, a rating and a
 * time stamp. security_posture_windows gathers the list and posture_report finishes it, which also
 * lets a caller score checks it made itself. The score alone cannot tell a failed machine from an
 * unmeasured one, as both can give 0; posture_measured makes that distinction.
 */
#include "posture/security_posture/posture_report.h"

#include <algorithm>
#include <utility>

#include "posture/security_posture/bitlocker.h"
#include "posture/security_posture/system_checks.h"
#include "support/clock.h"

namespace velk::posture {

std::uint32_t posture_score(const std::vector<PostureCheck>& checks) {
  std::uint64_t earned = 0;
  std::uint64_t counted = 0;
  for (const PostureCheck& c : checks) {
    if (c.state == "pass") {
      earned += c.weight;
      counted += c.weight;
    } else if (c.state == "warn") {
      // Halved per check in whole numbers, so a weight of 7 earns 3.
      earned += c.weight / 2;
      counted += c.weight;
    } else if (c.state == "fail") {
      counted += c.weight;
    }
  }
  if (counted == 0) return 0;
  // Rounds down: a pass of weight 14 and a warn of weight 8 earn 18 of 22, giving 81.
  return static_cast<std::uint32_t>(earned * 100 / counted);
}

std::string_view posture_rating(std::uint32_t score) {
  if (score >= 90) return "strong";
  if (score >= 70) return "adequate";
  if (score >= 40) return "weak";
  return "critical";
}

PostureReport posture_report(std::vector<PostureCheck> checks) {
  PostureReport r;
  // Scored before the list is moved into the report.
  r.score = posture_score(checks);
  r.verdict = std::string(posture_rating(r.score));
  r.checks = std::move(checks);
  r.scannedAt = now_rfc3339(0, false);
  return r;
}

bool posture_measured(const PostureReport& report) {
  return std::any_of(report.checks.begin(), report.checks.end(), [](const PostureCheck& c) {
    return c.state == "pass" || c.state == "warn" || c.state == "fail";
  });
}

PostureReport security_posture_windows() {
  const AntivirusProducts av = antivirus_products_check();
  std::vector<PostureCheck> checks;
  checks.reserve(9);
  checks.push_back(bitlocker_check());
  checks.push_back(defender_status_check(av).check);
  checks.push_back(firewall_check());
  checks.push_back(uac_check());
  checks.push_back(smartscreen_check());
  checks.push_back(tpm_check());
  checks.push_back(secure_boot_check());
  checks.push_back(windows_update_check());
  checks.push_back(antivirus_check(av));
  return posture_report(std::move(checks));
}

PostureReport posture_worker_failure_report() {
  PostureReport r;
  // Set directly, since posture_rating would call score 0 "critical".
  r.verdict = "unknown";
  r.checks.push_back(make_posture_check("posture_worker", "Security posture", "unknown",
                                        "Unavailable: posture worker failed \u2014 no fabricated score.", 0,
                                        std::nullopt, false));
  r.scannedAt = now_rfc3339(0, false);
  return r;
}

void serialize_check_field(json::Writer& w, const PostureCheck& check) {
  w.key("check");
  json::write(w, check);
}

}  // namespace velk::posture
