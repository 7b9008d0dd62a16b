/*
 * Checks how a program is set to start at sign-in on this host, in two ways: a desktop entry in
 * the autostart folder and a Run value in the registry store. The fixture points the environment
 * at a temporary folder, and each test then creates, inspects and deletes through signin_start().
 * Results are judged by exit code and error text as well as by what is on disk or in the registry.
 */
#include <velk/platform/signin_start.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <velk/platform/registry.h>

#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so the text searches that follow fail
// instead of crashing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test points the user's folders into its own temporary folder, so the
// developer's real autostart folder and registry store are never touched.
struct SigninStartTest : ::testing::Test {
  // Declared before env, so the folder exists when the paths are set and is destroyed after env.
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  SigninStartTest() {
    env.set("HOME", (dir / "home").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("APPDATA", (dir / "appdata").string());
    // A value inherited from the developer's session would otherwise still be visible to the code
    // under test.
    env.unset("LOCALAPPDATA");
  }
  fs::path entry() const { return dir / "config" / "autostart" / "VELK-Antivirus.desktop"; }
};

TEST_F(SigninStartTest, TheLogonTaskIsAnOwnerOnlyAutostartEntryThatQuotesTheProgram) {
  // The XML path has no part in the result; later calls pass an empty one and succeed too.
  const LaunchOutcome r = signin_start().create_logon_task("VELK-Antivirus", dir / "unused.xml",
                                                           "/opt/my \"velk\"/$bin\\velk-daemon", "--resident");
  ASSERT_FALSE(r.start_error);
  EXPECT_EQ(r.exit_code, 0);
  const std::string text = slurp(entry());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=VELK-Antivirus\n"), std::string::npos) << text;
  // Two layers of escaping apply. Quoting puts a backslash before each quote, dollar sign and
  // backslash, and the entry format then doubles every backslash. So $ is stored with two
  // backslashes in front, and a single backslash in the path is stored as four.
  EXPECT_NE(text.find("\nExec=\"/opt/my \\\\\"velk\\\\\"/\\\\$bin\\\\\\\\velk-daemon\" \"--resident\"\n"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the entry is left in the folder.
  int files = 0;
  // Counts every file, so a temporary one left over from writing would show up.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
  EXPECT_EQ(files, 1);

  // A second create replaces it; a delete removes it; a second delete says "not found".
  EXPECT_EQ(signin_start().create_logon_task("VELK-Antivirus", {}, "/x", "--resident").exit_code, 0);
  EXPECT_NE(slurp(entry()).find("Exec=\"/x\""), std::string::npos);
  EXPECT_EQ(signin_start().delete_logon_task("VELK-Antivirus").exit_code, 0);
  EXPECT_FALSE(fs::exists(entry()));
  const LaunchOutcome again = signin_start().delete_logon_task("VELK-Antivirus");
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.stderr_bytes.find("does not exist"), std::string::npos);
}

TEST_F(SigninStartTest, AnEntryCannotCarryALineBreakOrAPath) {
  // A line break in the program path would otherwise add a second Exec line to the entry.
  EXPECT_NE(signin_start().create_logon_task("VELK-Antivirus", {}, "/x\nExec=/bin/evil", "--resident").exit_code, 0);
  // With this name the file would land one level up, as config/VELK.desktop, which is checked
  // below.
  EXPECT_NE(signin_start().create_logon_task("../VELK", {}, "/x", "--resident").exit_code, 0);
  EXPECT_FALSE(fs::exists(entry().parent_path() / "VELK-Antivirus.desktop"));
  EXPECT_FALSE(fs::exists(dir / "config" / "VELK.desktop"));
}

TEST_F(SigninStartTest, TheRunValueLivesInTheRegistryStore) {
  EXPECT_EQ(signin_start().set_run_value("VELK-Antivirus", "\"/x\" --resident").exit_code, 0);
  // Read back through registry() and not through signin_start(), which proves that the value is in
  // the shared store under the usual Run key.
  auto v = registry().query_value(RegistryRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                  "VELK-Antivirus");
  ASSERT_TRUE(v);
  EXPECT_EQ(signin_start().delete_run_value("VELK-Antivirus").exit_code, 0);
  // The second delete has nothing to remove and must fail with a message, not pass silently.
  const LaunchOutcome gone = signin_start().delete_run_value("VELK-Antivirus");
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(gone.stderr_bytes.find("unable to find"), std::string::npos);
}

}  // namespace
}  // namespace velk::platform
