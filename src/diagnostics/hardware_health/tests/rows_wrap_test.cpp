// The envelope reader: exact "Rows", other members skipped, no Rows or Rows
// twice refused, rows read by their record, failures in the runner's words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/hardware_health/hardware_health.h"
#include "diagnostics/hardware_health/rows_wrap.h"
#include "velk/base/json/parse.h"

namespace velk::diagnostics {
namespace {

// EXPECT_TRUE records a bad literal without ending the test, so a null value is returned and the
// caller has something to work on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value{};
}

TEST(RowsEnvelope, StepsThroughMembersSayingWhichIsRows) {
  const json::Value v = parsed(R"({"ok":true,"Rows":[1,2],"rows":[]})");
  // The cursor points into v's object and starts at member 0, so v has to outlive it.
  RowsEnvelopeCursor cursor{&v.as_object(), 0};
  const json::Value* value = nullptr;
  EXPECT_EQ(rows_envelope_next_field(cursor, value), RowsEnvelopeField::Skip);
  EXPECT_EQ(rows_envelope_next_field(cursor, value), RowsEnvelopeField::Rows);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->as_array().size(), 2u);
  EXPECT_EQ(rows_envelope_next_field(cursor, value), RowsEnvelopeField::Skip);  // the case counts
  EXPECT_EQ(rows_envelope_next_field(cursor, value), RowsEnvelopeField::End);
  // Asking again past the last member keeps answering End.
  EXPECT_EQ(rows_envelope_next_field(cursor, value), RowsEnvelopeField::End);
}

TEST(RowsEnvelope, DecodesRowsAndRefusesWhatIsNotOneEnvelope) {
  // The "Rows" nested under "x" belongs to a skipped member, so it is neither taken nor counted as
  // a duplicate. The whole number 40 is accepted for Celsius, and {} gives a default row.
  auto ok = decode_rows_wrap<ThermalRow>(parsed(R"({"x":{"Rows":5},"Rows":[{"Name":"TZ","Celsius":40},{}]})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->Rows.size(), 2u);
  EXPECT_EQ(ok->Rows[0], (ThermalRow{"TZ", 40.0}));
  EXPECT_EQ(ok->Rows[1], ThermalRow{});

  // Each text breaks one rule, either of the envelope or of WearRow's unsigned 32-bit Wear.
  // 4294967296 is 2^32, one above the largest value that fits.
  const struct {
    std::string_view text, error;
  } refused[] = {
      {R"({"ok":true})", "missing field `Rows`"},
      {R"({"ROWS":[]})", "missing field `Rows`"},
      {R"({"Rows":[],"Rows":[]})", "duplicate field `Rows`"},
      {R"([])", "invalid type: sequence, expected struct RowsWrap"},
      {R"({"Rows":null})", "invalid type: null, expected a sequence"},
      {R"({"Rows":[{"Wear":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"Rows":[{"Wear":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Rows":[{"Wear":3.5}]})", "invalid type: floating point `3.5`, expected u32"},
  };
  for (const auto& c : refused) {
    auto r = decode_rows_wrap<WearRow>(parsed(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RowsEnvelope, ScriptAnswerFailuresUseTheRunnersTexts) {
  // An error from the run itself passes through word for word, with no parse-failure prefix.
  EXPECT_EQ(powershell_rows<WearRow>(Result<JsonValue>(err("failed to execute x"))).error(), "failed to execute x");
  auto bad = powershell_rows<WearRow>(Result<JsonValue>(parsed(R"({"ok":false,"__error":"boom"})")));
  ASSERT_FALSE(bad.ok());
  // The missing Rows decides the error. The script's "boom" shows up just because the snippet
  // repeats the whole answer.
  EXPECT_EQ(bad.error(), "PowerShell JSON parse failed: missing field `Rows`; stdout snippet: {\"ok\":false,\"__error\":\"boom\"}");
  auto rows = powershell_rows<json::Value>(Result<JsonValue>(parsed(R"({"Rows":[1,"a"]})")));
  ASSERT_TRUE(rows.ok());
  // With json::Value as the row type the elements stay as they are, so numbers and texts may mix.
  EXPECT_EQ(rows->Rows, (std::vector<json::Value>{1, "a"}));
}

}  // namespace
}  // namespace velk::diagnostics
