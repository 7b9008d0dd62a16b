// Stage updates, custody, final verification and the certificate end to end
// through velk-invoke, on cases made by the case commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"

#include "invoke_fixture.h"

namespace {

using velk::json::Value;
using velk::testing::device_assurance::DeviceAssuranceInvoke;

// The technician given here comes back as the operator of a later custody event whose own request
// names nobody.
constexpr const char* kCreate =
    R"({"request":{"purpose":"refurbishment","technician":"Tech",)"
    R"("identity":{"manufacturer":"Acme","model":"Book 14","serialPublic":"SN-1"}}})";

// An intake that scores hardware 88, storage 92, battery `battery`,
// stability 85 and posture 90: index 89 with the battery at 88%.
std::string intake(const std::string& id, int battery) {
  // Every step is reported ok, so no failed step adds to what the battery figure alone is meant to
  // change.
  const std::string steps = R"([{"id":"identity","label":"Identity","status":"ok","summary":""},)"
                            R"({"id":"vitals","label":"Vitals","status":"ok","summary":""},)"
                            R"({"id":"storage","label":"Storage","status":"ok","summary":""},)"
                            R"({"id":"battery","label":"Battery","status":"ok","summary":""}])";
  // The id goes in twice, once for the request and once for the snapshot inside it, and both have
  // to name the same case. It is pasted in unescaped, so it must be plain text that needs no JSON
  // escaping. Only `batteryMaxCapacityPct` takes the parameter; the charge in `batteryPercent`
  // stays at 80, so two intakes of one case differ in battery health alone.
  return R"({"request":{"caseId":")" + id + R"(","identity":{"manufacturer":"Acme","model":"Book 14",)" +
         R"("serialPublic":"SN-1"},"snapshot":{"schemaVersion":1,"caseId":")" + id +
         R"(","mode":"quick","startedAt":"2020-01-01T00:00:00+00:00","finishedAt":"2020-01-01T00:01:00+00:00",)" +
         R"("steps":)" + steps +
         R"(,"postureScore":90,"postureVerdict":"Good","batterySummary":null,"threatSummary":null,)"
         R"("vitalsSummary":null,"diskSummary":null,"identitySummary":null,"batteryPresent":true,)"
         R"("batteryPercent":80,"batteryMaxCapacityPct":)" +
         std::to_string(battery) +
         R"(,"diskSmartStatuses":["C: OK"],"threatHitCount":null,"persistenceElevatedCount":null,)"
         R"("vitalsMemUsedPct":40,"peripheralSummary":null}}})";
}

// `more` is pasted right behind the closing quote of the case id, so it must be empty or begin
// with a comma: `,"mode":"deep"` for case X gives {"request":{"caseId":"X","mode":"deep"}}.
std::string case_request(const std::string& id, const std::string& more = "") {
  return R"({"request":{"caseId":")" + id + "\"" + more + "}}";
}

// The tests carry just the case id from call to call and read everything else from the answers or
// the log.
class WorkflowCommands : public DeviceAssuranceInvoke {
 protected:
  // Returning a string by value copies the id out of the temporary answer, which is gone when the
  // call ends.
  std::string create() { return resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string(); }
  Value measure(const std::string& id, int battery) {
    return resolved({"device_assurance_save_intake", intake(id, battery)});
  }
  // Reads the newest log line alone, so call it straight after the command under test, before
  // another one can add its own event. An empty log gives a null value; otherwise the line must be
  // a complete JSON document.
  Value last_event() {
    const auto lines = log_lines();
    return lines.empty() ? Value() : *velk::json::parse(lines.back());
  }
};

// The two parties fall back to an em dash (the bytes E2 80 94) when the request leaves them out,
// while the time of receipt and the notes stay empty. The status does not move from draft.
TEST_F(WorkflowCommands, CustodyWithOnlyACaseIdStoresDashesAndLogsThem) {
  const std::string id = create();
  const Value c = resolved({"device_assurance_set_custody", R"({"request":{"caseId":")" + id + R"("}})"});
  EXPECT_EQ(c.find("receivedBy")->as_string(), "\xE2\x80\x94");
  EXPECT_EQ(c.find("receivedFrom")->as_string(), "\xE2\x80\x94");
  EXPECT_EQ(c.find("receivedAt")->as_string(), "");
  EXPECT_EQ(c.find("status")->as_string(), "draft");
  const Value event = last_event();
  EXPECT_EQ(event.find("kind")->as_string(), "custody_updated");
  EXPECT_EQ(event.find("summary")->as_string(), "Custody: from \xE2\x80\x94 \xE2\x86\x92 by \xE2\x80\x94");
  EXPECT_EQ(event.find("detail")->as_string(), "received_at=; notes=");
  EXPECT_EQ(event.find("operator")->as_string(), "Tech");
  // The event and the case must carry the same time text, which holds only if one clock reading
  // serves both.
  EXPECT_EQ(event.find("at")->as_string(), c.find("updatedAt")->as_string());
  // This command takes `caseId` directly, without the `request` wrapper. Comparing the whole value
  // shows that what was answered is also what was stored.
  EXPECT_EQ(resolved({"device_assurance_get_case", R"({"caseId":")" + id + R"("})"}), c);
}

// Two kinds of refusal meet here. The first two requests fail while their argument is decoded, and
// the text names the command and the bad variant or absent field. The last two decode well and are
// turned down by the workflow, because a new case has no measure and no verification under way.
TEST_F(WorkflowCommands, RequestsAreCheckedByTheDispatcher) {
  const std::string id = create();
  EXPECT_EQ(rejected({"device_assurance_refurbishment_set_stage",
                      R"({"request":{"caseId":")" + id + R"(","stageId":"intake","status":"done"}})"}),
            "invalid args `request` for command `device_assurance_refurbishment_set_stage`: unknown variant `done`, "
            "expected one of `not_started`, `in_progress`, `pass`, `pass_with_warnings`, `failed`, `skipped`, `n_a`");
  EXPECT_EQ(rejected({"device_assurance_issue_certificate", R"({"request":{"operator":"A"}})"}),
            "invalid args `request` for command `device_assurance_issue_certificate`: missing field `caseId`");
  EXPECT_EQ(rejected({"device_assurance_final_verification_begin", R"({"request":{"caseId":")" + id + R"("}})"}),
            "Run intake/scoring before final verification \xE2\x80\x94 need a BEFORE baseline.");
  EXPECT_EQ(rejected({"device_assurance_final_verification_complete", R"({"request":{"caseId":")" + id + R"("}})"}),
            "Start final verification first (capture BEFORE), then re-run intake.");
}

// One case goes through the whole loop: measure, begin, re-measure, complete, first with a bad
// result and then with a good one. The order of calls is what is tested, so a step moved or
// dropped changes the answers after it.
TEST_F(WorkflowCommands, VerificationComparesTheRemeasureAndOnlyAVerifiedMeasureIsCertified) {
  const std::string id = create();
  EXPECT_EQ(measure(id, 88).find("velkDeviceIndex")->as_uint(), 89u);
  EXPECT_EQ(resolved({"device_assurance_final_verification_begin", case_request(id)}).find("status")->as_string(),
            "verification_pending");
  // No intake has come since the begin, so the only measure is the BEFORE one and there is nothing
  // to compare it with.
  EXPECT_EQ(rejected({"device_assurance_final_verification_complete", case_request(id)}),
            "Re-run Quick or Deep Intake after starting verification \xE2\x80\x94 AFTER must be a new measure.");

  // Re-measured with a worn battery.
  measure(id, 49);
  // `fv` and `battery` below point into `c`, so they must not be read once `c` is assigned again
  // further down.
  Value c = resolved({"device_assurance_final_verification_complete", case_request(id)});
  EXPECT_EQ(c.find("status")->as_string(), "needs_work");
  const Value* fv = c.find("finalVerification");
  EXPECT_EQ(fv->find("outcome")->as_string(), "needs_work");
  const Value& battery = fv->find("deltas")->as_array()[0];
  EXPECT_EQ(battery.find("id")->as_string(), "battery_health");
  // AFTER minus BEFORE: 49 - 88 = -39, so a loss is negative.
  EXPECT_EQ(battery.find("delta")->as_int(), -39);
  // Stops the test on any other count, since the next check indexes the first reason.
  ASSERT_EQ(fv->find("reasons")->as_array().size(), 1u);
  EXPECT_EQ(fv->find("reasons")->as_array()[0].as_string(),
            "1 high red flag(s) \xE2\x80\x94 remediable before sale.");
  // A completed verification is closed even when its outcome was bad; only a new begin opens it
  // again.
  EXPECT_EQ(rejected({"device_assurance_final_verification_complete", case_request(id)}),
            "Final verification already completed on this case \xE2\x80\x94 begin again to re-run.");
  EXPECT_EQ(rejected({"device_assurance_issue_certificate", case_request(id)}),
            "Complete Final Verification with outcome Verified before issuing VELK Verified.");

  // Begun again and re-measured clean.
  resolved({"device_assurance_final_verification_begin", case_request(id)});
  // The clean measure has to follow the second begin, as an intake taken before it would not count
  // as AFTER.
  measure(id, 88);
  // The intakes say "quick", so the "mode=deep" in the logged detail can only come from this
  // request.
  c = resolved({"device_assurance_final_verification_complete", case_request(id, R"(,"mode":"deep")")});
  EXPECT_EQ(c.find("status")->as_string(), "verified");
  EXPECT_EQ(last_event().find("detail")->as_string(),
            "outcome=Verified; mode=deep; No critical/high flags; Device Index available.");
  // The spaces around the name are there to be trimmed: the certificate must say "Ann".
  c = resolved({"device_assurance_issue_certificate", case_request(id, R"(,"operator":" Ann ")")});
  const Value* cert = c.find("certificate");
  EXPECT_EQ(cert->find("basis")->as_string(), "final_verification_verified");
  const std::string cert_id = cert->find("certificateId")->as_string();
  const std::string prefix = "CERT-" + id + "-";
  // Checked fatally because `substr` throws when its start lies past the end of the string.
  ASSERT_TRUE(cert_id.starts_with(prefix)) << cert_id;
  const std::string digits = cert_id.substr(prefix.size());
  EXPECT_EQ(digits.size(), 14u);
  // `npos` means that no character other than a digit was found in the tail of the id.
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(cert->find("issuedBy")->as_string(), "Ann");
  EXPECT_EQ(c.find("status")->as_string(), "verified");
  const Value event = last_event();
  EXPECT_EQ(event.find("kind")->as_string(), "certificate_issued");
  EXPECT_TRUE(event.find("detail")->as_string().ends_with("; index=89")) << event.find("detail")->as_string();

  // A later intake replaces the verified measure: no certificate on it.
  measure(id, 30);
  EXPECT_EQ(rejected({"device_assurance_issue_certificate", case_request(id)}),
            "Complete Final Verification with outcome Verified before issuing VELK Verified.");
}

// The first update is refused, so the case reaches verification with `ready_for_sale` as the only
// stage set here; the other stages need not have been passed first.
TEST_F(WorkflowCommands, StagesNeedAReasonToSkipAndTheLastPassHandsOnToVerification) {
  const std::string id = create();
  measure(id, 88);
  resolved({"device_assurance_refurbishment_start", case_request(id)});
  // A reason of three spaces counts as empty.
  EXPECT_EQ(rejected({"device_assurance_refurbishment_set_stage",
                      case_request(id, R"(,"stageId":"updates","status":"skipped","skipReason":"   ")")}),
            "Skip / N/A requires a non-empty reason (audited on the Device Passport).");
  // A pass with warnings is enough to finish the checklist. It stamps `completedAt` with the same
  // time as the case update and moves the case on to `verification_pending`.
  const Value c = resolved({"device_assurance_refurbishment_set_stage",
                            case_request(id, R"(,"stageId":"ready_for_sale","status":"pass_with_warnings")")});
  EXPECT_EQ(c.find("status")->as_string(), "verification_pending");
  const Value* checklist = c.find("refurbishment");
  EXPECT_EQ(checklist->find("completedAt")->as_string(), c.find("updatedAt")->as_string());
  const Value event = last_event();
  // The summary shows the stage by its label, but the status by the name used in requests.
  EXPECT_EQ(event.find("summary")->as_string(), "Ready for sale \xE2\x86\x92 pass_with_warnings");
  EXPECT_EQ(event.find("detail")->as_string(), "status=pass_with_warnings; notes=");
}

}  // namespace
