/*
 * Checks how intake snapshots and the related requests are read from JSON and written back. One
 * text with the required keys is the base: tests add members to it, embed it in a request or spoil
 * it, then compare the result with exact text or an exact error. Snapshots are read straight from
 * text, while step lists and requests are decoded from an already parsed value, so a snapshot's
 * error can say where it arose and a request's error does not.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "assurance/case_model/intake_snapshot.h"
#include "velk/base/json/parse.h"

namespace velk::assurance {
namespace {

// Must end in the closing brace, which tests cut off to add members; the text `"steps":[]` is also
// searched for and filled in by one of them.
constexpr std::string_view kRequiredOnly =
    R"({"schemaVersion":1,"caseId":"VELK-2030-000001","mode":"quick","startedAt":"2030-03-01T09:00:00Z",)"
    R"("finishedAt":"2030-03-01T09:02:00Z","steps":[]})";

// The required-only snapshot with `more` (a JSON member list) added last.
std::string snapshot_with(std::string_view more) {
  std::string s(kRequiredOnly);
  s.pop_back();
  return s + "," + std::string(more) + "}";
}

std::string read_error(std::string_view text) {
  auto s = read_intake_snapshot(text);
  return s.ok() ? std::string("<read>") : s.error().substr(0, s.error().find(" at line"));
}

TEST(IntakeSnapshot, RequiredKeysOnlyWriteBackAllTwentyOneKeys) {
  auto s = read_intake_snapshot(kRequiredOnly);
  ASSERT_TRUE(s.ok()) << s.error();
  // Six keys go in and 21 come out: the other 15 are null, except diskSmartStatuses, a plain list
  // that is written as `[]`.
  EXPECT_EQ(write_intake_snapshot_compact(*s),
            R"({"schemaVersion":1,"caseId":"VELK-2030-000001","mode":"quick","startedAt":"2030-03-01T09:00:00Z",)"
            R"("finishedAt":"2030-03-01T09:02:00Z","steps":[],"postureScore":null,"postureVerdict":null,)"
            R"("batterySummary":null,"threatSummary":null,"vitalsSummary":null,"diskSummary":null,)"
            R"("identitySummary":null,"batteryPresent":null,"batteryPercent":null,"batteryMaxCapacityPct":null,)"
            R"("diskSmartStatuses":[],"threatHitCount":null,"persistenceElevatedCount":null,)"
            R"("vitalsMemUsedPct":null,"peripheralSummary":null})");
  // The file form holds the same keys, indented, with no line feed at the end.
  const std::string indented = write_intake_snapshot_indented(*s);
  EXPECT_EQ(indented.substr(0, 23), "{\n  \"schemaVersion\": 1,");
  EXPECT_EQ(indented.back(), '}');
  auto again = read_intake_snapshot(indented);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *s);
}

TEST(IntakeSnapshot, NumbersFlagsStepsAndUnknownKeysRoundTrip) {
  std::string text(kRequiredOnly);
  // The step gets an unknown key too, so skipping is checked inside a list as well as at the top.
  text.replace(text.find("\"steps\":[]"), 10,
               R"("steps":[{"id":"battery","label":"Battery","status":"OK","summary":"87%","more":1}])");
  text.pop_back();
  // 4294967295 is the largest value a 32-bit unsigned field takes. The percentages are floating
  // point, so `87` and `1e2` are accepted and come back as `87.0` and `100.0`.
  text += R"(,"batteryPercent":87,"batteryMaxCapacityPct":99.5,"vitalsMemUsedPct":1e2,"postureScore":4294967295,)"
          R"("batteryPresent":false,"diskSmartStatuses":["C:: OK"],"extra":{"x":[1]}})";
  auto s = read_intake_snapshot(text);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->steps.at(0).status, "OK");  // stored as given; it is not the word "ok"
  // The step exists under that id, so the false answer comes from its status and not from a failed
  // lookup.
  EXPECT_FALSE(step_succeeded(*s, "battery"));
  const std::string out = write_intake_snapshot_compact(*s);
  EXPECT_NE(out.find(R"("postureScore":4294967295,)"), std::string::npos);
  EXPECT_NE(out.find(R"("batteryPresent":false,"batteryPercent":87.0,"batteryMaxCapacityPct":99.5,)"),
            std::string::npos);
  EXPECT_NE(out.find(R"("vitalsMemUsedPct":100.0,)"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_EQ(out.find("more"), std::string::npos);
}

TEST(IntakeSnapshot, ReadErrors) {
  // A whole number written as `87.0` is still refused for an integer field, and a quoted number is
  // not converted for integer or floating point ones. An absent diskSmartStatuses reads as empty,
  // but null is an error. With several required keys gone, the message names the earliest in
  // written order, so the text that holds just a mode is told about schemaVersion.
  const std::pair<std::string, std::string> cases[] = {
      {snapshot_with(R"("diskSmartStatuses":null)"), "invalid type: null, expected a sequence"},
      {snapshot_with(R"("postureScore":87.0)"), "invalid type: floating point `87.0`, expected u32"},
      {snapshot_with(R"("postureScore":-1)"), "invalid value: integer `-1`, expected u32"},
      {snapshot_with(R"("threatHitCount":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {snapshot_with(R"("postureScore":"87")"), "invalid type: string \"87\", expected u32"},
      {snapshot_with(R"("batteryPresent":1)"), "invalid type: integer `1`, expected a boolean"},
      {snapshot_with(R"("batteryPercent":"87")"), "invalid type: string \"87\", expected f64"},
      {snapshot_with(R"("caseId":"again")"), "duplicate field `caseId`"},
      {R"({"schemaVersion":1,"caseId":"c","mode":"quick","startedAt":"","finishedAt":""})", "missing field `steps`"},
      {R"({"mode":"quick"})", "missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"caseId":"c","mode":5,"startedAt":"","finishedAt":"","steps":[]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"schemaVersion":1,"caseId":"c","mode":"quick","startedAt":"","finishedAt":"",)"
       R"("steps":[{"id":"identity","label":"Identity","status":"ok"}]})",
       "missing field `summary`"},
      {"null", "invalid type: null, expected struct IntakeSnapshot"},
      {std::string(kRequiredOnly) + " x", "trailing characters"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
  // Errors from a file's text say where.
  auto located = read_intake_snapshot(std::string_view("{\n  \"schemaVersion\": 1.5}"));
  ASSERT_FALSE(located.ok());
  EXPECT_NE(located.error().find(" at line 2 column "), std::string::npos) << located.error();
}

TEST(IntakeSnapshot, StepListsAndTheEmptySnapshot) {
  // The first step is an object and the second an array, whose four values stand for id, label,
  // status and summary in that order; one list may mix both forms. The parse result is
  // dereferenced unchecked, which relies on the literal being valid JSON.
  auto steps = read_intake_step_results(
      *velk::json::parse(R"([{"id":"vitals","label":"Vitals","status":"ok","summary":"CPU 4%"},)"
                         R"(["storage","Storage","fail","timed out"]])"));
  ASSERT_TRUE(steps.ok()) << steps.error();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].summary, "timed out");

  const IntakeSnapshot empty = empty_intake_snapshot("VELK-2030-000009");
  auto again = read_intake_snapshot(write_intake_snapshot_compact(empty));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, empty);
  EXPECT_EQ(again->mode, "none");
  EXPECT_TRUE(again->steps.empty());
  EXPECT_FALSE(again->batteryPresent.has_value());
}

TEST(IntakeRequests, ReadWithDefaultsAndRefuseBadValues) {
  // The tag argument is there for its type alone; its contents are not read. The parse result is
  // dereferenced unchecked, so the texts below must be valid JSON even where the request is meant
  // to be refused.
  const auto decode = [](auto tag, std::string_view text) {
    using T = decltype(tag);
    return velk::json::decode<T>(*velk::json::parse(text));
  };
  auto save = decode(SaveIntakeRequest{}, R"({"identity":{"manufacturer":"Acme","model":"B","serialPublic":"S"},"caseId":"c1","snapshot":)" +
                                              std::string(kRequiredOnly) + R"(,"other":true})");
  ASSERT_TRUE(save.ok()) << save.error();
  // The snapshot keeps its own case id although the request says `c1`: decoding does not compare
  // the two.
  EXPECT_EQ(save->snapshot.caseId, "VELK-2030-000001");
  EXPECT_EQ(save->identity.manufacturer, "Acme");

  auto grade = decode(SetCosmeticGradeRequest{}, R"({"caseId":"c1","cosmeticGrade":"not_suitable"})");
  ASSERT_TRUE(grade.ok()) << grade.error();
  EXPECT_EQ(grade->cosmeticGrade, ConditionGrade::NotSuitable);
  EXPECT_EQ(grade->cosmeticNotes, "");
  EXPECT_EQ(grade->operatorName, "");

  auto start = decode(RefurbishmentStartRequest{}, R"({"caseId":"c1","operator":"Ann"})");
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(start->operatorName, "Ann");

  // A bad value stops the reading in the order of the text, so the null snapshot is reported and
  // the identity after it, which lacks keys, is not reached. Messages here are compared whole,
  // with no position to cut off.
  const std::pair<velk::Result<SaveIntakeRequest>, std::string> saves[] = {
      {decode(SaveIntakeRequest{}, R"({"identity":{"manufacturer":"A","model":"B","serialPublic":"S"}})"), "missing field `caseId`"},
      {decode(SaveIntakeRequest{}, R"({"caseId":"c","identity":{"manufacturer":"A","model":"B","serialPublic":"S"}})"), "missing field `snapshot`"},
      {decode(SaveIntakeRequest{}, R"({"caseId":"c","snapshot":)" + std::string(kRequiredOnly) + "}"),
       "missing field `identity`"},
      {decode(SaveIntakeRequest{}, R"({"caseId":"c","snapshot":null,"identity":{"model":"B"}})"),
       "invalid type: null, expected struct IntakeSnapshot"},
      {decode(SaveIntakeRequest{}, R"({"caseId":"c","caseId":"d"})"), "duplicate field `caseId`"},
  };
  for (const auto& [r, error] : saves) {
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error(), error);
  }
  auto bad_grade = decode(SetCosmeticGradeRequest{}, R"({"caseId":"c1","cosmeticGrade":"Good"})");
  ASSERT_FALSE(bad_grade.ok());
  EXPECT_EQ(bad_grade.error(),
            "unknown variant `Good`, expected one of `excellent`, `good`, `fair`, `poor`, `not_suitable`, `ungraded`");
  // The notes may be left out, which gives an empty string, but null is not taken as absent.
  auto null_notes = decode(SetCosmeticGradeRequest{}, R"({"caseId":"c1","cosmeticGrade":"good","cosmeticNotes":null})");
  ASSERT_FALSE(null_notes.ok());
  EXPECT_EQ(null_notes.error(), "invalid type: null, expected a string");
  auto no_case = decode(RefurbishmentStartRequest{}, R"({"operator":"Ann"})");
  ASSERT_FALSE(no_case.ok());
  EXPECT_EQ(no_case.error(), "missing field `caseId`");
}

}  // namespace
}  // namespace velk::assurance
