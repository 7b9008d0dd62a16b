// The environment facility and the fatal-fault report on Windows.
#include <gtest/gtest.h>

#include <string>

#include "velk/platform/environment.h"
#include "velk/platform/process_launcher.h"
#include "velk/platform/thread_name.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

// Compares the environment facility with raw Win32 calls in both directions, then checks what a
// child process inherits. The later tests cover fault reports, which need a child because the
// fault ends it, and threads with a requested stack size. The environment belongs to the whole
// process, so these tests use variable names of their own and unset them when done.
Environment& env() { return host_instance<Environment>(); }

// Goes round env(), so set() is checked without relying on get(). A missing variable gives n = 0
// and thus an empty string, the same as an empty value.
std::wstring raw_get(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return std::wstring(buf, n);
}

TEST(WinEnvironment, ReadsSetsAndUnsetsTheProcessEnvironment) {
  const std::string long_value(300, 'v');  // longer than the first buffer
  // Nine UTF-8 bytes that become six UTF-16 units: C3 A9 is one unit and E2 82 AC another.
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";
  ASSERT_TRUE(env().set("VELK_WTEST_ENV", text));
  EXPECT_EQ(raw_get(L"VELK_WTEST_ENV"), L"caf\u00e9 \u20ac");
  EXPECT_EQ(env().get("VELK_WTEST_ENV"), text);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELK_WTEST_ENV", win::widen(long_value).c_str()));
  EXPECT_EQ(env().get("VELK_WTEST_ENV"), long_value);

  // Set to nothing is still set.
  ASSERT_TRUE(env().set("VELK_WTEST_ENV", ""));
  // Present but empty, unlike the nullopt after unset(). GetEnvironmentVariableW returns 0 for
  // both, and the last error alone tells them apart.
  EXPECT_EQ(env().get("VELK_WTEST_ENV"), std::string());

  ASSERT_TRUE(env().unset("VELK_WTEST_ENV"));
  EXPECT_EQ(env().get("VELK_WTEST_ENV"), std::nullopt);
  EXPECT_TRUE(env().unset("VELK_WTEST_ENV"));  // already gone: no error

  EXPECT_FALSE(env().set("", "x"));
  // The first '=' ends the name in an environment block, so such a name could not be found again.
  EXPECT_FALSE(env().set("A=B", "x"));
  EXPECT_EQ(env().get("A=B"), std::nullopt);
}

TEST(WinEnvironment, ProgramsStartedLaterSeeIt) {
  ASSERT_TRUE(env().set("VELK_WTEST_CHILD", "from the parent"));
  const LaunchOutcome seen =
      host_instance<ProcessLauncher>().run({wintest::child_program_text(), {"env", "VELK_WTEST_CHILD"}, 30, std::nullopt});
  ASSERT_FALSE(seen.start_error);
  EXPECT_EQ(seen.exit_code, 0);
  EXPECT_EQ(seen.stdout_bytes, "from the parent");
  ASSERT_TRUE(env().unset("VELK_WTEST_CHILD"));
  const LaunchOutcome gone =
      host_instance<ProcessLauncher>().run({wintest::child_program_text(), {"env", "VELK_WTEST_CHILD"}, 30, std::nullopt});
  // The child answers 3 when the variable is not set, where the run above gave 0 and the value.
  EXPECT_EQ(gone.exit_code, 3);
}

TEST(WinFatalFaults, ReachTheReportNamedAsTheirSignal) {
  for (const auto& [kind, name] : {std::pair{"memory", "SIGSEGV"}, std::pair{"divide", "SIGFPE"}}) {
    const LaunchOutcome r = host_instance<ProcessLauncher>().run({wintest::child_program_text(), {"fault", kind}, 60, std::nullopt});
    ASSERT_FALSE(r.start_error) << kind;
    EXPECT_EQ(r.stdout_bytes, name) << kind;
    EXPECT_EQ(r.exit_code, 9) << kind;
  }
}

TEST(WinThreads, RunsOnAThreadWithTheStackAskedFor) {
  // Both ids start equal, so a function that never ran fails the comparison below.
  DWORD caller = ::GetCurrentThreadId(), ran_on = caller;
  ULONG_PTR low = 0, high = 0;
  const std::error_code ec = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    ran_on = ::GetCurrentThreadId();
    ::GetCurrentThreadStackLimits(&low, &high);
  });
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(ran_on, caller);  // and it has ended: the values are in
  // The limits span the reserved stack, which the system may round up: at least 8388608 bytes, not
  // exactly that.
  EXPECT_GE(high - low, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace velk::platform
