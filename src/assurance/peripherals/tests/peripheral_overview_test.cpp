// The peripheral overview: each section's rows and the battery reading from
// the scripts' answers, the fixed rows, and the fallback overview.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assurance/peripherals/peripheral_overview.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/base/text.h"

namespace velk::assurance {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// Gives the parser's result as it is, so a case whose text did not parse would reach the converter
// as a runner error.
Result<JsonValue> answer(std::string_view text) { return json::parse(text); }

// The default section is the label expected wherever a case below falls back to a single row.
std::vector<PeripheralRow> rows(std::string_view text, std::string_view section = "Audio") {
  return peripheral_rows_from_answer(answer(text), section);
}

// The cases fall into four groups: good rows, kept in order; an ok answer without a usable array,
// which means no devices; an ok that is missing or not a true boolean, which means unreadable even
// with rows present; and malformed elements, each of which keeps its place as a row.
TEST(PeripheralRows, ConvertEachAnswerShape) {
  const std::string unread(kRowUnreadable);
  struct Case {
    std::string answer;
    std::vector<PeripheralRow> expected;
  } cases[] = {
      {R"({"ok":true,"Rows":[{"Label":"Speakers","Value":"Realtek; OK"},{"Label":"HDMI","Value":"Intel; OK"}]})",
       {{"Speakers", "Realtek; OK"}, {"HDMI", "Intel; OK"}}},
      {R"({"ok":true,"Rows":[]})", {{"Audio", "No devices returned."}}},
      {R"({"ok":true})", {{"Audio", "No devices returned."}}},
      {R"({"ok":true,"Rows":{"Label":"x"}})", {{"Audio", "No devices returned."}}},
      {R"({"ok":false,"__error":"Invalid class \"Win32_SoundDevice\"","Rows":[]})", {{"Audio", unread}}},
      {R"({"ok":"true","Rows":[{"Label":"a","Value":"b"}]})", {{"Audio", unread}}},
      {R"({"ok":1,"Rows":[{"Label":"a","Value":"b"}]})", {{"Audio", unread}}},
      {R"([{"Label":"a","Value":"b"}])", {{"Audio", unread}}},
      {R"({"ok":true,"Rows":[{"Label":7,"Value":null},"text",{"Value":"v"}]})",
       {{"—", ""}, {"—", ""}, {"—", "v"}}},
  };
  // The answer text is printed on failure, since the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(rows(c.answer), c.expected) << c.answer;
}

// The three errors cover the runner's time-out wording inside a longer text, the same words in
// capitals, and a start failure that must not be reported as a time-out.
TEST(PeripheralRows, RunnerErrorsSayTimedOutOnlyWhenTheyDo) {
  EXPECT_EQ(peripheral_rows_from_answer(err("powershell.exe (timed out after 30s — process stopped)"), "USB"),
            (std::vector<PeripheralRow>{{"USB", "Unavailable: This check did not complete in time."}}));
  EXPECT_EQ(peripheral_rows_from_answer(err("Query TIMED OUT"), "USB")[0].value, kRowTimedOut);
  EXPECT_EQ(peripheral_rows_from_answer(err("could not start powershell.exe"), "USB"),
            (std::vector<PeripheralRow>{{"USB", "Unavailable: We could not read this information."}}));
}

// Whole readings are compared, so a field left unset in one branch shows up. The cases go through
// every return of the converter: no battery, a battery, an answer that is not ok, and a runner
// error. The two cases with a numeric Status and a numeric Detail show that numbers are not turned
// into text.
TEST(BatteryReading, ConvertsEachCase) {
  struct Case {
    Result<JsonValue> answer;
    BatteryReading expected;
  } cases[] = {
      {answer(R"({"ok":true,"Present":false,"Detail":"No Win32_Battery instance."})"),
       {false, "—", "No battery (desktop / Boot Camp without Win32_Battery).", "—", "—", "No Win32_Battery instance."}},
      {answer(R"({"ok":true,"Present":true,"Percent":"85","Status":"2","Name":"DELL","Detail":"Caption : x"})"),
       {true, "85%", "BatteryStatus=2", "Unavailable (Win32_Battery)", "Unavailable (Win32_Battery)", "Caption : x"}},
      {answer(R"({"ok":true,"Present":true,"Percent":"","Status":2})"),
       {true, "—", "BatteryStatus=—", "Unavailable (Win32_Battery)", "Unavailable (Win32_Battery)", ""}},
      {answer(R"({"ok":true,"Present":"yes","Detail":5})"),
       {false, "—", "No battery (desktop / Boot Camp without Win32_Battery).", "—", "—", ""}},
      {answer(R"({"ok":false,"__error":"Access denied"})"),
       {false, "—", "Unavailable: We could not read this information.", "—", "—", "Access denied"}},
      {answer(R"("oops")"), {false, "—", "Unavailable: We could not read this information.", "—", "—", "battery query failed"}},
      {err("(timed out after 20s — process stopped)"),
       {false, "—", "Unavailable: This check did not complete in time.", "—", "—", "(timed out after 20s — process stopped)"}},
      {err("could not start"), {false, "—", "Unavailable: We could not read this information.", "—", "—", "could not start"}},
  };
  // The detail serves as the case's name in a failure message, though two of the cases have an
  // empty one.
  for (const Case& c : cases) EXPECT_EQ(battery_reading_from_answer(c.answer), c.expected) << c.expected.detail;
}

TEST(BatteryReading, DetailIsCutToTwoThousandCharactersNotBytes) {
  std::string detail;
  // 2100 characters are 4200 bytes, over the limit of 2000 by either measure, so the resulting
  // size tells which one was used.
  for (int i = 0; i < 2100; ++i) detail += "é";  // two bytes each
  JsonValue v = *json::parse(R"({"ok":true,"Present":true,"Percent":"50","Status":"1"})");
  // Added to the parsed object directly, which avoids building a long JSON text.
  v.as_object().emplace_back("Detail", JsonValue(detail));
  const BatteryReading b = battery_reading_from_answer(v);
  // 2000 characters of two bytes each. A cut by bytes would give 2000 here.
  EXPECT_EQ(b.detail.size(), 4000u);
  EXPECT_TRUE(is_valid_utf8(b.detail));
}

// Runs the pool entry with a canned answer for each script, so one pass covers a section with
// rows, an empty one, one that timed out and a battery. The time-out in the USB section must not
// keep the battery query from running.
TEST(PeripheralOverview, CollectsSectionsInOrderWithTheirTimeOuts) {
  FakePowerShellRunner runner;
  runner.on_script(kDisplaysScript, CannedRun::output(R"({"ok":true,"Rows":[{"Label":"Intel UHD","Value":"Driver=31; Status=OK"}]})"));
  runner.on_script(kAudioScript, CannedRun::output(R"({"ok":true,"Rows":[]})"));
  CannedRun slow;
  slow.timed_out = true;
  runner.on_script(kUsbScript, slow);
  runner.on_script(kBatteryScript, CannedRun::output(R"({"ok":true,"Present":true,"Percent":"85","Status":"2","Detail":"d"})"));
  // Takes the place of the real runner until the end of the test, so it must come before the run,
  // and the runner must be declared before it to outlive it.
  ScopedOverride<PowerShellRunner> use(runner);

  const PeripheralOverview o = run_peripheral_overview();
  EXPECT_EQ(o.displays, (std::vector<PeripheralRow>{{"Intel UHD", "Driver=31; Status=OK"}}));
  EXPECT_EQ(o.audio, (std::vector<PeripheralRow>{{"Audio", "No devices returned."}}));
  EXPECT_EQ(o.usb, (std::vector<PeripheralRow>{{"USB", "Unavailable: This check did not complete in time."}}));
  ASSERT_EQ(o.thunderbolt.size(), 1u);
  EXPECT_EQ(o.thunderbolt[0].label, "Thunderbolt");
  EXPECT_EQ(o.battery.percent, "85%");
  EXPECT_EQ(o.battery.condition, "BatteryStatus=2");
  // A result of 0 from rfind with position 0 means the note starts with this text. The words "If
  // they fail" occur only in the full note, so this also shows that the fallback was not used.
  EXPECT_EQ(o.cameraNote.rfind("Camera and microphone live tests run in the UI via getUserMedia. If they fail", 0), 0u);
  // The last six characters are the offset, so the time must be given in UTC and written as
  // +00:00, not Z.
  EXPECT_EQ(o.scannedAt.substr(o.scannedAt.size() - 6), "+00:00");

  const auto calls = runner.calls();
  // Stops the test here if a call is missing, because the lines below index up to calls[3].
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].script, kDisplaysScript);
  EXPECT_EQ(calls[2].script, kUsbScript);
  // The first three calls are the sections, with 30 seconds each; the battery comes last, with 20.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].timeout_secs, 30u);
  EXPECT_EQ(calls[3].timeout_secs, 20u);
  EXPECT_TRUE(calls[3].args.empty());
}

// Compares the encoded JSON as one text, which also fixes the field names and their order.
// Thunderbolt is unreadable here, unlike in a collection, where it holds the fixed note.
TEST(PeripheralOverview, FallbackHoldsOneUnreadableRowPerSection) {
  PeripheralOverview o = peripheral_overview_fallback();
  EXPECT_FALSE(o.scannedAt.empty());
  // The time differs on every run, so it is replaced once it is known not to be empty.
  o.scannedAt = "now";
  EXPECT_EQ(json::encode(o),
            R"({"displays":[{"label":"Displays","value":"Unavailable: We could not read this information."}],)"
            R"("audio":[{"label":"Audio","value":"Unavailable: We could not read this information."}],)"
            R"("usb":[{"label":"USB","value":"Unavailable: We could not read this information."}],)"
            R"("thunderbolt":[{"label":"Thunderbolt","value":"Unavailable: We could not read this information."}],)"
            R"("battery":{"present":false,"percent":"—","condition":"Unavailable: We could not read this information.",)"
            R"("cycleCount":"—","maxCapacity":"—","detail":""},)"
            R"("cameraNote":"Camera and microphone live tests run in the UI via getUserMedia.","scannedAt":"now"})");
}

}  // namespace
}  // namespace velk::assurance
