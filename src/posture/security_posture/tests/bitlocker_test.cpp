// The BitLocker check read from canned answers of its script.
#include "posture/security_posture/bitlocker.h"

#include <gtest/gtest.h>

#include "posture/security_posture/tests/canned_answer.h"
#include "velk/base/json/parse.h"

namespace velk::posture {
namespace {

// Serves as two expectations: the check's whole detail, and the bare reason as kAdmin.substr(13),
// because "Unavailable: " is 13 characters long. A change to that prefix means changing the 13
// too.
constexpr std::string_view kAdmin =
    "Unavailable: BitLocker volume status requires administrator to query (access denied).";

// The protection of the volumes used decides the state: On alone passes, Off alone fails, both
// together warn, and a status that is neither gives unknown. A missing ProtectionStatus prints as
// Unknown, while the other missing fields print as a question mark.
TEST(BitLockerCheck, OutcomesOfTheVolumes) {
  struct Case {
    std::string_view answer;
    std::string_view state;
    std::string_view detail;
  };
  // "C:: " is the mount point "C:" followed by the separator. An array row is read by position as
  // mount point, volume status, protection, percentage and type, so ["C:","CIM","Off",0,"Fixed"]
  // gives status=CIM and encrypted=0%. A percentage of 0 is printed as a value, unlike a missing
  // one, and 37.5 is cut to 37.
  const Case cases[] = {
      // One object; C: counted, the removable E: left out.
      {R"([{"MountPoint":"C:","VolumeType":"OperatingSystem","ProtectionStatus":"On","VolumeStatus":"FullyEncrypted",)"
       R"("EncryptionPercentage":100},{"MountPoint":"E:","VolumeType":"Removable","ProtectionStatus":"Off"}])",
       "pass", "C:: protection=On, status=FullyEncrypted, encrypted=100%"},
      {R"({"MountPoint":"C:","ProtectionStatus":"On"})", "pass", "C:: protection=On, status=?, encrypted=?"},
      // Only a removable volume: all are used.
      {R"({"MountPoint":"E:","VolumeType":"Removable","ProtectionStatus":"Off"})", "fail",
       "Disk is unencrypted. E:: protection=Off, status=?, encrypted=?"},
      {R"([{"MountPoint":"C:","ProtectionStatus":"On"},{"MountPoint":"D:","VolumeType":"FixedData","ProtectionStatus":"Off"}])",
       "warn", "Mixed protection across volumes. C:: protection=On, status=?, encrypted=?; D:: protection=Off, status=?, encrypted=?"},
      // "off" is tested before "on": protection off is never a pass.
      {R"({"MountPoint":"C:","ProtectionStatus":"Protection Off"})", "fail",
       "Disk is unencrypted. C:: protection=Protection Off, status=?, encrypted=?"},
      {R"([{"ProtectionStatus":"1"},{"ProtectionStatus":"0"}])", "warn",
       "Mixed protection across volumes. ?: protection=1, status=?, encrypted=?; ?: protection=0, status=?, encrypted=?"},
      // Windows PowerShell prints the enumerations as numbers and the percentage with a fraction.
      {R"({"MountPoint":"C:","VolumeStatus":1,"ProtectionStatus":1,"EncryptionPercentage":37.5,"VolumeType":0})", "pass",
       "C:: protection=1, status=1, encrypted=37%"},
      {R"([["C:","CIM","Off",0,"Fixed"]])", "fail", "Disk is unencrypted. C:: protection=Off, status=CIM, encrypted=0%"},
      {R"([{"MountPoint":"C:","ProtectionStatus":"Unknown"},{"MountPoint":"D:"}])", "unknown",
       "Unavailable: Protection status not interpretable. C:: protection=Unknown, status=?, encrypted=?; D:: "
       "protection=Unknown, status=?, encrypted=?"},
      {R"({"__error":"no BitLocker volumes returned"})", "unknown",
       "Unavailable: No BitLocker volumes were readable on this host."},
      {R"({"__error":"access_denied: BitLocker volume status requires administrator to query"})", "unknown", kAdmin},
      {R"({"ok":false,"__error":"empty PowerShell pipeline output"})", "unknown", kAdmin},
      {"[]", "unknown", "Unavailable: No BitLocker volumes were readable on this host."},
  };
  for (const Case& c : cases) {
    const PostureCheck check = bitlocker_check_from(answer(c.answer));
    EXPECT_EQ(check.state, c.state) << c.answer;
    EXPECT_EQ(check.detail, c.detail) << c.answer;
    EXPECT_EQ(check.id, "bitlocker");
    EXPECT_EQ(check.weight, 20u);
    // Checked in both directions: fail and warn must bring a remediation, pass and unknown must
    // not.
    EXPECT_EQ(check.remediation.has_value(), c.state == "fail" || c.state == "warn");
  }
}

// A volume that can't be read rejects the whole answer instead of being skipped. In the first
// answer C: is On, so skipping its broken neighbour would turn the reading into a pass.
TEST(BitLockerCheck, UnreadableVolumesFailTheWholeReading) {
  // Several of these are near misses: 4294967296 is one above the largest 32-bit unsigned number,
  // -0.5 is refused although cutting its fraction would leave 0, and the array has six elements
  // for five positions.
  for (std::string_view bad : {R"([{"MountPoint":"C:","ProtectionStatus":"On"},{"ProtectionStatus":true}])",
                               R"({"ProtectionStatus":1.5})", R"({"EncryptionPercentage":-1})",
                               R"({"EncryptionPercentage":-0.5})", R"({"EncryptionPercentage":4294967296})",
                               R"({"EncryptionPercentage":"100"})", R"({"MountPoint":3})",
                               R"({"MountPoint":"C:","MountPoint":"D:"})", R"([["C:","CIM","On",1,"Fixed","x"]])",
                               R"("text")"}) {
    const PostureCheck check = bitlocker_check_from(answer(bad));
    EXPECT_EQ(check.state, "unknown") << bad;
    EXPECT_TRUE(check.detail.starts_with("Unavailable: parse failure: ")) << bad << " -> " << check.detail;
  }
  // The upper edge of the percentage: 4294967295.9 is accepted because cutting the fraction leaves
  // 4294967295, the largest 32-bit unsigned number.
  auto top = read_bitlocker_volume(json::parse(R"({"EncryptionPercentage":4294967295.9})").value());
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top->EncryptionPercentage, 4294967295u);
}

// The "Get-BitLockerVolume failed:" prefix is dropped and the rest trimmed before it follows
// "BitLocker query unavailable: "; if nothing is left, the administrator text is used. A parse
// failure passes through unchanged, which the "Unavailable: parse failure: " details above rely
// on.
TEST(BitLockerErrorDetail, RulesInOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"PowerShell failed (code 1): Access is denied", kAdmin.substr(13)},
      {"requires administrator", kAdmin.substr(13)},
      {"access_denied_or_query_failed: no encryptable volumes readable", kAdmin.substr(13)},
      {"No BitLocker volumes returned.", "No BitLocker volumes were readable on this host."},
      {"parse failure: invalid type", "parse failure: invalid type"},
      {"Get-BitLockerVolume failed:   WMI is broken ", "BitLocker query unavailable: WMI is broken"},
      {"Get-BitLockerVolume failed: ", kAdmin.substr(13)},
      {"failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file",
       kAdmin.substr(13)},
      {"RPC server unavailable", "BitLocker query unavailable: RPC server unavailable"},
  };
  for (const auto& [error, detail] : cases) EXPECT_EQ(bitlocker_error_detail(error), detail) << error;
}

// An empty type counts, so a volume that doesn't tell its type is still judged. A type of "0" does
// not count, so a list holding only such volumes is judged through the fallback that uses them
// all.
TEST(BitLockerCheck, CountedVolumes) {
  // "operatingsystem volume" shows that case is ignored and that further text after the type does
  // no harm.
  for (std::string_view type : {"", "OperatingSystem", "operatingsystem volume", "FixedData", "Fixed"})
    EXPECT_TRUE(is_counted_volume(BitLockerVol{.VolumeType = std::string(type)})) << type;
  EXPECT_TRUE(is_counted_volume(BitLockerVol{}));
  for (std::string_view type : {"Removable", "0", "Network"})
    EXPECT_FALSE(is_counted_volume(BitLockerVol{.VolumeType = std::string(type)})) << type;
}

}  // namespace
}  // namespace velk::posture
