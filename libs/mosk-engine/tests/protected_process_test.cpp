#include <gtest/gtest.h>

#include <fake_process_identity.h>

#include "velk/base/scoped_override.h"
#include "velk/mosk/protected_process.h"

namespace velk::mosk {
namespace {

using platform::testing::FakeProcessIdentity;

struct Case {
  std::uint32_t pid;
  std::string_view path;
  bool expected;
};

class ProtectedProcess : public ::testing::Test {
 protected:
  ProtectedProcess() {
    self_.pid_value = 4242;
    self_.executable = "C:\\Program Files\\VELK\\ostel.exe";
  }
  FakeProcessIdentity self_;
  ScopedOverride<platform::ProcessIdentity> use_{self_};
};

TEST_F(ProtectedProcess, AnswersEachTestInTurn) {
  const Case cases[] = {
      // init and this process, whatever the path
      {1, "", true},
      {1, "/home/u/anything", true},
      {0, "", false},
      {4242, "/home/u/x", true},
      {0, "/home/u/x", false},
      // system folders, after "\" -> "/" and lower case
      {7, "C:\\WINDOWS\\System32\\notepad.exe", true},
      {7, "D:\\WINDOWS\\System32\\notepad.exe", false},
      {7, "/usr/bin/python3", true},
      {7, "/lib64/ld-linux-x86-64.so.2", true},
      {7, "/usr/local/bin/tool", false},
      // a listed name in a system folder
      {7, "c:/windows/system32/svchost.exe", true},
      {7, "/sbin/init", true},
      // a path ending in "/" has no file name
      {7, "/usr/bin/", true},
      {7, "/home/u/", false},
      // an empty path leaves only the pid tests
      {7, "", false},
      // this program's own executable, in any letter case or slash form
      {7, "c:/program files/velk/OSTEL.EXE", true},
      {7, "C:\\Program Files\\VELK\\ostel.exe", true},
      // listed names beside it, in the installation folder
      {7, "C:\\Program Files\\VELK\\velk-daemon.exe", true},
      {7, "C:\\Program Files\\VELK\\explorer.exe", true},
      {7, "C:\\Program Files\\VELK\\sub\\velk-daemon.exe", false},
      {7, "C:\\Program Files\\VELK\\notepad.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_protected_process(c.pid, c.path), c.expected) << c.pid << " " << c.path;
}

// A name alone never exempts a process: a program that calls itself after a
// system image or after one of ours, outside the system folders and outside
// this program's folder, can still be stopped.
TEST_F(ProtectedProcess, ListedNameOutsideTrustedFoldersIsOnlyAHint) {
  const Case cases[] = {
      {7, "C:\\Users\\a\\Downloads\\svchost.exe", false},
      {7, "C:\\Users\\a\\Downloads\\ostel.exe", false},
      {7, "/home/u/Downloads/EXPLORER.EXE", false},
      {7, "/tmp/systemd", false},
      {7, "/tmp/velk-daemon", false},
      {7, "svchost.exe", false},
      {7, "c:/windows/svchost.exe", true},
      {7, "C:\\Windows\\explorer", true},  // by its folder
      {7, "/home/u/explorer", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_protected_process(c.pid, c.path), c.expected) << c.path;
}

TEST_F(ProtectedProcess, UnknownOwnPathProtectsNothingByIt) {
  self_.executable.clear();
  EXPECT_FALSE(is_protected_process(7, ""));
  EXPECT_FALSE(is_protected_process(7, "C:\\Program Files\\VELK\\ostel.exe"));
  EXPECT_FALSE(is_protected_process(7, "ostel.exe"));
  EXPECT_TRUE(is_protected_process(7, "/usr/sbin/sshd"));
  EXPECT_TRUE(is_protected_process(4242, ""));
}

}  // namespace
}  // namespace velk::mosk
