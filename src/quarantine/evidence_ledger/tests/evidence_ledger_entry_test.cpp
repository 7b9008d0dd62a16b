/*
 * Checks the line codec against two literal lines, one with every key filled and one with every
 * optional value null. Both must decode and be written back to the same bytes, which pins key
 * order, escaping and the spelling of absent values. The table of decoder rules then edits the
 * sparse line as text, through `with` and `without`, so each case differs from a valid line only
 * in the part it names. The last tests cover the split into live entries and markers, and the
 * archive listing, on a real temporary folder.
 */
#include "quarantine/evidence_ledger/evidence_ledger_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "velk/testing/temp_dir.h"

namespace velk::evidence {
namespace {

// A line as the store writes it, every key given a value.
constexpr std::string_view kFullLine =
    R"({"id":"ev-1","at":"2025-01-01T00:00:00.000Z","event":"remediate_quarantined","objectKey":"c:\\x\\a.exe",)"
    R"("remediationEligible":true,"evidenceCompleteness":"partial","verdict":"weak","score":53,)"
    R"("presentSignalCount":1,"refusalReason":"none","evidenceSnapshot":"{\"s\":1}","quarantineId":"q-7",)"
    R"("relatedPathsReported":["c:\\x\\a.exe","c:\\x\\b.dll"],"relatedPathsActioned":true,"quarantineOk":false,)"
    R"("restoredPaths":["c:\\x\\a.exe"],"appVersion":"2.9.4","rulesetVersion":"r42","compactedDroppedCount":4,)"
    R"("compactedTerminalHash":"ab","compactedFirstId":"ev-0","compactedLastId":"ev-3",)"
    R"("compactedFirstAt":"2024-12-01T00:00:00.000Z","compactedLastAt":"2024-12-31T00:00:00.000Z",)"
    R"("compactedArchive":"evidence-archive-20250101T000000.000Z.jsonl","prevHash":"genesis","entryHash":"cd"})";

// The same entry with every optional value null.
constexpr std::string_view kSparseLine =
    R"({"id":"ev-2","at":"t","event":"restore","objectKey":"o","remediationEligible":null,)"
    R"("evidenceCompleteness":null,"verdict":null,"score":null,"presentSignalCount":null,"refusalReason":null,)"
    R"("evidenceSnapshot":"","quarantineId":null,"relatedPathsReported":[],"relatedPathsActioned":false,)"
    R"("quarantineOk":null,"restoredPaths":[],"appVersion":"2.9.4","rulesetVersion":null,)"
    R"("compactedDroppedCount":null,"compactedTerminalHash":null,"compactedFirstId":null,"compactedLastId":null,)"
    R"("compactedFirstAt":null,"compactedLastAt":null,"compactedArchive":null,"prevHash":"p","entryHash":"h"})";

TEST(EvidenceLedgerEntry, FullLineDecodesAndWritesBackByteForByte) {
  auto e = decode_evidence_ledger_entry(kFullLine);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->id, "ev-1");
  EXPECT_EQ(e->body.event, EvidenceLedgerEvent::RemediateQuarantined);
  EXPECT_EQ(e->body.score, 53u);
  // An empty optional does not equal false, so this also shows that the value was read and not
  // left out.
  EXPECT_EQ(e->body.quarantineOk, false);
  EXPECT_EQ(e->body.relatedPathsReported.size(), 2u);
  EXPECT_EQ(e->body.compactedArchive, "evidence-archive-20250101T000000.000Z.jsonl");
  EXPECT_EQ(e->entryHash, "cd");
  // Comparing with the literal, not with a second encoding, is what fixes the key order and the
  // escapes, such as those inside evidenceSnapshot.
  EXPECT_EQ(encode_evidence_ledger_entry(*e), kFullLine);
  EXPECT_EQ(*decode_evidence_ledger_entry(encode_evidence_ledger_entry(*e)), *e);
}

TEST(EvidenceLedgerEntry, NullsReadAsNotPresentAndAreWrittenAsNull) {
  auto e = decode_evidence_ledger_entry(kSparseLine);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->body.remediationEligible, std::nullopt);
  EXPECT_EQ(e->body.score, std::nullopt);
  EXPECT_EQ(e->body.quarantineOk, std::nullopt);
  EXPECT_EQ(e->body.compactedArchive, std::nullopt);
  // Absent values must come back as null and not vanish from the line, because the entry hash is
  // taken over JSON that names every content field.
  EXPECT_EQ(encode_evidence_ledger_entry(*e), kSparseLine);
}

// Replaces the value of `key` in the sparse line, or removes the member when
// `value` is empty.
std::string with(std::string line, std::string_view key, std::string_view value) {
  // The quotes and the colon make the search match a whole key, not a part of a longer one or a
  // value.
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return line;
  // The value is taken to end at the next comma or closing brace, which holds for the sparse line
  // because none of its strings contains either character.
  std::size_t end = line.find_first_of(",}", at + needle.size());
  // An array may hold commas of its own, so its end is the position after the closing bracket.
  if (line[at + needle.size()] == '[') end = line.find(']', at) + 1;
  if (value.empty()) {
    // One comma has to go with the member to keep the JSON valid: the one after it, or for the
    // last member the one before it. Removing prevHash and then entryHash therefore leaves the
    // line ending in "compactedArchive":null}.
    const bool last = line[end] == '}';
    return last ? line.erase(at - 1, end - at + 1) : line.erase(at, end - at + 1);
  }
  return line.replace(at + needle.size(), end - at - needle.size(), value);
}
std::string without(std::string line, std::initializer_list<std::string_view> keys) {
  // An empty value tells `with` to remove the member; each removal works on the result of the one
  // before.
  for (std::string_view k : keys) line = with(line, k, "");
  return line;
}

TEST(EvidenceLedgerEntry, DecoderRulesAsOneTable) {
  const std::string base(kSparseLine);
  struct Case {
    std::string line;
    std::string error;  // empty: decodes
  };
  // Cases that lack two keys show which one is reported: without `id` and `at` it is `id`, and
  // without `entryHash` and `at` it is `entryHash`, although `at` stands earlier in the line. A
  // missing optional key such as quarantineOk decodes, a missing plain one does not. The numbers
  // sit on the borders: code 5 is one past the last event, and 4294967295 is the largest u32.
  // Cases that use base.substr(1) drop the opening brace to put a new member in front.
  const Case cases[] = {
      {without(base, {"relatedPathsActioned"}), "missing field `relatedPathsActioned`"},
      {without(base, {"quarantineOk"}), ""},
      {without(base, {"id", "at"}), "missing field `id`"},
      {without(base, {"entryHash", "at"}), "missing field `entryHash`"},
      {without(base, {"prevHash", "entryHash"}), "missing field `prevHash`"},
      {without(base, {"at", "appVersion"}), "missing field `at`"},
      {without(base, {"appVersion"}), "missing field `appVersion`"},
      {with(base, "event", R"("Restore")"),
       "unknown variant `Restore`, expected one of `remediate_refused`, `remediate_quarantined`, `restore`, "
       "`compaction`, `ossarine`"},
      {with(base, "event", "2"), ""},
      {with(base, "event", "5"), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {with(base, "event", "-1"), "invalid type: integer `-1`, expected variant identifier"},
      {with(base, "score", "87"), ""},
      {with(base, "score", "87.5"), "invalid type: floating point `87.5`, expected u32"},
      {with(base, "score", "-1"), "invalid value: integer `-1`, expected u32"},
      {with(base, "compactedDroppedCount", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with(base, "presentSignalCount", "4294967295"), ""},
      {with(base, "objectKey", "null"), "invalid type: null, expected a string"},
      {with(base, "restoredPaths", "null"), "invalid type: null, expected a sequence"},
      {with(base, "restoredPaths", "[null]"), "invalid type: null, expected a string"},
      {with(base, "id", "7"), "invalid type: integer `7`, expected a string"},
      // an unknown member is ignored, a repeated one is refused
      {R"({"note":"free text",)" + base.substr(1), ""},
      {R"({"at":"again",)" + base.substr(1), "duplicate field `at`"},
      {R"({"entryHash":"x",)" + base.substr(1), "duplicate field `entryHash`"},
      // the outer keys come first: a bad body value is not seen while one is missing
      {with(without(base, {"prevHash"}), "score", "1.5"), "missing field `prevHash`"},
      {"[]", "invalid type: sequence, expected struct EvidenceLedgerEntry"},
      {R"("line")", "invalid type: string \"line\", expected struct EvidenceLedgerEntry"},
  };
  for (const Case& c : cases) {
    auto e = decode_evidence_ledger_entry(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.line << "\n" << (e.ok() ? "" : e.error());
    } else {
      // A fatal check, since there is no error text to compare once a line has decoded.
      ASSERT_FALSE(e.ok()) << c.line;
      EXPECT_EQ(e.error(), c.error) << c.line;
    }
  }
  // The table only shows that these lines are accepted; here the values are checked too, code 2
  // being the same event as the word "restore".
  EXPECT_EQ(decode_evidence_ledger_entry(with(base, "event", "2"))->body.event, EvidenceLedgerEvent::Restore);
  EXPECT_EQ(decode_evidence_ledger_entry(with(base, "score", "87"))->body.score, 87u);
}

TEST(EvidenceLedgerEntry, LiveEntriesAndMarkersKeepTheirOrder) {
  // Ids follow the position, so the joined ids show both which entries were chosen and their
  // order.
  std::vector<EvidenceLedgerEntry> all(5);
  const EvidenceLedgerEvent events[] = {EvidenceLedgerEvent::Compaction, EvidenceLedgerEvent::RemediateRefused,
                                        EvidenceLedgerEvent::Compaction, EvidenceLedgerEvent::Ossarine,
                                        EvidenceLedgerEvent::Restore};
  for (int i = 0; i < 5; ++i) {
    all[i].id = "e" + std::to_string(i);
    all[i].body.event = events[i];
  }
  auto ids = [](const std::vector<EvidenceLedgerEntry>& v) {
    std::string out;
    for (const auto& e : v) out += e.id + " ";
    return out;
  };
  // Each event other than Compaction counts as live, the Ossarine audit event included.
  EXPECT_EQ(ids(live_entries(all)), "e1 e3 e4 ");
  EXPECT_EQ(ids(compaction_markers(all)), "e0 e2 ");
}

TEST(EvidenceLedgerEntry, ArchiveListingKeepsOnlyArchiveNames) {
  velk::testing::TempDir dir;
  // Each of the three unwanted names breaks one rule: the suffix, the letter case of the prefix,
  // or the prefix as a whole.
  for (const char* name : {"evidence-archive-20250101T000000.000Z.jsonl", "evidence-archive-x.json",
                           "Evidence-archive-y.jsonl", "evidence.jsonl"}) {
    std::ofstream(dir.path() / name) << "{}\n";
  }
  // Prefix and suffix are right here, so only the UTF-8 check can keep this name out.
  std::ofstream(dir.path() / std::string("evidence-archive-\xff.jsonl")) << "{}\n";
  const auto listed = list_archive_files(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filename(), "evidence-archive-20250101T000000.000Z.jsonl");
  EXPECT_TRUE(list_archive_files(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace velk::evidence
