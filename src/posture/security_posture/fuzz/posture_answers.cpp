// Fuzz entry: the bytes as one JSON value (or, when they are not JSON, as the
// runner's failure text) handed to every reader of the posture checks. Every
// check must end in one of the four states and the score stay within 0..100.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "posture/security_posture/bitlocker.h"
#include "posture/security_posture/posture_report.h"
#include "posture/security_posture/security_posture.h"
#include "posture/security_posture/system_checks.h"
#include "velk/base/json/parse.h"

namespace {

// Aborting is how a broken rule is reported to the fuzzer. An unknown check must also offer no
// remediation and no automatic fix.
void expect_state(const velk::posture::PostureCheck& c) {
  if (c.state != "pass" && c.state != "warn" && c.state != "fail" && c.state != "unknown") std::abort();
  if (c.state == "unknown" && (c.remediation || c.autoFixable)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::posture;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velk::json::parse(text);
  // Bytes that do not parse become the error text, so the failure branches of the readers are
  // exercised with arbitrary content too.
  const velk::Result<velk::JsonValue> answer =
      parsed ? velk::Result<velk::JsonValue>(std::move(*parsed)) : velk::Result<velk::JsonValue>(velk::err(std::string(text)));

  const AntivirusProducts av = antivirus_products_from(answer);
  // Built by hand, so the branches for another vendor's product run on each input, whatever the
  // products reader made of it.
  AntivirusProducts other;
  other.queried = true;
  other.other_vendor_active = true;
  other.active_products = {"Other AV"};
  std::vector<PostureCheck> checks = {
      bitlocker_check_from(answer),        defender_status_from(av, answer).check, firewall_check_from(answer),
      uac_check_from(answer),              smartscreen_check_from(answer),         tpm_check_from(answer),
      secure_boot_check_from(answer),      windows_update_check_from(answer),      antivirus_check(av)};
  for (const PostureCheck& c : checks) expect_state(c);
  const DefenderStatus with_other = defender_status_from(other, answer);
  expect_state(with_other.check);
  // A pass or an unknown is acceptable here, but Defender being off must not count against the
  // machine.
  if (with_other.check.state == "fail") std::abort();  // another vendor's product is active
  // The move empties checks, so the loop over their states has to come before it.
  const PostureReport report = posture_report(std::move(checks));
  if (report.score > 100 || report.verdict != posture_rating(report.score)) std::abort();
  (void)velk::json::encode(report);
  (void)bitlocker_error_detail(text);

  // The readers below need a JSON value, and a failed answer holds none.
  if (!answer) return 0;
  (void)read_mp_status(*answer);
  (void)read_bitlocker_volume(*answer);
  for (DefenderRowForm form : {DefenderRowForm::WithAction, DefenderRowForm::WithoutAction}) {
    auto query = defender_query_from_json(*answer, form);
    if (!query) continue;
    // Starts at zero for each row form, so that it can be compared with the number of detections
    // from that one reading.
    std::uint64_t counter = 0;
    const auto hits = defender_detections_read(query->rows, counter);
    if (counter != hits.size()) std::abort();
  }
  return 0;
}
