/*
 * Fixes the JSON form of the action, reclaim, platform host, security finding and quarantine
 * records. Records are written and compared with exact text or key lists, and several are decoded
 * again and compared as values. Key order, the choice between a null and a left-out key, and the
 * wording of decode errors all count, so reordering fields or changing an optional's rule in a
 * record makes a test here fail.
 */
#include <gtest/gtest.h>

#include "support/records/common.h"
#include "velk/base/json/codec.h"

namespace velk {
namespace {

// Gives the names in the order the parsed object yields them, which lets tests check key order
// without comparing whole texts. Text that does not parse, or is not an object, gives an empty
// list, so a comparison with expected keys then fails.
std::vector<std::string> top_level_keys(const std::string& json) {
  std::vector<std::string> keys;
  auto v = json::parse(json);
  if (!v.ok() || !v->is_object()) return keys;
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  return keys;
}

// The four keys keep a fixed order, and an empty detail is still written as "" rather than
// dropped.
TEST(ActionResultJson, ExactForms) {
  EXPECT_EQ(*action_result_json({true, "Done", "", "explorer.exe ms-settings:privacy"}),
            R"({"ok":true,"summary":"Done","detail":"","command":"explorer.exe ms-settings:privacy"})");

  const ActionResult reset{false, "VELK Reset unavailable",
                           "Unavailable: VELK Reset engine is not implemented yet. Display copy is reserved as "
                           "\u201CRestore Peak Performance\u201D; no time claim until measured on-device after Phase "
                           "2.5 and the shared measurement service.",
                           "ostel_reset_run"};
  const std::string json = *action_result_json(reset);
  EXPECT_NE(json.find("as \xE2\x80\x9CRestore Peak Performance\xE2\x80\x9D;"), std::string::npos) << json;
  EXPECT_EQ(json.find("\\u"), std::string::npos);
  EXPECT_EQ(*json::decode_text<ActionResult>(json), reset);

  EXPECT_EQ(*action_result_json({false, "a\"b", "line1\nline2\ttab\x01", "c:\\x"}),
            R"({"ok":false,"summary":"a\"b","detail":"line1\nline2\ttab\u0001","command":"c:\\x"})");
}

// Absent optionals are not all treated alike: batchId stays as null, but ledgerEntryId and
// comparisonId vanish. A reader can therefore count on batchId being there.
TEST(ReclaimResultJson, NullAndLeftOutKeys) {
  ReclaimResult r{true, "Nothing to move", "", "quarantine_move", std::nullopt, 0, std::nullopt, std::nullopt};
  const std::string none = *reclaim_result_json(r);
  EXPECT_EQ(none, R"({"ok":true,"summary":"Nothing to move","detail":"","command":"quarantine_move",)"
                  R"("batchId":null,"bytesMoved":0})");

  r.batchId = "opt-20250314T091502-4312-0";
  // The largest 64-bit unsigned value. A double holds whole numbers exactly only up to 2^53, so
  // passing through one would change the digits; the text and the decoded value must both keep
  // them.
  r.bytesMoved = 18446744073709551615u;
  r.ledgerEntryId = "led-1";
  const std::string ledger = *reclaim_result_json(r);
  EXPECT_NE(ledger.find(R"("bytesMoved":18446744073709551615,"ledgerEntryId":"led-1"})"), std::string::npos)
      << ledger;
  // With comparisonId still unset, the ledger id is the last key; once both are set, the
  // comparison follows it.
  EXPECT_EQ(top_level_keys(ledger).back(), "ledgerEntryId");

  r.comparisonId = "cmp-1";
  const std::string full = *reclaim_result_json(r);
  EXPECT_EQ(top_level_keys(full), (std::vector<std::string>{"ok", "summary", "detail", "command", "batchId",
                                                            "bytesMoved", "ledgerEntryId", "comparisonId"}));
  auto back = json::decode_text<ReclaimResult>(full);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->bytesMoved, 18446744073709551615u);
}

TEST(PlatformHostJson, KeyOrder) {
  EXPECT_EQ(*platform_host_json({"Windows Intel", "windows", "x86_64", "arch=x86_64; lipo=NotApplicable"}),
            R"({"label":"Windows Intel","os":"windows","arch":"x86_64","detail":"arch=x86_64; lipo=NotApplicable"})");
}

// Fills the nine required fields and leaves the five optional ones unset. In the provenance only
// the source kind and collector are given, so the four remaining values are absent too. Tests add
// optionals to this base.
SecurityFinding minimal_finding() {
  SecurityFinding f;
  f.id = "f-1";
  f.title = "Suspicious autostart";
  f.detail = "Run key points into %TEMP%";
  f.objectKey = "run:HKCU\\Software\\x";
  f.severity = Severity::High;
  f.confidence = Confidence::Medium;
  f.verdict = Verdict::Suspicious;
  f.provenance = {"persistence", "autoruns", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  f.createdAt = "2025-03-14T09:15:02+00:00";
  return f;
}

TEST(SecurityFindingJson, WrittenForm) {
  SecurityFinding f = minimal_finding();
  std::string out;
  // Adds to the caller's string instead of returning one; it starts empty here, so the result is
  // the finding alone. Unset optionals leave no key, at the top level or inside the provenance.
  append_security_finding(out, f);
  EXPECT_EQ(out,
            R"({"id":"f-1","title":"Suspicious autostart","detail":"Run key points into %TEMP%",)"
            R"("objectKey":"run:HKCU\\Software\\x","severity":"high","confidence":"medium","verdict":"suspicious",)"
            R"("provenance":{"sourceKind":"persistence","collectorId":"autoruns"},)"
            R"("createdAt":"2025-03-14T09:15:02+00:00"})");
  EXPECT_EQ(top_level_keys(out).size(), 9u);

  f.provenance.sourceId = "s";
  f.provenance.engine = "e";
  f.provenance.rule = "r";
  f.provenance.observedAt = "t";
  f.family = "fam";
  f.actionHint = "quarantine";
  f.signatureNote = "unsigned";
  f.downloadUrl = "https://example.invalid/x";
  // False is a value and differs from unset: it must be written, as the check on the end of the
  // text shows.
  f.correlatedPersistence = false;
  const std::string full = json::encode(f);
  // Nine required keys come first and the five optional ones after them, which gives the 14
  // elements that the array form in the next test must have.
  EXPECT_EQ(top_level_keys(full),
            (std::vector<std::string>{"id", "title", "detail", "objectKey", "severity", "confidence", "verdict",
                                      "provenance", "createdAt", "family", "actionHint", "signatureNote",
                                      "downloadUrl", "correlatedPersistence"}));
  EXPECT_NE(full.find(R"("provenance":{"sourceKind":"persistence","collectorId":"autoruns","sourceId":"s",)"
                      R"("engine":"e","rule":"r","observedAt":"t"})"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"("correlatedPersistence":false})"), std::string::npos);

  auto back = json::decode_text<SecurityFinding>(full);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, f);

  // The only "high" in the text is the severity, since the confidence is medium. Six characters
  // are replaced: the four letters and both quotes.
  auto bad = json::decode_text<SecurityFinding>(std::string(full).replace(full.find("\"high\""), 6, "\"severe\""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `severe`, expected one of `info`, `low`, `medium`, `high`, `critical`");
}

// Each row is one text and the error it must give. The rows cover the array form, variant names,
// which are matched by exact case, missing required fields and a value of the wrong type.
TEST(SecurityFindingJson, ReadingRulesAsOneTable) {
  const std::string prov = R"({"sourceKind":"persistence","collectorId":"autoruns"})";
  // Nine values in field order: seven strings, the provenance and the date. Appending five nulls
  // reaches the 14 that are needed; four give 13 and six give 15, and both are refused.
  const std::string head =
      R"("f-1","Suspicious autostart","d","run:x","high","medium","suspicious",)" + prov + R"(,"2025-03-14")";
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      // the array form holds every value, the optional ones included
      {"[" + head + "]", "invalid length 9, expected struct SecurityFinding with 14 elements"},
      {"[" + head + ",null,null,null,null]", "invalid length 13, expected struct SecurityFinding with 14 elements"},
      {"[" + head + ",null,null,null,null,null]", ""},
      {"[" + head + ",null,null,null,null,null,null]",
       "invalid length 15, expected struct SecurityFinding with 14 elements"},
      {R"({"id":"f","title":"t","detail":"d","objectKey":"o","severity":"low","confidence":"low","verdict":"benign",)"
       R"("provenance":["k","c",null,null,null],"createdAt":"c"})",
       "invalid length 5, expected struct SecurityProvenance with 6 elements"},
      {R"({"id":"f","title":"t","detail":"d","objectKey":"o","severity":"low","confidence":"insufficient_data",)"
       R"("verdict":"unknown","provenance":["k","c",null,null,null,"t"],"createdAt":"c","score":9.5,)"
       R"("correlatedPersistence":null})",
       ""},
      {R"({"id":"f","title":"t","detail":"d","objectKey":"o","severity":"low","confidence":"insufficient",)"
       R"("verdict":"unknown","provenance":{"sourceKind":"k","collectorId":"c"},"createdAt":"c"})",
       "unknown variant `insufficient`, expected one of `high`, `medium`, `low`, `insufficient_data`"},
      {R"({"id":"f","title":"t","detail":"d","objectKey":"o","severity":"High","confidence":"low",)"
       R"("verdict":"unknown","provenance":{"sourceKind":"k","collectorId":"c"},"createdAt":"c"})",
       "unknown variant `High`, expected one of `info`, `low`, `medium`, `high`, `critical`"},
      {R"({"id":"f","title":"t","detail":"d","objectKey":"o","severity":"low","confidence":"low","verdict":"benign",)"
       R"("provenance":{"sourceKind":"k","collectorId":"c","weight":3}})",
       "missing field `createdAt`"},
      {R"({"title":"t","detail":"d","objectKey":"o","severity":"low","confidence":"low","verdict":"benign",)"
       R"("provenance":{"sourceKind":"k","collectorId":"c"}})",
       "missing field `id`"},
      {R"("f-1")", "invalid type: string \"f-1\", expected struct SecurityFinding"},
  };
  for (const Case& c : cases) {
    auto f = json::decode_text<SecurityFinding>(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(f.ok()) << c.json << "\n" << (f.ok() ? "" : f.error());
    } else {
      // An assertion, not an expectation, because the next line asks for the error and there is
      // none if decoding succeeded.
      ASSERT_FALSE(f.ok()) << c.json;
      EXPECT_EQ(f.error(), c.error) << c.json;
    }
  }
  // null and an extra key read as absent and are left out when written again
  auto f = json::decode_text<SecurityFinding>(cases[5].json);
  // Row 5 is the object with "score" and a null correlatedPersistence, so inserting a row before
  // it would change what is tested here. Its provenance is an array, where "t" in the sixth place
  // is observedAt.
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->correlatedPersistence, std::nullopt);
  EXPECT_EQ(f->provenance.observedAt, "t");
  EXPECT_EQ(json::encode(*f).find("correlatedPersistence"), std::string::npos);
  EXPECT_EQ(json::encode(*f).find("score"), std::string::npos);
}

// A manifest must survive reading and writing unchanged in value, even though unknown keys are
// lost on the way.
TEST(QuarantineRecords, ManifestReadAndWrite) {
  // An extra key is dropped; an entry without originalMode/originalSddl reads both as null.
  auto batch = json::decode_text<QuarantineBatch>(R"({"id":"opt-1","module":"cleanup","createdAt":"t0",)"
                                                  R"("note":"extra","entries":[{"originalPath":"/p/a.txt",)"
                                                  R"("quarantinedName":"000_a.txt","sizeBytes":12,"reason":"r",)"
                                                  R"("module":"cleanup","movedAt":"t1"}],"totalBytes":12})");
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_EQ(batch->entries.size(), 1u);
  EXPECT_EQ(batch->entries[0].originalMode, std::nullopt);
  EXPECT_EQ(batch->entries[0].originalSddl, std::nullopt);
  const std::string written = json::encode(*batch);
  EXPECT_EQ(written.find("note"), std::string::npos);
  // Unlike a finding's optionals, the absent mode and SDDL are written as null, so an entry always
  // carries both keys.
  EXPECT_NE(written.find(R"("movedAt":"t1","originalMode":null,"originalSddl":null})"), std::string::npos) << written;
  EXPECT_EQ(*json::decode_text<QuarantineBatch>(written), *batch);

  // The readable form indents by two spaces, puts a space after each colon and keeps an empty list
  // on one line.
  EXPECT_EQ(json::encode_pretty(QuarantineBatch{"opt-2", "m", "t", {}, 0}),
            "{\n  \"id\": \"opt-2\",\n  \"module\": \"m\",\n  \"createdAt\": \"t\",\n"
            "  \"entries\": [],\n  \"totalBytes\": 0\n}");

  // Without module the manifest is not a QuarantineBatch; a bad entry fails the whole batch.
  EXPECT_EQ(json::decode_text<QuarantineBatch>(R"({"id":"x","createdAt":"t","entries":[],"totalBytes":0})").error(),
            "missing field `module`");
  EXPECT_EQ(json::decode_text<QuarantineBatch>(R"({"id":"x","module":"m","createdAt":"t","entries":[{}],)"
                                               R"("totalBytes":0})")
                .error(),
            "missing field `originalPath`");
  // A batch is read from an object only. A finding also has an array form, so there an array fails
  // by its length and not by its type.
  EXPECT_EQ(json::decode_text<QuarantineBatch>("[]").error(), "invalid type: sequence, expected struct QuarantineBatch");

  // The ManifestEntry view reads a full entry and refuses a repeated movedAt.
  auto view = json::decode_text<std::vector<ManifestEntry>>(written.substr(written.find('['), written.find(']') - written.find('[') + 1));
  // The text handed to this decode runs from the first "[" to the first "]" of the written batch.
  // That is the whole entries list, because no value in it contains a bracket.
  ASSERT_TRUE(view.ok()) << view.error();
  // The view keeps three of the entry's fields and passes over the size, reason, module, mode and
  // SDDL.
  EXPECT_EQ(view->at(0), (ManifestEntry{"/p/a.txt", "000_a.txt", "t1"}));
  EXPECT_EQ(json::decode_text<ManifestEntry>(R"({"originalPath":"p","quarantinedName":"q","movedAt":"a","movedAt":"b"})")
                .error(),
            "duplicate field `movedAt`");
}

}  // namespace
}  // namespace velk
