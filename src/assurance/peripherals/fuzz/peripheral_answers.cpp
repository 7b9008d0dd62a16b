// Fuzz entry for what the peripheral tools read from outside: any bytes as
// the JSON answer of a section script and of the battery script (and as the
// runner's error text), and as the text of the verifier's evidence file.
// A section always has a row, the battery detail stays within its cut, and
// the checklist is always the eight catalogue rows in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/peripherals/peripheral_overview.h"
#include "assurance/peripherals/peripheral_verifier.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"

namespace {

using namespace velk::assurance;
using velk::first_code_points;
using velk::JsonValue;

void check_battery(const BatteryReading& b) {
  if (first_code_points(b.detail, kBatteryDetailMaxChars).size() != b.detail.size()) std::abort();
  if (b.percent.empty() || b.condition.empty()) std::abort();
}

void check_rows(const velk::Result<JsonValue>& answer) {
  for (std::string_view section : {"Displays", "Audio", "USB"}) {
    const auto rows = peripheral_rows_from_answer(answer, section);
    if (rows.empty()) std::abort();
    (void)velk::json::encode(rows);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  velk::Result<JsonValue> parsed = velk::json::parse(input);
  check_rows(parsed);
  check_battery(battery_reading_from_answer(parsed));
  const velk::Result<JsonValue> failure = velk::err(std::string(input));
  check_rows(failure);
  check_battery(battery_reading_from_answer(failure));

  const std::vector<EvidenceRow> rows = checklist_from_evidence_text(input);
  const std::vector<EvidenceRow> catalogue = peripheral_catalogue();
  if (rows.size() != catalogue.size()) std::abort();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].testId != catalogue[i].testId) std::abort();
  // What the verifier would write back reads as the same checklist.
  if (checklist_from_evidence_text(velk::json::encode_pretty(rows)) != rows) std::abort();
  return 0;
}
