/*
 * Checks the two readers that turn small text files into resident settings: the pid list and the
 * three preferences. They treat bad input differently. The pid parser drops the bad items and
 * keeps the rest, while the preferences loader gives up the whole file and returns its defaults.
 * The preferences cases share one path, set through the environment, and rewrite the file before
 * loading it.
 */
#include "protection/resident/resident.h"
#include "protection/resident/resident_bootstrap.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;

TEST(ParseResidentPids, SplitsTrimsAndDropsZerosAndRepeats) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  // In the second case 7 is listed twice and kept once, "+8" reads as 8, and 0, x, -3 and the
  // empty item are dropped, which leaves 7, 8, 9. The third keeps 4294967295, the largest 32-bit
  // value, and drops the number after it.
  const Case cases[] = {
      {"1234\n", {1234}},
      {" 7, +8\t7\n0,x,-3,,9 ", {7, 8, 9}},
      {"4294967295 4294967296", {4294967295u}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_resident_pids(c.text), c.ids) << c.text;
}

TEST(LoadResidentPrefs, ReadsThreeBooleansOrGivesTheDefaults) {
  velk::testing::TempDir dir;
  const fs::path file = dir.path() / "resident-prefs.json";
  velk::testing::ScopedEnv env("VELK_RESIDENT_PREFS", file.string());
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    bool disclosure, start, quarantine;
  };
  // The defaults are false, true, true. Most bad files hold at least one value that differs from
  // them, so a loader that kept the readable part would fail here. Key names are case-sensitive,
  // and the number 1 is not accepted for true.
  const Case cases[] = {
      {std::nullopt, false, true, true},
      {R"({"disclosureAccepted":true,"startAtLogin":false,"backgroundAutoQuarantine":false,"x":[1]})", true, false,
       false},
      // A key given twice, a byte-order mark and trailing text make the file unusable.
      {R"({"disclosureAccepted":false,"startAtLogin":false,"backgroundAutoQuarantine":true,"disclosureAccepted":true})",
       false, true, true},
      {"\xEF\xBB\xBF{\"disclosureAccepted\":true,\"startAtLogin\":true,\"backgroundAutoQuarantine\":false}", false, true,
       true},
      {R"({"disclosureAccepted":true,"startAtLogin":true,"backgroundAutoQuarantine":false} x)", false, true, true},
      {" {\"disclosureAccepted\":true,\"startAtLogin\":true,\"backgroundAutoQuarantine\":false}\n ", true, true, false},
      {R"({"disclosureAccepted":true,"startAtLogin":false})", false, true, true},
      {R"({"disclosureAccepted":1,"startAtLogin":false,"backgroundAutoQuarantine":false})", false, true, true},
      {R"({"disclosureAccepted":true,"startAtLogin":false,"backgroundAutoQuarantine":false)", false, true, true},
      {R"({"DisclosureAccepted":true,"startAtLogin":false,"backgroundAutoQuarantine":false})", false, true, true},
      // The array form: exactly three booleans in the table's order.
      {"[true,false,true]", true, false, true},
      {"[true,false,false]", true, false, false},
      {"[true,false]", false, true, true},
      {"[true,false,true,true]", false, true, true},
      {"[true,false,null]", false, true, true},
      {"true", false, true, true},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The file of the previous case is removed first, so a case without text really runs with no
    // file wherever it stands in the table.
    fs::remove(file, ec);
    if (c.text) velk::testing::write_file(file, *c.text);
    const ResidentPrefs p = load_resident_prefs();
    const std::string name = c.text.value_or("(no file)");
    EXPECT_EQ(p.disclosure_accepted, c.disclosure) << name;
    EXPECT_EQ(p.start_at_login, c.start) << name;
    EXPECT_EQ(p.background_auto_quarantine, c.quarantine) << name;
  }
}

}  // namespace
}  // namespace velk
