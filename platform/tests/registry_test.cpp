/*
 * Checks the registry kept on this host as a JSON file in the user's application data folder. The
 * fixture redirects the folder lookup to a temporary directory, so each test starts without a
 * store. Tests either go through the set, query and delete calls or plant raw JSON first, then
 * compare the answers with the file on disk. The last test needs no store and checks only how
 * strings become registry bytes.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <velk/platform/registry.h>

#include "fake_folders.h"
#include "fake_registry.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeFolders;
using velk::testing::read_file;
using velk::testing::write_file;

// Member order matters: folders_ is built from the path of dir_, and override_ from folders_.
// Destruction runs backwards, so the override ends before the folders and the directory it relies
// on.
class HostRegistryTest : public ::testing::Test {
 protected:
  HostRegistryTest() : folders_(dir_.path()), override_(folders_) {}

  fs::path store() const { return folders_.get(KnownFolder::AppData) / "VELK" / "registry.json"; }
  Registry& reg() { return host_instance<Registry>(); }

  velk::testing::TempDir dir_;
  FakeFolders folders_;
  ScopedOverride<Folders> override_;
};

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST_F(HostRegistryTest, EmptyStoreAnswersNothingAndCreatesNothing) {
  EXPECT_FALSE(reg().query_value(RegistryRoot::CurrentUser, kRun, "VELK-Antivirus"));
  EXPECT_TRUE(reg().value_names(RegistryRoot::CurrentUser, kRun).empty());
  // Deleting what is not there is reported as "not found", and like the queries it must not create
  // the store file.
  EXPECT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, kRun, "VELK-Antivirus").not_found());
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(HostRegistryTest, SetQueryDeleteIgnoreAsciiCaseAndKeepRootsApart) {
  RegistryValue v = registry_string_value("\"C:\\VELK\\ostel.exe\" --resident");
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, kRun, "VELK-Antivirus", v).ok());

  // Both the key path and the value name differ in case from what was stored.
  EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, "SOFTWARE\\microsoft\\windows\\currentversion\\run",
                              "velk-antivirus"),
            v);
  EXPECT_FALSE(reg().query_value(RegistryRoot::LocalMachine, kRun, "VELK-Antivirus"));

  // Overwriting through another spelling keeps one value.
  RegistryValue dword{RegistryType::Dword, {1, 0, 0, 0}};
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, kRun, "velk-ANTIVIRUS", dword).ok());
  // The first spelling of the name survives while type and data are replaced. The four bytes are
  // the number 1 in little-endian order.
  EXPECT_EQ(reg().value_names(RegistryRoot::CurrentUser, kRun), std::vector<std::string>{"VELK-Antivirus"});
  EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, kRun, "VELK-Antivirus"), dword);

  EXPECT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, kRun, "VELK-ANTIVIRUS").ok());
  EXPECT_FALSE(reg().query_value(RegistryRoot::CurrentUser, kRun, "VELK-Antivirus"));

  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // Only the owner may read or write the store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary sibling is left behind.
  for (const auto& e : fs::directory_iterator(store().parent_path())) {
    // Besides registry.json, only files ending in .lock may remain in the folder.
    EXPECT_EQ(e.path().extension(), e.path().filename() == "registry.json" ? ".json" : ".lock") << e.path();
  }
}

// Keys outlive their values: deleting the last value leaves an empty key that still exists.
// Existence is per root, and a key does not imply any subkey.
TEST_F(HostRegistryTest, AKeyExistsFromItsFirstValueAndStaysWithoutValues) {
  EXPECT_FALSE(reg().key_exists(RegistryRoot::CurrentUser, "Software\\OSTEL"));
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, "Software\\OSTEL", "A", registry_string_value("x")).ok());
  EXPECT_TRUE(reg().key_exists(RegistryRoot::CurrentUser, "software\\ostel"));
  EXPECT_FALSE(reg().key_exists(RegistryRoot::LocalMachine, "Software\\OSTEL"));
  EXPECT_FALSE(reg().key_exists(RegistryRoot::CurrentUser, "Software\\OSTEL\\Sub"));
  ASSERT_TRUE(reg().delete_value(RegistryRoot::CurrentUser, "Software\\OSTEL", "A").ok());
  EXPECT_TRUE(reg().key_exists(RegistryRoot::CurrentUser, "Software\\OSTEL"));
  EXPECT_TRUE(reg().value_names(RegistryRoot::CurrentUser, "Software\\OSTEL").empty());
}

TEST_F(HostRegistryTest, MalformedStoreIsNeitherReadNorOverwritten) {
  fs::create_directories(store().parent_path());
  struct Case {
    std::string text;
    bool writable;  // a well-formed store with one unreadable entry may still be changed
  };
  // The first two texts are broken JSON and JSON that is not an object: writing is refused and the
  // file must stay byte for byte. In the third only one entry is bad, as "zz" is not hexadecimal,
  // so that value reads as absent while another can be added beside it.
  for (const Case& c : {Case{"{not json", false}, Case{"[1,2]", false},
                        Case{R"({"HKEY_CURRENT_USER":{"K":{"pv":{"type":1,"data":"zz"}}}})", true}}) {
    write_file(store(), c.text);
    EXPECT_FALSE(reg().query_value(RegistryRoot::CurrentUser, "K", "pv")) << c.text;
    RegistryStatus s = reg().set_value(RegistryRoot::CurrentUser, "K", "x", registry_string_value("1"));
    EXPECT_EQ(s.ok(), c.writable) << c.text;
    if (!c.writable) {
      EXPECT_EQ(read_file(store()), c.text);
    }
  }
}

TEST_F(HostRegistryTest, StoreFileKeepsItsForm) {
  fs::create_directories(store().parent_path());
  // Keys out of order and one given twice: the last one counts, names list in byte order.
  write_file(store(), R"({"HKEY_CURRENT_USER":{"K":{"b":{"type":1,"data":"00"},"a":{"data":"zz","type":1},)"
                      R"("b":{"type":4,"data":"01000000"}}}})");
  RegistryValue one{RegistryType::Dword, {1, 0, 0, 0}};
  // The later "b" wins, a Dword of 1, over the earlier string entry.
  EXPECT_EQ(reg().query_value(RegistryRoot::CurrentUser, "K", "b"), one);
  // "a" cannot be decoded but is still listed by name.
  EXPECT_EQ(reg().value_names(RegistryRoot::CurrentUser, "K"), (std::vector<std::string>{"a", "b"}));

  // "B" finds the existing "b" and changes its data, so the file keeps the lower-case name.
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, "K", "B", RegistryValue{RegistryType::Dword, {2, 0, 0, 0}}).ok());
  ASSERT_TRUE(reg().set_value(RegistryRoot::CurrentUser, "K", "A\\x", one).ok());
  // The whole text is compared, so indentation, order and the absence of a final line break are
  // all fixed. Names sort by byte, with 'A' (0x41) before 'a' (0x61), and the backslash is
  // escaped. Data is hexadecimal in byte order, so {2, 0, 0, 0} becomes "02000000". The
  // undecodable "a" is carried over unchanged.
  EXPECT_EQ(read_file(store()), R"({
  "HKEY_CURRENT_USER": {
    "K": {
      "A\\x": {
        "data": "01000000",
        "type": 4
      },
      "a": {
        "data": "zz",
        "type": 1
      },
      "b": {
        "data": "02000000",
        "type": 4
      }
    }
  }
})");
}

TEST(RegistryStringValue, EncodesUtf16LeWithTerminator) {
  // Three characters and the terminator make four units, or eight bytes. For the pair below,
  // 0x1F600 - 0x10000 = 0xF600 splits into 0x3D and 0x200, giving D83D and DE00, each stored low
  // byte first.
  EXPECT_EQ(registry_string_value("1.2").data, (std::vector<std::uint8_t>{'1', 0, '.', 0, '2', 0, 0, 0}));
  // U+1F600 as a surrogate pair; a stray byte becomes U+FFFD.
  EXPECT_EQ(registry_string_value("\xF0\x9F\x98\x80\xFF").data,
            (std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0xFD, 0xFF, 0, 0}));
  // An empty string still carries its two-byte terminator.
  EXPECT_EQ(registry_string_value("").data, (std::vector<std::uint8_t>{0, 0}));
}

}  // namespace
}  // namespace velk::platform
