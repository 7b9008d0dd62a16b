// What any live reading of the system-information facility must hold, for
// the tests of each build's implementation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <velk/platform/system_info.h>

namespace velk::platform::testing {

// The calling process is listed with a name and memory; memory, processor
// and disk figures are within their bounds.
inline void expect_plausible_reading(const SystemSnapshot& s, std::uint32_t own_pid) {
  const auto self = std::find_if(s.processes.begin(), s.processes.end(),
                                 [&](const ProcessUsage& p) { return p.pid == own_pid; });
  ASSERT_NE(self, s.processes.end());
  EXPECT_FALSE(self->name.empty());
  EXPECT_GT(self->resident_bytes, 0u);
  EXPECT_GE(self->cpu_percent, 0.0f);
  EXPECT_GT(s.memory_total_bytes, 0u);
  EXPECT_LE(s.memory_available_bytes, s.memory_total_bytes);
  EXPECT_GE(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  ASSERT_FALSE(s.disks.empty());
  for (const DiskUsage& d : s.disks) {
    EXPECT_LE(d.available_bytes, d.free_bytes) << d.mount_point;
    EXPECT_LE(d.free_bytes, d.total_bytes) << d.mount_point;
  }
}

}  // namespace velk::platform::testing
