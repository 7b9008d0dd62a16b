// Folders, clock, random source, process identity and the build target on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cwctype>

#include "velk/platform/build_target.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folders.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/random.h"
#include "velk/testing/scoped_env.h"
#include "win_test_support.h"

#include <aclapi.h>
#include <sddl.h>

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Accepts a letter, a colon and a backslash at the front: "C:\Users" passes, while "C:Users",
// which depends on the drive's current folder, and "\\server\share" do not. The size test comes
// first because the index reads after it need three characters.
bool starts_with_drive(const fs::path& p) {
  const std::wstring s = p.wstring();
  return s.size() >= 3 && std::iswalpha(s[0]) && s[1] == L':' && s[2] == L'\\';
}

using velk::testing::ScopedEnv;

TEST(WinFolders, EveryKnownFolderIsAnAbsoluteWindowsPath) {
  Folders& f = host_instance<Folders>();
  for (KnownFolder k : {KnownFolder::LocalAppData, KnownFolder::AppData, KnownFolder::UserProfile, KnownFolder::Temp,
                        KnownFolder::ProgramData, KnownFolder::Downloads, KnownFolder::Desktop}) {
    const fs::path p = f.get(k);
    EXPECT_TRUE(starts_with_drive(p)) << p.string();
    EXPECT_NE(p.wstring().back(), L'\\') << p.string();  // no trailing separator, even for %TEMP%
  }
}

TEST(WinFolders, AbsoluteVariableMovesTheRootRelativeOneIsIgnored) {
  Folders& f = host_instance<Folders>();
  // The baseline is the answer with the variable unset. Taking it inside a lambda ends the unset
  // variable's scope before the next blocks set values of their own.
  const fs::path api = [&] {
    ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    return f.get(KnownFolder::LocalAppData);
  }();
  {
    ScopedEnv moved("LOCALAPPDATA", "D:\\elsewhere\\Local");
    // The folder is never created by this test, so an absolute value is expected back whether or
    // not it exists.
    EXPECT_EQ(f.get(KnownFolder::LocalAppData), fs::path(L"D:\\elsewhere\\Local"));
  }
  {
    // A relative value would change meaning with the current directory, so the expected answer is
    // the baseline, as if the variable were not set.
    ScopedEnv relative("LOCALAPPDATA", "relative\\Local");
    EXPECT_EQ(f.get(KnownFolder::LocalAppData), api);
  }
}

TEST(WinFolders, SystemFoldersComeFromTheSystem) {
  Folders& f = host_instance<Folders>();
  wchar_t windows[MAX_PATH + 1];
  // The returned length leaves out the terminator, so the string below is built from exactly n
  // characters.
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  const fs::path win_dir(std::wstring(windows, n));
  const auto locations = f.system_locations();
  EXPECT_NE(std::find(locations.begin(), locations.end(), win_dir), locations.end());
  // With Windows in C:\Windows this is C:\, so the root of the system drive has to be listed
  // beside the Windows folder itself.
  EXPECT_NE(std::find(locations.begin(), locations.end(), win_dir.root_path()), locations.end());
  const auto programs = f.system_program_folders();
  ASSERT_EQ(programs.size(), 1u);
  // The first letter is left out of the search because the folder may be spelled System32 or
  // system32.
  EXPECT_TRUE(win::narrow(programs[0].wstring()).find("ystem32") != std::string::npos) << programs[0].string();
}

// The temporary folder is what GetTempPath2W answers where the system has it
// (looked up at run time), else what GetTempPathW answers; UserTemp is the
// same folder, which is per user on Windows.
TEST(WinFolders, TempComesFromGetTempPath2WhenPresent) {
  using Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Systems without this export would refuse to load a program that imports it directly, hence the
  // lookup by name.
  FARPROC p = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W");
  // Both functions take a size and a buffer and return a length, so one pointer type serves
  // either. The step through void* keeps compilers from warning about a cast between function
  // types.
  const Fn fn = p != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(p)) : &::GetTempPathW;
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = fn(MAX_PATH + 2, buf);
  ASSERT_GT(n, 0u);
  // The system's answer ends in a backslash, which the facility drops, so the expected text loses
  // it too. The loop stops at three characters to keep a root such as "C:\" whole.
  std::wstring want(buf, n);
  while (want.size() > 3 && want.back() == L'\\') want.pop_back();
  Folders& f = host_instance<Folders>();
  EXPECT_EQ(f.get(KnownFolder::Temp), fs::path(want));
  EXPECT_EQ(f.get(KnownFolder::UserTemp), fs::path(want));
  {
    // GetTempPath2W and GetTempPathW both honour TMP for a user's process.
    const fs::path moved = fs::path(want) / L"velk-moved-temp";
    fs::create_directories(moved);
    ScopedEnv tmp("TMP", win::narrow(moved.wstring()));
    EXPECT_EQ(f.get(KnownFolder::UserTemp), moved);
    fs::remove(moved);
  }
}

TEST(WinFileOps, PrivateFolderProblem) {
  const fs::path base = host_instance<Folders>().get(KnownFolder::Temp) / L"velk-private-folder-test";
  // Leftovers of an earlier run would make the CREATE_NEW below fail.
  fs::remove_all(base);
  const fs::path mine = base / L"mine";
  // The base folder was just removed, so this call has to make both levels. It returns an error
  // code, and false means success.
  ASSERT_FALSE(make_private_dir(mine));
  EXPECT_EQ(private_folder_problem(mine), "");
  ASSERT_TRUE(::CreateFileW((mine / L"f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr) !=
              INVALID_HANDLE_VALUE);
  EXPECT_EQ(private_folder_problem(mine / L"f"), win::narrow((mine / L"f").wstring()) + " is not a folder");
  EXPECT_NE(private_folder_problem(base / L"missing").find(": "), std::string::npos);
  // A folder whose access list lets Everyone write.
  const fs::path open = base / L"open";
  ASSERT_FALSE(make_private_dir(open));
  PSECURITY_DESCRIPTOR sd = nullptr;
  // In this access list P blocks inheritance from the parent, OICI hands each entry down to files
  // and folders, FA is full access, OW stands for the owner and WD for Everyone.
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // The list points into the descriptor, which may therefore be freed only after the list has been
  // applied.
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  // The protected flag keeps the parent's inheritable entries out, so the folder carries just the
  // two entries above.
  const DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(open.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(private_folder_problem(open), win::narrow(open.wstring()) + " can be written by other users");
  std::error_code ec;
  fs::remove_all(base, ec);
}

TEST(WinClock, OffsetIsWithinTheWorldsTimeZones) {
  Clock& c = host_instance<Clock>();
  // The offset is asked for a given moment because daylight saving time changes it over the year.
  const long offset = c.utc_offset_seconds(c.wall_now());
  EXPECT_GE(offset, -14 * 3600);
  EXPECT_LE(offset, 14 * 3600);
  // Whole minutes rather than whole hours: an offset of 5:30 is 19800 seconds and passes.
  EXPECT_EQ(offset % 60, 0);
}

TEST(WinRandom, FillsWithFreshBytes) {
  Random& r = host_instance<Random>();
  // Both arrays start as zeros, so a fill that reports success but writes nothing leaves them
  // equal and fails the comparison.
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(r.fill(a));
  ASSERT_TRUE(r.fill(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(r.fill(std::span<std::uint8_t>()));
}

TEST(WinProcessIdentity, ReportsThisProcessAndItsUser) {
  ProcessIdentity& id = host_instance<ProcessIdentity>();
  EXPECT_EQ(id.pid(), ::GetCurrentProcessId());
  // Tied to the name of the test executable; renaming the build target breaks this line.
  EXPECT_EQ(id.executable_path().filename(), fs::path(L"velk_platform_win_tests.exe"));
  EXPECT_TRUE(starts_with_drive(id.executable_path()));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(id.user_sid().rfind("S-1-5-", 0), 0u) << id.user_sid();
  EXPECT_FALSE(id.user_name().empty());
}

TEST(WinBuildTarget, IsWindowsOnX86_64) {
  EXPECT_EQ(build_target().os, "windows");
  EXPECT_EQ(build_target().arch, "x86_64");
}

}  // namespace
}  // namespace velk::platform
