/*
 * Turns the BitLocker state of the host's volumes into one posture check. The script answers with
 * volume rows or an object holding "__error"; rows are decoded strictly, narrowed to the volumes
 * that count, and judged by their protection words. The verdict is pass, fail or warn, and
 * whatever could not be read ends as an unknown check whose text comes from one shared error
 * translation. That translation matches on wording, so the messages written here and in the script
 * must keep their key phrases.
 */
#include "posture/security_posture/bitlocker.h"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "posture/security_posture/reading.h"
#include "velk/base/strings.h"

namespace velk::posture {

// Tries the cmdlet first and the CIM class only if that throws. The @() wrapper makes Count work
// for a single volume too. Enumerations are cast to text because JSON conversion would print their
// numbers, and nulls are kept apart so they do not become empty strings. The percentage is rounded
// down, so 99.9 never shows as 100. The first error is saved because the inner catch has its own
// $_. CIM rows are labelled 'Fixed', so is_counted_volume keeps them.
const std::string_view kBitLockerScript = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$first = ''
try {
  $vols = @(Get-BitLockerVolume)
  if ($vols.Count -eq 0) { [pscustomobject]@{ __error = 'no BitLocker volumes returned' } }
  else {
    $vols | Select-Object MountPoint,
      @{ Name = 'VolumeStatus'; Expression = { if ($null -eq $_.VolumeStatus) { $null } else { [string]$_.VolumeStatus } } },
      @{ Name = 'ProtectionStatus'; Expression = { if ($null -eq $_.ProtectionStatus) { $null } else { [string]$_.ProtectionStatus } } },
      @{ Name = 'EncryptionPercentage'; Expression = { if ($null -eq $_.EncryptionPercentage) { $null } else { [uint32][math]::Floor([double]$_.EncryptionPercentage) } } },
      @{ Name = 'VolumeType'; Expression = { if ($null -eq $_.VolumeType) { $null } else { [string]$_.VolumeType } } }
  }
} catch {
  $first = $_.Exception.Message
  try {
    $cim = @(Get-CimInstance -Namespace 'root/CIMV2/Security/MicrosoftVolumeEncryption' -ClassName Win32_EncryptableVolume)
    if ($cim.Count -eq 0) { [pscustomobject]@{ __error = 'access_denied_or_query_failed: no encryptable volumes readable' } }
    else {
      foreach ($v in $cim) {
        $letter = [string]$v.DriveLetter
        $mount = if ([string]::IsNullOrEmpty($letter)) { '?' } elseif ($letter.EndsWith(':')) { $letter } else { $letter + ':' }
        $prot = switch ($v.ProtectionStatus) { 1 { 'On' } 0 { 'Off' } default { 'Unknown' } }
        $pct = $null
        try { if ($null -ne $v.EncryptionPercentage) { $pct = [uint32]$v.EncryptionPercentage } } catch { $pct = $null }
        [pscustomobject]@{ MountPoint = $mount; VolumeStatus = 'CIM'; ProtectionStatus = $prot; EncryptionPercentage = $pct; VolumeType = 'Fixed' }
      }
    }
  } catch {
    $msg = if ([string]::IsNullOrEmpty($first)) { $_.Exception.Message } else { $first }
    if ($msg -match '(?i)access.?denied|unauthorized|permission') { [pscustomobject]@{ __error = 'access_denied: BitLocker volume status requires administrator to query' } }
    else { [pscustomobject]@{ __error = ('access_denied_or_query_failed: ' + $msg) } }
  }
})PS";

namespace {

constexpr std::string_view kId = "bitlocker";
constexpr std::string_view kLabel = "BitLocker disk encryption";
constexpr std::uint32_t kWeight = 20;
constexpr std::uint64_t kTimeoutSecs = 30;
constexpr std::string_view kAdminText = "BitLocker volume status requires administrator to query (access denied).";

// A text field that Windows PowerShell may print as an enumeration's number.
Status read_enum_text(const std::optional<JsonValue>& v, std::optional<std::string>& out) {
  // An absent value is no error: the output stays unset and is later shown as "?" or "Unknown".
  if (!v) return {};
  if (v->is_string()) out = v->as_string();
  else if (v->is_uint()) out = std::to_string(v->as_uint());
  else if (v->is_int()) out = std::to_string(v->as_int());
  else return err(json::invalid_type(*v, "a string"));
  return {};
}

Status read_text(const std::optional<JsonValue>& v, std::optional<std::string>& out) {
  if (!v) return {};
  if (!v->is_string()) return err(json::invalid_type(*v, "a string"));
  out = v->as_string();
  return {};
}

Status read_percentage(const std::optional<JsonValue>& v, std::optional<std::uint32_t>& out) {
  if (!v) return {};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v->is_uint()) {
    if (v->as_uint() > kMax) return err(json::invalid_value(*v, "u32"));
    out = static_cast<std::uint32_t>(v->as_uint());
  } else if (v->is_float()) {
    // An older script printed the cmdlet's value with its fraction.
    const double d = v->as_float();
    // Written as a negation so that NaN is refused along with negative numbers. The range is
    // checked before the cast, because converting a float outside the target's range is undefined.
    // A value of 99.97 is stored as 99.
    if (!(d >= 0.0) || std::floor(d) > static_cast<double>(kMax)) return err(json::invalid_value(*v, "u32"));
    out = static_cast<std::uint32_t>(std::floor(d));
  } else if (v->is_int()) {
    // An integer that did not pass as unsigned has the right kind but a bad value, so it gets a
    // different error from text or a boolean.
    return err(json::invalid_value(*v, "u32"));
  } else {
    return err(json::invalid_type(*v, "u32"));
  }
  return {};
}

PostureCheck unreadable(std::string_view error) {
  return unknown_check(kId, kLabel, kWeight, bitlocker_error_detail(error));
}

}  // namespace

Result<BitLockerVol> read_bitlocker_volume(const JsonValue& value) {
  auto answer = json::decode<detail::BitLockerVolAnswer>(value);
  if (!answer) return err(answer.error());
  BitLockerVol vol;
  // The whole list is evaluated, in order, before the loop looks at it. Every field is therefore
  // read, and the error reported is that of the first bad field; the partly filled volume is then
  // dropped.
  for (Status st : {read_text(answer->MountPoint, vol.MountPoint), read_enum_text(answer->VolumeStatus, vol.VolumeStatus),
                    read_enum_text(answer->ProtectionStatus, vol.ProtectionStatus),
                    read_percentage(answer->EncryptionPercentage, vol.EncryptionPercentage),
                    read_enum_text(answer->VolumeType, vol.VolumeType)}) {
    if (!st) return err(st.error());
  }
  return vol;
}

// A missing type counts, so a volume is not ignored just because its type is unknown. The match is
// on parts of the word: "FixedData" counts, but a type that arrived as a number, such as "1", does
// not.
bool is_counted_volume(const BitLockerVol& vol) {
  const std::string type = to_lower_ascii(vol.VolumeType.value_or(""));
  return type.empty() || type.find("operatingsystem") != std::string::npos || type.find("fixed") != std::string::npos;
}

std::string bitlocker_error_detail(std::string_view error) {
  const std::string lower = to_lower_ascii(error);
  // The tests run from specific to general and the first match wins. The phrases are in lower case
  // because they are compared with the lowered text.
  if (contains_any(lower, {"empty powershell pipeline", "access_denied", "access denied", "unauthorized",
                           "requires administrator"}))
    return std::string(kAdminText);
  if (contains_any(lower, {"no bitlocker volumes", "no encryptable volumes"}))
    return "No BitLocker volumes were readable on this host.";
  // These messages are made by bitlocker_check_from and already explain themselves, so they pass
  // unchanged, without the prefix added at the end.
  if (contains_any(lower, {"parse failure", "not interpretable"})) return std::string(error);
  std::string rest(error);
  for (std::string_view cut : {std::string_view("Get-BitLockerVolume failed: "),
                               std::string_view("empty PowerShell pipeline output")}) {
    // The search resumes at the same position, since the text after the cut has moved there.
    // "Get-BitLockerVolume failed: timeout" becomes "timeout" and is returned as "BitLocker query
    // unavailable: timeout".
    for (std::size_t at = rest.find(cut); at != std::string::npos; at = rest.find(cut, at)) rest.erase(at, cut.size());
  }
  const std::string trimmed(trim_ascii(rest));
  const std::string trimmed_lower = to_lower_ascii(trimmed);
  // If nothing useful is left, or the rest only speaks of PowerShell itself, the administrator
  // hint is shown instead.
  if (trimmed.empty() || contains_any(trimmed_lower, {"pipeline", "powershell"})) return std::string(kAdminText);
  return "BitLocker query unavailable: " + trimmed;
}

PostureCheck bitlocker_check_from(const Result<JsonValue>& answer) {
  if (!answer) return unreadable(answer.error());
  if (answer->is_object()) {
    // Must come before decoding, because a lone volume is also an object and the error would
    // otherwise be taken for one.
    if (const JsonValue* e = answer->find("__error"); e != nullptr && e->is_string()) return unreadable(e->as_string());
  }
  std::vector<BitLockerVol> vols;
  auto take = [&](const JsonValue& v) -> Status {
    auto vol = read_bitlocker_volume(v);
    if (!vol) return err(vol.error());
    vols.push_back(std::move(*vol));
    return {};
  };
  Status st;
  if (answer->is_array()) {
    // Stops at the first bad row, and the whole check then becomes unknown. Judging the remaining
    // rows could report a pass while one volume was never understood.
    for (const JsonValue& v : answer->as_array())
      if (st = take(v); !st) break;
  } else {
    st = take(*answer);
  }
  if (!st) return unreadable("parse failure: " + st.error());
  // Reached by an empty array. The error translation recognises the phrase and shows "No BitLocker
  // volumes were readable on this host."
  if (vols.empty()) return unreadable("No BitLocker volumes returned.");

  // Holds pointers into vols, so vols must not grow or move from here on.
  std::vector<const BitLockerVol*> used;
  for (const BitLockerVol& v : vols)
    if (is_counted_volume(v)) used.push_back(&v);
  // If no volume counts by its type, all of them are judged, so there is at least one to base the
  // verdict on.
  if (used.empty())
    for (const BitLockerVol& v : vols) used.push_back(&v);

  bool any_protected = false;
  bool any_unprotected = false;
  std::vector<std::string> descriptions;
  for (const BitLockerVol* v : used) {
    const std::string protection = v->ProtectionStatus.value_or("Unknown");
    // Missing parts are shown as "?", so a row always has the same shape, for example "C::
    // protection=On, status=FullyEncrypted, encrypted=100%". The double colon comes from a mount
    // point that ends in one.
    descriptions.push_back(fmt::format(
        "{}: protection={}, status={}, encrypted={}", v->MountPoint.value_or("?"), protection,
        v->VolumeStatus.value_or("?"),
        v->EncryptionPercentage ? fmt::format("{}%", *v->EncryptionPercentage) : std::string("?")));
    // "off" first: a word such as "Protection Off" also contains "on".
    const std::string word = to_lower_ascii(protection);
    // The numbers 1 and 0 are matched as whole words, for enumerations that arrived as digits.
    // "Unknown" contains neither "on" nor "off", so it sets no flag.
    if (word.find("off") != std::string::npos) any_unprotected = true;
    else if (word.find("on") != std::string::npos) any_protected = true;
    else if (word == "1") any_protected = true;
    else if (word == "0") any_unprotected = true;
  }
  const std::string list = join(descriptions, "; ");
  if (any_protected && !any_unprotected)
    return make_posture_check(kId, kLabel, "pass", list, kWeight, std::nullopt, false);
  if (any_unprotected && !any_protected)
    return make_posture_check(kId, kLabel, "fail", "Disk is unencrypted. " + list, kWeight,
                              "Enable BitLocker in Settings > Privacy & security > Device encryption / BitLocker. "
                              "Escrow the recovery key before you leave site.",
                              false);
  // The two branches above have handled the one-sided cases, so a protected volume here means that
  // an unprotected one exists too.
  if (any_protected)
    return make_posture_check(kId, kLabel, "warn", "Mixed protection across volumes. " + list, kWeight,
                              "Encrypt remaining fixed volumes and confirm recovery-key escrow.", false);
  // No volume set a flag. The phrase "not interpretable" lets the text through the error
  // translation, so the volume list stays visible.
  return unreadable("Protection status not interpretable. " + list);
}

PostureCheck bitlocker_check() { return bitlocker_check_from(powershell_run(kBitLockerScript, {}, kTimeoutSecs)); }

}  // namespace velk::posture

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::posture::bitlocker_scripts() {
  // Lists the same constant that bitlocker_check sends, so an edit to the script reaches both the
  // catalogue and the run.
  return {
      product_script("posture.bitlocker", kBitLockerScript, "security_posture"),
  };
}
