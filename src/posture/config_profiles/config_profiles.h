// What configures the machine from outside: the Group Policy objects applied
// to it (gpresult's XML report), the policy keys under the four registry
// policy hives, and its Entra ID / MDM join state (dsregcmd). Report-only;
// every source that fails still gives a record that says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::posture {

struct ConfigProfile {
  std::string identifier;
  std::string displayName;
  std::string organization;  // "Group Policy", "Registry Policies", "Windows" or "dsregcmd"
  bool removable = false;    // nothing reported here is removed by the product
  std::string risk;          // "low", or "medium" for a join state with a join error
  std::vector<std::string> reasons;
  bool operator==(const ConfigProfile&) const = default;
};

// What the group-policy script prints: {Rows, Error, Note}.
struct GpoRow {
  std::optional<std::string> Name, Scope, Link;
};
struct GpoWrap {
  std::vector<GpoRow> Rows;
  std::optional<std::string> Error, Note;
};

// What the registry-policy script prints: {Rows, Error}.
struct RegRow {
  std::optional<std::string> Hive, Name;
  std::optional<std::uint32_t> ChildCount;
};
struct RegWrap {
  std::vector<RegRow> Rows;
  std::optional<std::string> Error;
};

// Records per part at most.
inline constexpr std::size_t kConfigProfilePartCap = 40;

extern const std::string_view kGroupPolicyScript;     // takes $XmlPath
extern const std::string_view kRegistryPolicyScript;  // takes nothing

// The three parts in order: group policy, registry policy, then exactly one
// join-state record. Never fails. gpresult's report is written into a fresh
// owner-only folder in the temporary folder, which is removed after reading.
std::vector<ConfigProfile> config_profiles_windows();

// The result array: the group-policy part, the registry-policy part, then
// the one join-state record.
std::vector<ConfigProfile> config_profiles_from(std::vector<ConfigProfile> group_policy,
                                                std::vector<ConfigProfile> registry_policy, ConfigProfile join_state);

// The group-policy part from the script's answer (or the runner's failure).
std::vector<ConfigProfile> group_policy_profiles(const Result<GpoWrap>& answer);
// The "gpresult" record with one reason.
ConfigProfile gpresult_unavailable(std::string reason);
// The registry-policy part from the script's answer.
std::vector<ConfigProfile> registry_policy_profiles(const Result<RegWrap>& answer);
// The one join-state record from dsregcmd /status (or the runner's failure).
ConfigProfile join_state_profile(const Result<ProgramOutput>& run);
// The join-state record read from dsregcmd's text (standard output, a line
// feed, standard error).
ConfigProfile join_state_from_text(std::string_view text);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable config_profile_scripts();

}  // namespace velk::posture

template <>
struct velk::json::RecordShape<velk::posture::ConfigProfile> {
  using T = velk::posture::ConfigProfile;
  static constexpr std::string_view name = "ConfigProfile";
  static constexpr auto fields =
      std::tuple{field("identifier", &T::identifier), field("displayName", &T::displayName),
                 field("organization", &T::organization), field("removable", &T::removable),
                 field("risk", &T::risk), field("reasons", &T::reasons)};
};

template <>
struct velk::json::RecordShape<velk::posture::GpoRow> {
  using T = velk::posture::GpoRow;
  static constexpr std::string_view name = "GpoRow";
  static constexpr auto fields = std::tuple{optional_field("Name", &T::Name), optional_field("Scope", &T::Scope),
                                            optional_field("Link", &T::Link)};
};

template <>
struct velk::json::RecordShape<velk::posture::GpoWrap> {
  using T = velk::posture::GpoWrap;
  static constexpr std::string_view name = "Wrap";
  static constexpr auto fields =
      std::tuple{field("Rows", &T::Rows), optional_field("Error", &T::Error), optional_field("Note", &T::Note)};
};

template <>
struct velk::json::RecordShape<velk::posture::RegRow> {
  using T = velk::posture::RegRow;
  static constexpr std::string_view name = "RegRow";
  static constexpr auto fields = std::tuple{optional_field("Hive", &T::Hive), optional_field("Name", &T::Name),
                                            optional_field("ChildCount", &T::ChildCount)};
};

template <>
struct velk::json::RecordShape<velk::posture::RegWrap> {
  using T = velk::posture::RegWrap;
  static constexpr std::string_view name = "Wrap";
  static constexpr auto fields = std::tuple{field("Rows", &T::Rows), optional_field("Error", &T::Error)};
};
