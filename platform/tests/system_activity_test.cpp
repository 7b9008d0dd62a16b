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
  bool self_seen = false;
  for (const auto& p : s.process_images()) self_seen = self_seen || p.filename().string().find("platform") != std::string::npos;
  EXPECT_TRUE(self_seen);
}

}  // namespace
}  // namespace velk::platform
