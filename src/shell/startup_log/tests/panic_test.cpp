/*
 * Checks the fallback texts of a panic report and that a panic reaches the hook and ends the
 * process. The fatal cases are death tests, which run in a child process, so a hook set inside one
 * does not leak into the others.
 */
#include "shell/startup_log/panic.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(PanicReportText, LocationAndMessageFallbacks) {
  PanicReport none;
  EXPECT_EQ(panic_location_text(none), "(unknown)");
  EXPECT_EQ(panic_message_text(none), "(non-string panic)");
  PanicReport full{"boom", PanicLocation{"src/x.cpp", 12, 7}};
  EXPECT_EQ(panic_location_text(full), "src/x.cpp:12:7");
  EXPECT_EQ(panic_message_text(full), "boom");
}

TEST(PanicDeathTest, RunsTheHookThenAborts) {
  EXPECT_DEATH(
      {
        take_and_set_panic_hook([](const PanicReport& r) {
          std::fprintf(stderr, "hook saw %s at line %u\n", r.message->c_str(), r.location->line);
        });
        panic("it broke");
      },
      "hook saw it broke at line [0-9]+");
}

TEST(PanicDeathTest, DefaultHookPrintsOnStandardError) {
  EXPECT_DEATH(panic("plain"), "panic at .*panic_test.cpp:[0-9]+:[0-9]+: plain");
}

TEST(PanicDeathTest, EscapedExceptionsReachTheHook) {
  // Set before both death statements, so the child process of each has the routing in place.
  route_fatal_errors_to_panic_hook();
  EXPECT_DEATH(
      {
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "panic at \\(unknown\\): escaped");
  // An int carries no text, so the report has no message and the fallback is printed.
  EXPECT_DEATH(
      {
        std::thread([] { throw 42; }).join();
      },
      "panic at \\(unknown\\): \\(non-string panic\\)");
}

}  // namespace
}  // namespace velk
