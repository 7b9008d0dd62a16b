// Stage updates, custody, final verification and the certificate end to end
// through velk-invoke, on cases made by the case commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"

#include "case_commands_fixture.h"

namespace {

using velk::json::Value;
using velk::testing::DeviceAssuranceCommands;

constexpr const char* kCreate =
    R"({"request":{"purpose":"refurbishment","technician":"Tech",)"
    R"("identity":{"manufacturer":"Acme","model":"Book 14","serialPublic":"SN-1"}}})";

class WorkflowCommands : public DeviceAssuranceCommands {
 protected:
  std::string create() { return resolved({"device_assurance_create_case", kCreate}).find("caseId")->as_string(); }
  Value last_event() {
    const auto lines = log_lines();
    return lines.empty() ? Value() : *velk::json::parse(lines.back());
  }
};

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
  EXPECT_EQ(event.find("at")->as_string(), c.find("updatedAt")->as_string());
  EXPECT_EQ(resolved({"device_assurance_get_case", R"({"caseId":")" + id + R"("})"}), c);
}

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

}  // namespace
