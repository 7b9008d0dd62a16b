// The system probe on Windows answers that it is not built.
#include <gtest/gtest.h>

#include "velk/platform/system_probe.h"

namespace velk::platform {
namespace {

TEST(SystemProbeWin, AnswersUnavailableWithNoReadings) {
  SystemProbe& p = system_probe();
  ASSERT_TRUE(p.unavailable_reason().has_value());
  EXPECT_FALSE(p.unavailable_reason()->empty());
  EXPECT_TRUE(p.kernel_modules().empty());
  EXPECT_TRUE(p.process_ids().empty());
}

}  // namespace
}  // namespace velk::platform
