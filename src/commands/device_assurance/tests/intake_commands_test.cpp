// An intake, the cosmetic grade, the two checks and the refurbishment start
// end to end through velk-invoke, on a case made by
// device_assurance_create_case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "invoke_fixture.h"

namespace {

using namespace velk::testing::device_assurance;

// A quick intake whose identity, vitals, storage and security steps went
// well: 96% memory in use, posture 72 "Fair", and the volumes' statuses.
std::string save_request(const std::string& id, const std::string& statuses) {
  // The id goes in twice, once for the request and once inside the snapshot. `statuses` is pasted
  // as it stands between the brackets of diskSmartStatuses, so callers pass JSON text with its
  // quotes: "OK" for one volume, or several quoted words parted by commas.
  return R"({"request":{"caseId":")" + id + R"(","snapshot":{"schemaVersion":1,"caseId":")" + id +
         R"(","mode":"quick","startedAt":"2030-01-01T10:00:00+00:00","finishedAt":"2030-01-01T10:05:00+00:00",)"
         R"("steps":[{"id":"identity","label":"Identity","status":"ok","summary":""},)"
         R"({"id":"vitals","label":"Vitals","status":"ok","summary":""},)"
         R"({"id":"storage","label":"Storage","status":"ok","summary":""},)"
         R"({"id":"security","label":"Security","status":"ok","summary":""}],)"
         R"("postureScore":72,"postureVerdict":"Fair","batterySummary":null,"threatSummary":null,)"
         R"("vitalsSummary":"RAM 96%","diskSummary":null,"identitySummary":"Acme Book 14",)"
         R"("batteryPresent":null,"batteryPercent":87,"batteryMaxCapacityPct":null,"diskSmartStatuses":[)" +
         statuses +
         R"(],"threatHitCount":null,"persistenceElevatedCount":null,"vitalsMemUsedPct":96,)"
         R"("peripheralSummary":null},)"
         R"("identity":{"manufacturer":"Acme","model":"Book 14","serialPublic":"SN-77AB"}}})";
}

// Some commands take the bare caseId built here, while others want it wrapped in a `request`
// object, which the tests write out themselves. The id is not escaped, so it must hold no quote or
// backslash.
std::string case_arg(const std::string& id) { return R"({"caseId":")" + id + R"("})"; }

class IntakeCommands : public DeviceAssuranceInvoke {
 protected:
  // Every test starts here, so the log already holds a case_created event before the test's own
  // first command. The technician "T" in kCreate is the name later events and stages carry when no
  // other operator is given.
  std::string create() { return resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string(); }
  // log_lines drops empty lines, so the newline at the end of the log does not hide the last
  // event. At least one event must exist, because back() on an empty vector is undefined; create()
  // provides it.
  Value last_event() { return *velk::json::parse(log_lines().back()); }
  // The kinds come out in the order of the file, so comparing the whole vector checks order and
  // absence of extra events as well as presence.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const std::string& l : log_lines()) out.push_back(velk::json::parse(l)->find("kind")->as_string());
    return out;
  }
  // The result is a reference into `c`, so the case must be a named value that outlives it, not a
  // temporary. The index is not checked here; the checklist test first asserts that there are 12
  // stages.
  static const Value& stage(const Value& c, std::size_t i) {
    return c.find("refurbishment")->find("stages")->as_array()[i];
  }
};

TEST_F(IntakeCommands, AGoodQuickIntakeIsScoredLoggedAndStored) {
  const std::string id = create();
  // This step is what puts intake_started in the log between case_created and intake_complete.
  // Saving does not depend on it: other tests save an intake straight after creating the case.
  const Value running = resolved({"device_assurance_mark_running", case_arg(id)});
  EXPECT_EQ(running.find("status")->as_string(), "assessment_in_progress");

  const Value c = resolved({"device_assurance_save_intake", save_request(id, R"("OK")")});
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.find("velkDeviceIndex")->as_uint(), 81u);
  EXPECT_EQ(c.find("assessment")->find("technicalGrade")->as_string(), "good");
  EXPECT_EQ(c.find("assessment")->find("index")->find("overallRisk")->as_string(), "low");
  EXPECT_EQ(c.find("status")->as_string(), "assessment_complete");
  // The summary counts the steps by status: all four in save_request are "ok", hence 4 ok and 0
  // failed. The escaped bytes are the UTF-8 forms of an em dash and a middle dot.
  EXPECT_EQ(c.find("lastIntakeSummary")->as_string(),
            "quick mode \xE2\x80\x94 4 ok / 0 failed \xC2\xB7 index 81/100");
  EXPECT_EQ(c.find("lastIntakeAt")->as_string(), "2030-01-01T10:05:00+00:00");
  // The key is the three identity fields in lower case joined by bars, so Acme, Book 14 and
  // SN-77AB give acme|book 14|sn-77ab.
  EXPECT_EQ(c.find("identity")->find("internalKey")->as_string(), "acme|book 14|sn-77ab");

  // One save writes two events, completion first and then the score. The lookups of lines[2] and
  // lines[3] below rest on this order.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"case_created", "intake_started", "intake_complete",
                                               "assessment_scored"}));
  const std::vector<std::string> lines = log_lines();
  const Value complete = *velk::json::parse(lines[2]);
  EXPECT_EQ(complete.find("summary")->as_string(), c.find("lastIntakeSummary")->as_string());
  // Battery reads n/a although the request carries batteryPercent 87, because batterySummary is
  // null. The threat part is n/a in the same way, and Fair is the postureVerdict.
  EXPECT_EQ(complete.find("detail")->as_string(),
            "Posture: Fair \xC2\xB7 Battery: n/a \xC2\xB7 Threats: n/a");
  const Value scored = *velk::json::parse(lines[3]);
  EXPECT_EQ(scored.find("summary")->as_string(), "VELK Device Index 81/100 \xC2\xB7 technical Good");
  EXPECT_EQ(scored.find("detail")->as_string(),
            "algorithm 1.0.0 \xC2\xB7 risk Low \xC2\xB7 " +
                c.find("assessment")->find("recommendedAction")->as_string());
  // The event and the case must carry the very same timestamp, so a second clock reading for
  // either of them would break this.
  EXPECT_EQ(scored.find("at")->as_string(), c.find("updatedAt")->as_string());
  EXPECT_EQ(scored.find("operator")->as_string(), "T");

  // The stored snapshot comes back compact with all its keys, as received.
  const Value snapshot = resolved({"device_assurance_get_intake", case_arg(id)});
  ASSERT_TRUE(snapshot.is_object());
  // The count includes the keys sent as null, such as batterySummary and peripheralSummary.
  // Leaving nulls out when storing would make it smaller than the 21 keys save_request writes.
  EXPECT_EQ(snapshot.as_object().size(), 21u);
  // The request sends 87 and the answer has 87.0, so the field is held as a floating-point number.
  // The raw answer text is searched because the exact spelling is the point here.
  EXPECT_NE(invoke({"device_assurance_get_intake", case_arg(id)}).find(R"("batteryPercent":87.0)"),
            std::string::npos);
}

TEST_F(IntakeCommands, AFailingVolumeBlocksThePurchase) {
  const std::string id = create();
  // The failing volume comes last, after an unknown and a good one, so a check that looked at the
  // first status alone, or stopped at the first good one, would fail this test.
  const Value c = resolved({"device_assurance_save_intake", save_request(id, R"("Unknown","OK","Pred Fail")")});
  ASSERT_TRUE(c.is_object());
  const auto& flags = c.find("assessment")->find("redFlags")->as_array();
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags[0].find("id")->as_string(), "rf-storage-fail");
  EXPECT_EQ(flags[0].find("severity")->as_string(), "critical");
  EXPECT_EQ(c.find("assessment")->find("technicalGrade")->as_string(), "not_suitable");
  // The same request with one good volume ends in assessment_complete. The critical flag is what
  // turns the status into decision_required, even before the purchase check runs.
  EXPECT_EQ(c.find("status")->as_string(), "decision_required");

  const Value decided = resolved({"device_assurance_run_pre_purchase", case_arg(id)});
  const Value& d = *decided.find("prePurchase");
  EXPECT_EQ(d.find("outcome")->as_string(), "not_recommended");
  // The critical flag must be the sole reason given, and its linked id leads back to the flag
  // raised by the intake.
  ASSERT_EQ(d.find("reasons")->as_array().size(), 1u);
  EXPECT_EQ(d.find("reasons")->as_array()[0].find("code")->as_string(), "critical_red_flag");
  EXPECT_EQ(d.find("reasons")->as_array()[0].find("linkedFlagIds")->as_array()[0].as_string(), "rf-storage-fail");
  EXPECT_EQ(decided.find("status")->as_string(), "decision_required");
  EXPECT_EQ(last_event().find("kind")->as_string(), "pre_purchase_decided");
  // The log writes the outcome as NotRecommended, while the case's JSON has not_recommended. The
  // escaped bytes are a right arrow in UTF-8.
  EXPECT_EQ(last_event().find("summary")->as_string(), "Pre-Purchase Check \xE2\x86\x92 NotRecommended");
}

TEST_F(IntakeCommands, GradingACaseWithoutIntakeGivesABaselineThatNeedsReview) {
  const std::string id = create();
  const Value c = resolved({"device_assurance_set_cosmetic",
                            R"({"request":{"caseId":")" + id +
                                R"(","cosmeticGrade":"not_suitable","cosmeticNotes":"  cracked lid\n"}})"});
  ASSERT_TRUE(c.is_object());
  const Value& a = *c.find("assessment");
  EXPECT_EQ(a.find("cosmeticGrade")->as_string(), "not_suitable");
  // In the raw literal \n is a JSON escape, so the command receives a real newline. The notes lose
  // it together with the leading spaces, and the event's detail holds the same trimmed text.
  EXPECT_EQ(a.find("cosmeticNotes")->as_string(), "cracked lid");
  // Grading alone still creates an assessment with an index object. Its overall value is null and
  // its eight dimensions are listed as unavailable, rather than being left out or scored as zero.
  EXPECT_TRUE(a.find("index")->find("overall")->is_null());
  ASSERT_EQ(a.find("index")->find("dimensions")->as_array().size(), 8u);
  for (const Value& dim : a.find("index")->find("dimensions")->as_array()) {
    EXPECT_FALSE(dim.find("available")->as_bool());
  }
  // Even the worst cosmetic grade leaves the case a draft; it is the purchase check below that
  // moves it to decision_required.
  EXPECT_EQ(c.find("status")->as_string(), "draft");
  EXPECT_TRUE(c.find("velkDeviceIndex")->is_null());
  EXPECT_EQ(last_event().find("summary")->as_string(), "Cosmetic grade set to NotSuitable");
  EXPECT_EQ(last_event().find("detail")->as_string(), "cracked lid");

  const Value decided = resolved({"device_assurance_run_pre_purchase", case_arg(id)});
  const Value& d = *decided.find("prePurchase");
  EXPECT_EQ(d.find("outcome")->as_string(), "manual_review_required");
  EXPECT_EQ(d.find("reasons")->as_array()[0].find("code")->as_string(), "index_unavailable");
  // The reason names all eight dimensions, matching the eight found unavailable above.
  EXPECT_EQ(d.find("reasons")->as_array()[0].find("linkedDimensionIds")->as_array().size(), 8u);
  EXPECT_EQ(decided.find("status")->as_string(), "decision_required");
}

TEST_F(IntakeCommands, TheChecklistStartsOncePrefilledAndThenResumes) {
  const std::string id = create();
  ASSERT_TRUE(resolved({"device_assurance_save_intake", save_request(id, R"("OK")")}).is_object());
  const Value sale = resolved({"device_assurance_run_pre_sale", case_arg(id)});
  EXPECT_EQ(sale.find("preSale")->find("outcome")->as_string(), "ready_with_conditions");  // cosmetic ungraded

  const Value started =
      resolved({"device_assurance_refurbishment_start", R"({"request":{"caseId":")" + id + R"("}})"});
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.find("status")->as_string(), "refurbishment_in_progress");
  ASSERT_EQ(started.find("refurbishment")->find("stages")->as_array().size(), 12u);
  // The prefilled stages are not a run from the start: stage 1 lies between two passed ones and
  // must stay untouched, which is checked after the loop.
  const std::vector<std::pair<std::size_t, std::string>> passed = {{0, "intake"}, {2, "diagnostics"}, {3, "decision"}};
  for (const auto& [i, name] : passed) {
    EXPECT_EQ(stage(started, i).find("id")->as_string(), name);
    EXPECT_EQ(stage(started, i).find("status")->as_string(), "pass") << name;
    EXPECT_EQ(stage(started, i).find("updatedBy")->as_string(), "T");
  }
  // The intake stage takes its notes from the case's last intake summary, so the two texts must
  // stay equal.
  EXPECT_EQ(stage(started, 0).find("notes")->as_string(), started.find("lastIntakeSummary")->as_string());
  EXPECT_EQ(stage(started, 1).find("status")->as_string(), "not_started");
  EXPECT_TRUE(stage(started, 1).find("updatedAt")->is_null());
  EXPECT_EQ(last_event().find("summary")->as_string(), "Refurbishment checklist started (12 stages)");

  const Value resumed = resolved(
      {"device_assurance_refurbishment_start", R"({"request":{"caseId":")" + id + R"(","operator":" Ann "}})"});
  // The whole checklist is compared, so a resume by another operator may change no stage, name or
  // time. Only the log shows the visit, with " Ann " trimmed.
  EXPECT_EQ(*resumed.find("refurbishment"), *started.find("refurbishment"));
  EXPECT_EQ(last_event().find("kind")->as_string(), "refurbishment_resumed");
  EXPECT_EQ(last_event().find("operator")->as_string(), "Ann");
}

TEST_F(IntakeCommands, BadArgumentsAndMissingEvidenceAreRefusedBeforeAnythingIsWritten) {
  const std::string id = create();
  // The count is taken after create, so it includes case_created. It is compared again after the
  // last refusal, so an event logged by any of them would show.
  const std::size_t events = log_lines().size();
  EXPECT_EQ(rejected({"device_assurance_save_intake", R"({"request":{"caseId":")" + id + R"("}})"}),
            "invalid args `request` for command `device_assurance_save_intake`: missing field `snapshot`");
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
  // Grades are spelled as in not_suitable, and the capital in Good is enough to be refused.
  EXPECT_EQ(rejected({"device_assurance_set_cosmetic",
                      R"({"request":{"caseId":")" + id + R"(","cosmeticGrade":"Good"}})"})
                .rfind("invalid args `request` for command `device_assurance_set_cosmetic`: unknown variant `Good`", 0),
            0u);
  EXPECT_TRUE(rejected({"device_assurance_mark_intake_failed", case_arg(id)})
                  .starts_with("invalid args `reason` for command `device_assurance_mark_intake_failed`: "));
  EXPECT_EQ(rejected({"device_assurance_refurbishment_start", R"({"request":{"operator":"A"}})"}),
            "invalid args `request` for command `device_assurance_refurbishment_start`: missing field `caseId`");
  // The request is well formed and the case exists, so this refusal comes from the command itself
  // and not from the decoding of its arguments.
  EXPECT_EQ(rejected({"device_assurance_run_pre_sale", case_arg(id)}),
            "Run Quick or Deep Intake first \xE2\x80\x94 Pre-Sale Check needs scored evidence.");
  EXPECT_EQ(rejected({"device_assurance_get_intake", case_arg(id)}), "No intake snapshot for case " + id);
  EXPECT_EQ(rejected({"device_assurance_mark_running", case_arg("VELK-1999-000001")}),
            "Case not found: VELK-1999-000001");
  EXPECT_EQ(log_lines().size(), events);

  // A complete request for the same case does go through, which shows that the refusals left it
  // usable. The reason is trimmed from " x " to "x" in the event.
  const Value failed = resolved({"device_assurance_mark_intake_failed", R"({"caseId":")" + id + R"(","reason":" x "})"});
  EXPECT_EQ(failed.find("status")->as_string(), "draft");
  EXPECT_EQ(last_event().find("detail")->as_string(), "x");
}

}  // namespace
