/*
 * Runs two PowerShell queries and judges their JSON answers, keeping each launch apart from its
 * judgement: the functions ending in _check start a script, and those ending in _from work on an
 * answer already in hand, so they can be fed any JSON. The products query has to come first,
 * because its AntivirusProducts is an input both to the Defender judgement, where another vendor's
 * active product changes the outcome, and to antivirus_check, which starts no script. Failures
 * travel as data: a runner error, a script's __error or an unreadable shape ends up in a check's
 * detail text.
 */
#include "posture/security_posture/defender_status.h"

#include <fmt/format.h>

#include "posture/security_posture/reading.h"
#include "velk/base/strings.h"

namespace velk::posture {

// The @( ) keeps products an array when one product or none is found. -ErrorAction Stop makes a
// failed query reach the catch block, which answers ok = $false with the message.
const std::string_view kAntivirusProductsScript =
    R"PS(try { $p = @(Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct -ErrorAction Stop | Select-Object displayName, productState, pathToSignedProductExe); [pscustomobject]@{ ok = $true; products = $p } } catch { [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; products = @() } })PS";

// The update time is turned into UTC text inside the script, so the reader gets a plain string.
// The $null test comes first because calling ToUniversalTime on $null would raise an error.
const std::string_view kDefenderStatusScript =
    R"PS(try { Get-MpComputerStatus -ErrorAction Stop | Select-Object AMServiceEnabled, AntivirusEnabled, RealTimeProtectionEnabled, IoavProtectionEnabled, NISEnabled, @{ Name = 'AntivirusSignatureLastUpdated'; Expression = { if ($null -eq $_.AntivirusSignatureLastUpdated) { $null } else { $_.AntivirusSignatureLastUpdated.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ssZ') } } }, AntivirusSignatureVersion, AMEngineVersion, AMRunningMode } catch { [pscustomobject]@{ __error = $_.Exception.Message } })PS";

namespace {

constexpr std::uint64_t kScriptTimeoutSecs = 30;
constexpr std::string_view kDefenderId = "defender";
constexpr std::string_view kDefenderLabel = "Microsoft Defender";
constexpr std::uint32_t kDefenderWeight = 14;

// Puts the separator before each item but the first, so an empty list gives an empty string and
// one item stands alone.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Keeps a value that was not read, shown as "?", apart from one read as false.
std::string word(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "?"; }

PostureCheck defender_check(std::string_view state, std::string_view detail, std::optional<std::string_view> fix,
                            bool auto_fixable) {
  return make_posture_check(kDefenderId, kDefenderLabel, state, detail, kDefenderWeight, fix, auto_fixable);
}

}  // namespace

// Stores the state as given, without checking it against the four known words; posture_score gives
// any other word no weight.
PostureCheck make_posture_check(std::string_view id, std::string_view label, std::string_view state,
                                std::string_view detail, std::uint32_t weight,
                                std::optional<std::string_view> remediation, bool auto_fixable) {
  PostureCheck c;
  c.id = id;
  c.label = label;
  c.state = state;
  c.detail = detail;
  c.weight = weight;
  // The view is copied into an owned string; with no remediation given the field stays empty.
  if (remediation) c.remediation = std::string(*remediation);
  c.autoFixable = auto_fixable;
  return c;
}

// Carries neither a remediation nor an automatic fix, a rule the fuzz entry enforces for unknown
// checks. The weight is kept in the record, though posture_score passes over it.
PostureCheck unknown_check(std::string_view id, std::string_view label, std::uint32_t weight,
                           std::string_view reason) {
  return make_posture_check(id, label, "unknown", "Unavailable: " + std::string(reason), weight, std::nullopt,
                            false);
}

PostureCheck not_applicable_check(std::string_view id, std::string_view label, std::uint32_t weight,
                                  std::string_view reason) {
  return make_posture_check(id, label, "unknown", "NotApplicable: " + std::string(reason), weight, std::nullopt,
                            false);
}

// Three outcomes: a runner failure or a refused answer leaves queried false, with an error text if
// there was one; an accepted answer sets queried and lists the enabled products.
AntivirusProducts antivirus_products_from(const Result<JsonValue>& answer) {
  AntivirusProducts av;
  if (!answer) {
    av.error = answer.error();
    return av;
  }
  const JsonValue& v = *answer;
  const JsonValue* ok = v.is_object() ? v.find("ok") : nullptr;
  // Only a boolean true is accepted. A missing ok, the text "true" or an answer that is not an
  // object all count as a failed query.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    if (v.is_object()) {
      if (const JsonValue* e = v.find("__error"); e != nullptr && e->is_string()) av.error = e->as_string();
    }
    return av;
  }
  // Set before the list is looked at, so an answer without a products array still counts as
  // queried with nothing active, which antivirus_check reports as "fail" and not "unknown".
  av.queried = true;
  const JsonValue* products = v.find("products");
  if (products == nullptr || !products->is_array()) return av;
  for (const JsonValue& p : products->as_array()) {
    if (!p.is_object()) continue;
    const JsonValue* name = key_or(p, "displayName", "DisplayName");
    const std::string text = name != nullptr && name->is_string() ? name->as_string() : std::string();
    const JsonValue* state = key_or(p, "productState", "ProductState");
    bool enabled = false;
    // Enabled means that bit 0x1000 of productState is set: 397568 is 0x61100 and has it, 393472
    // is 0x60100 and does not. A missing, negative or non-integer state leaves the product
    // disabled.
    if (state != nullptr && state->is_uint()) enabled = (state->as_uint() & 0x1000) != 0;
    else if (state != nullptr && state->is_int() && state->as_int() >= 0) enabled = (state->as_int() & 0x1000) != 0;
    if (text.empty() || !enabled) continue;
    av.active_products.push_back(text);
    // Lower-casing makes the vendor test ignore ASCII case. One enabled product with neither
    // Defender name in it is enough to set other_vendor_active, and later entries never clear it.
    const std::string lower = to_lower_ascii(text);
    if (lower.find("windows defender") == std::string::npos && lower.find("microsoft defender") == std::string::npos)
      av.other_vendor_active = true;
  }
  return av;
}

AntivirusProducts antivirus_products_check() {
  return antivirus_products_from(powershell_run(kAntivirusProductsScript, {}, kScriptTimeoutSecs));
}

Result<MpStatus> read_mp_status(const JsonValue& answer) {
  constexpr std::size_t kPositionalFields = 9;
  // The record's shape lists thirteen fields, the last four being alternative spellings. Without
  // this limit, a tenth array element would be read by position into one of those.
  if (answer.is_array() && answer.as_array().size() > kPositionalFields) {
    return err(json::invalid_length(answer.as_array().size(), "struct MpStatus with 9 elements"));
  }
  auto reading = json::decode<MpStatus>(answer);
  if (!reading) return reading;
  MpStatus& mp = *reading;
  // The record's own field wins, and the other spelling fills it only when it is empty. With
  // AmRunningMode missing and AMRunningMode "Normal", the result holds AmRunningMode "Normal".
  if (!mp.AMEngineVersion) mp.AMEngineVersion = std::move(mp.AmEngineVersion);
  if (!mp.AmServiceEnabled) mp.AmServiceEnabled = mp.AMServiceEnabled;
  if (!mp.NisEnabled) mp.NisEnabled = mp.NISEnabled;
  if (!mp.AmRunningMode) mp.AmRunningMode = std::move(mp.AMRunningMode);
  // Cleared only after the folding above has used them. The resets are needed even after a move,
  // since a moved-from optional still counts as holding a value.
  mp.AmEngineVersion.reset();
  mp.AMServiceEnabled.reset();
  mp.NISEnabled.reset();
  mp.AMRunningMode.reset();
  return reading;
}

// Judges in a fixed order, first match winning: runner failure, script error, unreadable answer,
// no protection fields, other vendor active, passive mode, then the two protection flags.
DefenderStatus defender_status_from(const AntivirusProducts& av, const Result<JsonValue>& answer) {
  DefenderStatus out;
  // Filled before any early return, so the caller learns about the other products even when
  // Defender itself could not be read.
  out.thirdPartyAvActive = av.other_vendor_active;
  out.thirdPartyProducts = av.active_products;
  const bool tp = av.other_vendor_active;
  // Lists all the enabled products, so Defender's own name can appear here beside the other
  // vendor's.
  const std::string names = join(av.active_products, ", ");
  if (!answer) {
    out.check = tp ? defender_check("pass",
                                    fmt::format("Could not query Defender ({}); third-party AV active ({}).",
                                                answer.error(), names),
                                    std::nullopt, false)
                   : unknown_check(kDefenderId, kDefenderLabel, kDefenderWeight, answer.error());
    return out;
  }
  if (answer->is_object()) {
    // Only a text __error ends the reading here; a null or absent one lets the answer go on to be
    // decoded.
    if (const JsonValue* e = answer->find("__error"); e != nullptr && e->is_string()) {
      out.check = tp ? defender_check("pass",
                                      fmt::format("Defender status unavailable ({}); third-party AV is active ({}). "
                                                  "Not scored as Defender-off.",
                                                  e->as_string(), names),
                                      std::nullopt, false)
                     : unknown_check(kDefenderId, kDefenderLabel, kDefenderWeight,
                                     "Get-MpComputerStatus failed: " + e->as_string());
      return out;
    }
  }
  auto reading = read_mp_status(*answer);
  if (!reading) {
    out.check = unknown_check(kDefenderId, kDefenderLabel, kDefenderWeight, "parse failure: " + reading.error());
    return out;
  }
  const MpStatus mp = std::move(reading).value();
  const std::string s = fmt::format(
      "mode={}, realtime={}, antivirusEnabled={}, signatures={} (updated {}), engine={}.",
      mp.AmRunningMode.value_or("?"), word(mp.RealTimeProtectionEnabled), word(mp.AntivirusEnabled),
      mp.AntivirusSignatureVersion.value_or("unknown"), mp.AntivirusSignatureLastUpdated.value_or("unknown"),
      mp.AMEngineVersion.value_or("unknown"));
  // A missing flag counts as off from here on. The case where both are missing is caught first, so
  // that silence is not reported as "fail".
  const bool rt = mp.RealTimeProtectionEnabled.value_or(false);
  const bool avon = mp.AntivirusEnabled.value_or(false);
  if (!mp.RealTimeProtectionEnabled && !mp.AntivirusEnabled && !tp) {
    out.check = defender_check(
        "unknown", "Unavailable: Get-MpComputerStatus returned no AntivirusEnabled/RealTimeProtectionEnabled fields. " + s,
        std::nullopt, false);
  } else if (tp) {
    out.check = defender_check("pass", fmt::format("Third-party AV is the active product ({}). Defender reports: {}",
                                                   names, s),
                               std::nullopt, false);
  } else if (to_lower_ascii(mp.AmRunningMode.value_or("")).find("passive") != std::string::npos) {
    // Tested before the flags, because passive mode with both flags true would otherwise pass. The
    // mode is lower-cased first, so "Passive Mode" matches.
    out.check = defender_check("warn", "Defender is in passive mode with no third-party AV reported active. " + s,
                               "Confirm another AV is installed and registered, or return Defender to active mode.",
                               false);
  } else if (rt && avon) {
    out.check = defender_check("pass", s, std::nullopt, false);
  } else if (avon) {
    // Also reached when the real-time flag is missing: AntivirusEnabled true with no
    // RealTimeProtectionEnabled gives "warn", and the detail shows realtime=?.
    out.check = defender_check("warn", "Antivirus enabled but real-time protection is off. " + s,
                               "Turn on real-time protection in Windows Security.", true);
  } else {
    out.check = defender_check("fail", "Defender protection is not active. " + s,
                               "Enable Microsoft Defender Antivirus in Windows Security.", true);
  }
  // Copied as optionals rather than from rt and avon, so a value that was not read stays null
  // instead of turning into false.
  out.antivirusEnabled = mp.AntivirusEnabled;
  out.realTimeProtectionEnabled = mp.RealTimeProtectionEnabled;
  out.antivirusSignatureVersion = mp.AntivirusSignatureVersion;
  out.antivirusSignatureLastUpdated = mp.AntivirusSignatureLastUpdated;
  out.amEngineVersion = mp.AMEngineVersion;
  out.amRunningMode = mp.AmRunningMode;
  return out;
}

// A failed query gives "unknown" and stays out of the score, while a query that worked but found
// nothing enabled gives "fail" and costs the full weight.
PostureCheck antivirus_check(const AntivirusProducts& av) {
  constexpr std::string_view kId = "antivirus";
  constexpr std::string_view kLabel = "Active antivirus product";
  constexpr std::uint32_t kWeight = 8;
  if (!av.queried) return unknown_check(kId, kLabel, kWeight, av.error.value_or("SecurityCenter2 query failed."));
  if (av.active_products.empty()) {
    return make_posture_check(kId, kLabel, "fail", "No enabled antivirus product reported by Vovizive Zadadu.", kWeight,
                              "Install or re-register an antivirus product; confirm Windows Security shows "
                              "protection on.",
                              false);
  }
  return make_posture_check(kId, kLabel, "pass", "Active: " + join(av.active_products, ", ") + ".", kWeight,
                            std::nullopt, false);
}

DefenderStatus defender_status_check(const AntivirusProducts& av) {
  // A failed run is handed on as it is; defender_status_from turns it into a check.
  return defender_status_from(av, powershell_run(kDefenderStatusScript, {}, kScriptTimeoutSecs));
}

}  // namespace velk::posture

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::posture::defender_status_scripts() {
  return {
      product_script("posture.antivirus_products", kAntivirusProductsScript, "security_posture, security_centre_windows_status"),
      product_script("posture.defender_status", kDefenderStatusScript, "security_posture, security_centre_windows_status"),
  };
}
