// The smart-scan commands end to end through velk-invoke, with the profile,
// temporary and quarantine folders inside a test folder and the events the
// scan sends written to a file. Here no posture check can run (there is no
// PowerShell), so the posture is 0 and "critical".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::smart_scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class SmartScanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp());
    fs::create_directories(profile() / "Downloads");
    env_.set("LOCALAPPDATA", (home() / "local").string());
    env_.set("APPDATA", (home() / "roaming").string());
    env_.set("USERPROFILE", profile().string());
    env_.set("OSTEL_QUARANTINE_ROOT", (home() / "quarantine").string());
    env_.set("TEMP", temp().string());
    env_.set("TMPDIR", temp().string());
    env_.set("VELK_INVOKE_EVENTS", events_file().string());
  }
  fs::path home() const { return fs::canonical(home_.path()); }
  fs::path profile() const { return home() / "profile"; }
  fs::path temp() const { return home() / "temp"; }
  fs::path events_file() const { return home() / "events.jsonl"; }

  std::string call(velk::testing::InvokeSession& s, const std::string& line) {
    return velk::testing::invoke_answer_word(s.call(line));
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }
  static std::string compact(const json::Value& v) {
    json::Writer w;
    w.value(v);
    return w.take();
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(SmartScanCommands, TheScanAnswersTenRowsSentAsEventsAndTheCleanupScanAnswer) {
  // One large old file in Downloads, which both declutter runs list.
  const fs::path big = profile() / "Downloads" / "old.iso";
  ASSERT_TRUE(velk::testing::write_sized_file(big, 52'428'800));
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
  ASSERT_TRUE(velk::testing::write_sized_file(temp() / "big", 1'048'576));

  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const std::string a = call(s, "smart_scan_run");
  ASSERT_THAT(a, StartsWith("ok {\"steps\":["));
  const json::Value r = parsed(a);

  std::vector<std::string> rows;
  for (const json::Value& row : r.find("steps")->as_array()) {
    rows.push_back(row.find("id")->as_string() + " " + row.find("status")->as_string());
  }
  EXPECT_THAT(rows, ElementsAre("metrics run", "metrics ok", "cleanup run", "cleanup ok", "declutter run",
                                "declutter ok", "posture run", "posture ok", "privacy run", "privacy ok"));

  // Every row went out as one "smart-scan-progress" event, in order.
  std::vector<std::string> events;
  const std::string sent = velk::testing::read_file(events_file());
  for (std::string_view line : velk::split(sent, '\n')) {
    if (line.empty()) continue;
    auto e = json::parse(line);
    ASSERT_TRUE(e.ok()) << line;
    EXPECT_EQ(e->find("event")->as_string(), "smart-scan-progress");
    events.push_back(compact(*e->find("payload")));
  }
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], compact(r.find("steps")->as_array()[i]));

  // The embedded catalogue is what cleanup_scan answers, but for its time.
  json::Value cleanup = *r.find("cleanup");
  json::Value scanned = parsed(call(s, "cleanup_scan"));
  ASSERT_TRUE(scanned.is_object());
  const auto untimed = [](json::Value& v) {
    std::erase_if(v.as_object(), [](const json::Member& m) { return m.first == "scannedAt"; });
  };
  untimed(cleanup);
  untimed(scanned);
  EXPECT_EQ(compact(cleanup), compact(scanned));
  EXPECT_EQ(r.find("reclaimableBytes")->as_uint(), 1'048'576u);

  EXPECT_EQ(r.find("largeOldCount")->as_uint(), 1u);
  EXPECT_EQ(r.find("steps")->as_array()[5].find("summary")->as_string(), "1 large/old \xC2\xB7 0 duplicate groups");
  EXPECT_EQ(r.find("postureScore")->as_uint(), 0u);
  // No posture check can run on this host: the posture is unknown, not
  // critical, and draws no advice.
  EXPECT_EQ(r.find("postureVerdict")->as_string(), "unknown");

  const auto& recommendations = r.find("recommendations")->as_array();
  EXPECT_EQ(recommendations.size(), 1u);  // the large & old list
  EXPECT_EQ(r.find("summary")->as_string(),
            "Smart Scan complete \xE2\x80\x94 1.0 MB itemised reclaimable, posture 0, " +
                std::to_string(recommendations.size()) +
                " recommendation(s). Nothing was deleted; use ConfirmModal per reclaim.");
  EXPECT_TRUE(r.find("metricsBefore")->is_object());
  EXPECT_TRUE(fs::exists(big));  // nothing is changed
}

TEST_F(SmartScanCommands, TheEmptyDeltaIsTheFixedObject) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  EXPECT_EQ(call(s, "smart_scan_empty_delta"),
            R"(ok {"bytesReclaimed":0,"categories":[],"quarantineBatchIds":[],"startupDisabled":[],)"
            R"("maintenanceRun":[],"privacyActions":[],"note":""})");
}

}  // namespace
}  // namespace velk::commands::smart_scan
