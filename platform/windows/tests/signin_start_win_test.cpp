// Sign-in start through the system's own reg.exe and schtasks.exe, the kill
// of a held process through taskkill.exe, and the process's own access rule.
#include <gtest/gtest.h>

#include "velk/platform/process_identity.h"
#include "velk/platform/process_launcher.h"
#include "velk/platform/process_table.h"
#include "velk/platform/registry.h"
#include "velk/platform/signin_start.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(WinSigninStart, TheRunValueGoesThroughRegExe) {
  const std::string name = "VELK-Test-" + std::to_string(::GetCurrentProcessId());
  SigninStart& s = host_instance<SigninStart>();
  const LaunchOutcome set = s.set_run_value(name, "\"C:\\VELK\\ostel.exe\" --resident");
  ASSERT_FALSE(set.start_error) << *set.start_error;
  EXPECT_EQ(set.exit_code, 0) << set.stderr_bytes;
  auto v = host_instance<Registry>().query_value(RegistryRoot::CurrentUser, kRunKey, name);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, registry_string_value("\"C:\\VELK\\ostel.exe\" --resident"));
  EXPECT_EQ(s.delete_run_value(name).exit_code, 0);
  const LaunchOutcome gone = s.delete_run_value(name);
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_FALSE(host_instance<Registry>().query_value(RegistryRoot::CurrentUser, kRunKey, name));
}

TEST(WinSigninStart, TaskRunsAreRunRecordsOfSchtasks) {
  // Whatever the task service makes of it, the answer is a run of the tool,
  // never a start failure: schtasks.exe lies in the system folder.
  const LaunchOutcome r = host_instance<SigninStart>().delete_logon_task("VELK-Test-Absent-Task");
  EXPECT_FALSE(r.start_error) << *r.start_error;
  EXPECT_NE(r.exit_code, 0);
}

TEST(WinHeldProcess, TaskkillEndsTheHeldChild) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + win::widen(wintest::child_program_text()) + L"\" sleep 30000";
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  auto held = host_instance<ProcessTable>().hold(pi.dwProcessId);
  const LaunchOutcome killed = held->terminate();
  EXPECT_FALSE(killed.start_error);
  EXPECT_EQ(::WaitForSingleObject(process.get(), 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(host_instance<ProcessTable>().hold(0)->terminate().start_error);
}

TEST(WinProcessIdentity, AMalformedAccessRuleIsNotApplied) {
  EXPECT_FALSE(host_instance<ProcessIdentity>().protect_own_process("not a rule"));
}

}  // namespace
}  // namespace velk::platform
