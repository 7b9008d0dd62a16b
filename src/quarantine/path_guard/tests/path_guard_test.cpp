// The quarantine path guard, its quarantine root and the quarantine source
// check.
#include "quarantine/path_guard/path_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::quarantine;

// Fixes the environment the guard reads, so that the expected answers do not depend on the
// machine. Tests may change a variable afterwards, because the guard looks it up again.
class PathGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // With both program data variables gone, the refusals of "programdata" paths in the literal
    // lists rest on the path text alone.
    env.unset("PROGRAMDATA");
    env.unset("ALLUSERSPROFILE");
    env.set("SystemDrive", "C:\\");
    // The blanks and the tab are there to be trimmed: the root in force is D:\Q, which the literal
    // lists rely on.
    env.set("OSTEL_QUARANTINE_ROOT", "  D:\\Q \t");
    // Keeps the default quarantine and the product stores inside the temporary folder and away
    // from the user's real ones.
    env.set("LOCALAPPDATA", (home / "local").string());
  }
  velk::testing::ScopedEnv env;
  velk::testing::TempDir home;
};

}  // namespace

// Needs no fixture, since the cases depend on the text alone.
TEST(GuardText, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:/Program Files/App", "c:\\program files\\app"},
      {"\\\\?\\UNC\\server\\c$\\Windows", "\\\\server\\c$\\windows"},
      {"\\??\\UNC\\srv\\x", "\\\\srv\\x"},
      {"\\\\?\\C:\\Temp", "c:\\temp"},
      {"\\??\\C:\\Temp", "c:\\temp"},
      {"C:\\\xC3\x84PFEL\\\xC4\xB0", "c:\\\xC3\xA4pfel\\i\xCC\x87"},  // Unicode lower case
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_guard_path(in), out) << in;
}

TEST_F(PathGuard, RulesOnTheLiteralText) {
  // D:\Q2\x is refused because the root text d:\q is matched as a plain prefix. The E:\Users entry
  // under OSTEL\Quarantine is refused although the root in force is D:\Q, so the default location
  // is also known by its text.
  const char* refused[] = {
      "C:/Program Files/App/x.exe", "c:\\PROGRAM FILES\\app", "\\\\?\\C:\\Program Files\\App", "C:\\Program Files",
      "C:\\Program Files (x86)", "D:\\Program Files\\App", "E:\\x\\Program Files (x86)\\y",
      "C:\\Windows", "C:\\Windows\\Temp\\x", "D:\\Windows\\System32\\x", "E:\\old\\windows\\syswow64",
      "C:\\",
      "C:\\ProgramData", "C:\\ProgramData\\X", "E:\\stuff\\programdata\\x", "E:\\programdata",
      "\\\\?\\UNC\\server\\c$\\Windows", "\\\\server\\share\\programdata\\x", "\\\\srv\\d\\Program Files\\a",
      "D:\\Q", "D:\\Q\\x", "D:\\Q2\\x", "E:\\Users\\A\\AppData\\Local\\OSTEL\\Quarantine\\set",
      "C:\\Users\\A\\AppData\\Local\\Microsoft\\Outlook\\x.ost", "D:\\Microsoft\\Office\\a.docx",
      "/", "/usr", "/usr/bin/ls", "/etc/passwd", "/var/lib/dpkg", "/proc/1/mem",
  };
  for (const char* p : refused) EXPECT_TRUE(is_protected_literal_path(p)) << p;
  // Near misses of the rules: "C:\WindowsApps", "E:\myprogramdata" and "/usr2/x" only share
  // letters with a protected name. "D:\Program Files" itself passes while a path below it is
  // refused. The empty text passes too, so validate_quarantine_source and the restore checks
  // refuse it on their own.
  const char* allowed[] = {
      "D:\\Program Files", "C:\\WindowsApps", "C:\\Users\\A\\windows\\notes.txt", "D:\\",
      "\\\\server\\share\\docs", "\\\\.\\PhysicalDrive0", "\\\\.\\C:\\c$\\windows", "D:\\R\\x",
      "E:\\myprogramdata", "C:\\Users\\A\\Downloads\\setup.exe", "/home/user/file", "/var/tmp/x", "/usr2/x", "",
  };
  for (const char* p : allowed) EXPECT_FALSE(is_protected_literal_path(p)) << p;
}

// Tries the two variables one at a time, so that each is shown to add a protected folder by
// itself.
TEST_F(PathGuard, ProgramDataCandidatesComeFromTheEnvironment) {
  env.set("PROGRAMDATA", "  E:\\Shared  ");
  EXPECT_TRUE(is_protected_literal_path("E:\\Shared"));
  EXPECT_TRUE(is_protected_literal_path("e:\\shared\\x"));
  // Unlike the quarantine root, a program data folder matches only at a component boundary.
  EXPECT_FALSE(is_protected_literal_path("E:\\SharedX"));
  env.unset("PROGRAMDATA");
  env.set("ALLUSERSPROFILE", "H:\\All");
  EXPECT_TRUE(is_protected_literal_path("H:\\All\\x"));
  // A blank value counts as none: the path refused just before is now accepted, which also shows
  // that the variable is read again on each call.
  env.set("ALLUSERSPROFILE", "   ");
  EXPECT_FALSE(is_protected_literal_path("H:\\All\\x"));

  // A candidate that is a link is also judged by its canonical folder.
  const fs::path real = home.path() / "real-shared";
  fs::create_directories(real);
  fs::create_symlink(real, home.path() / "shared-link");
  env.set("PROGRAMDATA", (home.path() / "shared-link").string());
  // The variable names the link and the path names its target, so only resolving the candidate can
  // make them meet.
  EXPECT_TRUE(is_protected_literal_path((real / "x").string()));
  EXPECT_FALSE(is_protected_literal_path((home.path() / "real-sharedX").string()));
}

// Covers the order of choice: the trimmed variable first, then the folder under LOCALAPPDATA when
// the variable is blank or unset.
TEST_F(PathGuard, QuarantineRoot) {
  EXPECT_EQ(quarantine_root(), fs::path("D:\\Q"));
  env.set("OSTEL_QUARANTINE_ROOT", " \t ");
  EXPECT_EQ(quarantine_root(), home.path() / "local" / "OSTEL" / "Quarantine");
  env.unset("OSTEL_QUARANTINE_ROOT");
  EXPECT_EQ(quarantine_root(), home.path() / "local" / "OSTEL" / "Quarantine");
  // The fallback root is protected as well, not only one set by the variable.
  EXPECT_TRUE(is_protected_path((home.path() / "local" / "OSTEL" / "Quarantine" / "set" / "f").string()));
  env.set("OSTEL_QUARANTINE_ROOT", (home.path() / "q").string());
  EXPECT_TRUE(is_protected_path((home.path() / "q" / "x").string()));
  EXPECT_TRUE(is_protected_path((home.path() / "q2").string()));  // plain prefix, no separator needed
  EXPECT_FALSE(is_protected_path((home.path() / "r" / "x").string()));
}

TEST_F(PathGuard, CanonicalFormIsJudgedToo) {
  // The link's own text matches no rule, so the two expectations that follow differ only through
  // resolving it to /etc.
  fs::create_symlink("/etc", home.path() / "etc-link");
  const std::string through_link = (home.path() / "etc-link").string();
  EXPECT_FALSE(is_protected_literal_path(through_link));
  EXPECT_TRUE(is_protected_path(through_link));
  // A path that does not exist is judged on its text only.
  EXPECT_FALSE(is_protected_path((home.path() / "missing" / "x").string()));
  // A missing path can still be refused, since its text is judged without a canonical form.
  EXPECT_TRUE(is_protected_path("C:\\Windows\\does-not-exist"));
}

TEST_F(PathGuard, QuarantineSourceCheck) {
  const fs::path file = home.path() / "docs" / "a.txt";
  fs::create_directories(file.parent_path());
  velk::testing::write_file(file, "x");
  fs::create_symlink(file.parent_path(), home.path() / "docs-link");
  fs::create_symlink("/etc", home.path() / "host-link");

  EXPECT_EQ(validate_quarantine_source("").error(), "empty quarantine source");
  // The two dots stand inside a file name here; the check looks for them anywhere in the text, not
  // just as a component.
  EXPECT_EQ(validate_quarantine_source("C:\\Users\\A\\report..pdf").error(),
            "refused quarantine source (contains ..): C:\\Users\\A\\report..pdf");
  EXPECT_EQ(validate_quarantine_source("C:\\Windows\\x.dll").error(),
            "refused quarantine source (forbidden): C:\\Windows\\x.dll");
  const std::string link = (home.path() / "host-link").string();
  // The link would be moved as itself, yet it is refused because what it leads to is protected.
  // The message shows the path as given, not its target.
  EXPECT_EQ(validate_quarantine_source(link).error(), "refused quarantine source (forbidden): " + link);

  const std::string missing = (home.path() / "gone.exe").string();
  // A missing entry comes back unresolved, so the expected value is the path as built and not a
  // canonical one.
  EXPECT_EQ(validate_quarantine_source(missing).value(), fs::path(missing));
  // A link in a parent folder: the entry is judged and moved where it really is.
  EXPECT_EQ(validate_quarantine_source((home.path() / "docs-link" / "a.txt").string()).value(),
            fs::canonical(file));
}

TEST_F(PathGuard, QuarantineSourceIsTheLinkItselfAndOnlyAFullPath) {
  // Expected answers are built on the canonical home, because the temporary folder may itself be
  // reached through a link while the inputs use the path as given.
  const fs::path real_home = fs::canonical(home.path());
  fs::create_directories(home.path() / "Documents");
  fs::create_directories(home.path() / "Downloads");
  fs::create_directory_symlink(home.path() / "Documents", home.path() / "Downloads" / "old-stuff");
  // The target is never created, so an answer for this entry shows that the link was not followed
  // to find its location.
  fs::create_symlink(home.path() / "nowhere", home.path() / "Downloads" / "dangling");
  fs::create_directory_symlink(home.path() / "Downloads", home.path() / "dl");
  // One text serves both outcomes: the loop compares it with the path on success and with the
  // error otherwise.
  struct Case {
    std::string path;
    std::string answer;  // the path to move, or the refusal
  };
  const std::string not_full = "refused quarantine source (not a full path): ";
  const std::string forbidden = "refused quarantine source (forbidden): ";
  // This test creates nothing under this folder, so the store cases are refused without any store
  // existing on disk.
  const std::string local = (home.path() / "local").string();
  const Case cases[] = {
      // A link moves as itself, never as what it leads to, dangling or not.
      {(home.path() / "Downloads" / "old-stuff").string(), (real_home / "Downloads" / "old-stuff").string()},
      {(home.path() / "Downloads" / "dangling").string(), (real_home / "Downloads" / "dangling").string()},
      // Through a linked parent: by its real location; a trailing separator names the same entry.
      {(home.path() / "dl" / "old-stuff").string(), (real_home / "Downloads" / "old-stuff").string()},
      {(home.path() / "Downloads").string() + "/", (real_home / "Downloads").string()},
      {".", not_full + "."},
      {"./x", not_full + "./x"},
      {"x", not_full + "x"},
      {"Documents", not_full + "Documents"},
      {" \t", not_full + " \t"},
      {(home.path() / "Downloads").string() + "/.", not_full + (home.path() / "Downloads").string() + "/."},
      // The product's own stores, and every folder that holds one.
      {local, forbidden + local},
      {local + "/OSTEL/EvidenceLedger/x", forbidden + local + "/OSTEL/EvidenceLedger/x"},
      {local + "/OSTEL/DeviceAssurance", forbidden + local + "/OSTEL/DeviceAssurance"},
      {local + "/OSTEL/Ledger", forbidden + local + "/OSTEL/Ledger"},
      {local + "/OSTEL", forbidden + local + "/OSTEL"},
      {home.path().string(), forbidden + home.path().string()},
      {"D:\\Q", forbidden + "D:\\Q"},
  };
  for (const Case& c : cases) {
    auto got = validate_quarantine_source(c.path);
    // An unexpected refusal shows up as its text in the failure message, instead of a failed
    // access to a missing value.
    EXPECT_EQ(got ? got->string() : got.error(), c.answer) << c.path;
  }
  // A store moved by its variable is judged where it is now.
  env.set("OSTEL_HANDOVER_ROOT", (home.path() / "Downloads" / "handover").string());
  // The table accepted this same folder. It is refused now only because the handover store lies
  // inside it, which shows that the two-line change of environment is enough.
  EXPECT_EQ(validate_quarantine_source((home.path() / "Downloads").string()).error(),
            forbidden + (home.path() / "Downloads").string());
  // The store folder need not exist: the path is matched with the text of the variable.
  EXPECT_TRUE(is_product_store_path((home.path() / "Downloads" / "handover" / "in.zip").string()));
  // A neighbouring folder that neither holds a store nor lies in one stays free, though it shares
  // the parent.
  EXPECT_FALSE(is_product_store_path((home.path() / "Documents").string()));
}
