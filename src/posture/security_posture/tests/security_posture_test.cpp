// The autostart audit and the Defender rows through a scripted PowerShell.
#include "posture/security_posture/security_posture.h"

#include <gtest/gtest.h>

#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"

namespace velk::posture {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// Takes the value without checking the parse first, so the text must be valid JSON.
JsonValue parsed(std::string_view text) { return json::parse(text).value(); }

// The audit returns plain rows, so a run without PowerShell gives an empty list with no reason.
// The inventory tested below adds a row that tells why.
TEST(PersistenceAudit, RowsFromTheScriptAndNoneWithoutPowerShell) {
  FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> o(ps);
  EXPECT_TRUE(persistence_audit_windows().empty());
  // Scripted after the override is in place, so the same fake fails the first call and answers the
  // second. The third entry has no path and is dropped.
  ps.on_script(kPersistenceAuditScript,
               CannedRun::output(R"([{"path":"HKCU\\Run\\A","label":"A","program":"C:\\a.exe"},)"
                                 R"({"path":"C:\\s\\b.lnk","label":"B","program":null},{"label":"no path"}])"));
  auto rows = persistence_audit_windows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].program, "C:\\a.exe");
  EXPECT_FALSE(rows[1].program.has_value());
  // A lone object counts as one row, since PowerShell's JSON for a single result often comes
  // without the array around it.
  EXPECT_EQ(persistence_rows_from_json(parsed(R"({"path":"p","label":"l"})")).size(), 1u);
}

// The inventory is not left empty: a failed run and an empty answer each give one sentinel row,
// with different reasons.
TEST(PersistenceInventory, SentinelRowsAndTheCap) {
  FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> o(ps);
  // Without PowerShell: only the sentinel row, telling why.
  auto none = persistence_inventory();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].path, "persistence-audit");
  EXPECT_EQ(none[0].label, "Persistence audit");
  EXPECT_EQ(none[0].risk, "medium");
  ASSERT_EQ(none[0].reasons.size(), 1u);
  EXPECT_TRUE(none[0].reasons[0].starts_with("Unavailable: persistence enumeration failed (")) << none[0].reasons[0];

  // Here the script ran and found nothing, so the reason differs from that of a failed run.
  auto empty = persistence_inventory_from(parsed("[]"));
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].reasons,
            std::vector<std::string>{"Unavailable: persistence enumeration returned no entries. No entries invented."});

  // Risk and reasons given by the script are kept as they are.
  auto judged = persistence_inventory_from(
      parsed(R"([{"path":"HKCU\\Run\\A","label":"A","program":"C:\\a.exe","risk":"high","reasons":["r1","r2"]}])"));
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].risk, "high");
  EXPECT_EQ(judged[0].reasons, (std::vector<std::string>{"r1", "r2"}));

  // Builds n minimal rows with paths p0 to p(n-1). The comma goes before each row but the first,
  // which keeps the array valid for any n, 0 included.
  auto rows = [](int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i)
      text += std::string(i ? "," : "") + R"({"path":"p)" + std::to_string(i) + R"(","label":"l"})";
    return parsed(text + "]");
  };
  // Of 502 rows the first 500 stay, p0 to p499, and one row telling of the cap follows, which
  // makes 501. Exactly 500 rows bring no such row, as the last line checks.
  auto capped = persistence_inventory_from(rows(502));
  ASSERT_EQ(capped.size(), 501u);
  EXPECT_EQ(capped[499].path, "p499");
  EXPECT_EQ(capped[500].path, "persistence-audit-cap");
  EXPECT_EQ(capped[500].risk, "low");
  EXPECT_EQ(persistence_inventory_from(rows(500)).size(), 500u);
}

// The rows may come wrapped under Rows, as a bare array, or as a single object in place of the
// array.
TEST(DefenderRows, ShapesAndHits) {
  auto wrapped = defender_query_from_json(parsed(R"({"Rows":[{"ThreatName":"A","Resources":null}],"Error":null})"));
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->rows.size(), 1u);
  EXPECT_FALSE(wrapped->error);
  auto bare = defender_query_from_json(parsed(R"([{"ThreatName":"A"},{"ThreatName":"B"}])"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->rows.size(), 2u);
  auto single = defender_query_from_json(parsed(R"({"Rows":{"ThreatName":"A"},"Error":""})"));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->rows.size(), 1u);
  // An Error inside the answer leaves the result ok and is handed on beside the rows. The runner's
  // own ok false with __error, below, fails the result instead.
  auto thrown = defender_query_from_json(parsed(R"({"Rows":[],"Error":"no service"})"));
  ASSERT_TRUE(thrown.ok());
  EXPECT_EQ(thrown->error, "no service");
  EXPECT_FALSE(defender_query_from_json(parsed(R"({"ok":false,"__error":"x"})")).ok());
  EXPECT_FALSE(defender_query_from_json(parsed(R"("text")")).ok());

  // Array rows by position in their own form's order; a repeated key or a
  // value that is not text fails the whole answer.
  auto full = defender_query_from_json(parsed(R"([["T","C:\\a","True","2024"]])"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->rows[0].action, "True");
  EXPECT_EQ(full->rows[0].initial_detection, "2024");
  auto history = defender_history_rows(parsed(R"({"Rows":[["T","C:\\a","2024"],{"ThreatName":"U","Action":"x"}]})"));
  ASSERT_TRUE(history.ok()) << history.error();
  EXPECT_EQ(history->rows[0].initial_detection, "2024");
  EXPECT_FALSE(history->rows[0].action);
  EXPECT_FALSE(history->rows[1].action);  // not a key of the history form
  EXPECT_FALSE(defender_history_rows(parsed(R"([["T","C:\\a","True","2024"]])")).ok());
  // In the first answer the row for A is good, yet the repeated key in the second row rejects
  // both.
  for (std::string_view bad : {R"({"Rows":[{"ThreatName":"A"},{"ThreatName":"B","ThreatName":"C"}]})",
                               R"({"Rows":[{"ThreatName":"A","Resources":3}]})", R"([{"ThreatName":true}])"})
    EXPECT_FALSE(defender_query_from_json(parsed(bad)).ok()) << bad;

  // The counter belongs to the caller and is raised before use, so a start at 4 gives the id
  // defender-5.
  std::uint64_t counter = 4;
  // A missing threat name and an empty one both drop the row, and a dropped row uses up no number.
  const std::vector<DefenderRow> rows = {{std::nullopt, "C:\\x", "1", "t"},
                                         {"", "C:\\x", "1", "t"},
                                         {"Trojan:W", "C:\\w.exe", "", std::nullopt}};
  auto hits = defender_detections_read(rows, counter);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(counter, 5u);
  EXPECT_EQ(hits[0].id, "defender-5");
  EXPECT_EQ(hits[0].path, "C:\\w.exe");
  EXPECT_EQ(hits[0].severity, "high");
  EXPECT_EQ(hits[0].engine, "defender");
  EXPECT_EQ(hits[0].rule, "Get-MpThreatDetection");
  // An empty action is printed as it is, while a missing first detection becomes a dash.
  EXPECT_EQ(hits[0].detail, "Detection: Trojan:W. Action recorded: . First seen: \u2014.");
  EXPECT_FALSE(hits[0].correlated_persistence);
}

}  // namespace
}  // namespace velk::posture
