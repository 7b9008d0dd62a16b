// System information on this machine: the /proc readers, and one live reading.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "fake_system_info.h"
#include "system_info_checks.h"
#include "system_tables.h"
#include "velk/platform/system_info.h"

namespace velk::platform {
namespace {

TEST(SystemInfoHost, StatFieldsSurviveOddCommandNames) {
  // A command name holding blanks and ")" runs to the last ")".
  const std::string line =
      "4242 (a b) (c) S 17 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 9000 1000 200 18446744073709551615";
  const auto f = host::parse_stat(line);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->command, "a b) (c");
  EXPECT_EQ(f->state, 'S');
  EXPECT_EQ(f->parent, 17u);
  EXPECT_EQ(f->user_ticks, 250u);
  EXPECT_EQ(f->system_ticks, 50u);
  EXPECT_EQ(f->start_time, std::optional<std::uint64_t>(9000));
  EXPECT_FALSE(host::parse_stat("4242 no brackets S 1"));
  EXPECT_TRUE(host::stat_ended('Z'));
  EXPECT_FALSE(host::stat_ended('R'));
}

TEST(SystemInfoHost, MemoryProcessorAndResidentFigures) {
  const auto m = host::parse_meminfo(
      "MemTotal:       16000 kB\nMemFree:  10 kB\nMemAvailable:    4000 kB\nSwapTotal:  2048 kB\nSwapFree:   1024 kB\n");
  EXPECT_EQ(m.total, 16000u * 1024);
  EXPECT_EQ(m.available, 4000u * 1024);
  EXPECT_EQ(m.swap_used, 1024u * 1024);
  // No swap line, or more free than total: none in use.
  EXPECT_EQ(host::parse_meminfo("MemTotal: 1 kB\nSwapTotal: 1 kB\nSwapFree: 5 kB\n").swap_used, 0u);
  EXPECT_EQ(host::parse_meminfo("").total, 0u);

  // user nice system idle iowait irq softirq steal guest: idle and iowait are
  // not busy, guest is already inside user.
  EXPECT_FLOAT_EQ(host::system_cpu_percent("cpu  30 0 10 50 10 0 0 0 99\ncpu0 1 1 1 1 1 1 1 1\n"), 40.0f);
  EXPECT_EQ(host::system_cpu_percent("cpu  0 0 0 0 0\n"), 0.0f);
  EXPECT_EQ(host::system_cpu_percent("intr 5\n"), 0.0f);

  // 150 ticks at 100 per second over the 3 s since a start at 1 s of a 4 s uptime.
  EXPECT_FLOAT_EQ(host::process_cpu_percent(150, 100, 4.0, 100), 50.0f);
  EXPECT_EQ(host::process_cpu_percent(150, 400, 4.0, 100), 0.0f);  // started "now"
  EXPECT_EQ(host::process_cpu_percent(150, 0, 4.0, 0), 0.0f);

  EXPECT_EQ(host::statm_resident_pages("1000 250 30 1 0 100 0\n"), std::optional<std::uint64_t>(250));
  EXPECT_FALSE(host::statm_resident_pages("1000"));
}

TEST(SystemInfoHost, LiveReadingHoldsThisProcessMemoryAndRoot) {
  const SystemSnapshot s = system_info().snapshot();
  testing::expect_plausible_reading(s, static_cast<std::uint32_t>(::getpid()));
  ASSERT_FALSE(s.disks.empty());
  EXPECT_EQ(s.disks.front().mount_point, std::filesystem::path("/"));
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  EXPECT_EQ(s.disks.front().total_bytes, static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize);
}

// Free counts every free block, the administrator's reserve too; available
// only what this user may write. Two readings of a live volume can differ by
// what was written meanwhile, hence the slack.
TEST(SystemInfoHost, RootSpaceKeepsFreeAndAvailableApart) {
  const SystemSnapshot s = system_info().snapshot();
  const std::vector<StorageVolume> volumes = system_info().storage_volumes();
  ASSERT_FALSE(s.disks.empty());
  ASSERT_FALSE(volumes.empty());
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  const auto near = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= (64ull << 20); };
  const std::uint64_t free = static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize;
  const std::uint64_t available = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  for (const auto& [got_free, got_available] : {std::pair{s.disks.front().free_bytes, s.disks.front().available_bytes},
                                                std::pair{volumes.front().free_bytes, volumes.front().available_bytes}}) {
    EXPECT_TRUE(near(got_free, free)) << got_free << " vs " << free;
    EXPECT_TRUE(near(got_available, available)) << got_available << " vs " << available;
    EXPECT_LE(got_available, got_free);
  }
}

TEST(SystemInfoHost, RootVolumeMatchesStatvfs) {
  const std::vector<StorageVolume> volumes = system_info().storage_volumes();
  ASSERT_FALSE(volumes.empty());
  const StorageVolume& root = volumes.front();
  EXPECT_EQ(root.mount_point, std::filesystem::path("/"));
  EXPECT_FALSE(root.fs_type.empty());
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  EXPECT_EQ(root.total_bytes, static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize);
}

TEST(SystemInfoDouble, ScriptedVolumesStandInForTheMachine) {
  testing::FakeSystemInfo fake;
  const std::vector<StorageVolume> scripted{{"/", "/dev/sda1", "ext4", "ROOT", false, 100, 40}};
  fake.set_volumes(scripted);
  ScopedOverride<SystemInfo> use(fake);
  EXPECT_EQ(system_info().storage_volumes(), scripted);
}

TEST(SystemInfoDouble, ScopedReadingStandsInForTheMachine) {
  SystemSnapshot scripted;
  scripted.processes = {{7, "a.exe", 12.5f, 1 << 20}};
  scripted.memory_total_bytes = 8;
  scripted.disks = {{"C:\\", 100, 40}};
  testing::FakeSystemInfo fake(scripted);
  {
    ScopedOverride<SystemInfo> use(fake);
    EXPECT_EQ(system_info().snapshot(), scripted);
    EXPECT_EQ(fake.taken.load(), 1);
  }
  EXPECT_NE(&system_info(), static_cast<SystemInfo*>(&fake));
}

}  // namespace
}  // namespace velk::platform
