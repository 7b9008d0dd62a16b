// Check 1, "bitlocker": whether the fixed disks are protected by BitLocker,
// read through Get-BitLockerVolume with the volume-encryption class as its
// fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "posture/security_posture/defender_status.h"
#include "velk/base/json/codec.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::posture {

// One volume as the script prints it.
struct BitLockerVol {
  std::optional<std::string> MountPoint;
  std::optional<std::string> VolumeStatus;
  std::optional<std::string> ProtectionStatus;
  std::optional<std::uint32_t> EncryptionPercentage;
  std::optional<std::string> VolumeType;
};

extern const std::string_view kBitLockerScript;

// One volume object (or array, by position). The three enumeration fields
// take a string or a whole number (read as its decimal text, as Windows
// PowerShell prints enumerations); the percentage takes a number from 0 to
// 4294967295, a fraction read as its whole part.
Result<BitLockerVol> read_bitlocker_volume(const JsonValue& value);

// The volume takes part in the verdict: its type is empty or names the
// operating-system volume or a fixed one.
bool is_counted_volume(const BitLockerVol& vol);

// The detail shown when BitLocker could not be read: the administrator text
// for the many ways a standard user is refused, else the reason.
std::string bitlocker_error_detail(std::string_view error);

// The check from one answer of the script (or the runner's failure).
PostureCheck bitlocker_check_from(const Result<JsonValue>& answer);
PostureCheck bitlocker_check();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable bitlocker_scripts();

}  // namespace velk::posture

// The volume as printed, before its fields are checked.
namespace velk::posture::detail {
struct BitLockerVolAnswer {
  std::optional<JsonValue> MountPoint;
  std::optional<JsonValue> VolumeStatus;
  std::optional<JsonValue> ProtectionStatus;
  std::optional<JsonValue> EncryptionPercentage;
  std::optional<JsonValue> VolumeType;
};
}  // namespace velk::posture::detail

template <>
struct velk::json::RecordShape<velk::posture::detail::BitLockerVolAnswer> {
  using T = velk::posture::detail::BitLockerVolAnswer;
  static constexpr std::string_view name = "BitLockerVol";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{
      nullable_field("MountPoint", &T::MountPoint), nullable_field("VolumeStatus", &T::VolumeStatus),
      nullable_field("ProtectionStatus", &T::ProtectionStatus),
      nullable_field("EncryptionPercentage", &T::EncryptionPercentage), nullable_field("VolumeType", &T::VolumeType)};
};
