// The real registry under HKEY_CURRENT_USER, in a key of this test run.
#include <gtest/gtest.h>

#include <algorithm>

#include "velk/platform/registry.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

// Writes, reads, lists and deletes real registry values below one key of the current user, named
// after the process id so that runs side by side do not meet. The fixture only builds the name;
// the key comes into being with a test's first set_value. The destructor deletes the whole tree
// after each test, failed ones included, so the next test starts without the key. It ignores the
// result, as there may be nothing to delete.
class WinRegistryTest : public ::testing::Test {
 protected:
  WinRegistryTest() : key_("Software\\VELK-Test-" + std::to_string(::GetCurrentProcessId())) {}
  ~WinRegistryTest() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, win::widen(key_).c_str()); }
  Registry& reg() { return host_instance<Registry>(); }
  std::string key_;
};

TEST_F(WinRegistryTest, ValuesWrittenAreReadBackWithTheirTypeAndBytes) {
  // Registry numbers are little-endian, so the Dword bytes 78 56 34 12 mean 0x12345678. The Binary
  // entry has no bytes and must come back as a present, empty value, not as a missing one.
  const RegistryValue values[] = {
      registry_string_value("C:\\Program Files\\VELK\\ostel.exe --tray"),
      {RegistryType::Dword, {0x78, 0x56, 0x34, 0x12}},
      {RegistryType::Binary, {}},
      {RegistryType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  int i = 0;
  for (const RegistryValue& v : values) {
    // The number in the name is the index in the array, so Value1 is values[1], the Dword, in the
    // lookup further down.
    const std::string name = "Value" + std::to_string(i++);
    ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, key_ + "\\Sub", name, v).ok()) << name;
    EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, key_ + "\\Sub", name), v) << name;
  }
  // Names and key paths compare without regard to case, as the registry does.
  EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, key_ + "\\SUB", "value1"), values[1]);
  // The registry promises no order when listing values, so the names are sorted before comparing.
  auto names = reg().value_names(RegistryRoot::CurrentUser, key_ + "\\Sub");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Value0", "Value1", "Value2", "Value3"}));
}

TEST_F(WinRegistryTest, KeyExistsWithOrWithoutValues) {
  // Has to come before the first write, which creates the key. Deleting its only value afterwards
  // leaves an empty key that still exists.
  EXPECT_FALSE(reg().key_exists(RegistryRoot::CurrentUser, key_));
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, key_, "A", registry_string_value("x")).ok());
  EXPECT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, key_, "A").ok());
  EXPECT_TRUE(reg().key_exists(RegistryRoot::CurrentUser, key_));
  EXPECT_FALSE(reg().key_exists(RegistryRoot::CurrentUser, key_ + "\\Missing"));
}

TEST_F(WinRegistryTest, LargeValueIsReadWhole) {
  RegistryValue big{RegistryType::Binary, std::vector<std::uint8_t>(100000)};
  // Neighbouring bytes differ, so lost or shifted data shows: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, key_, "Big", big).ok());
  EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, key_, "Big"), big);
}

TEST_F(WinRegistryTest, DeleteAndMissingValuesOrKeys) {
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, key_, "Gone", registry_string_value("x")).ok());
  // Deleting by the lower-case name removes "Gone", so the second delete finds nothing. That is
  // reported as not_found, apart from other failures, and a missing key gives the same answer.
  EXPECT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, key_, "gone").ok());
  EXPECT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, key_, "Gone").not_found());
  EXPECT_FALSE(reg().query_value(RegistryRoot::CurrentUser, key_, "Gone"));
  EXPECT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, key_ + "\\NoSuchKey", "Gone").not_found());
  EXPECT_FALSE(reg().query_value(RegistryRoot::CurrentUser, key_ + "\\NoSuchKey", "Gone"));
  EXPECT_TRUE(reg().value_names(RegistryRoot::CurrentUser, key_ + "\\NoSuchKey").empty());
}

TEST_F(WinRegistryTest, NonAsciiNamesAndTextRoundTrip) {
  // The last character takes four bytes in UTF-8 and a surrogate pair in UTF-16, so the conversion
  // must handle both forms.
  const std::string name = "Zähler \xF0\x9F\x94\x92";
  const RegistryValue v = registry_string_value("Grüße");
  // Text is stored as UTF-16, low byte first, with its terminator: five letters and the NUL make
  // 12 bytes.
  EXPECT_EQ(v.data, (std::vector<std::uint8_t>{'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 'e', 0, 0, 0}));
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, key_, name, v).ok());
  EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, key_, name), v);
  EXPECT_EQ(reg().value_names(RegistryRoot::CurrentUser, key_), std::vector<std::string>{name});
}

}  // namespace
}  // namespace velk::platform
