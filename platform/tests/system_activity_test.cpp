// System activity on this machine.
#include <gtest/gtest.h>

#include "velk/platform/system_activity.h"

namespace velk::platform {
namespace {

TEST(SystemActivityHost, AnswersHonestly) {
  SystemActivity& s = system_activity();
  EXPECT_FALSE(s.last_input().has_value());  // no input source on this host
  EXPECT_GE(s.processor_count(), 1u);
  EXPECT_EQ(s.drive_roots(), std::vector<std::filesystem::path>{"/"});
}

}  // namespace
}  // namespace velk::platform
