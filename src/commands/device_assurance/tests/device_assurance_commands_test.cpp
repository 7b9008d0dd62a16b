// The case commands end to end through velk-invoke, as a new user would meet
// them: an empty store folder, one process a command.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assurance/case_model/device_case.h"
#include "invoke_fixture.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/strings.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

using namespace velk::testing::device_assurance;
using velk::testing::read_file;
using velk::testing::write_file;

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class DeviceAssuranceCommands : public DeviceAssuranceInvoke {};

TEST_F(DeviceAssuranceCommands, ANewStoreCountsNothingAndTheFirstCaseIsNumberOne) {
  // The root folder exists but is empty, so the status call must itself make the "cases" folder
  // that is checked below.
  fs::create_directories(root());
  const Value status = resolved({"device_assurance_status", "{}"});
  EXPECT_EQ(status.find("caseCount")->as_uint(), 0u);
  EXPECT_EQ(status.find("storePath")->as_string(), root().string());
  EXPECT_EQ(status.find("phase")->as_string(), "C");
  EXPECT_TRUE(fs::is_directory(root() / "cases"));

  // The number is padded to six digits and follows the current year.
  const std::string id = "VELK-" + this_year() + "-000001";
  const Value created = resolved({"device_assurance_create_case", kCreate});
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(created.find("caseId")->as_string(), id);
  EXPECT_EQ(created.find("status")->as_string(), "draft");
  // The key is built from trimmed, lower-case parts joined by bars: " Acme " enters it as "acme"
  // and "Book 14" as "book 14". The fields themselves are left untouched.
  EXPECT_EQ(created.find("identity")->find("internalKey")->as_string(), "acme|book 14|sn-77ab");
  EXPECT_EQ(created.find("identity")->find("manufacturer")->as_string(), " Acme ");  // kept as given
  EXPECT_TRUE(created.find("velkDeviceIndex")->is_null());

  // The file is the answered case in the store's indented form.
  auto answered = velk::json::decode<velk::assurance::DeviceCase>(created);
  // This must stop the test on failure, because the decoded case is dereferenced for the
  // comparison with the file.
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(read_file(root() / "cases" / (id + ".json")), velk::assurance::serialize_device_case_pretty(*answered));
  // The counter file holds the year and the last number given out, not the next one.
  EXPECT_EQ(read_file(root() / "case_counter.txt"), this_year() + ":1");

  const std::vector<std::string> lines = log_lines();
  // Creating a case logs exactly one event, which shares the case's creation time, technician and
  // device key.
  ASSERT_EQ(lines.size(), 1u);
  const Value event = *velk::json::parse(lines[0]);
  EXPECT_EQ(event.find("kind")->as_string(), "case_created");
  EXPECT_EQ(event.find("summary")->as_string(), "VELK Case " + id + " created");
  EXPECT_EQ(event.find("detail")->as_string(), "Purpose: PurchaseEvaluation");
  EXPECT_EQ(event.find("operator")->as_string(), "T");
  EXPECT_EQ(event.find("deviceKey")->as_string(), "acme|book 14|sn-77ab");
  EXPECT_EQ(event.find("at")->as_string(), created.find("createdAt")->as_string());
  EXPECT_TRUE(event.find("eventId")->as_string().ends_with("-0"));

  EXPECT_EQ(resolved({"device_assurance_status", "{}"}).find("caseCount")->as_uint(), 1u);
  EXPECT_EQ(resolved({"device_assurance_list_cases", "{}"}).as_array().size(), 1u);
}

TEST_F(DeviceAssuranceCommands, TheCounterIsFollowedButNeverReplacesACase) {
  const std::string year = this_year();
  fs::create_directories(root() / "cases");
  // With 41 as the last number given out, the next case is 42.
  write_file(root() / "case_counter.txt", year + ":41");
  EXPECT_EQ(resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string(),
            "VELK-" + year + "-000042");

  // A counter set back onto a number whose case exists.
  const fs::path existing = root() / "cases" / ("VELK-" + year + "-000042.json");
  const std::string kept = read_file(existing);
  // Set back to 41, the counter leads to 42 again. That file exists, so creation moves on to 43,
  // leaves the old case as it was and stores 43 as the new last number.
  write_file(root() / "case_counter.txt", year + ":41");
  EXPECT_EQ(resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string(),
            "VELK-" + year + "-000043");
  EXPECT_EQ(read_file(existing), kept);
  EXPECT_EQ(read_file(root() / "case_counter.txt"), year + ":43");
}

TEST_F(DeviceAssuranceCommands, CasesAreFoundByTheirTrimmedIdAndNamedAsTypedWhenMissing) {
  const std::string id = resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string();
  // Blanks around the id are trimmed before the lookup, and the answer carries the stored id.
  EXPECT_EQ(resolved({"device_assurance_get_case", R"({"caseId":"  )" + id + R"( "})"}).find("caseId")->as_string(),
            id);
  // The message repeats the id as typed, blanks included, although the lookup trims it.
  EXPECT_EQ(rejected({"device_assurance_get_case", R"({"caseId":" VELK-1999-000001 "})"}),
            "Case not found:  VELK-1999-000001 ");
  // An id becomes a file name under "cases", so one with a path separator is refused as invalid
  // and not reported as missing.
  EXPECT_EQ(rejected({"device_assurance_get_case", R"({"caseId":"a/b"})"}), "Invalid case id.");
  EXPECT_EQ(rejected({"device_assurance_list_events", R"({"caseId":" "})"}), "Case id is required.");
  const std::string bad = rejected({"device_assurance_create_case", R"({"request":{"technician":"T"}})"});
  // The decoder stops at the missing purpose, so the command never sees this request.
  EXPECT_EQ(bad, "invalid args `request` for command `device_assurance_create_case`: missing field `purpose`");
}

TEST_F(DeviceAssuranceCommands, AppendedEventsAreCheckedTrimmedAndListedUnderTheirExactCase) {
  const Value c = resolved({"device_assurance_create_case", kCreate});
  const std::string id = c.find("caseId")->as_string();
  // The values are pasted into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  const auto request = [&](const std::string& case_id, const std::string& kind, const std::string& summary) {
    return R"({"request":{"caseId":")" + case_id + R"(","kind":")" + kind + R"(","summary":")" + summary + R"("}})";
  };
  // The kind is empty as well, yet the missing case is what gets reported: the case is looked up
  // before the kind is checked.
  EXPECT_EQ(rejected({"device_assurance_append_event", request("VELK-1999-000009", "", "s")}),
            "Case not found: VELK-1999-000009");
  EXPECT_EQ(rejected({"device_assurance_append_event", request(id, " ", "s")}), "Event kind is required.");
  EXPECT_EQ(rejected({"device_assurance_append_event", request(id, "note", "   ")}), "Event summary is required.");
  EXPECT_EQ(log_lines().size(), 1u);  // nothing written by the refusals

  const Value e = resolved({"device_assurance_append_event", request(id, "  note  ", " checked ")});
  EXPECT_EQ(e.find("kind")->as_string(), "note");
  EXPECT_EQ(e.find("summary")->as_string(), "checked");
  EXPECT_EQ(e.find("operator")->as_string(), "T");  // the case's technician
  // Appending also updates the case: its updatedAt becomes the time of the event.
  EXPECT_EQ(resolved({"device_assurance_get_case", R"({"caseId":")" + id + R"("})"}).find("updatedAt")->as_string(),
            e.find("at")->as_string());
  // The answer is, byte for byte, the last line of the log.
  EXPECT_EQ(velk::json::encode(e), log_lines().back());

  // Logged under the padded id as given: not an event of the case's own id.
  resolved({"device_assurance_append_event", request(" " + id + " ", "note", "padded")});
  const Value listed = resolved({"device_assurance_list_events", R"({"caseId":")" + id + R"("})"});
  // The log now holds three events, but the padded one is left out: the case lookup trims the id,
  // while the listing compares the logged id exactly.
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.as_array()[0].find("kind")->as_string(), "case_created");
  EXPECT_EQ(listed.as_array()[1].find("summary")->as_string(), "checked");
}

TEST_F(DeviceAssuranceCommands, APassportGathersTheEventsOfEveryCaseOfOneDevice) {
  // Two cases are opened with the same identity and so share one device key; a third without any
  // identity must stay out of the passport.
  const std::string first = resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string();
  const std::string second = resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string();
  resolved({"device_assurance_create_case", R"({"request":{"purpose":"other"}})"});  // no device key
  const Value p = resolved({"device_assurance_passport", R"({"deviceKey":"  acme|book 14|sn-77ab "})"});
  EXPECT_EQ(p.find("deviceKey")->as_string(), "acme|book 14|sn-77ab");
  // One case_created event from each of the two linked cases.
  EXPECT_EQ(p.find("events")->as_array().size(), 2u);
  ASSERT_EQ(p.find("linkedCaseIds")->as_array().size(), 2u);
  // Linked cases are listed in the order in which they were created.
  EXPECT_EQ(p.find("linkedCaseIds")->as_array()[0].as_string(), first);
  EXPECT_EQ(p.find("linkedCaseIds")->as_array()[1].as_string(), second);
  EXPECT_EQ(p.find("identity")->find("model")->as_string(), "Book 14");
  EXPECT_EQ(rejected({"device_assurance_passport", R"({"deviceKey":" "})"}), "device_key is required.");
  // An unknown device is no error: it answers an empty passport with blank identity fields,
  // whereas a blank key is refused.
  const Value none = resolved({"device_assurance_passport", R"({"deviceKey":"nobody"})"});
  EXPECT_TRUE(none.find("events")->as_array().empty());
  EXPECT_EQ(none.find("identity")->find("manufacturer")->as_string(), "");
}

// The numbering has to hold between processes, not just between threads, since each command runs
// in a process of its own.
TEST_F(DeviceAssuranceCommands, ProcessesCreatingAtOnceGetDistinctNumbersAndKeepEverything) {
  constexpr int kProcesses = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    // All the children are started before any is waited for, so that they compete for the store.
    // The index gives each one its own output file.
    pids.push_back(velk::testing::start_child(invoke_start({"device_assurance_create_case", kCreate}, std::to_string(i))));
  }
  std::set<std::string> ids;
  for (int i = 0; i < kProcesses; ++i) {
    // The long limit leaves room for processes that must wait their turn at the store.
    ASSERT_EQ(velk::testing::wait_child(pids[i], std::chrono::minutes(3)), 0);
    const std::string out = read_file(output_path(std::to_string(i)));
    auto v = velk::json::parse(out);
    ASSERT_TRUE(v.ok() && v->find("resolved")) << out;
    ids.insert(v->find("resolved")->find("caseId")->as_string());
  }
  // The set merges equal ids, so a size of 8 means that no number was given out twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(log_lines().size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(resolved({"device_assurance_list_cases", "{}"}).as_array().size(), static_cast<std::size_t>(kProcesses));
  // Eight cases leave the counter at 8, so no number was skipped either.
  EXPECT_EQ(read_file(root() / "case_counter.txt"), this_year() + ":" + std::to_string(kProcesses));
}

TEST_F(DeviceAssuranceCommands, ABusyStoreRefusesAndWritesNothing) {
  // The root must exist first, because the holder's lock file is placed in it.
  fs::create_directories(root());
  // A separate process holds the lock, as a second running program would, and prints "held" to its
  // output file once it has it.
  const pid_t holder = velk::testing::start_child(
      {VELK_LOCK_HOLDER_PATH, {(root() / "store.lock").string()}, {}, {}, tmp.path() / "held", tmp.path() / "held.err"});
  // Polls up to 200 times at 20 ms, about 4 seconds. Without this wait the create could run before
  // the lock is taken and succeed.
  for (int i = 0; i < 200 && read_file(tmp.path() / "held").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(read_file(tmp.path() / "held"), "held\n");
  // The escaped bytes are the UTF-8 form of a long dash.
  EXPECT_EQ(rejected({"device_assurance_create_case", kCreate}), "Device-assurance store is busy \xE2\x80\x94 try again.");
  velk::testing::stop_child(holder);
  // With no counter, log or cases folder present, the refusal must have come before the first
  // write, so there is nothing to undo.
  EXPECT_FALSE(fs::exists(root() / "case_counter.txt"));
  EXPECT_FALSE(fs::exists(root() / "passport_events.jsonl"));
  EXPECT_FALSE(fs::exists(root() / "cases"));
}

}  // namespace
