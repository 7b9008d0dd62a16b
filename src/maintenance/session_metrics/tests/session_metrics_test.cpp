// The session-metrics record, the space lens over a fixture home and the
// process count written into a sample.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "fake_system_info.h"
#include "maintenance/session_metrics/session_metrics.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kGiB = 1ull << 30;

void sized_file(const fs::path& p, std::uint64_t bytes) {
  fs::create_directories(p.parent_path());
  // ASSERT_TRUE needs a void function and leaves only this helper; the calling test goes on after
  // a failed write.
  ASSERT_TRUE(velk::testing::write_sized_file(p, bytes));
}

std::vector<std::string> labels_of(const SpaceLensReport& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.label);
  return out;
}

struct Home {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  Home() {
    // space_lens_capped prefers USERPROFILE to HOME, so leaving it set would send the scan to the
    // real profile.
    env.unset("USERPROFILE");
    env.set("HOME", dir.path().string());
  }
  fs::path operator/(const char* rel) const { return dir / rel; }
};

TEST(SessionMetrics, KeysInOrderAndNonFiniteAsNull) {
  // The values are positional and follow the member order of SessionMetrics. The float NaN and the
  // double infinity cover both widths of the null rule.
  SessionMetrics m{"2026-01-02T03:04:05+00:00", 12.5, 100, 88, 3.25, 16, std::numeric_limits<float>::quiet_NaN(),
                   211, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(json::encode(m),
            "{\"capturedAt\":\"2026-01-02T03:04:05+00:00\",\"freeDiskGb\":12.5,\"diskTotalGb\":100.0,"
            "\"diskUsedPct\":88.0,\"memUsedGb\":3.25,\"memTotalGb\":16.0,\"cpuPercent\":null,\"processCount\":211,"
            "\"swapUsedGb\":null}");
}

TEST(SpaceLens, KeepsItemsFromOneTwentiethOfAGigabyte) {
  Home h;
  // 0.05 GB is 53,687,091.2 bytes, so 53,687,092 is the smallest whole size that passes and one
  // byte less is dropped.
  sized_file(h / "Downloads/just.bin", 53'687'092);
  sized_file(h / "Downloads/short.bin", 53'687'091);
  sized_file(h / "Desktop/proj/a.iso", 2 * kGiB);
  sized_file(h / "Desktop/proj/deep/b.bin", kGiB / 2);
  // The integer division comes first, giving slightly less than 0.56 GiB; rounding to two decimals
  // still yields 3.56.
  sized_file(h / "Documents/big.pst", 3 * kGiB + kGiB / 100 * 56);
  const SpaceLensReport r = space_lens_capped();
  // Largest first is the reverse of the order in which the roots are scanned, so this also proves
  // the sort.
  ASSERT_EQ(labels_of(r), (std::vector<std::string>{"big.pst", "proj", "just.bin"}));
  EXPECT_EQ(r.entries[0].sizeGb, 3.56);
  EXPECT_EQ(r.entries[0].root, "Documents");
  EXPECT_EQ(r.entries[1].sizeGb, 2.5);
  EXPECT_EQ(r.entries[1].path, (h / "Desktop/proj").string());
  EXPECT_EQ(r.entries[2].sizeGb, 0.05);
  EXPECT_EQ(r.entries[2].root, "Downloads");
  EXPECT_EQ(r.note, kSpaceLensNote);
  EXPECT_FALSE(r.scannedAt.empty());
}

TEST(SpaceLens, FirstTwentyFourFoundThenSortedAndLinksNotWalked) {
  Home h;
  // The 30 files fill all 24 places from the first root, so the 5 GiB file in Documents is not
  // reached, although it is larger.
  for (int i = 0; i < 30; ++i) sized_file(h / "Downloads" / ("f" + std::to_string(i)), kGiB);
  sized_file(h / "Documents/real.bin", 5 * kGiB);
  const SpaceLensReport full = space_lens_capped();
  EXPECT_EQ(full.entries.size(), 24u);
  for (const auto& e : full.entries) EXPECT_EQ(e.root, "Downloads");

  // A link directly under a root is sized as the listing reports it (0), a
  // link deeper inside a walked folder is followed.
  Home g;
  // This folder lies outside the three roots, so its 4 GiB can only be seen through a link.
  sized_file(g / "elsewhere/huge.bin", 4 * kGiB);
  fs::create_directories(g / "Documents/walked");
  fs::create_directory_symlink(g / "elsewhere", g / "Documents/link");
  fs::create_directory_symlink(g / "elsewhere", g / "Documents/walked/inner");
  const SpaceLensReport linked = space_lens_capped();
  // "link" has size 0 and falls below the threshold; "walked" gets its 4 GiB through the inner
  // link.
  ASSERT_EQ(labels_of(linked), (std::vector<std::string>{"walked"}));
  EXPECT_EQ(linked.entries[0].sizeGb, 4.0);
}

TEST(SpaceLens, WithoutAHomeTheRootsAreRelative) {
  velk::testing::TempDir cwd;
  velk::testing::ScopedEnv env;
  env.unset("USERPROFILE");
  env.unset("HOME");
  sized_file(cwd / "Desktop/x.bin", kGiB);
  const fs::path was = fs::current_path();
  fs::current_path(cwd.path());
  const SpaceLensReport r = space_lens_capped();
  // The old directory is restored before the assertions, because a failing ASSERT returns at once
  // and would leave later tests in the temporary folder.
  fs::current_path(was);
  ASSERT_EQ(labels_of(r), (std::vector<std::string>{"x.bin"}));
  EXPECT_EQ(r.entries[0].path, (fs::path("Desktop") / "x.bin").string());
}

TEST(RefreshProcessCount, WritesOnlyTheCount) {
  platform::testing::FakeSystemInfo info;
  platform::SystemSnapshot snap;
  snap.processes = {{1, "a", 90, 1}, {2, "b", 0, 1}, {3, "c", 0, 1}};
  info.set(snap);
  ScopedOverride<platform::SystemInfo> use{info};
  SessionMetrics m;
  // The values differ from the defaults and from the expected count of 3, so a field wrongly reset
  // or left stale would show.
  m.cpuPercent = 12.5f;
  m.processCount = 5;
  m.freeDiskGb = 7;
  refresh_process_count(m);
  EXPECT_EQ(m.processCount, 3u);
  EXPECT_EQ(m.cpuPercent, 12.5f);
  EXPECT_EQ(m.freeDiskGb, 7);
  EXPECT_EQ(info.last_window.load(), 0);  // no processor window: nothing waits
}

}  // namespace
}  // namespace velk::maintenance
