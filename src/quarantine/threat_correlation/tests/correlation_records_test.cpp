/*
 * Checks how correlation records are read from JSON text and written back. Every test is built on
 * strict reading: a record is either accepted whole or refused with one exact message, so the
 * error wording is part of what is pinned. The input tests go through input_of, which parses the
 * text and hands the value to the reader; the signal test calls the result reader and the signal
 * writer directly.
 */
#include "quarantine/threat_correlation/correlation_records.h"

#include <gtest/gtest.h>

namespace velk::correlation {
namespace {

velk::Result<CorrelationInput> input_of(std::string_view json) {
  // The parameter does not hide the json namespace here, because lookup of a name before ::
  // ignores variables. A syntax error and a reader error come back through the same Result.
  auto v = json::parse(json);
  if (!v.ok()) return velk::err(v.error());
  return read_correlation_input(*v);
}

TEST(CorrelationInput, DetectorListsAbsentDifferFromEmpty) {
  // Only hostContext is given, which is enough: the detector lists may be left out and then hold
  // no value.
  auto only_host = input_of(R"({"hostContext":[{"kind":"defenderHost","detail":"on"}]})");
  ASSERT_TRUE(only_host.ok()) << only_host.error();
  EXPECT_FALSE(only_host->yara.has_value());
  EXPECT_FALSE(only_host->persistence.has_value());
  ASSERT_EQ(only_host->hostContext.size(), 1u);
  EXPECT_EQ(only_host->hostContext[0].kind, SignalKind::DefenderHost);
  EXPECT_EQ(only_host->hostContext[0].sourceId, std::nullopt);

  // An empty list and null mean different things: "yara":[] gives a list with no elements, while
  // "signatures":null gives no value, just as a missing key does.
  auto empty = input_of(R"({"yara":[],"signatures":null,"hostContext":[]})");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->yara.has_value());
  EXPECT_TRUE(empty->yara->empty());
  EXPECT_FALSE(empty->signatures.has_value());

  // The unknown key "extra" is passed over, and a null risk reads as no value.
  auto full = input_of(
      R"({"yara":[{"path":"a","detail":"m","extra":1}],"defenderDetections":[{"path":"b","sourceId":"d1","detail":"x"}],)"
      R"("persistence":[{"path":"c","program":"p.exe","label":"Run","risk":null,"detail":"r"}],"signatures":[],)"
      R"("hostContext":[]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ((*full->defenderDetections)[0].sourceId, "d1");
  EXPECT_EQ((*full->persistence)[0].program, "p.exe");
  EXPECT_EQ((*full->persistence)[0].risk, std::nullopt);
  // written back with every key, and read again unchanged
  auto again = input_of(json::encode(*full));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *full);
}

TEST(CorrelationInput, RefusedAsAWhole) {
  // Each row isolates one refusal. The first gives all four detector lists and still fails, since
  // hostContext is the one required list; kinds match case-sensitively, so DefenderHost is not
  // defenderHost.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"yara":[],"defenderDetections":[],"persistence":[],"signatures":[]})", "missing field `hostContext`"},
      {R"({"hostContext":[{"kind":"DefenderHost","detail":"x"}]})",
       "unknown variant `DefenderHost`, expected one of `yara`, `defenderDetection`, `persistence`, `signature`, "
       "`gatekeeperHost`, `xprotectHost`, `defenderHost`"},
      {R"({"hostContext":[],"yara":[{"path":"a"}]})", "missing field `detail`"},
      {R"({"hostContext":[],"hostContext":[]})", "duplicate field `hostContext`"},
      {R"({"hostContext":{}})", "invalid type: map, expected a sequence"},
      {R"({"hostContext":[],"persistence":[{"path":"c","label":5,"detail":"r"}]})",
       "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct CorrelationInput with 5 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct CorrelationInput"},
  };
  for (const auto& [json, expected] : cases) {
    auto r = input_of(json);
    // The assertion ends the test at the first accepted case, so error() is read only from a
    // failed result.
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error(), expected) << json;
  }
}

TEST(ContributingSignal, PresenceWordsAreLowerCaseAndWrittenInOrder) {
  auto v = json::parse(
      R"({"objectKey":"o","relatedPaths":["a"],"signals":[{"kind":"yara","presence":"Present","detail":"d"}],"note":""})");
  auto r = read_correlation_result(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown variant `Present`, expected one of `present`, `absent`, `unknown`");

  const std::vector<ContributingSignal> signals = {
      {SignalKind::Signature, Presence::Absent, "signed", std::nullopt},
      {SignalKind::XprotectHost, Presence::Unknown, "n/a", "x1"},
  };
  // A signal with no sourceId still writes the key, as null, and the keys keep this fixed order.
  EXPECT_EQ(write_contributing_signals(signals),
            R"([{"kind":"signature","presence":"absent","detail":"signed","sourceId":null},)"
            R"({"kind":"xprotectHost","presence":"unknown","detail":"n/a","sourceId":"x1"}])");
}

}  // namespace
}  // namespace velk::correlation
