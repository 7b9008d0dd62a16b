// The maintenance commands end to end through velk-invoke with their own
// maintenance, ledger and trends folders: the first status, a forced run of
// all six checks with what it records, the quiet second run, the clamping of
// a schedule change and its rejection when it cannot be saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A file that cannot be opened gives an empty list, so the callers' size checks catch a file that
// was not written. A line that does not parse fails the test and is left out.
std::vector<json::Value> json_lines(const fs::path& file) {
  std::vector<json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    // EXPECT, not ASSERT: gtest's fatal macros return without a value, which a function returning
    // a vector cannot do.
    EXPECT_TRUE(v.ok()) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// The three folders are set in the environment before a test starts its session, so the
// velk-invoke process started after that works in them.
class MaintenanceCommands : public ::testing::Test {
 protected:
  MaintenanceCommands() {
    env_.set("OSTEL_MAINTENANCE_ROOT", (dir_.path() / "maintenance").string());
    env_.set("OSTEL_LEDGER_ROOT", (dir_.path() / "ledger").string());
    env_.set("OSTEL_TRENDS_ROOT", (dir_.path() / "trends").string());
  }
  json::Value answer(velk::testing::InvokeSession& invoke, const std::string& line) {
    const std::string a = velk::testing::invoke_answer_word(invoke.call(line));
    EXPECT_THAT(a, StartsWith("ok ")) << a;
    return velk::testing::worded_json(a);
  }
  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
};

TEST_F(MaintenanceCommands, FirstStatusForcedRunAndQuietSecondRun) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, dir_.path());
  const json::Value status = answer(invoke, "maintenance_status {}");
  const json::Array& rows = status.find("schedule")->as_array();
  ASSERT_EQ(rows.size(), 6u);
  // The first four checks are weekly and the last two come every 30 days; the tests pick rows by
  // position, so they rely on this order.
  const std::uint64_t want[] = {7, 7, 7, 7, 30, 30};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i].find("frequencyDays")->as_uint(), want[i]);
    EXPECT_TRUE(rows[i].find("due")->as_bool());
    // A check that has not run yet is due without counting as missed, hence 0 periods here and a
    // null missedNote.
    EXPECT_EQ(rows[i].find("periodsMissed")->as_uint(), 0u);
  }
  EXPECT_EQ(status.find("dueCount")->as_uint(), 6u);
  EXPECT_TRUE(status.find("missedNote")->is_null());

  const json::Value run = answer(invoke, R"(maintenance_run_due {"forceAll":true})");
  EXPECT_EQ(run.find("trigger")->as_string(), "manual");
  const json::Array& ran = run.find("ran")->as_array();
  ASSERT_EQ(ran.size(), 6u) << json::encode(run);
  // A set drops repeats, so six ids in it prove that each check wrote a ledger entry of its own.
  std::set<std::string> ids;
  for (const json::Value& r : ran) {
    ASSERT_TRUE(r.find("ledgerEntryId")->is_string()) << json::encode(r);
    ids.insert(r.find("ledgerEntryId")->as_string());
  }
  EXPECT_EQ(ids.size(), 6u);
  // The ledger summary is the last of the six and counts the entries of the five before it; its
  // own is not among them, which is why the file below holds 6.
  EXPECT_EQ(ran[5].find("summary")->as_string(),
            "Ledger summary: 5 entries; 0 measured domain(s); 5 check(s) recorded under restraint.");
  // Nothing measured the posture here: no score of checks that did not run.
  EXPECT_EQ(ran[1].find("summary")->as_string(), "Posture not measured this run \xE2\x80\x94 no check could run.");
  EXPECT_FALSE(ran[1].find("needsAttention")->as_bool());

  const auto entries = json_lines(dir_.path() / "ledger" / "entries.jsonl");
  ASSERT_EQ(entries.size(), 6u);
  for (const json::Value& e : entries) {
    EXPECT_EQ(e.find("kind")->as_string(), "restraint");
    EXPECT_EQ(e.find("titleMetricKey")->as_string(), "m30.scheduled_maintenance.checks_run");
    EXPECT_TRUE(ids.contains(e.find("id")->as_string()));
  }
  // The whole run adds two trend samples, not one for each check.
  EXPECT_EQ(json_lines(dir_.path() / "trends" / "samples.jsonl").size(), 2u);

  // Without forceAll the schedule decides: the run just made has brought it up to date, so all six
  // are skipped.
  const json::Value again = answer(invoke, R"(maintenance_run_due {"trigger":"launch"})");
  EXPECT_EQ(again.find("trigger")->as_string(), "launch");
  EXPECT_EQ(again.find("summary")->as_string(), "No checks due \xE2\x80\x94 schedule is up to date.");
  EXPECT_EQ(again.find("skipped")->as_array().size(), 6u);
  EXPECT_EQ(answer(invoke, "maintenance_status {}").find("dueCount")->as_uint(), 0u);
}

TEST_F(MaintenanceCommands, ScheduleChangesAreClampedAndAFailedSaveIsRejected) {
  {
    velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, dir_.path());
    const json::Value high = answer(
        invoke, R"(maintenance_set_schedule {"update":{"kind":"softwareUpdates","frequencyDays":365,"enabled":true}})");
    // 365 days is cut to 90 and, below, 0 is raised to 1. Index 3 is softwareUpdates and index 2
    // backupStatus.
    EXPECT_EQ(high.find("schedule")->as_array()[3].find("frequencyDays")->as_uint(), 90u);
    const json::Value low = answer(
        invoke, R"(maintenance_set_schedule {"update":{"kind":"backupStatus","frequencyDays":0,"enabled":false}})");
    EXPECT_EQ(low.find("schedule")->as_array()[2].find("frequencyDays")->as_uint(), 1u);
    // The second change must leave the first in place.
    EXPECT_EQ(low.find("schedule")->as_array()[3].find("frequencyDays")->as_uint(), 90u);
    EXPECT_THAT(velk::testing::invoke_answer_word(invoke.call(R"(maintenance_set_schedule {"update":{"kind":"x"}})")),
                StartsWith("err "));
  }
  // A maintenance folder that cannot be written: its parent is a file.
  std::ofstream(dir_.path() / "blocker") << "x";
  // Changed before the new session is started, as a process gets its environment at its start.
  env_.set("OSTEL_MAINTENANCE_ROOT", (dir_.path() / "blocker" / "maintenance").string());
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, dir_.path());
  const std::string refused = velk::testing::invoke_answer_word(
      invoke.call(R"(maintenance_set_schedule {"update":{"kind":"softwareUpdates","frequencyDays":14,"enabled":true}})"));
  EXPECT_THAT(refused, StartsWith("err \"Could not save the maintenance schedule: ")) << refused;
  // The run keeps its answer and says the schedule was not saved.
  const json::Value run = answer(invoke, R"(maintenance_run_due {"trigger":"forceAll","forceAll":true})");
  EXPECT_EQ(run.find("trigger")->as_string(), "forceAll");
  EXPECT_NE(run.find("summary")->as_string().find(" Schedule not saved: "), std::string::npos);
}


// The backup check needs attention on this machine (nothing can be
// verified), so it shows the notice rule: once, then suppressed within the
// week, then again once the last notice is eight days old or unreadable.
TEST_F(MaintenanceCommands, AnAttentionResultNotifiesOncePerWeek) {
  // The run may hold notices of other checks, so those are passed over and only backupStatus is
  // counted.
  const auto backup_notices = [](const json::Value& run) {
    std::size_t n = 0;
    for (const json::Value& notice : run.find("notices")->as_array()) {
      if (notice.find("kind")->as_string() != "backupStatus") continue;
      EXPECT_EQ(notice.find("message")->as_string(),
                "Weekly Backup status check: Backup could not be verified this run (not the same as no backup).");
      ++n;
    }
    return n;
  };
  const auto suppressed = [](const json::Value& run) {
    const json::Array& texts = run.find("suppressedNotices")->as_array();
    // count_if gives a signed count, so the result is compared with 1 and not 1u.
    return std::count_if(texts.begin(), texts.end(), [](const json::Value& t) {
      return t.as_string() == "Backup status check \xE2\x80\x94 needs attention (notice already sent this week)";
    });
  };
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, dir_.path());
  // Forcing is needed: after the first run the checks are no longer due, and a plain run would
  // skip them without reaching the notice rule.
  const std::string force = R"(maintenance_run_due {"forceAll":true})";
  const json::Value first = answer(invoke, force);
  EXPECT_EQ(backup_notices(first), 1u);
  // The backup check is sure to need attention, while the results of others may vary, so 1 to 6 is
  // accepted.
  EXPECT_THAT(first.find("summary")->as_string(), ::testing::MatchesRegex("6 check\\(s\\) completed: [1-6] item\\(s\\) need attention\\."));
  const json::Value second = answer(invoke, force);
  EXPECT_EQ(backup_notices(second), 0u);
  EXPECT_EQ(suppressed(second), 1);

  const fs::path notify = dir_.path() / "maintenance" / "notify.json";
  for (const char* last : {"2000-01-01T00:00:00+00:00", "not a time"}) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next run. The key is written BackupStatus, though the notices spell the kind
    // backupStatus.
    std::ofstream(notify, std::ios::trunc) << "{\n  \"BackupStatus\": \"" << last << "\"\n}";
    const json::Value again = answer(invoke, force);
    EXPECT_EQ(backup_notices(again), 1u) << last;
    EXPECT_EQ(suppressed(again), 0) << last;
  }
}

}  // namespace
}  // namespace velk::commands
