/*
 * Pins the JSON form of a device case and its nested records: the key names and their order, the
 * stored words, the defaults for absent keys and the exact wording of read errors. Texts are built
 * by patching one minimal case or by writing short JSON literals, then read into structs; what
 * comes back is compared with a struct, an expected text or an expected error. A hand-filled full
 * case goes the other way, from struct to text and back. The helpers share no mutable state, so
 * the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "assurance/case_model/case_json.h"
#include "assurance/case_model/case_words.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/passport_event.h"
#include "velk/base/json/parse.h"

namespace velk::assurance {
namespace {

// Holds seven keys that are enough for a case to read. The text must keep no blanks outside its
// strings and must end in the closing brace, since the helpers and tests below cut it by exact
// fragments.
constexpr std::string_view kMinimal =
    R"({"schemaVersion":1,"caseId":"VELK-2030-000001","createdAt":"2030-03-01T09:15:02+00:00",)"
    R"("updatedAt":"2030-03-01T09:15:02+00:00","status":"draft","purpose":"purchase_evaluation",)"
    R"("identity":{"manufacturer":"Acme","model":"Book 14","serialPublic":"SN-77AB"}})";

// The minimal case with `key` set to the JSON `value` (added as a last key).
std::string minimal_with(std::string_view key, std::string_view value) {
  // Dropping the closing brace reopens the object. The value goes in raw, so a JSON string needs
  // its own quotation marks in the argument. A key that the minimal case already has ends up in
  // the object twice, which the duplicate-field cases rely on.
  std::string s(kMinimal);
  s.pop_back();
  return s + ",\"" + std::string(key) + "\":" + std::string(value) + "}";
}

// The error text without its position.
std::string error_of(std::string_view text) {
  // When the message has no position, find gives npos and substr keeps it whole. A text that reads
  // well gives `<read>`, so an error that does not come shows up as a plain mismatch.
  auto c = deserialize_device_case(text);
  return c.ok() ? std::string("<read>") : c.error().substr(0, c.error().find(" at line"));
}

// A case that holds every nested record, each with its lists filled.
DeviceCase full_case() {
  // The nested records are filled by position, so their values must follow the member order of the
  // structs. A member put in the middle of a struct shifts the values after it, and neighbours of
  // the same type, such as two strings, would swap without a compile error.
  DeviceCase c;
  c.caseId = "VELK-2030-000042";
  c.createdAt = "2030-03-01T09:15:02.250+00:00";
  c.updatedAt = "2030-03-02T10:00:00+00:00";
  c.status = CaseStatus::Verified;
  c.purpose = CasePurpose::TradeIn;
  c.technician = "T \"Tee\"\tO'Neil é";
  c.organisation = "Org";
  c.location = "Bench 3";
  c.sourceReference = "PO-1";
  c.notes = "line one\nline two";
  c.identity = {"Acme", "Book 14", "SN-77AB", "host", "OS", "cpu", "16 GB", "512 GB", "acme|book 14|sn-77ab", "uuid-1"};
  c.velkDeviceIndex = 0;
  c.assessmentAlgorithmVersion = "1.0.0";
  c.lastIntakeMode = "deep";
  c.lastIntakeAt = "2030-03-02T09:00:00+00:00";
  c.lastIntakeSummary = "deep mode — 9 ok / 0 failed · index 90/100";
  // One dimension has a score and no reason, the next has a reason and no score, so both states of
  // these optional members are written and read. The second one's empty evidence list also puts an
  // `[]` into the indented text.
  CategoryScore dim{"storage_health", "Storage health", 20,         92,    true,
                    std::nullopt,     Confidence::High, {"fact-1"}, "Pass"};
  CategoryScore thermal{
      "thermal_health", "Thermal health", 5, std::nullopt, false, "not collected", Confidence::InsufficientData, {},
      "Unavailable"};
  // The figures do not add up: the used weight is 35 although the one available dimension weighs
  // 20. The round trip still holds, because reading takes such numbers as they stand and does not
  // work them out again.
  c.assessment = ConditionAssessment{
      "1.0.0",
      "2030-03-02T09:00:01+00:00",
      {"1.0.0", 90, true, std::nullopt, 35, 100, {dim, thermal}, OverallRisk::Moderate, "Review."},
      ConditionGrade::Excellent,
      ConditionGrade::Good,
      "scuff",
      {{"rf-persistence", RedFlagSeverity::Medium, Confidence::Medium, "persistence_audit", "2 entries",
        "2030-03-02T09:00:01+00:00", "Review start-up entries."}},
      {{"fact-1", FindingClass::Fact, "disk_overview", "healthy", "", Confidence::High, "2030-03-02T09:00:01+00:00"}},
      "Review."};
  const DecisionReason reason{"R1", "Because.", {"rf-persistence"}, {"storage_health"}};
  c.prePurchase =
      PrePurchaseDecision{"1.0.0",         "1.0.0", "2030-03-02T09:01:00+00:00", PrePurchaseOutcome::Recommended,
                          {reason},        90,      ConditionGrade::Excellent,   ConditionGrade::Good,
                          OverallRisk::Low};
  c.preSale = PreSaleDecision{"1.0.0",
                              "1.0.0",
                              "2030-03-02T09:02:00+00:00",
                              PreSaleOutcome::ReadyWithConditions,
                              {reason},
                              {"A", "B"},
                              std::nullopt,
                              ConditionGrade::Good,
                              ConditionGrade::Ungraded,
                              OverallRisk::Unknown};
  // The backup state is plain text rather than a word from a fixed list: `couldNotVerify` reads
  // here and `x` reads in a later test. The age of 48.5 hours has an exact binary form, so it can
  // be compared for equality after the trip.
  c.preservation =
      PreservationGateRecord{"1.0.0",
                             "2030-03-02T09:03:00+00:00",
                             PreservationOutcome::Overridden,
                             "couldNotVerify",
                             "no evidence",
                             "D:",
                             "",
                             48.5,
                             72,
                             "recovery",
                             true,
                             PreservationOverride{true, "client says so", "T", "2030-03-02T09:03:00+00:00"},
                             {"r1", "r2"},
                             "note"};
  // The planned byte count is the largest 64-bit value and the copied count is 4294967296, one
  // more than 32 bits can hold, so equality after the trip shows that the full width is kept. The
  // manifest copies the case id, which therefore has to be set before this point.
  c.filePreservation = FilePreservationManifest{
      1,
      "1.0.0",
      c.caseId,
      FilePreserveStatus::CompleteWithWarnings,
      "2030-03-02T09:04:00+00:00",
      "2030-03-02T09:05:00+00:00",
      {"/home/u/Documents"},
      "/mnt/x/VELK-Preserve-VELK-2030-000042",
      2,
      2,
      2,
      std::numeric_limits<std::uint64_t>::max(),
      4294967296,
      true,
      {"a: verify failed"},
      {{"Documents/a.txt", 3, std::string(64, 'a'), std::string(64, 'a'), true, true, std::nullopt},
       {"Documents/b.bin", 40000000, std::nullopt, std::nullopt, true, false, "Hash unavailable — size-only check."}},
      "2.9.4",
      true,
      "Selected user-data folders only."};
  c.refurbishment = RefurbishmentChecklist{
      1,
      "2030-03-02T09:06:00+00:00",
      "T",
      {{"wipe", "Wipe", StageStatus::NotApplicable, "", "not ours", "2030-03-02T09:07:00+00:00", "T"},
       {"ready_for_sale", "Ready for sale", StageStatus::NotStarted, "", "", std::nullopt, ""}},
      std::nullopt};
  const VerificationSideSnapshot side{"2030-03-02T09:08:00+00:00",
                                      std::nullopt,
                                      "1.0.0",
                                      80,
                                      true,
                                      std::nullopt,
                                      ConditionGrade::Good,
                                      ConditionGrade::Fair,
                                      OverallRisk::High,
                                      {{"battery_health", "Battery health", 80, true, std::nullopt, "Good"},
                                       {"security", "security", std::nullopt, false, "no data", "Unavailable"}},
                                      0,
                                      2};
  // The delta row goes from 80 to 65, so its delta is 65 - 80 = -15, which needs a signed member.
  // Both sides are the same snapshot with a score of 80, so the row does not agree with them;
  // reading does not compare the two.
  c.finalVerification = FinalVerificationRecord{1,
                                                "2030-03-02T09:08:00+00:00",
                                                "T",
                                                "2030-03-02T09:09:00+00:00",
                                                "quick",
                                                side,
                                                side,
                                                {{"battery_health", "Battery health", 80, 65, true, true, -15, ""}},
                                                FinalVerificationOutcome::NeedsWork,
                                                "needs work",
                                                {"2 high red flag(s) — remediable before sale."}};
  c.certificate = CertificateRecord{1,
                                    "CERT-VELK-2030-000042-20300302091000",
                                    "2030-03-02T09:10:00+00:00",
                                    "T",
                                    "2030-03-02",
                                    "1.0.0",
                                    ConditionGrade::Good,
                                    ConditionGrade::Fair,
                                    80,
                                    true,
                                    "final_verification_verified",
                                    "Not a warranty.",
                                    {"Replace battery."},
                                    "/tmp/c.pdf"};
  c.receivedBy = "Bob";
  c.receivedFrom = "Client";
  c.receivedAt = "front desk, Tuesday";
  c.custodyNotes = "sealed bag";
  return c;
}

// The compact form with the store form's layout white space taken out
// (the fixtures hold no blank outside their texts).
std::string without_layout(std::string_view pretty) {
  // A two-state scan: inside a string each character is copied, outside it blanks and line feeds
  // are dropped, so `"status": "draft"` becomes `"status":"draft"`. Tabs and carriage returns
  // outside strings would stay, so the comparison also fails if the indented form starts to use
  // them.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char ch = pretty[i];
    if (in_string) {
      out.push_back(ch);
      // The character after a backslash is copied without being looked at, so an escaped quotation
      // mark does not end the string, while in `\\"` the pair is consumed and the mark does.
      // Well-formed input is needed, with something after each backslash.
      if (ch == '\\') {
        out.push_back(pretty[++i]);
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
      out.push_back(ch);
    } else if (ch != ' ' && ch != '\n') {
      out.push_back(ch);
    }
  }
  return out;
}

TEST(DeviceCaseTest, MinimalCaseWritesEveryKeyInTheStoreForm) {
  auto c = deserialize_device_case(kMinimal);
  ASSERT_TRUE(c.ok()) << c.error();
  // Keys absent from the minimal text come back in their empty form: plain strings as `""`,
  // optional values and nested records as null. The literal also fixes key order, a two-space
  // indent and the missing final line feed, so a new field of the case needs its line here in the
  // right place.
  EXPECT_EQ(serialize_device_case_pretty(*c),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"caseId\": \"VELK-2030-000001\",\n"
            "  \"createdAt\": \"2030-03-01T09:15:02+00:00\",\n"
            "  \"updatedAt\": \"2030-03-01T09:15:02+00:00\",\n"
            "  \"status\": \"draft\",\n"
            "  \"purpose\": \"purchase_evaluation\",\n"
            "  \"technician\": \"\",\n"
            "  \"organisation\": \"\",\n"
            "  \"location\": \"\",\n"
            "  \"sourceReference\": \"\",\n"
            "  \"notes\": \"\",\n"
            "  \"identity\": {\n"
            "    \"manufacturer\": \"Acme\",\n"
            "    \"model\": \"Book 14\",\n"
            "    \"serialPublic\": \"SN-77AB\",\n"
            "    \"hostname\": \"\",\n"
            "    \"osName\": \"\",\n"
            "    \"cpu\": \"\",\n"
            "    \"ramSummary\": \"\",\n"
            "    \"storageSummary\": \"\",\n"
            "    \"internalKey\": \"\",\n"
            "    \"hardwareUuidInternal\": \"\"\n"
            "  },\n"
            "  \"velkDeviceIndex\": null,\n"
            "  \"assessmentAlgorithmVersion\": \"\",\n"
            "  \"lastIntakeMode\": null,\n"
            "  \"lastIntakeAt\": null,\n"
            "  \"lastIntakeSummary\": null,\n"
            "  \"assessment\": null,\n"
            "  \"prePurchase\": null,\n"
            "  \"preSale\": null,\n"
            "  \"preservation\": null,\n"
            "  \"filePreservation\": null,\n"
            "  \"refurbishment\": null,\n"
            "  \"finalVerification\": null,\n"
            "  \"certificate\": null,\n"
            "  \"receivedBy\": \"\",\n"
            "  \"receivedFrom\": \"\",\n"
            "  \"receivedAt\": \"\",\n"
            "  \"custodyNotes\": \"\"\n"
            "}");
  EXPECT_EQ(serialize_device_case(*c), without_layout(serialize_device_case_pretty(*c)));
}

TEST(DeviceCaseTest, FullCaseRoundTripsInBothForms) {
  const DeviceCase c = full_case();
  const std::string pretty = serialize_device_case_pretty(c);
  const std::string compact = serialize_device_case(c);
  EXPECT_NE(pretty.back(), '\n');
  EXPECT_EQ(compact, without_layout(pretty));
  for (const std::string& text : {pretty, compact}) {
    auto back = deserialize_device_case(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // A member lost in writing or reading is caught when operator== looks at it and full_case
    // gives it a value other than its default, so a new member needs a filled value there.
    EXPECT_EQ(*back, c);
  }
  // Texts: only the quotation mark, the backslash and controls are escaped;
  // non-ASCII stays as its UTF-8 bytes.
  EXPECT_NE(compact.find(R"("technician":"T \"Tee\"\tO'Neil é")"), std::string::npos);
  EXPECT_NE(compact.find(R"("notes":"line one\nline two")"), std::string::npos);
  EXPECT_NE(compact.find(R"("velkDeviceIndex":0,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("latestBackupAgeHours":48.5,)"), std::string::npos);
  // 2^64 - 1 has to appear digit for digit; a double would have rounded it to
  // 18446744073709551616.
  EXPECT_NE(compact.find(R"("bytesPlanned":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("delta":-15,)"), std::string::npos);
  EXPECT_NE(compact.find(R"("class":"fact")"), std::string::npos);
  EXPECT_NE(compact.find(R"("status":"n_a")"), std::string::npos);
  EXPECT_NE(pretty.find("\"evidenceIds\": []"), std::string::npos);
}

TEST(DeviceCaseTest, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each fragment is erased together with its trailing comma, so what is left is still valid JSON
  // and the error comes from the missing key, not from the syntax.
  std::string without_purpose(kMinimal);
  without_purpose.erase(without_purpose.find(R"("purpose")"),
                        std::string_view(R"("purpose":"purchase_evaluation",)").size());
  // Three required keys are gone from this text: purpose, caseId and status. The error names
  // caseId, the first of them in the order the case is written, so missing keys are reported one
  // at a time in that order.
  std::string without_id_and_status = without_purpose;
  without_id_and_status.erase(without_id_and_status.find(R"("caseId")"),
                              std::string_view(R"("caseId":"VELK-2030-000001",)").size());
  without_id_and_status.erase(without_id_and_status.find(R"("status")"),
                              std::string_view(R"("status":"draft",)").size());
  // The replaced span runs from the identity's opening brace to just before the last character,
  // leaving the outer closing brace in place, so the text ends in `"identity":null}`.
  std::string identity_null(kMinimal);
  identity_null.replace(identity_null.find("{\"manufacturer\""),
                        identity_null.size() - 1 - identity_null.find("{\"manufacturer\""), "null");
  // Keys are matched with their case: `caseid` is skipped as an unknown key and the real one then
  // counts as missing.
  std::string lower_case_id(kMinimal);
  lower_case_id.replace(lower_case_id.find("caseId"), 6, "caseid");
  // `1e2` is refused for an integer field although it is whole, since an exponent makes it a
  // floating point number. The second schemaVersion would not fit in 32 bits, but the repeated key
  // is reported before its value is judged, and a repeat counts even when the value is the same. A
  // null is refused for a string, although leaving the key out gives an empty one. An empty
  // assessment object is no substitute for null: once the object is there, its required keys must
  // be too.
  const Case cases[] = {
      {without_purpose, "missing field `purpose`"},
      {without_id_and_status, "missing field `caseId`"},
      {lower_case_id, "missing field `caseId`"},
      {identity_null, "invalid type: null, expected struct DeviceIdentity"},
      {minimal_with("velkDeviceIndex", "72.5"), "invalid type: floating point `72.5`, expected u32"},
      {minimal_with("velkDeviceIndex", "-1"), "invalid value: integer `-1`, expected u32"},
      {minimal_with("velkDeviceIndex", "1e2"), "invalid type: floating point `100.0`, expected u32"},
      {minimal_with("schemaVersion", "4294967296"), "duplicate field `schemaVersion`"},
      {minimal_with("caseId", "\"VELK-2030-000001\""), "duplicate field `caseId`"},
      {minimal_with("technician", "null"), "invalid type: null, expected a string"},
      {minimal_with("assessment", "{}"), "missing field `algorithmVersion`"},
      {"5", "invalid type: integer `5`, expected struct DeviceCase"},
      {std::string(kMinimal) + " x", "trailing characters"},
      {"{", "syntax error while parsing object key - unexpected end of input; expected string literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // Read from a case file, the position is the line and column of the value.
  std::string pretty = serialize_device_case_pretty(*deserialize_device_case(kMinimal));
  pretty.replace(pretty.find("\"velkDeviceIndex\": null"), 23, "\"velkDeviceIndex\": 72.5");
  auto located = deserialize_device_case(pretty);
  ASSERT_FALSE(located.ok());
  // The 25th line is where the indented minimal case has this key. The value fills columns 22 to
  // 25, after two blanks, the 17-character quoted key, the colon and a blank, so the column
  // reported is that of its last character.
  EXPECT_EQ(located.error(), "invalid type: floating point `72.5`, expected u32 at line 25 column 25");
  EXPECT_EQ(deserialize_device_case("5").error(),
            "invalid type: integer `5`, expected struct DeviceCase at line 1 column 1");

  // Stored words are matched exactly, so the capital letter is enough for a refusal. The message
  // lists the accepted words in order, and a new status has to be added to the list here.
  std::string capital(kMinimal);
  capital.replace(capital.find("\"draft\""), 7, "\"Draft\"");
  EXPECT_EQ(error_of(capital).substr(0, error_of(capital).find(" at line")),
            "unknown variant `Draft`, expected one of `draft`, `identified`, `assessment_in_progress`, "
            "`assessment_complete`, `decision_required`, `backup_required`, `backup_complete`, "
            "`refurbishment_in_progress`, `verification_pending`, `verified`, `needs_work`, `completed`, "
            "`rejected`, `archived`");
  std::string purpose(kMinimal);
  purpose.replace(purpose.find("\"purchase_evaluation\""), 21, "\"buy\"");
  EXPECT_EQ(error_of(purpose).substr(0, error_of(purpose).find(" at line")),
            "unknown variant `buy`, expected one of `purchase_evaluation`, `sale_evaluation`, `repair_intake`, "
            "`refurbishment`, `return_assessment`, `fleet_redeployment`, `asset_disposal`, `trade_in`, `other`");
}

TEST(DeviceCaseTest, ValuesThatReadAndWriteBackUnchanged) {
  std::string archived(kMinimal);
  archived.replace(archived.find("\"draft\""), 7, "\"archived\"");
  // Version 2 reads without complaint and is written back as 2: reading does not insist on version
  // 1 or reset the number to it.
  archived.replace(archived.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  auto c = deserialize_device_case(archived);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->status, CaseStatus::Archived);
  EXPECT_EQ(c->schemaVersion, 2u);
  EXPECT_NE(serialize_device_case(*c).find(R"({"schemaVersion":2,)"), std::string::npos);

  // Zero must come back as a set value; a reader that took it for absent would give none.
  auto zero = deserialize_device_case(minimal_with("velkDeviceIndex", "0"));
  ASSERT_TRUE(zero.ok()) << zero.error();
  EXPECT_EQ(zero->velkDeviceIndex, 0u);

  // Unknown keys are skipped (whatever they hold) and gone at the next write;
  // null for a nested record reads as none; free custody text is kept.
  auto extra = deserialize_device_case(minimal_with("colour", R"({"x":[1,{"y":null}]})"));
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(serialize_device_case(*extra).find("colour"), std::string::npos);
  auto null_assessment = deserialize_device_case(minimal_with("assessment", "null"));
  ASSERT_TRUE(null_assessment.ok());
  EXPECT_FALSE(null_assessment->assessment.has_value());
  auto received = deserialize_device_case(minimal_with("receivedAt", "\"yesterday-ish\""));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received->receivedAt, "yesterday-ish");
}

// Reads `json` as T; "<read>" or the error text.
template <class T>
std::string record_error(std::string_view json) {
  auto r = read_json_text<T>(json);
  return r.ok() ? std::string("<read>") : r.error().substr(0, r.error().find(" at line"));
}

TEST(NestedRecordsTest, AbsentKeysTakeTheirEmptyValuesAndAreWrittenBack) {
  // The keys are given out of order, with the index after the recommended action, and come back in
  // the writer's fixed order. The absent notes become an empty string, absent lists `[]` and
  // absent optional values null.
  auto a = read_json_text<ConditionAssessment>(
      R"({"algorithmVersion":"1.0.0","scoredAt":"t","technicalGrade":"good","cosmeticGrade":"ungraded",)"
      R"("recommendedAction":"x","index":{"algorithmVersion":"1.0.0","overallAvailable":false,"usedWeight":0,)"
      R"("maxWeight":100,"overallRisk":"unknown","recommendedAction":"x","dimensions":[{"categoryId":"c",)"
      R"("label":"l","weight":5,"available":false,"confidence":"insufficient_data","statusLabel":"Unavailable"}]}})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(compact_json(*a),
            R"({"algorithmVersion":"1.0.0","scoredAt":"t","index":{"algorithmVersion":"1.0.0","overall":null,)"
            R"("overallAvailable":false,"overallUnavailableReason":null,"usedWeight":0,"maxWeight":100,)"
            R"("dimensions":[{"categoryId":"c","label":"l","weight":5,"score":null,"available":false,)"
            R"("unavailableReason":null,"confidence":"insufficient_data","evidenceIds":[],)"
            R"("statusLabel":"Unavailable"}],"overallRisk":"unknown","recommendedAction":"x"},)"
            R"("technicalGrade":"good","cosmeticGrade":"ungraded","cosmeticNotes":"","redFlags":[],"findings":[],)"
            R"("recommendedAction":"x"})");

  // `12` for the age is written as an integer, but the field is a floating point one, so it is
  // accepted and comes back as `12.0`. The reverse does not hold: `72.5` for an integer field is
  // an error.
  auto gate = read_json_text<PreservationGateRecord>(
      R"({"algorithmVersion":"1.0.0","decidedAt":"t","outcome":"incomplete","backupState":"x","summary":"s",)"
      R"("ageThresholdHours":72,"unlocksDestructive":false,"latestBackupAgeHours":12})");
  ASSERT_TRUE(gate.ok()) << gate.error();
  EXPECT_EQ(compact_json(*gate),
            R"({"algorithmVersion":"1.0.0","decidedAt":"t","outcome":"incomplete","backupState":"x","summary":"s",)"
            R"("destinations":"","latestBackup":"","latestBackupAgeHours":12.0,"ageThresholdHours":72,)"
            R"("recoverySummary":null,"unlocksDestructive":false,"overrideMeta":null,"reasons":[],"honestyNote":""})");
  // JSON has no number for NaN, so the writer puts null in its place instead of text that a JSON
  // reader would refuse.
  gate->latestBackupAgeHours = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(compact_json(*gate).find(R"("latestBackupAgeHours":null,)"), std::string::npos);

  // An outcome of null and an absent `after` both read as not there and are written back as null.
  auto fv = read_json_text<FinalVerificationRecord>(
      R"({"schemaVersion":1,"startedAt":"t","outcome":null,"before":{"capturedAt":"t","algorithmVersion":"1",)"
      R"("indexAvailable":false,"technicalGrade":"ungraded","cosmeticGrade":"ungraded","overallRisk":"unknown",)"
      R"("dimensions":[],"criticalFlagCount":0,"highFlagCount":0}})");
  ASSERT_TRUE(fv.ok()) << fv.error();
  // Sixty characters end in the middle of the next key's name, so this fixes the start of the
  // record and the defaulted `startedBy` but says nothing of the value that follows.
  EXPECT_EQ(compact_json(*fv).substr(0, 60), R"({"schemaVersion":1,"startedAt":"t","startedBy":"","completed)");
  EXPECT_NE(compact_json(*fv).find(R"("after":null,"deltas":[],"outcome":null,"summary":"","reasons":[]})"),
            std::string::npos);

  auto manifest = read_json_text<FilePreservationManifest>(
      R"({"schemaVersion":1,"algorithmVersion":"1.0.0","caseId":"c","status":"incomplete","startedAt":"t",)"
      R"("sourceRoots":[],"destination":"d","filesPlanned":0,"filesCopied":0,"filesVerified":0,)"
      R"("bytesPlanned":4294967296,"bytesCopied":0,"truncated":false,"velkVersion":"2.9.4",)"
      R"("consentAcknowledged":true,"honestyNote":"h"})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The absent finish time, failures and entries are written back as a null and two empty lists.
  // The neighbouring key in each pattern fixes the position as well as the value.
  EXPECT_NE(store_json(*manifest).find("\"finishedAt\": null,\n  \"sourceRoots\": [],"), std::string::npos);
  EXPECT_NE(store_json(*manifest).find("\"verifyFailures\": [],\n  \"entries\": [],"), std::string::npos);
}

TEST(NestedRecordsTest, WordsAndRequiredKeys) {
  // The capitals mark the spot to fill in. The search is case-sensitive, so `RISK` is not found in
  // `overallRisk`, which comes earlier in the text, and `SEV` below is likewise not found in
  // `severity`.
  const std::string index =
      R"({"algorithmVersion":"1","overallAvailable":false,"usedWeight":0,"maxWeight":100,"dimensions":[],)"
      R"("overallRisk":"RISK","recommendedAction":"x"})";
  auto with_risk = [&](std::string_view risk) {
    // The lambda returns a string by value, so the reference that replace gives to the local copy
    // does not outlive it.
    std::string s = index;
    return s.replace(s.find("RISK"), 4, risk);
  };
  const std::string flag =
      R"({"id":"rf-1","severity":"SEV","confidence":"insufficient_data","source":"s","evidenceSummary":"e",)"
      R"("timestamp":"t","recommendedAction":"a"})";
  auto with_severity = [&](std::string_view sev) {
    std::string s = flag;
    return s.replace(s.find("SEV"), 3, sev);
  };
  // Risk, severity and confidence have similar words but separate lists. `medium` is a severity
  // and not a risk, `moderate` a risk and not a severity, and `insufficient_data` a confidence and
  // not a risk, so these enums cannot be read through one shared table.
  EXPECT_EQ(record_error<VelkDeviceIndex>(with_risk("medium")),
            "unknown variant `medium`, expected one of `low`, `moderate`, `high`, `critical`, `unknown`");
  EXPECT_EQ(record_error<VelkDeviceIndex>(with_risk("insufficient_data")).substr(0, 34),
            "unknown variant `insufficient_data");
  EXPECT_EQ(record_error<RedFlag>(with_severity("info")),
            "unknown variant `info`, expected one of `critical`, `high`, `medium`, `low`, `informational`");
  EXPECT_EQ(record_error<RedFlag>(with_severity("moderate")).substr(0, 26), "unknown variant `moderate`");
  EXPECT_EQ(record_error<RedFlag>(with_severity("informational")), "<read>");
  EXPECT_EQ(record_error<RedFlag>(R"({"id":"rf-1","severity":"low","confidence":"low","source":"s","timestamp":"t",)"
                                  R"("recommendedAction":"a"})"),
            "missing field `evidenceSummary`");

  struct Case {
    std::string error;
    std::string got;
  };
  // Values are judged in the order of the text, and absent keys after the object has been read. So
  // a lone bad filesPlanned or status is reported although the manifest's other keys are missing,
  // and the final verification names the word `Verified` before it reaches the empty `before`. A
  // record may also come as an array of its values in member order, where none may be left out:
  // six values for a file entry are refused, seven with nulls are read. In the object form the two
  // hashes may be absent, so the first missing key is verifiedFullHash.
  const Case cases[] = {
      {"unknown variant `Ungraded`, expected one of `excellent`, `good`, `fair`, `poor`, `not_suitable`, `ungraded`",
       record_error<CertificateRecord>(
           R"({"schemaVersion":1,"certificateId":"c","issuedAt":"t","issuedBy":"b","inspectionDate":"d",)"
           R"("algorithmVersion":"1","technicalGrade":"Ungraded","cosmeticGrade":"good","indexAvailable":true})")},
      {"missing field `indexAvailable`",
       record_error<CertificateRecord>(
           R"({"schemaVersion":1,"certificateId":"c","issuedAt":"t","issuedBy":"b","inspectionDate":"d",)"
           R"("algorithmVersion":"1","technicalGrade":"good","cosmeticGrade":"good"})")},
      {"unknown variant `ready`, expected one of `recommended`, `recommended_with_conditions`, "
       "`manual_review_required`, `not_recommended`",
       record_error<PrePurchaseDecision>(
           R"({"algorithmVersion":"1","assessmentAlgorithmVersion":"1","decidedAt":"t","outcome":"ready",)"
           R"("technicalGrade":"good","cosmeticGrade":"good","overallRisk":"low"})")},
      {"unknown variant `fail`, expected one of `not_started`, `in_progress`, `pass`, `pass_with_warnings`, "
       "`failed`, `skipped`, `n_a`",
       record_error<RefurbishmentStage>(R"({"id":"s","label":"l","status":"fail"})")},
      {"unknown variant `Overridden`, expected one of `complete_and_verified`, `complete_with_warnings`, "
       "`incomplete`, `failed`, `unavailable`, `cancelled`, `overridden`",
       record_error<PreservationGateRecord>(
           R"({"algorithmVersion":"1","decidedAt":"t","outcome":"Overridden","backupState":"x","summary":"s",)"
           R"("ageThresholdHours":1,"unlocksDestructive":true})")},
      {"missing field `unlocksDestructive`",
       record_error<PreservationGateRecord>(
           R"({"algorithmVersion":"1","decidedAt":"t","outcome":"failed","backupState":"x","summary":"s",)"
           R"("ageThresholdHours":1})")},
      {"missing field `at`",
       record_error<PreservationOverride>(R"({"acknowledged":true,"reason":"r","operator":"o"})")},
      {"invalid value: integer `-1`, expected u32",
       record_error<BackupEvidenceSnapshot>(R"({"backupState":"x","summary":"s","ageThresholdHours":-1})")},
      {"missing field `summary`", record_error<BackupEvidenceSnapshot>(R"({"backupState":"x","ageThresholdHours":1})")},
      {"unknown variant `Verified`, expected one of `verified`, `needs_work`, `failed`",
       record_error<FinalVerificationRecord>(
           R"({"schemaVersion":1,"startedAt":"t","outcome":"Verified","before":{}})")},
      {"missing field `overallRisk`",
       record_error<VerificationSideSnapshot>(
           R"({"capturedAt":"t","algorithmVersion":"1","indexAvailable":true,"technicalGrade":"good",)"
           R"("cosmeticGrade":"good","dimensions":[],"criticalFlagCount":0,"highFlagCount":0})")},
      {"invalid value: integer `4294967296`, expected u32",
       record_error<FilePreservationManifest>(R"({"filesPlanned":4294967296})")},
      {"unknown variant `CompleteVerified`, expected one of `discover`, `select`, `estimate`, `copy`, `verify`, "
       "`manifest`, `complete_verified`, `complete_with_warnings`, `incomplete`, `failed`, `cancelled`",
       record_error<FilePreservationManifest>(R"({"status":"CompleteVerified"})")},
      {"missing field `verifiedFullHash`",
       record_error<FilePreserveEntry>(R"({"relativePath":"p","sizeBytes":1,"verified":true})")},
      {"invalid length 6, expected struct FilePreserveEntry with 7 elements",
       record_error<FilePreserveEntry>(R"(["p",1,null,null,true,true])")},
      {"<read>", record_error<FilePreserveEntry>(R"(["p",1,null,null,true,true,null])")},
      {"invalid length 18, expected struct FilePreservationManifest with 19 elements",
       record_error<FilePreservationManifest>(
           R"([1,"1","c","failed","t",null,[],"d",0,0,0,0,0,false,[],[],"2.9.4",true])")},
      {"missing field `stageId`", record_error<RefurbishmentSetStageRequest>(R"({"caseId":"c","status":"pass"})")},
      {"missing field `caseId`", record_error<FinalVerificationCompleteRequest>(R"({"mode":"deep"})")},
      {"duplicate field `receivedBy`",
       record_error<SetCustodyRequest>(R"({"caseId":"c","receivedBy":"a","receivedBy":"a"})")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.error);

  auto request = read_json_text<FinalVerificationCompleteRequest>(R"({"caseId":"c","other":1})");
  ASSERT_TRUE(request.ok());
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments. The absent strings are empty and the unknown key has left no trace.
  EXPECT_EQ(*request, (FinalVerificationCompleteRequest{"c", "", ""}));
}

TEST(PassportEventTest, OneCompactLine) {
  // The member `operatorName` is stored under the key `operator`, a word that C++ does not allow
  // as a member name. The nine values follow the order of the written keys.
  const PassportEvent e{1,  "evt-1-0", "VELK-2030-000001", "acme|book 14|sn-77ab", "t", "case_created", "Created",
                        "", "T"};
  const std::string line = serialize_passport_event(e);
  EXPECT_EQ(line,
            R"({"schemaVersion":1,"eventId":"evt-1-0","caseId":"VELK-2030-000001","deviceKey":"acme|book 14|sn-77ab",)"
            R"("at":"t","kind":"case_created","summary":"Created","detail":"","operator":"T"})");
  auto back = deserialize_passport_event(line);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, e);
  // deviceKey, detail and operator may be absent and come back empty, and `more` is skipped. The
  // next text leaves out `kind`, which has no such default, so it is refused.
  auto short_line = deserialize_passport_event(
      R"({"schemaVersion":1,"eventId":"e","caseId":"c","at":"t","kind":"k","summary":"s","more":1})");
  ASSERT_TRUE(short_line.ok()) << short_line.error();
  EXPECT_EQ(short_line->deviceKey, "");
  EXPECT_EQ(short_line->operatorName, "");
  EXPECT_FALSE(
      deserialize_passport_event(R"({"schemaVersion":1,"eventId":"e","caseId":"c","at":"t","summary":"s"})").ok());
}

TEST(CaseWordsTest, DisplayLabels) {
  // Labels are spelled like the enumerator names, while word gives the stored form, in lower case
  // with underscores. The two must not be mixed: reading refuses `Overridden` and `Verified` as
  // stored words.
  EXPECT_EQ(grade_label(ConditionGrade::NotSuitable), "NotSuitable");
  EXPECT_EQ(display_label(OverallRisk::Moderate), "Moderate");
  EXPECT_EQ(display_label(PrePurchaseOutcome::RecommendedWithConditions), "RecommendedWithConditions");
  EXPECT_EQ(display_label(PreSaleOutcome::NotReady), "NotReady");
  EXPECT_EQ(display_label(PreservationOutcome::CompleteAndVerified), "CompleteAndVerified");
  EXPECT_EQ(display_label(FinalVerificationOutcome::NeedsWork), "NeedsWork");
  EXPECT_EQ(display_label(FilePreserveStatus::CompleteVerified), "CompleteVerified");
  EXPECT_EQ(display_label(CasePurpose::FleetRedeployment), "FleetRedeployment");
  // `n_a` is not the enumerator's name in lower case, so the stored words cannot be worked out
  // from the names.
  EXPECT_EQ(word(StageStatus::NotApplicable), "n_a");
  EXPECT_EQ(word(CaseStatus::VerificationPending), "verification_pending");
}

}  // namespace
}  // namespace velk::assurance
