// The plane's text writers, transitions, queue pressure and the state
// folder's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sense_fixture.h"
#include "vantrel/sense/plane.h"

namespace velk::sense {
namespace {

namespace fs = std::filesystem;
using testing::FreshPlane;

TEST(PlaneText, JsonQuoteEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\n\r", R"("\n\r")"},
      {"\x0c\x01\x1f", R"("\u000c\u0001\u001f")"},
      {"caf\xC3\xA9 \xE2\x80\x94 /", "\"caf\xC3\xA9 \xE2\x80\x94 /\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_quote(in), out) << in;
}

TEST(PlaneText, Fnv1a64) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  // FNV-1a xors each byte in before it multiplies; with the two steps swapped, this value and the
  // next would differ.
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(PlaneText, ShortestFloatWithoutExponent) {
  // 0.4F + 0.3F lands just above 0.7 in single precision, so the shortest text that reads back to
  // the same float is 0.70000005. Negative zero loses its sign.
  const std::pair<float, std::string> cases[] = {
      {0.0F, "0"}, {-0.0F, "0"}, {1.0F, "1"}, {0.25F, "0.25"}, {0.4F + 0.3F, "0.70000005"},
      {0.35F, "0.35"}, {0.000001F, "0.000001"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_f32(in), out) << out;
}

TEST(PlaneTransitions, HistoriesKeepTheNewest32AndSameStateIsNotRecorded) {
  SensorPlane p;
  // A new plane is already Stopped, so this call changes nothing and must leave no trace in the
  // count or in lastTransition.
  plane_transition(p, Lifecycle::Stopped, DegradedReasonCode::LifecycleTransition, "same");
  EXPECT_EQ(p.transitionCount, 0u);
  EXPECT_FALSE(p.lastTransition);
  // Even steps go to Starting and odd ones to Stopped, so each of the 33 calls is a real change.
  // The total keeps counting to 33 while the bounded histories drop t0, leaving t1 to t32.
  for (int i = 0; i < 33; ++i) {
    plane_transition(p, i % 2 == 0 ? Lifecycle::Starting : Lifecycle::Stopped, DegradedReasonCode::LifecycleTransition,
                     "t" + std::to_string(i));
  }
  EXPECT_EQ(p.transitionCount, 33u);
  EXPECT_EQ(p.transitions.size(), 32u);
  EXPECT_EQ(p.pressureHistory.size(), 32u);
  EXPECT_EQ(p.transitions.front().detail, "t1");
  EXPECT_EQ(p.lastTransition->detail, "t32");
  // Blind to blind is recorded.
  plane_transition(p, Lifecycle::Blind, DegradedReasonCode::BlindMode, "a");
  plane_transition(p, Lifecycle::Blind, DegradedReasonCode::BlindMode, "b");
  // 33 earlier transitions plus both Blind calls. A from state of Blind shows that the second call
  // was the one stored last.
  EXPECT_EQ(p.transitionCount, 35u);
  EXPECT_EQ(p.lastTransition->from, Lifecycle::Blind);
  EXPECT_EQ(p.lastTransition->reasonCode, "degraded_blind_mode");
}

TEST(PlaneTransitions, ReasonsAreKeptOnceInFirstOrder) {
  SensorPlane p;
  push_degraded_reason(p, DegradedReasonCode::BlindMode);
  push_degraded_reason(p, DegradedReasonCode::FfiNotWired);
  push_degraded_reason(p, DegradedReasonCode::BlindMode);
  ASSERT_EQ(p.degradedReasonCodes.size(), 2u);
  EXPECT_EQ(p.degradedReasonCodes[0], DegradedReasonCode::BlindMode);
  EXPECT_EQ(degraded_event_text(DegradedReasonCode::BlindMode, "explicit blind mode entered"),
            "degraded_blind_mode|explicit blind mode entered");
}

TEST(PlaneQueue, PressureBands) {
  struct Case {
    std::size_t depth;
    std::uint64_t dropped;
    Pressure want;
  };
  // With the default capacity of 256, Elevated starts at half full (128). Critical starts at nine
  // tenths: 230 of 256 is 0.898 and stays Elevated, 231 is 0.902. A single drop means Critical
  // even when the queue is empty.
  const Case cases[] = {{0, 0, Pressure::Ok}, {127, 0, Pressure::Ok},       {128, 0, Pressure::Elevated},
                        {230, 0, Pressure::Elevated}, {231, 0, Pressure::Critical}, {0, 1, Pressure::Critical}};
  for (const Case& c : cases) {
    SensorPlane p;
    p.queue.resize(c.depth);
    p.dropped = c.dropped;
    EXPECT_EQ(queue_stats(p).pressure, c.want) << c.depth << " " << c.dropped;
  }
  SensorPlane empty;
  // Zero capacity leaves no fill ratio to compute, so it has to be handled apart and counts as
  // full.
  empty.capacity = 0;
  EXPECT_EQ(queue_stats(empty).pressure, Pressure::Critical);
}

TEST_F(FreshPlane, FirstCallMakesThePrivateStateFolderAndLaterCallsShareIt) {
  auto first = sensor_plane_handle();
  ASSERT_TRUE(first.ok()) << first.error();
  const fs::path root = dir.path() / "velk-native-sensor-plane";
  struct stat st {};
  // lstat does not follow links, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(root / "data" / "quarantine"));
  EXPECT_TRUE(fs::is_directory(root / "catalog" / "staves"));
  auto second = sensor_plane_handle();
  ASSERT_TRUE(second.ok());
  // Both handles must point at one plane, or callers would each see their own queue and counters.
  EXPECT_EQ(first->get(), second->get());
  const auto lifecycle = locked([](engine::EngineState& s) { return plane_of(s).lifecycle; });
  EXPECT_EQ(lifecycle, Lifecycle::Stopped);
}

TEST_F(FreshPlane, StateFolderNotPrivatelyOursIsRefused) {
  const fs::path root = dir.path() / "velk-native-sensor-plane";
  const std::string refused = "native sensor plane state folder refused: " + root.string();

  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root);
  auto linked = sensor_plane_handle();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), refused + " is not a folder");
  // The check has to come before any layout folder is made, otherwise data would appear in the
  // link's target.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "data"));
  // This removes the link and leaves its target, freeing the name for a real folder.
  fs::remove(root);

  fs::create_directory(root);
  // The mode is set explicitly because the umask may have narrowed it at creation.
  fs::permissions(root, fs::perms::all);
  auto open = sensor_plane_handle();
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), refused + " can be written by other users");
  EXPECT_FALSE(fs::exists(root / "data"));

  // Changing the owner needs root, so other users skip this case.
  if (::geteuid() == 0) {
    // Back to owner-only access first, so that ownership is the one thing left to refuse.
    fs::permissions(root, fs::perms::owner_all);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    auto foreign = sensor_plane_handle();
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), refused + " belongs to another user");
    ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
  }

  // A layout folder planted open inside an otherwise private folder.
  fs::permissions(root, fs::perms::owner_all);
  fs::create_directories(root / "data");
  fs::permissions(root / "data", fs::perms::all);
  auto planted = sensor_plane_handle();
  ASSERT_FALSE(planted.ok());
  // The message names the subfolder, so the checks must reach below the root folder.
  EXPECT_EQ(planted.error(), "native sensor plane state folder refused: " + (root / "data").string() +
                                 " can be written by other users");
  fs::permissions(root / "data", fs::perms::owner_all);
  // A refusal is not remembered: once the modes are right, the next call succeeds.
  EXPECT_TRUE(sensor_plane_handle().ok());
}

}  // namespace
}  // namespace velk::sense
