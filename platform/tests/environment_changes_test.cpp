// Environment changes for a started program: the pure rules, applied to a
// real child here, and this process's own environment left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <velk/platform/environment.h>
#include <velk/platform/process_launcher.h>

#include "velk/testing/scoped_env.h"

namespace velk::platform {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentChanges, RemovedFirstThenSet) {
  EnvironmentChanges changes;
  // KEY is removed and set as well. As removal goes first, the new value survives.
  changes.remove = {"GONE", "KEY"};
  changes.set = {{"KEY", "new=value"}, {"ADDED", ""}, {"ADDED", "last"}};
  const Entries base = {"PATH=/bin", "GONE=1", "KEY=old", "gone=kept", "=C:=C:\\x", "NOEQUALS"};
  // New entries go to the end, so KEY loses its old place. Of the two values for ADDED the last
  // one wins and makes one entry. The entry that begins with "=" and the one without "=" pass
  // through unchanged.
  EXPECT_EQ(apply_environment_changes(base, changes, false),
            (Entries{"PATH=/bin", "gone=kept", "=C:=C:\\x", "NOEQUALS", "KEY=new=value", "ADDED=last"}));
  // Windows compares names without case.
  EXPECT_EQ(apply_environment_changes({"Key=old", "gone=x", "Path=p"}, changes, true),
            (Entries{"Path=p", "KEY=new=value", "ADDED=last"}));
  EXPECT_EQ(apply_environment_changes(base, {}, false), base);
}

TEST(EnvironmentChanges, WindowsBlockIsSortedWithoutCase) {
  // "Ab" before "A_B" shows that names are compared in upper case: "B" sorts before "_", but a
  // lower-case "b" would sort after it. The length is given because the text holds NULs: five
  // entries with one NUL each make 35 bytes, and the closing NUL makes 36.
  EXPECT_EQ(sorted_environment_block({"path=p", "A_B=1", "Ab=2", "=C:=C:\\", "windir=w"}),
            std::string("=C:=C:\\\0Ab=2\0A_B=1\0path=p\0windir=w\0\0", 36));
  // Even an empty block needs two NULs.
  EXPECT_EQ(sorted_environment_block({}), std::string("\0\0", 2));
}

TEST(EnvironmentChanges, TheChildGetsThemAndThisProcessKeepsItsOwn) {
  velk::testing::ScopedEnv kept("VELK_ENV_TEST_KEPT", "parent");
  velk::testing::ScopedEnv dropped("VELK_ENV_TEST_DROPPED", "parent");
  // The form ${NAME-unset} prints "unset" just when the variable doesn't exist, so a variable that
  // is merely empty would show up as a difference.
  LaunchRequest request{"/bin/sh",
                        {"-c", "printf '%s|%s|%s' \"$VELK_ENV_TEST_KEPT\" \"${VELK_ENV_TEST_DROPPED-unset}\" "
                               "\"$VELK_ENV_TEST_SET\""},
                        30,
                        std::nullopt};
  request.environment.remove = {"VELK_ENV_TEST_DROPPED"};
  request.environment.set = {{"VELK_ENV_TEST_SET", "child only"}};
  const LaunchOutcome r = process_launcher().run(request);
  ASSERT_FALSE(r.start_error) << *r.start_error;
  EXPECT_EQ(r.stdout_bytes, "parent|unset|child only");
  // The changes went into the child's environment alone: the dropped variable is still here, and
  // the added one never arrived.
  EXPECT_EQ(environment().get("VELK_ENV_TEST_DROPPED"), "parent");
  EXPECT_FALSE(environment().get("VELK_ENV_TEST_SET").has_value());
}

}  // namespace
}  // namespace velk::platform
