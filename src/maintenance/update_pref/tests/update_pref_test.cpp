// The update-check preference over the registry double.
#include <gtest/gtest.h>

#include "fake_registry.h"
#include "maintenance/update_pref/update_pref.h"
#include "velk/base/scoped_override.h"

namespace velk::maintenance {
namespace {

using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;

// reg_ is declared before use_ because use_ refers to it: it must be built first and destroyed
// last.
class UpdatePref : public ::testing::Test {
 protected:
  UpdatePref() : use_(reg_) {}
  platform::testing::FakeRegistry reg_;
  ScopedOverride<platform::Registry> use_;
};

// Goes through an absent key, a key without the value, then several stored values. The source text
// is what tells the first two apart, since both read as off.
TEST_F(UpdatePref, ReadsOffUnlessTheValueIsOne) {
  EXPECT_EQ(read_update_check_pref(), (UpdateCheckPref{false, "default-off (HKCU\\Software\\OSTEL absent)"}));
  reg_.put_key(RegistryRoot::CurrentUser, "Software\\OSTEL");
  const UpdateCheckPref off{false, "HKCU\\Software\\OSTEL\\UpdateCheckEnabled off/absent value"};
  EXPECT_EQ(read_update_check_pref(), off);
  const UpdateCheckPref on{true, "HKCU\\Software\\OSTEL\\UpdateCheckEnabled=1"};
  struct Case {
    RegistryValue value;
    bool on;
  };
  // DWORD bytes are little-endian, so {1, 0, 0, 1} is 0x01000001, or 16,777,217; a reader that
  // looked at the first byte alone would take it for 1. The binary {1} shows that the type counts
  // too.
  const Case cases[] = {
      {{RegistryType::Dword, {1, 0, 0, 0}}, true},
      {platform::registry_string_value("1"), true},
      {{RegistryType::Dword, {2, 0, 0, 0}}, false},
      {{RegistryType::Dword, {1, 0, 0, 1}}, false},
      {platform::registry_string_value("yes"), false},
      {{RegistryType::Binary, {1}}, false},
  };
  for (const Case& c : cases) {
    // The key is spelled in lower case here, so the lookup has to ignore case to find it. Each
    // pass replaces the value of the one before.
    reg_.put(RegistryRoot::CurrentUser, "software\\ostel", "UpdateCheckEnabled", c.value);
    EXPECT_EQ(read_update_check_pref(), c.on ? on : off);
  }
}

TEST_F(UpdatePref, WritesThroughTheGuardAndReadsBack) {
  const ActionResult off = write_update_check_pref(false);
  EXPECT_EQ(off, (ActionResult{true, "Update check at startup disabled (default privacy posture).",
                               "Wrote HKCU\\Software\\OSTEL\\UpdateCheckEnabled=0", "update_check_pref_set enabled=false"}));
  // Looks at the stored bytes directly, so the write is checked without help from the reader under
  // test.
  EXPECT_EQ(reg_.query_value(RegistryRoot::CurrentUser, "Software\\OSTEL", "UpdateCheckEnabled"),
            (RegistryValue{RegistryType::Dword, {0, 0, 0, 0}}));
  EXPECT_TRUE(write_update_check_pref(true).ok);
  EXPECT_EQ(read_update_check_pref().enabled, true);
  // Two writes to the same name leave a single value, hence a count of 1.
  EXPECT_EQ(registry_prefs_note(), "HKCU\\Software\\OSTEL present; value_count=1; names=UpdateCheckEnabled (values not dumped).");

  // From here the store refuses writes, and its error text must arrive unchanged in the detail.
  reg_.fail_writes("access denied");
  EXPECT_EQ(write_update_check_pref(true),
            (ActionResult{false, "Could not save update-check preference.", "access denied", "update_check_pref_set enabled=true"}));
}

// A store that accepts the write and keeps something else.
class StubbornRegistry : public platform::testing::FakeRegistry {
 public:
  // Stores the text "1" whatever was asked and still returns the ordinary status, so only reading
  // back can reveal the difference.
  platform::RegistryStatus set_value(RegistryRoot root, std::string_view key, std::string_view name,
                                     const RegistryValue&) override {
    return FakeRegistry::set_value(root, key, name, platform::registry_string_value("1"));
  }
};

// The read-back takes a DWORD only. The stored text gives no number, which is why Written is null
// and not 1.
TEST(UpdatePrefStore, AWriteThatDoesNotStickIsAFailure) {
  StubbornRegistry reg;
  ScopedOverride<platform::Registry> use(reg);
  EXPECT_EQ(write_update_check_pref(false).detail,
            R"(registry write did not stick: {"ok":false,"Written":null,"Path":"HKCU:\\Software\\OSTEL"})");
}

TEST(RegistryNote, AbsentAndPresentWithoutValues) {
  platform::testing::FakeRegistry reg;
  ScopedOverride<platform::Registry> use(reg);
  EXPECT_EQ(registry_prefs_note(),
            "HKCU\\Software\\OSTEL: absent (no VELK preference key yet; hive name remains OSTEL for install "
            "compatibility). Reads only \xE2\x80\x94 Phase 4 does not write registry prefs.");
  reg.put_key(RegistryRoot::CurrentUser, "Software\\OSTEL");
  EXPECT_EQ(registry_prefs_note(), "HKCU\\Software\\OSTEL present; value_count=0; names= (values not dumped).");
  // The data "x" and "y" must not turn up in the note, which lists names only.
  reg.put(RegistryRoot::CurrentUser, "Software\\OSTEL", "A", platform::registry_string_value("x"));
  reg.put(RegistryRoot::CurrentUser, "Software\\OSTEL", "B", platform::registry_string_value("y"));
  EXPECT_EQ(registry_prefs_note(), "HKCU\\Software\\OSTEL present; value_count=2; names=A,B (values not dumped).");
}

}  // namespace
}  // namespace velk::maintenance
