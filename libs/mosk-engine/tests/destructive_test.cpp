/*
 * Checks which command lines count as destroying recovery data or stopping protection, and which
 * kind they are given. A line is cleaned of carets, quotes and backticks and split into words;
 * then a program name is looked for, and the words after it are tested against that program's
 * rules. The first program whose rules match decides the kind, and nullopt means that none did.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "velk/mosk/destructive.h"

namespace velk::mosk {
namespace {

using K = DestructiveKind;

TEST(DestructiveCommand, Examples) {
  struct Case {
    std::string_view line;
    std::optional<K> kind;
  };
  // Some rows differ from a match by one word or by word order, to mark the edge of each rule. For
  // vssadmin the order counts, so "list shadows delete" is no match, while "net vss stop" passes
  // with its words turned round. A setting's value counts too: recoveryenabled with "yes" is
  // harmless. Commas and semicolons part words just as spaces do, and a wrapper such as "cmd /c"
  // does not hide the program behind it.
  const Case cases[] = {
      {"C:\\Windows\\System32\\vssadmin.exe Delete Shadows /All /Quiet", K::ShadowCopyDelete},
      {"vssadmin delete shadows", K::ShadowCopyDelete},
      {"vssadmin delete shadow", K::ShadowCopyDelete},
      {"vssadmin list shadows delete", std::nullopt},
      {"vssadmin resize shadowstorage /for=c: /maxsize=401mb", K::ShadowCopyDelete},
      {"\"C:\\Windows\\System32\\bcdedit.exe\" /set {default} recoveryenabled No", K::RecoveryDisable},
      {"bcdedit /set {default} bootstatuspolicy ignoreallfailures", K::RecoveryDisable},
      {"bcdedit /set {default} recoveryenabled yes", std::nullopt},
      {"net stop spooler", std::nullopt},
      {"net stop vss", K::ServiceStop},
      {"NET STOP \"VSS\"", K::ServiceStop},
      {"sc config windefend start= disabled", std::nullopt},
      {"systemctl disable timeshift", K::ServiceStop},
      {"systemctl stop mongod.service", std::nullopt},  // whole words only
      {"net vss stop", K::ServiceStop},
      {"powershell -c \"Get-WmiObject Win32_Shadowcopy | Remove-WmiObject\"", K::ShadowCopyDelete},
      {"pwsh -c Get-WmiObject Win32_ShadowCopy | ForEach-Object { $_.Delete() }", K::ShadowCopyDelete},
      {"powershell Get-WmiObject Win32_Shadowcopy", std::nullopt},
      {"cmd & vssadmin delete shadows /all", K::ShadowCopyDelete},
      {"cmd /c vssadmin.exe delete shadows", K::ShadowCopyDelete},
      {"wmic shadowcopy delete", K::ShadowCopyDelete},
      {"wmic shadowcopy list", std::nullopt},
      {"diskshadow delete shadows all", K::ShadowCopyDelete},
      {"wbadmin delete catalog -quiet", K::BackupDelete},
      {"wbadmin delete systemstatebackup", K::BackupDelete},
      {"wbadmin get versions", std::nullopt},
      {"tmutil deletelocalsnapshots /", K::BackupDelete},
      {"tmutil thinlocalsnapshots / 999999", K::BackupDelete},
      {"tmutil listbackups", std::nullopt},
      {"vssadmin2 delete shadows", std::nullopt},
      {"v^ssadmin de\"le\"te sha`dows", K::ShadowCopyDelete},  // carets and quotes are dropped first
      {"vssadmin,delete;shadows", K::ShadowCopyDelete},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"delete shadows vssadmin", std::nullopt},  // a program's arguments come after it
  };
  for (const Case& c : cases) EXPECT_EQ(classify_destructive_command(c.line), c.kind) << c.line;
}

TEST(DestructiveCommand, LaterProgramStillMatchesAfterAFailedOne) {
  // A program's arguments are all the words after it, across separators:
  // the first net already sees "stop" and "vss".
  EXPECT_EQ(classify_destructive_command("net use x & vssadmin delete shadows & net stop vss"), K::ServiceStop);
  // Without the final "net stop vss", the words after net hold no "stop", so the search moves on
  // to vssadmin and the kind changes.
  EXPECT_EQ(classify_destructive_command("net use x & vssadmin delete shadows"), K::ShadowCopyDelete);
  // The wmic rule wants "shadowcopy" and finds none, and the search must not end there: tmutil
  // further along still matches.
  EXPECT_EQ(classify_destructive_command("wmic process list & tmutil delete x"), K::BackupDelete);
}

}  // namespace
}  // namespace velk::mosk
