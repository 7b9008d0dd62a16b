// The extension status: where the file is looked for, the two file forms,
// the statements, and the shared-folder file that another user could plant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "protection/es_extension/es_extension_status.h"
#include "velk/base/scoped_override.h"
#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::protection {
namespace {

namespace fs = std::filesystem;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;

// Built from the same macro as the code under test, so it holds for whatever identifier the build
// sets, while the wording around it is pinned here.
const std::string kLoaded =
    std::string("Endpoint Security System Extension ") + VELK_ES_EXTENSION_BUNDLE_ID + " loaded and subscribed to AUTH_EXEC";

ExtensionStatus status(bool e, bool l, bool a, std::string_view statement) {
  return ExtensionStatus{.entitlementPresent = e, .systemExtensionLoaded = l, .authExecSubscribed = a,
                         .statement = std::string(statement)};
}

// Both variables are cleared before each test, so a value in the developer's own environment can't
// choose the file. A test that sets neither ends up at the temporary folder.
class EsExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("VELK_ES_STATUS_PATH");
    env_.unset("VELK_RESIDENT_RUNTIME");
  }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(EsExtension, FileFormsAndStatements) {
  const fs::path file = dir_ / "status.json";
  env_.set("VELK_ES_STATUS_PATH", file.string());
  // The path is set but the file doesn't exist yet.
  EXPECT_EQ(es_extension_status(), status(false, false, false, kEsNotLoadedStatement));
  // The accepted forms come first: an unknown key is ignored, an empty statement is kept, and a
  // null one falls back to the flags. Then come the refusals: a repeated key, arrays of three or
  // five values where four are needed, a string for a flag, and a second value after the first.
  // The last case holds the byte 0xff, which is not UTF-8, so it stops before decoding and gets
  // the not-loaded statement.
  const struct {
    std::string text;
    ExtensionStatus want;
  } cases[] = {
      {R"({"systemExtensionLoaded":true})", status(false, true, false, kEsPartialStatement)},
      {R"({"entitlementPresent":true,"systemExtensionLoaded":true,"authExecSubscribed":true})",
       status(true, true, true, kLoaded)},
      {R"( {"authExecSubscribed":true,"other":1,"statement":""} )", status(false, false, true, "")},
      {R"({"statement":null})", status(false, false, false, kEsPartialStatement)},
      {R"([true,true,true,"from the extension"])", status(true, true, true, "from the extension")},
      {R"({"systemExtensionLoaded":true,"systemExtensionLoaded":true})",
       status(false, false, false, kEsUnreadableStatement)},
      {R"([true,true,true])", status(false, false, false, kEsUnreadableStatement)},
      {R"([true,true,true,null,1])", status(false, false, false, kEsUnreadableStatement)},
      {R"({"systemExtensionLoaded":"yes"})", status(false, false, false, kEsUnreadableStatement)},
      {R"({} {})", status(false, false, false, kEsUnreadableStatement)},
      {"{\"statement\":\"\xff\"}", status(false, false, false, kEsNotLoadedStatement)},
  };
  // Rewriting one file in place also shows that nothing is remembered from the case before.
  for (const auto& c : cases) {
    ASSERT_TRUE(velk::testing::write_file(file, c.text));
    EXPECT_EQ(es_extension_status(), c.want) << c.text;
  }
}

TEST_F(EsExtension, BlankPathFallsToTheRuntimeFolder) {
  // Spaces and a tab count as not set, so the runtime folder is used.
  env_.set("VELK_ES_STATUS_PATH", "  \t");
  env_.set("VELK_RESIDENT_RUNTIME", dir_.path().string());
  EXPECT_EQ(es_extension_status(), status(false, false, false, kEsNotLoadedStatement));
  ASSERT_TRUE(velk::testing::write_file(dir_ / "es-extension-status.json", R"({"entitlementPresent":true})"));
  EXPECT_EQ(es_extension_status(), status(true, false, false, kEsPartialStatement));
}

TEST_F(EsExtension, SharedFolderFileIsReadOnlyWhenNoOneElseCouldWriteIt) {
  platform::testing::FakeFolders folders(dir_.path());
  folders.set(platform::KnownFolder::Temp, dir_.path());
  ScopedOverride<platform::Folders> use(folders);
  EXPECT_EQ(es_extension_status(), status(false, false, false, kEsNotLoadedStatement));

  const fs::path planted = dir_ / "velk-es-extension-status.json";
  ASSERT_TRUE(velk::testing::write_file(
      planted, R"({"entitlementPresent":true,"systemExtensionLoaded":true,"authExecSubscribed":true})"));
  // Set explicitly, because the mode a new file gets depends on the umask, and a group-write bit
  // would spoil this check.
  fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(es_extension_status(), status(true, true, true, kLoaded));

  // Each bit is tried alone (modes 0620 and 0602), since either one is enough to refuse the file.
  // The planted flags must not show through.
  for (const fs::perms open_to : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write | open_to);
    EXPECT_EQ(es_extension_status(), status(false, false, false, kEsNotLoadedStatement));
  }
  // Back to 0600, so that the owner is the only thing wrong in the next check.
  fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write);
  // Only root can give a file away, so this part is passed over for an ordinary user.
  if (::geteuid() == 0) {
    // Another ordinary user's file.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_EQ(es_extension_status(), status(false, false, false, kEsNotLoadedStatement));
  }
}

}  // namespace
}  // namespace velk::protection
