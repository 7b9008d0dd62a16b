// The environment, threads with a chosen stack and the fatal-fault report.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <velk/platform/environment.h>
#include <velk/platform/fatal_faults.h>
#include <velk/platform/thread_name.h>

#include "velk/testing/scoped_env.h"

namespace velk::platform {
namespace {

TEST(HostEnvironment, IsTheProcessEnvironment) {
  velk::testing::ScopedEnv env;
  env.set("VELK_PTEST_ENV", "set \xFF by the test");  // any bytes, as the system holds them
  EXPECT_EQ(environment().get("VELK_PTEST_ENV"), "set \xFF by the test");
  env.set("VELK_PTEST_ENV", "");
  EXPECT_EQ(environment().get("VELK_PTEST_ENV"), std::string());  // set to nothing is set
  env.unset("VELK_PTEST_ENV");
  EXPECT_EQ(environment().get("VELK_PTEST_ENV"), std::nullopt);

  // The other direction: what the facility sets or removes must show through getenv.
  ASSERT_TRUE(environment().set("VELK_PTEST_ENV", "from the facility"));
  EXPECT_STREQ(std::getenv("VELK_PTEST_ENV"), "from the facility");
  ASSERT_TRUE(environment().unset("VELK_PTEST_ENV"));
  EXPECT_EQ(std::getenv("VELK_PTEST_ENV"), nullptr);
  EXPECT_TRUE(environment().unset("VELK_PTEST_ENV"));  // already gone

  // A name that is empty or holds '=' can't be stored as a NAME=value entry, so set refuses it and
  // get finds nothing.
  EXPECT_FALSE(environment().set("", "x"));
  EXPECT_FALSE(environment().set("A=B", "x"));
  EXPECT_EQ(environment().get("A=B"), std::nullopt);
}

TEST(HostThreads, RunsOnAThreadWithTheStackAskedFor) {
  // Taken before the launch, since pthread_self inside the body names the thread that runs the
  // body.
  const pthread_t caller = ::pthread_self();
  bool other_thread = false;
  std::size_t stack = 0;
  const std::error_code ec = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    other_thread = !::pthread_equal(::pthread_self(), caller);
    pthread_attr_t attr;
    // A failed ASSERT here returns from the lambda only; stack then stays 0 and the size check
    // below fails too.
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  });
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(other_thread);
  // At least, not exactly, 8388608 bytes, which leaves room for a size rounded up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  // A size the system refuses: the error, and the body never runs.
  bool ran = false;
  EXPECT_EQ(run_on_thread_with_stack(1, [&] { ran = true; }), std::errc::invalid_argument);
  EXPECT_FALSE(ran);
}

TEST(HostFatalFaultsDeathTest, ReachTheReportThenEndTheProcessByTheSignal) {
  for (const auto& [sig, name] : {std::pair{SIGSEGV, "SIGSEGV"}, std::pair{SIGBUS, "SIGBUS"},
                                  std::pair{SIGFPE, "SIGFPE"}, std::pair{SIGILL, "SIGILL"}}) {
    // The statement runs in a child process, so neither the installed report nor the signal
    // touches the test runner. KilledBySignal wants a death by that very signal: a report followed
    // by a plain exit would fail.
    EXPECT_EXIT(
        {
          route_fatal_faults([](std::string_view n) {
            // A string_view need not end in a NUL, so the length is passed as the precision.
            std::fprintf(stderr, "report saw %.*s\n", static_cast<int>(n.size()), n.data());
          });
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), std::string("report saw ") + name);
  }
}

}  // namespace
}  // namespace velk::platform
