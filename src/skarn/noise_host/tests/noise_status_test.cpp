// The decoy status file: its compact form, and the status command's lenient,
// report-only reading of it.
#include "skarn/noise_host/noise_status.h"

#include <gtest/gtest.h>

#include <string>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::skarn {
namespace {

using velk::testing::write_file;

// Milliseconds, the unit of the status file's timestamps. Every time below is an offset from this
// fixed value, so no test reads the clock: kNow - 10 is the 1699999999990 in the expected text.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A filled status shared by the tests. The two kinds differ in support and note so that both a
// filled and an empty note get serialized, and the single recent signal lets a test tell a kept
// list from a dropped one.
NoiseStatus host_status() {
  NoiseStatus s;
  s.running = true;
  s.objects_active = 4;
  s.max_objects = 48;
  s.disk_bytes = 3000;
  s.resonance_hits_last_hour = 1;
  s.suspicion = 0.36;
  s.kinds = {noise::NoiseKindStatus{"temp_file", 3, "real", ""},
             noise::NoiseKindStatus{"shared_memory", 0, "stub", "named shared memory is built for Linux /dev/shm only"}};
  s.recent = {ResonanceSignal{"0123456789ab", 0, ResonanceAction::Connect, kNow - 10, 0.36}};
  s.updated_ms = kNow;
  return s;
}

TEST(NoiseStatusFile, CompactTextInKeyOrder) {
  // The comparison is byte for byte, so a reordered key, added whitespace or a different number
  // format fails the test.
  const Result<std::string> text = serialize_noise_status(host_status());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"running":true,"mode":"audit","enforcement":false,"objectsActive":4,"maxObjects":48,"diskBytes":3000,)"
            R"("resonanceHitsLastHour":1,"intensity":"Low","suspicion":0.36,"kinds":[{"kind":"temp_file","active":3,)"
            R"("support":"real","note":""},{"kind":"shared_memory","active":0,"support":"stub","note":"named shared )"
            R"(memory is built for Linux /dev/shm only"}],"recent":[{"noiseId":"0123456789ab","pid":0,"action":"Connect",)"
            R"("timestamp":1699999999990,"confidence":0.36}],"updatedMs":1700000000000})");
  // The defaults are written out in full: empty lists stay as [], and a zero suspicion is 0.0,
  // which keeps it a floating-point number in the text.
  EXPECT_EQ(*serialize_noise_status(NoiseStatus{}),
            R"({"running":false,"mode":"audit","enforcement":false,"objectsActive":0,"maxObjects":0,"diskBytes":0,)"
            R"("resonanceHitsLastHour":0,"intensity":"Low","suspicion":0.0,"kinds":[],"recent":[],"updatedMs":0})");
  NoiseStatus bad = host_status();
  // JSON has no way to write infinity, so the whole serialization has to fail rather than put out
  // a broken number.
  bad.suspicion = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(serialize_noise_status(bad));
}

TEST(NoiseStatusFile, WrittenThroughItsTemporaryAndReadBack) {
  velk::testing::TempDir dir;
  const auto path = dir.path() / "skarn" / "noise-status.json";
  // A leftover temporary must neither block the write nor survive it, so the next write after an
  // interrupted one cleans up by itself.
  write_file(dir.path() / "skarn" / "noise-status.tmp", "left by a crash");
  ASSERT_TRUE(write_noise_status(path, host_status()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "skarn" / "noise-status.tmp"));
  // The report is not a plain round trip. The file holds mode "audit" and two kinds, yet the
  // reader returns "report only" and no kinds, while the recent signals come back equal.
  const NoiseStatus read = noise_status_report(path, kNow);
  EXPECT_TRUE(read.running);
  EXPECT_EQ(read.objects_active, 4u);
  EXPECT_EQ(read.mode, "report only");
  EXPECT_TRUE(read.kinds.empty());
  EXPECT_EQ(read.recent, host_status().recent);
}

TEST(NoiseStatusCommand, ReadsLenientlyAndOnlyEverReports) {
  velk::testing::TempDir dir;
  const auto path = dir.path() / "noise-status.json";
  // The file does not exist yet. That is no error: the result is a default status, apart from its
  // mode.
  const NoiseStatus none = noise_status_report(path, kNow);
  EXPECT_EQ(*serialize_noise_status(none),
            R"({"running":false,"mode":"report only","enforcement":false,"objectsActive":0,"maxObjects":0,)"
            R"("diskBytes":0,"resonanceHitsLastHour":0,"intensity":"Low","suspicion":0.0,"kinds":[],"recent":[],)"
            R"("updatedMs":0})");

  const std::string host = *serialize_noise_status(host_status());
  // One file text read at one moment, with the three values that vary between cases. What holds
  // for every case is checked in the loop instead.
  struct Case {
    std::string text;
    std::uint64_t now;
    bool running;
    std::uint64_t active;
    std::size_t recent;
  };
  const std::string stamp = std::to_string(kNow);
  // A status is fresh up to and including 30'000 ms of age. One millisecond more clears running
  // and the active count but keeps the recent entry. Unknown keys and leading whitespace are
  // accepted, and a missing key takes its default, while text that cannot be read as a status
  // gives the same values as no file. The array form is positional, so its fourth element, 3, is
  // the active count.
  const Case cases[] = {
      {host, kNow + 30'000, true, 4, 1},
      {host, kNow + 30'001, false, 0, 1},  // stale: the other values stay
      {host, kNow - 5'000, true, 4, 1},    // from the future: fresh
      {"  \n" + host, kNow, true, 4, 1},
      {R"({"running":true,"updatedMs":)" + stamp + "}", kNow, true, 0, 0},
      {R"({"running":true,"extra":[1,2],"objectsActive":2,"updatedMs":)" + stamp + "}", kNow, true, 2, 0},
      {R"({"running":true,"running":true,"updatedMs":)" + stamp + "}", kNow, false, 0, 0},  // a key twice
      {R"({"running":true,"recent":[{"noiseId":"a","pid":1,"action":"Read","timestamp":1}],"updatedMs":)" + stamp +
           "}",
       kNow, false, 0, 0},  // a recent entry without confidence
      {R"({"running":true,"recent":[{"noiseId":"a","pid":1,"action":"Peek","timestamp":1,"confidence":0.5}]})", kNow,
       false, 0, 0},
      {R"([true,"audit",true,3,48,0,0,"High",0.9,[],[],)" + stamp + "]", kNow, true, 3, 0},
      {R"([true,"audit",true,3])", kNow, false, 0, 0},  // an array needs all twelve
      {"not json", kNow, false, 0, 0},
      {"", kNow, false, 0, 0},
  };
  // Each case overwrites the same path, so a value carried over from the case before would show up
  // as a mismatch.
  for (const Case& c : cases) {
    write_file(path, c.text);
    const NoiseStatus s = noise_status_report(path, c.now);
    EXPECT_EQ(s.running, c.running) << c.text;
    EXPECT_EQ(s.objects_active, c.active) << c.text;
    EXPECT_EQ(s.recent.size(), c.recent) << c.text;
    // These three hold for unreadable and stale texts too, not just for a good file.
    EXPECT_EQ(s.mode, "report only");
    EXPECT_FALSE(s.enforcement);
    EXPECT_TRUE(s.kinds.empty());
  }
  write_file(path, R"({"running":true,"mode":"audit","enforcement":true,"intensity":"High","suspicion":0.9,)"
                   R"("kinds":[{"kind":"temp_file","active":1,"support":"real","note":""}],"updatedMs":)" +
                       stamp + "}");
  // The file claims enforcement and lists a kind. Intensity and suspicion are taken from it, but
  // the claim and the kinds are not, so a file cannot make the command report enforcement.
  const NoiseStatus enforcing = noise_status_report(path, kNow);
  EXPECT_EQ(enforcing.intensity, NoiseIntensity::High);
  EXPECT_DOUBLE_EQ(enforcing.suspicion, 0.9);
  EXPECT_FALSE(enforcing.enforcement);
  EXPECT_TRUE(enforcing.kinds.empty());
}

}  // namespace
}  // namespace velk::skarn
