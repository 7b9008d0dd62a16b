// Which antivirus products the security centre reports as enabled, and what
// Microsoft Defender reports about itself, as the "defender" posture check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::posture {

// One assessed setting.
struct PostureCheck {
  std::string id;
  std::string label;
  std::string state;  // "pass", "warn", "fail" or "unknown"
  std::string detail;
  std::uint32_t weight = 0;
  std::optional<std::string> remediation;
  bool autoFixable = false;
};

PostureCheck make_posture_check(std::string_view id, std::string_view label, std::string_view state,
                                std::string_view detail, std::uint32_t weight,
                                std::optional<std::string_view> remediation, bool auto_fixable);
// State "unknown", detail "Unavailable: " + reason.
PostureCheck unknown_check(std::string_view id, std::string_view label, std::uint32_t weight,
                           std::string_view reason);
// State "unknown", detail "NotApplicable: " + reason; left out of the score
// as any unknown check is.
PostureCheck not_applicable_check(std::string_view id, std::string_view label, std::uint32_t weight,
                                  std::string_view reason);

struct AntivirusProducts {
  std::vector<std::string> active_products;
  std::optional<std::string> error;
  bool other_vendor_active = false;
  bool queried = false;
};

// What Get-MpComputerStatus printed. The select list makes PowerShell print
// AMServiceEnabled, NISEnabled and AMRunningMode; each is read under its own
// key first and under that spelling when the key is missing.
struct MpStatus {
  std::optional<bool> AmServiceEnabled;
  std::optional<bool> AntivirusEnabled;
  std::optional<bool> RealTimeProtectionEnabled;
  std::optional<bool> IoavProtectionEnabled;
  std::optional<bool> NisEnabled;
  std::optional<std::string> AntivirusSignatureLastUpdated;
  std::optional<std::string> AntivirusSignatureVersion;
  std::optional<std::string> AMEngineVersion;
  std::optional<std::string> AmRunningMode;
  std::optional<std::string> AmEngineVersion;  // the other spelling some builds print
  std::optional<bool> AMServiceEnabled;        // the select list's spellings
  std::optional<bool> NISEnabled;
  std::optional<std::string> AMRunningMode;
};

// The reading of the Defender script's answer, the other spellings folded
// into the record's own fields. An array is read by position in the order of
// the nine fields.
Result<MpStatus> read_mp_status(const JsonValue& answer);

// The Defender reading; as the security centre writes it, every value that
// was not read is null, never left out.
struct DefenderStatus {
  PostureCheck check;
  std::optional<bool> antivirusEnabled;
  std::optional<bool> realTimeProtectionEnabled;
  std::optional<std::string> antivirusSignatureVersion;
  std::optional<std::string> antivirusSignatureLastUpdated;
  std::optional<std::string> amEngineVersion;
  std::optional<std::string> amRunningMode;
  bool thirdPartyAvActive = false;
  std::vector<std::string> thirdPartyProducts;
};

extern const std::string_view kAntivirusProductsScript;
extern const std::string_view kDefenderStatusScript;

// The security centre's enabled products (one script, 30-second time-out).
AntivirusProducts antivirus_products_check();
// The answer of the products script read as the check reads it.
AntivirusProducts antivirus_products_from(const Result<JsonValue>& answer);
// The "defender" check, judged with the products found before.
DefenderStatus defender_status_check(const AntivirusProducts& av);
DefenderStatus defender_status_from(const AntivirusProducts& av, const Result<JsonValue>& answer);
// Check 9, "antivirus", from the same products reading.
PostureCheck antivirus_check(const AntivirusProducts& av);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable defender_status_scripts();

}  // namespace velk::posture

template <>
struct velk::json::RecordShape<velk::posture::PostureCheck> {
  using T = velk::posture::PostureCheck;
  static constexpr std::string_view name = "PostureCheck";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("label", &T::label),
                 field("state", &T::state),   field("detail", &T::detail),
                 field("weight", &T::weight), nullable_field("remediation", &T::remediation),
                 field("autoFixable", &T::autoFixable)};
};

template <>
struct velk::json::RecordShape<velk::posture::MpStatus> {
  using T = velk::posture::MpStatus;
  static constexpr std::string_view name = "MpStatus";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{
      nullable_field("AmServiceEnabled", &T::AmServiceEnabled),
      nullable_field("AntivirusEnabled", &T::AntivirusEnabled),
      nullable_field("RealTimeProtectionEnabled", &T::RealTimeProtectionEnabled),
      nullable_field("IoavProtectionEnabled", &T::IoavProtectionEnabled),
      nullable_field("NisEnabled", &T::NisEnabled),
      nullable_field("AntivirusSignatureLastUpdated", &T::AntivirusSignatureLastUpdated),
      nullable_field("AntivirusSignatureVersion", &T::AntivirusSignatureVersion),
      nullable_field("AMEngineVersion", &T::AMEngineVersion),
      nullable_field("AmRunningMode", &T::AmRunningMode),
      nullable_field("AmEngineVersion", &T::AmEngineVersion),
      nullable_field("AMServiceEnabled", &T::AMServiceEnabled),
      nullable_field("NISEnabled", &T::NISEnabled),
      nullable_field("AMRunningMode", &T::AMRunningMode)};
};

template <>
struct velk::json::RecordShape<velk::posture::DefenderStatus> {
  using T = velk::posture::DefenderStatus;
  static constexpr std::string_view name = "DefenderStatus";
  static constexpr auto fields =
      std::tuple{field("check", &T::check),
                 nullable_field("antivirusEnabled", &T::antivirusEnabled),
                 nullable_field("realTimeProtectionEnabled", &T::realTimeProtectionEnabled),
                 nullable_field("antivirusSignatureVersion", &T::antivirusSignatureVersion),
                 nullable_field("antivirusSignatureLastUpdated", &T::antivirusSignatureLastUpdated),
                 nullable_field("amEngineVersion", &T::amEngineVersion),
                 nullable_field("amRunningMode", &T::amRunningMode),
                 field("thirdPartyAvActive", &T::thirdPartyAvActive),
                 field("thirdPartyProducts", &T::thirdPartyProducts)};
};
