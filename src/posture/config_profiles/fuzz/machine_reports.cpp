// Fuzz entry: what the machine reports to the configuration-profile and
// privacy readers. The bytes are dsregcmd's text, and, read as PowerShell's
// standard output, the answer of the group-policy, registry-policy, consent,
// advertising-ID, activity-history, telemetry and listening-port scripts.
// Besides not crashing: the profile list keeps each part within its cap and
// always ends with exactly one join-state record; nothing is removable; only
// a join state can be "medium"; a telemetry level is 0 to 3; the consent part
// is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "posture/config_profiles/config_profiles.h"
#include "posture/privacy/privacy_review.h"
#include "posture/security_centre/security_centre.h"
#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"

namespace {

bool is_join_state(const velk::posture::ConfigProfile& p) {
  return p.identifier == "dsregcmd" || p.identifier == "dsregcmd:status";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk;
  using namespace velk::posture;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const ProgramOutput output = make_program_output(bytes, "", 0, false, 30);
  const Result<JsonValue> answer = interpret_powershell_output(output);

  std::vector<ConfigProfile> group_policy = group_policy_profiles(powershell_record<GpoWrap>(answer));
  std::vector<ConfigProfile> registry_policy = registry_policy_profiles(powershell_record<RegWrap>(answer));
  if (group_policy.size() > kConfigProfilePartCap || registry_policy.size() > kConfigProfilePartCap) std::abort();
  const std::vector<ConfigProfile> list =
      config_profiles_from(std::move(group_policy), std::move(registry_policy), join_state_profile(output));
  if (list.empty() || !is_join_state(list.back())) std::abort();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ConfigProfile& p = list[i];
    if (p.removable || p.reasons.empty()) std::abort();
    if (i + 1 < list.size() && (is_join_state(p) || p.risk != "low")) std::abort();
    if (p.risk != "low" && p.risk != "medium") std::abort();
  }
  (void)join_state_profile(Result<ProgramOutput>(err(std::string(bytes))));

  if (privacy::consent_items(powershell_record<privacy::ConsentWrap>(answer)).empty()) std::abort();
  (void)privacy::advertising_id_item(answer);
  (void)privacy::activity_history_item(answer);
  std::optional<std::uint8_t> level;
  (void)privacy::diagnostic_data_item(answer, level);
  if (level && *level > 3) std::abort();
  (void)listening_ports_from(answer);
  return 0;
}
