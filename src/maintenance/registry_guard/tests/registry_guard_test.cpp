/*
 * Checks the guard from both sides: spellings that must fold onto a table entry, and near misses
 * that must be refused with an exact text. Both tests run a table of cases through
 * registry_write_guard, so normalise_registry_subkey is covered through it.
 */
#include "maintenance/registry_guard/registry_guard.h"

#include <gtest/gtest.h>

namespace velk::registry_guard {
namespace {

TEST(RegistryWriteGuard, AdmitsTheTwoEntriesInAnyAllowedSpelling) {
  struct Case {
    const char* hive;
    const char* key;
    const char* value;
  };
  // The second row combines the foldings: blanks and a tab around the words, two leading
  // backslashes, mixed slashes and mixed case.
  const Case admitted[] = {
      {"HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection", "AllowTelemetry"},
      {" hklm\t", "\\\\software/microsoft/windows/CurrentVersion/policies\\datacollection ", " ALLOWTELEMETRY "},
      {"HKCU", "Software\\OSTEL", "UpdateCheckEnabled"},
      {"hkcu", "/Software/ostel", "updatecheckenabled"},
  };
  for (const Case& c : admitted) EXPECT_TRUE(registry_write_guard(c.hive, c.key, c.value).ok()) << c.key;
}

TEST(RegistryWriteGuard, RefusesEverythingElseInNormalisedWords) {
  struct Case {
    const char* hive;
    const char* key;
    const char* value;
    const char* text;
  };
  // The texts show the hive and key folded but the value name as the caller gave it. A trailing
  // separator survives folding and meets the joining one, hence two backslashes before the value
  // name; three empty words leave just the two joining backslashes.
  const Case refused[] = {
      // the two entries' hives swapped
      {"HKCU", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection", "AllowTelemetry",
       "refused registry write (not allowlisted): "
       "HKCU\\software\\microsoft\\windows\\currentversion\\policies\\datacollection\\AllowTelemetry"},
      {" hklm ", "/Software/OSTEL", "UpdateCheckEnabled",
       "refused registry write (not allowlisted): HKLM\\software\\ostel\\UpdateCheckEnabled"},
      // another value of an allowed key, a sub-key, a trailing separator
      {"HKCU", "Software\\OSTEL", "Run", "refused registry write (not allowlisted): HKCU\\software\\ostel\\Run"},
      {"HKCU", "Software\\OSTEL\\Sub", "UpdateCheckEnabled",
       "refused registry write (not allowlisted): HKCU\\software\\ostel\\sub\\UpdateCheckEnabled"},
      {"HKCU", "Software\\OSTEL\\", "UpdateCheckEnabled",
       "refused registry write (not allowlisted): HKCU\\software\\ostel\\\\UpdateCheckEnabled"},
      {"", "", "", "refused registry write (not allowlisted): \\\\"},
  };
  for (const Case& c : refused) {
    const Status s = registry_write_guard(c.hive, c.key, c.value);
    // Stops here on an unexpected success, so that error() is read only from a failure.
    ASSERT_FALSE(s.ok()) << c.key;
    EXPECT_EQ(s.error(), c.text);
  }
}

}  // namespace
}  // namespace velk::registry_guard
