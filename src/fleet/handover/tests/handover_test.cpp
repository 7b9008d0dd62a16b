// Handover bundles: the canonical and indented forms, the seal and its key
// file, the strict reader, the file names, and the import and fleet summary
// over an imports folder in a temporary folder.
#include "fleet/handover/handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/hash.h"
#include "velk/base/time.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::handover {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using value_ledger::DomainTotal;
using value_ledger::LedgerDomain;
using value_ledger::LedgerEntry;

// Every entry gets the unit "bytes", even in the ChecksRun domain, so the fleet test further down
// expects "bytes" for that domain too. The fixed recordedAt keeps the entries the same from run to
// run.
LedgerEntry entry(const char* id, LedgerDomain domain, std::int64_t amount) {
  LedgerEntry e;
  e.id = id;
  e.recordedAt = "2026-01-02T03:04:05+00:00";
  e.domain = domain;
  e.amount = amount;
  e.unit = "bytes";
  e.titleMetricKey = "k";
  e.evidenceSummary = "e";
  e.source = {"cmp-1", "s-1", std::nullopt};
  return e;
}

// Builds the bundle most tests start from: two ledger entries, 100 in StorageReclaimedBytes and -5
// in ChecksRun, one finding and one log line. A test that changes a sealed field afterwards must
// seal again, unless a stale seal is what it wants.
HandoverBundle sample_bundle() {
  HandoverBundle b;
  b.bundleId = "hb-1767322800000";
  b.exportedAt = "2026-01-02T03:00:00.250+00:00";
  b.siteRef = "JOB-7";
  b.clientName = "Acme";
  b.machine = {"DESK-7", "Dell XPS", "Windows 11 Pro", "SN1"};
  b.ledger = value_ledger::value_ledger_snapshot_of(
      {entry("le-1", LedgerDomain::StorageReclaimedBytes, 100), entry("le-2", LedgerDomain::ChecksRun, -5)},
      "/ledger");
  b.findings = {{"av", "high", "Trojan", "quarantined"}};
  b.logExcerpt = {{"care", "action", "Cleaned", "2026-01-02T02:59:00Z"}};
  b.note = "carried by hand";
  // Sealing comes after the ten covered fields are set, because the seal is a hash over their
  // canonical form; a field assigned below this line would leave a seal that fails handover_check.
  b.sealHex = *handover_seal(b, default_seal_key());
  return b;
}

// Gives the raw 32 bytes as a string, so that a test can put them in front of the canonical form
// and hash both itself.
std::string key_bytes(const SealKey& k) { return std::string(k.bytes().begin(), k.bytes().end()); }

TEST(HandoverFormat, CanonicalFormIsCompactWithMinimalEscapesAndTheSealCoversKeyThenIt) {
  HandoverBundle b;
  b.bundleId = "hb-1";
  // The note mixes the characters with short escapes, two control characters without one (0x01 and
  // 0x1f), and three things that must pass through unescaped: the slash, 0x7f and a two-byte UTF-8
  // letter.
  b.note = std::string("q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xC3\xBC");
  b.ledger = value_ledger::value_ledger_snapshot_of({}, "L");
  const std::string c = handover_canonical_form(b);
  EXPECT_THAT(c, StartsWith(R"({"schemaVersion":1,"bundleId":"hb-1","exportedAt":"","siteRef":"","clientName":"",)"
                            R"("machine":{"hostName":"","model":"","osVersion":"","serial":""},)"
                            R"("ledger":{"status":{"available":true,)"));
  EXPECT_THAT(c, HasSubstr(R"("entries":[],"totals":{"measured":[],"estimates":[],)"));
  // An absent cost is written as null and not left out, so the canonical text, and with it the
  // seal, has the same keys whether or not a cost is known.
  EXPECT_THAT(c, HasSubstr(R"("subscriptionCostGbpMinor":null},"emptyIsRestraint":true,)"));
  EXPECT_THAT(c, EndsWith("\"findings\":[],\"logExcerpt\":[],"
                          "\"note\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xC3\xBC\"}"));
  EXPECT_EQ(c.find("sealHex"), std::string::npos);

  // Each pair "aa" is one byte, so this key is 32 bytes of 0xaa.
  const SealKey k = *parse_seal_key(std::string(64, 'a'));
  // Works the seal out a second way, from raw key bytes followed by the canonical text. Hashing
  // the 64 hex digits instead of the 32 bytes, or the text before the key, would give another
  // value.
  EXPECT_EQ(*handover_seal(b, k), sha256_hex(key_bytes(k) + c));
  // sealHex and sealNote are not covered.
  HandoverBundle other = b;
  other.sealHex = "x";
  other.sealNote = "y";
  EXPECT_EQ(*handover_seal(other, k), *handover_seal(b, k));
  EXPECT_NE(*handover_seal(b, default_seal_key()), *handover_seal(b, k));
}

TEST(HandoverFormat, IndentedFormReadsBackAndKeepsTheSeal) {
  const HandoverBundle b = sample_bundle();
  const std::string pretty = write_handover_bundle_pretty(b);
  EXPECT_THAT(pretty, StartsWith("{\n  \"schemaVersion\": 1,\n  \"bundleId\": \"hb-1767322800000\",\n"));
  // The closing brace is the last character: a final line break would fail here.
  EXPECT_THAT(pretty, EndsWith("\n  \"sealNote\": \"" + std::string(kSealNote) + "\"\n}"));
  auto back = read_handover_bundle(pretty);
  ASSERT_TRUE(back) << back.error();
  // The defaulted comparison covers all twelve fields, sealHex and sealNote included, so nothing
  // may be lost or altered on the way through the indented text.
  EXPECT_EQ(*back, b);
  // The check builds the canonical form anew from the fields that were read, so the line breaks
  // and indents of the file have no effect on the seal.
  EXPECT_EQ(handover_check(*back, default_seal_key()), std::nullopt);

  HandoverBundle empty_lists = b;
  empty_lists.findings.clear();
  empty_lists.logExcerpt.clear();
  // An empty list stays "[]" on its key's line, with no line break between the brackets.
  EXPECT_THAT(write_handover_bundle_pretty(empty_lists), HasSubstr("\"findings\": [],\n  \"logExcerpt\": [],"));
}

TEST(HandoverFormat, TheEditCheck) {
  const HandoverBundle b = sample_bundle();
  const SealKey key = default_seal_key();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; an edit that
    // needs a local variable would not convert to it.
    void (*edit)(HandoverBundle&);
    std::optional<std::string> problem;
  };
  const std::string seal_text = "handover integrity seal verification failed";
  // Three rows fix less obvious rules. A changed sealNote passes, since the seal leaves it out.
  // The right digest in upper case fails, so the comparison is by exact text and not by hex value.
  // Version 2 also breaks the seal, yet the version text is what comes back, so the version is
  // looked at before the seal.
  const Case cases[] = {
      {"unchanged", [](HandoverBundle&) {}, std::nullopt},
      {"sealNote changed", [](HandoverBundle& x) { x.sealNote = "other"; }, std::nullopt},
      {"note changed", [](HandoverBundle& x) { x.note[0] = 'C'; }, seal_text},
      {"clientName changed", [](HandoverBundle& x) { x.clientName = "Acmf"; }, seal_text},
      {"finding removed", [](HandoverBundle& x) { x.findings.clear(); }, seal_text},
      {"ledger amount changed", [](HandoverBundle& x) { x.ledger.entries[0].amount = 101; }, seal_text},
      {"sealHex upper case", [](HandoverBundle& x) { for (char& c : x.sealHex) c = static_cast<char>(std::toupper(c)); },
       seal_text},
      {"schemaVersion 2", [](HandoverBundle& x) { x.schemaVersion = 2; },
       std::string("unsupported handover schemaVersion 2")},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy; on a shared bundle the first failing edit would make all later
    // seal cases fail for the wrong reason.
    HandoverBundle x = b;
    c.edit(x);
    EXPECT_EQ(handover_check(x, key), c.problem) << c.what;
  }
  // Another key refuses what the default key sealed.
  EXPECT_EQ(handover_check(b, *parse_seal_key(std::string(64, '0'))), seal_text);
}

TEST(HandoverReader, AcceptsOtherLayoutsOrderAndUnknownKeysAndTheArrayForm) {
  const HandoverBundle b = sample_bundle();
  // Going through the generic JSON value lets the test rearrange the keys without writing the
  // whole bundle out by hand.
  auto v = json::parse(json::encode(b));
  ASSERT_TRUE(v);
  // Reversed key order, an unknown key with a nested value, other escapes.
  json::Object reordered(v->as_object().rbegin(), v->as_object().rend());
  // The unknown key carries an array, so the reader has to step over a nested value and not just a
  // single token.
  reordered.emplace_back("extra", json::Value(json::Array{json::Value(1)}));
  std::string text = "\r\n\t " + json::encode(json::Value(reordered)) + " \n";
  auto back = read_handover_bundle(text);
  ASSERT_TRUE(back) << back.error();
  // Fields are matched by key, so reversed order gives an equal bundle and "extra" leaves no trace
  // in it.
  EXPECT_EQ(*back, b);

  // The array form, with inner records as arrays too.
  std::string arr = R"([1,"hb-1","t","s","c",["h","m","o","x"],)" + json::encode(b.ledger) +
                    R"(,[["a","b","c","d"]],[{"module":"m","kind":"k","summary":"s","at":"a"}],"n","00","note"])";
  // Array values are taken by position in the declared field order, and each inner record chooses
  // its own form: here the machine and the finding are arrays while the ledger and the log line
  // are objects. The seal "00" is no obstacle, as the reader does not verify seals; that is the
  // work of handover_check.
  auto from_array = read_handover_bundle(arr);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->machine.serial, "x");
  EXPECT_EQ(from_array->findings.at(0).detail, "d");
  EXPECT_EQ(from_array->logExcerpt.at(0).at, "a");
}

TEST(HandoverReader, RefusesWhatIsNotExactlyOneBundle) {
  const std::string good = json::encode(sample_bundle());
  // Changes the first match only. The searched text must occur in the sample: if find returned
  // npos, std::string::replace would throw out_of_range, so a renamed key or a new sample value
  // shows up here as an exception.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // 129 arrays inside one another, properly closed, so that depth is the reason for the refusal
  // and not a missing bracket.
  const std::string nested = std::string(129, '[') + std::string(129, ']');
  // Renaming "sealNote" to "x" yields a missing field and no complaint about "x", because unknown
  // keys are skipped. For schemaVersion, -1 is an integer out of range and gives "invalid value",
  // while 1.5 and "1" give "invalid type". A machine of three values is refused for its length
  // before the bundle's own missing fields are reported.
  const Case cases[] = {
      {replace(",\"sealNote\"", ",\"x\""), "missing field `sealNote`"},
      {replace("{\"schemaVersion\":1,", "{\"note\":\"a\",\"schemaVersion\":1,"), "duplicate field `note`"},
      {"\xEF\xBB\xBF" + good, "byte-order mark"},
      {good + " x", "trailing characters"},
      {replace("\"schemaVersion\":1", "\"schemaVersion\":\"1\""), "invalid type"},
      {replace("\"schemaVersion\":1", "\"schemaVersion\":-1"), "invalid value"},
      {replace("\"schemaVersion\":1", "\"schemaVersion\":1.5"), "invalid type"},
      {replace("\"siteRef\":\"JOB-7\"", "\"siteRef\":null"), "invalid type"},
      {replace("\"domain\":\"checksRun\"", "\"domain\":\"checksrun\""), "unknown variant `checksrun`"},
      {replace("\"serial\":\"SN1\"", "\"x\":\"SN1\""), "missing field `serial`"},
      {"[1,\"a\",\"b\",\"c\",\"d\",[\"h\",\"m\",\"o\",\"s\"]]", "invalid length 6"},
      {R"({"machine":["h","m","o"]})", "invalid length 3"},
      {nested, "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto r = read_handover_bundle(c.text);
    // The assertion has to stop the test here, since the next lines read the error of r.
    ASSERT_FALSE(r) << c.message;
    EXPECT_THAT(r.error(), HasSubstr(c.message));
    // The dollar sign holds the position to the very end of the message, so no text may follow the
    // column number.
    EXPECT_THAT(r.error(), ::testing::ContainsRegex(" at line [0-9]+ column [0-9]+$")) << r.error();
  }
}

TEST(LedgerRecords, CompactFormReadsBackByteForByteAndTheOptionalCost) {
  const HandoverBundle b = sample_bundle();
  const std::string compact = json::encode(b.ledger);
  EXPECT_THAT(compact, StartsWith("{\"status\":{\"available\":"));
  EXPECT_THAT(compact, HasSubstr("\"amount\":-5,"));
  auto back = json::decode_text<value_ledger::ValueLedgerSnapshot>(compact);
  ASSERT_TRUE(back) << back.error();
  // Comparing encoded bytes is stricter than comparing fields: key order, number form and the null
  // cost must all come out the same. The fuzz target demands this of any snapshot it can read.
  EXPECT_EQ(json::encode(*back), compact);

  // The cost left out reads as absent and is written null; a value stays.
  std::string without = compact;
  // The leading comma belongs to the removed text; without it the erase would leave two commas in
  // a row and the JSON would no longer parse. This relies on the cost not being the first key of
  // its object.
  const std::string cost = ",\"subscriptionCostGbpMinor\":null";
  without.erase(without.find(cost), cost.size());
  auto absent = json::decode_text<value_ledger::ValueLedgerSnapshot>(without);
  ASSERT_TRUE(absent) << absent.error();
  // The shortened text encodes to the full one, so a missing cost and a null cost are the same
  // value once read.
  EXPECT_EQ(json::encode(*absent), compact);
  std::string with = compact;
  with.replace(with.find(cost), cost.size(), ",\"subscriptionCostGbpMinor\":499");
  auto present = json::decode_text<value_ledger::ValueLedgerSnapshot>(with);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->totals.subscriptionCostGbpMinor, 499u);
}

TEST(HandoverNames, SuggestedFileName) {
  // One second before midnight UTC: a date taken in a time zone ahead of UTC would already read
  // 20260305.
  const auto at = *parse_rfc3339("2026-03-04T23:59:59Z");
  // In the first row the two-byte letter gives one "-", the three characters " & " give three, and
  // the final "." becomes a "-" that is trimmed. A dash and an emoji side by side give two, one
  // per character, and two bytes that are not UTF-8 give one each. Some literals are split before
  // "B" because B is a hex digit and would otherwise be read as part of the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"M\xC3\xBCller & Co.", "VELK-Handover-M-ller---Co-20260304.json"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC Ltd \xF0\x9F\x98\x80", "VELK-Handover-Ltd-20260304.json"},
      {"A\xE2\x80\x94\xF0\x9F\x98\x80" "B", "VELK-Handover-A--B-20260304.json"},
      {"A\xFF\xFE" "B", "VELK-Handover-A--B-20260304.json"},
      {" .,;& ", "VELK-Handover-client-20260304.json"},
      {"", "VELK-Handover-client-20260304.json"},
      {"--Ab--9--", "VELK-Handover-Ab--9-20260304.json"},
  };
  for (const auto& [client, name] : cases) EXPECT_EQ(handover_suggested_filename(client, at), name) << client;
}

TEST(HandoverNames, BundleIdsThatCannotNameAFile) {
  // The length 3 keeps the NUL inside the id; built from the literal alone, the string would end
  // at "a". The device names come in both cases, and "nul.x" shows that an extension does not
  // help.
  for (const std::string& id : std::vector<std::string>{"a/b", "a\\b", "c:x", std::string("a\0b", 3), "a\nb", "CON", "nul.x", "com1", "LPT9",
                         "conout$"}) {
    EXPECT_TRUE(bundle_id_file_name_problem(id).has_value()) << id;
  }
  EXPECT_TRUE(bundle_id_file_name_problem("").has_value());
  // Near misses that must stay allowed: CONSOLE merely begins with a device name, COM0 is not in
  // the refused set, and in "x.CON" the device name stands after the first dot. ".meta" has
  // nothing before its dot and becomes ".meta.json" and ".meta.meta".
  for (const char* id : {"hb-1", "hb-1.2", "CONSOLE", "COM0", "x.CON", ".meta"}) {
    EXPECT_FALSE(bundle_id_file_name_problem(id).has_value()) << id;
  }
}

TEST(HandoverNames, MergingMeasuredTotalsByDomainHeldAtTheLimits) {
  // Both numbers start just below their limits: the amount has room for 1 more and the count for
  // 5, so the 5 and 10 merged next would overflow if they were simply added.
  std::vector<DomainTotal> into{{LedgerDomain::StorageReclaimedBytes, std::numeric_limits<std::int64_t>::max() - 1,
                                 "bytes", 4294967290u}};
  // ChecksRun comes first in this list but is new to the target, so it is appended behind the
  // existing domain. The unit "B" is dropped in favour of the "bytes" already there.
  merge_measured(into, {{LedgerDomain::ChecksRun, 3, "checks", 1},
                        {LedgerDomain::StorageReclaimedBytes, 5, "B", 10}});
  // 3 and -4 make -1 and the counts 1 and 2 make 3; the unit "checks" stays.
  merge_measured(into, {{LedgerDomain::ChecksRun, -4, "x", 2}});
  ASSERT_EQ(into.size(), 2u);
  EXPECT_EQ(into[0], (DomainTotal{LedgerDomain::StorageReclaimedBytes, std::numeric_limits<std::int64_t>::max(),
                                  "bytes", 4294967295u}));
  EXPECT_EQ(into[1], (DomainTotal{LedgerDomain::ChecksRun, -1, "checks", 3}));
}

// Gives each test its own handover folder under a temporary folder. Neither root() nor imports()
// is created here, so a test starts with both missing and makes them itself when it needs them.
class HandoverFolder : public ::testing::Test {
 protected:
  fs::path root() const { return tmp.path() / "handover"; }
  fs::path imports() const { return root() / "imports"; }
  // The error code turns a missing imports folder into an empty list instead of an exception,
  // which lets the refusal tests ask for names before anything was stored. Sorting is needed
  // because directory order is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(imports(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  velk::testing::TempDir tmp;
  // Must stay below tmp: members are initialised in declaration order, and root() reads tmp.
  velk::testing::ScopedEnv env{"OSTEL_HANDOVER_ROOT", root().string()};
};

TEST_F(HandoverFolder, TheKeyFile) {
  // No file: the default key.
  auto none = installation_seal_key();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bytes(), default_seal_key().bytes());

  fs::create_directories(root());
  const fs::path file = root() / "handover-seal.key";
  // Lower case in the first half and upper case in the second, so one key tests both. Byte 1 is
  // the pair "11" and byte 31 the final "FF".
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  ASSERT_TRUE(velk::testing::write_file(file, " \n" + hex + "\r\n"));
  // The mode is set explicitly because a file that group or others can write is refused, and the
  // default mode depends on the umask.
  fs::permissions(file, fs::perms(0600));
  auto key = installation_seal_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->bytes()[1], 0x11);
  EXPECT_EQ(key->bytes()[31], 0xff);

  // Each bad file names itself and never shows what it holds.
  struct Bad {
    const char* what;
    std::string content;
    unsigned mode;
  };
  // The first three rows have a good mode and bad content, the last two good content and a bad
  // mode, so each row has a single reason to fail. The inner space leaves all 64 digits in place:
  // white space is dropped at the ends only.
  const Bad bad[] = {{"63 digits", hex.substr(1), 0600},
                     {"a letter", "g" + hex.substr(1), 0600},
                     {"inner space", hex.substr(0, 32) + " " + hex.substr(32), 0600},
                     {"group-writable", hex, 0620},
                     {"world-writable", hex, 0602}};
  for (const Bad& b : bad) {
    ASSERT_TRUE(velk::testing::write_file(file, b.content));
    fs::permissions(file, fs::perms(b.mode));
    auto r = installation_seal_key();
    ASSERT_FALSE(r) << b.what;
    EXPECT_THAT(r.error(), HasSubstr("handover-seal.key")) << b.what;
    // The searched digits occur in every row's content, since both halves of the key begin with
    // them. Even the rows that lose the first digit still hold them in the second half.
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("0011223344"))) << b.what;
  }
  // The regular file has to go first, as a symlink cannot be created over an existing name.
  fs::remove(file);
  // The target is a valid key with mode 0600, so being reached through a link is the one thing
  // left to refuse.
  ASSERT_TRUE(velk::testing::write_file(tmp.path() / "real.key", hex));
  fs::permissions(tmp.path() / "real.key", fs::perms(0600));
  fs::create_symlink(tmp.path() / "real.key", file);
  auto link = installation_seal_key();
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error(), HasSubstr("handover-seal.key is a link"));
  // The form of handover_seal without a key hands on the key file's error instead of falling back
  // to the default key.
  EXPECT_THAT(handover_seal(sample_bundle()).error(), HasSubstr("handover-seal.key"));
}

TEST_F(HandoverFolder, ImportStoresTheRewrittenCopyOwnerOnly) {
  const HandoverBundle b = sample_bundle();
  std::string text = json::encode(b);
  // Position 1 is just behind the opening brace, so the unknown key becomes the first member of
  // the object.
  text.insert(1, "\"ignored\":{\"deep\":[1,2]},");
  const HandoverImportResult r = import_handover(text);
  EXPECT_TRUE(r.ok) << r.summary;
  EXPECT_TRUE(r.sealValid);
  EXPECT_EQ(r.summary, "Imported handover file from DESK-7 \u2014 2 ledger entries.");
  EXPECT_EQ(r.entryCount, 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"hb-1767322800000.json", "hb-1767322800000.meta"}));
  // The stored copy equals the bundle written out again, not the text that came in: "ignored" is
  // gone and the layout is the indented one.
  EXPECT_EQ(velk::testing::read_file(imports() / "hb-1767322800000.json"), write_handover_bundle_pretty(b));
  auto side = read_imported_summary(velk::testing::read_file(imports() / "hb-1767322800000.meta"));
  ASSERT_TRUE(side) << side.error();
  EXPECT_EQ(side->entryCount, 2u);
  EXPECT_EQ(side->machineHost, "DESK-7");
  EXPECT_THAT(side->importedAt, EndsWith("+00:00"));
  EXPECT_EQ(velk::testing::mode_of(imports() / "hb-1767322800000.json") & 0777, 0600u);
  EXPECT_EQ(velk::testing::mode_of(imports() / "hb-1767322800000.meta") & 0777, 0600u);
  EXPECT_EQ(velk::testing::mode_of(imports()) & 0777, 0700u);
  EXPECT_EQ(velk::testing::mode_of(root()) & 0777, 0700u);
  // Again: the same pair, replaced.
  EXPECT_TRUE(import_handover(text).ok);
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(HandoverFolder, ImportRefusals) {
  struct Case {
    const char* what;
    std::string text;
    std::string summary_start;
    // Tells how far the import got: false when parsing or the edit check stopped it, true when the
    // seal was good and the bundle id was then refused at saving.
    bool seal_valid;
  };
  HandoverBundle edited = sample_bundle();
  edited.clientName = "Acmf";
  HandoverBundle v2 = sample_bundle();
  v2.schemaVersion = 2;
  // The id is covered by the seal, so the bundle is sealed again after the change; with the old
  // seal the edit check would refuse it before the id was looked at.
  auto with_id = [](std::string id) {
    HandoverBundle b = sample_bundle();
    b.bundleId = std::move(id);
    b.sealHex = *handover_seal(b, default_seal_key());
    return json::encode(b);
  };
  const std::string check = "This file failed VELK's edit check, so it was not imported: ";
  const Case cases[] = {
      {"not a bundle", "{}", "Parse failed: missing field `schemaVersion` at line 1 column 2", false},
      {"edited", json::encode(edited), check + "handover integrity seal verification failed", false},
      {"version 2", json::encode(v2), check + "unsupported handover schemaVersion 2", false},
      {"backslash", with_id("..\\x"), "Save failed: the bundle id holds", true},
      {"device", with_id("CON.hb"), "Save failed: the bundle id is a Windows device name", true},
      {"control", with_id(std::string("a\0b", 3)), "Save failed: the bundle id holds a control character", true},
  };
  for (const Case& c : cases) {
    const HandoverImportResult r = import_handover(c.text);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.sealValid, c.seal_valid) << c.what;
    EXPECT_THAT(r.summary, StartsWith(c.summary_start)) << c.what;
    // Holds for each refusal, including those at saving: neither a bundle nor a lone side record
    // may be left behind.
    EXPECT_TRUE(names().empty()) << c.what;
  }
  // A broken key file refuses the import and names the file.
  fs::create_directories(root());
  // Four letters can never be a key of 64 digits. The default key does not step in for a file that
  // exists but cannot be used, although it would verify this sample.
  ASSERT_TRUE(velk::testing::write_file(root() / "handover-seal.key", "nope"));
  const HandoverImportResult r = import_handover(json::encode(sample_bundle()));
  EXPECT_THAT(r.summary, StartsWith(check + "the seal key file "));
  EXPECT_THAT(r.summary, HasSubstr("handover-seal.key"));
  EXPECT_TRUE(names().empty());
}

TEST_F(HandoverFolder, FleetSummaryCountsOnlyVerifiedBundles) {
  // An empty or missing folder.
  HandoverFleetSummary s = handover_fleet_summary();
  EXPECT_EQ(s.machineCount, 0u);
  EXPECT_EQ(s.summary, "No imported handover bundles yet \u2014 export on each machine, carry the files, import here.");

  HandoverBundle first = sample_bundle();
  HandoverBundle second = sample_bundle();
  second.bundleId = "hb-2";
  second.machine.hostName = "LAPTOP-2";
  second.ledger = value_ledger::value_ledger_snapshot_of({entry("le-9", LedgerDomain::StorageReclaimedBytes, 7)}, "/l");
  // Id, host and ledger all differ from the sample, so the copied seal no longer fits and has to
  // be made anew.
  second.sealHex = *handover_seal(second, default_seal_key());
  ASSERT_TRUE(import_handover(json::encode(first)).ok);
  ASSERT_TRUE(import_handover(json::encode(second)).ok);
  // The side record of the second claims a billion entries and another host:
  // only its import time counts.
  const fs::path side2 = imports() / "hb-2.meta";
  auto side = *read_imported_summary(velk::testing::read_file(side2));
  // A time far in the future puts this bundle at the front, which shows that the summary lists the
  // latest import first.
  side.importedAt = "9999-01-01T00:00:00+00:00";
  side.entryCount = 1000000000;
  side.machineHost = "FORGED";
  ASSERT_TRUE(velk::testing::write_file(side2, write_imported_summary_pretty(side)));
  // Dropped by hand: a wrong seal, an upper-case extension, a side record.
  HandoverBundle forged = sample_bundle();
  // The id changes after sealing and the seal stays, so this well-formed file fails the edit
  // check.
  forged.bundleId = "hb-3";
  ASSERT_TRUE(velk::testing::write_file(imports() / "hb-3.json", write_handover_bundle_pretty(forged)));
  // The content verifies, so the extension alone keeps it out; if ".JSON" were accepted, the count
  // below would be 4.
  ASSERT_TRUE(velk::testing::write_file(imports() / "upper.JSON", write_handover_bundle_pretty(first)));
  ASSERT_TRUE(velk::testing::write_file(imports() / "junk.json", "{"));
  // A copy of the first under a second name counts twice, with one side record.
  fs::copy_file(imports() / "hb-1767322800000.json", imports() / "copy.json");

  s = handover_fleet_summary();
  ASSERT_EQ(s.machineCount, 3u);
  EXPECT_EQ(s.machines[0].machineHost, "LAPTOP-2");
  // One entry, counted from the sealed ledger; the billion in the side record has no influence.
  EXPECT_EQ(s.machines[0].entryCount, 1u);
  EXPECT_EQ(s.machines[0].importedAt, "9999-01-01T00:00:00+00:00");
  EXPECT_EQ(s.machines[1].bundleId, "hb-1767322800000");
  EXPECT_EQ(s.machines[2].bundleId, "hb-1767322800000");
  // 2 entries of the first bundle, 2 of its copy and 1 of the second make 5. By domain, storage is
  // 100 + 100 + 7 = 207 over three entries, and checks are -5 - 5 = -10 over two.
  EXPECT_EQ(s.totalLedgerEntries, 5u);
  EXPECT_EQ(s.summary, "3 machines imported \u00b7 5 ledger entries aggregated (sums of real imports only).");
  // By domain in order of first appearance, the first bundle's unit kept.
  EXPECT_EQ(s.aggregatedMeasured,
            (std::vector<DomainTotal>{{LedgerDomain::StorageReclaimedBytes, 207, "bytes", 3},
                                      {LedgerDomain::ChecksRun, -10, "bytes", 2}}));

  // A deleted side record: the bundle still counts, last, without an import time.
  fs::remove(side2);
  s = handover_fleet_summary();
  ASSERT_EQ(s.machineCount, 3u);
  EXPECT_EQ(s.machines[2].bundleId, "hb-2");
  EXPECT_EQ(s.machines[2].importedAt, "");
  // The flag comes from the check made for this summary, as there is no side record left to read
  // it from.
  EXPECT_TRUE(s.machines[2].sealValid);

  // Another key on this installation: none of them verifies.
  ASSERT_TRUE(velk::testing::write_file(root() / "handover-seal.key", std::string(64, '7')));
  // Without this mode the key file itself might be refused, and the count would be 0 for that
  // reason instead of the failed seals.
  fs::permissions(root() / "handover-seal.key", fs::perms(0600));
  // Seals are checked again at each summary with the current key; having passed at import is not
  // remembered.
  EXPECT_EQ(handover_fleet_summary().machineCount, 0u);
}

TEST_F(HandoverFolder, FoldersLeftOpenAreMadeOwnerOnly) {
  fs::create_directories(imports());
  fs::permissions(root(), fs::perms(0755));
  fs::permissions(imports(), fs::perms(0775));
  ASSERT_TRUE(import_handover(json::encode(sample_bundle())).ok);
  // The wider mask takes in the set-id and sticky bits as well, so nothing beyond owner access may
  // remain on a folder that existed before the import.
  EXPECT_EQ(velk::testing::mode_of(root()) & 07777, 0700u);
  EXPECT_EQ(velk::testing::mode_of(imports()) & 07777, 0700u);
}

TEST_F(HandoverFolder, ALinkedFolderIsNeverWrittenThroughOrRead) {
  // A bundle that verifies, waiting in the folder a link points to.
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Since this bundle would pass the edit check, a count of 0 below can only mean that the link
  // was not followed.
  ASSERT_TRUE(velk::testing::write_file(elsewhere / "hb-1767322800000.json", write_handover_bundle_pretty(sample_bundle())));
  const std::string text = json::encode(sample_bundle());

  // The imports folder is the link.
  fs::create_directories(root());
  fs::create_directory_symlink(elsewhere, imports());
  HandoverImportResult r = import_handover(text);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.sealValid);
  EXPECT_THAT(r.summary, StartsWith("Save failed: "));
  EXPECT_THAT(r.summary, HasSubstr("is a link"));
  // The side record is the file to look for, because the bundle's own name already exists in that
  // folder from the setup.
  EXPECT_FALSE(fs::exists(elsewhere / side_record_file_name("hb-1767322800000")));
  EXPECT_EQ(handover_fleet_summary().machineCount, 0u);

  // The handover folder is the link, with a real imports folder inside.
  fs::remove(imports());
  fs::remove(root());
  const fs::path real_root = tmp.path() / "real-root";
  fs::create_directories(real_root / "imports");
  // Named "a.json" so that the import's own file name stays free and its absence can be tested
  // below.
  ASSERT_TRUE(velk::testing::write_file(real_root / "imports" / "a.json", write_handover_bundle_pretty(sample_bundle())));
  fs::create_directory_symlink(real_root, root());
  r = import_handover(text);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.summary, HasSubstr("is a link"));
  EXPECT_FALSE(fs::exists(real_root / "imports" / "hb-1767322800000.json"));
  EXPECT_EQ(handover_fleet_summary().machineCount, 0u);
}

TEST_F(HandoverFolder, NoBundleIdNamesAnotherBundlesSideRecordAndEveryStoredBundleCounts) {
  auto with_id = [](std::string id, std::string host) {
    HandoverBundle b = sample_bundle();
    b.bundleId = std::move(id);
    b.machine.hostName = std::move(host);
    b.sealHex = *handover_seal(b, default_seal_key());
    return json::encode(b);
  };
  // Ids picked to collide if the suffixes were badly chosen. "z" is stored as z.json and z.meta,
  // "z.meta" as z.meta.json and z.meta.meta. With side records ending in ".meta.json", the record
  // of "z" would take the name of the bundle "z.meta".
  for (const auto& [id, host] : std::vector<std::pair<std::string, std::string>>{
           {"z", "Z"}, {"z.meta", "ZMETA"}, {".meta", "DOTMETA"}, {"y.meta.json", "Y"}}) {
    const HandoverImportResult r = import_handover(with_id(id, host));
    EXPECT_TRUE(r.ok) << id << ": " << r.summary;
  }
  // Each bundle keeps its own side record.
  for (const auto& [id, host] : std::vector<std::pair<std::string, std::string>>{
           {"z", "Z"}, {"z.meta", "ZMETA"}, {".meta", "DOTMETA"}, {"y.meta.json", "Y"}}) {
    // Read back after all four imports are done, so a later import that overwrote an earlier side
    // record would show as a wrong id or host.
    auto side = read_imported_summary(velk::testing::read_file(imports() / side_record_file_name(id)));
    ASSERT_TRUE(side) << id;
    EXPECT_EQ(side->bundleId, id);
    EXPECT_EQ(side->machineHost, host);
  }
  const HandoverFleetSummary s = handover_fleet_summary();
  EXPECT_EQ(s.machineCount, 4u);
  // An empty import time would mean that the summary did not find the side record belonging to
  // that bundle.
  for (const ImportedBundleSummary& m : s.machines) EXPECT_FALSE(m.importedAt.empty()) << m.bundleId;

  // An empty id names no file: refused, nothing written.
  const std::size_t before = names().size();
  const HandoverImportResult empty = import_handover(with_id("", "E"));
  EXPECT_FALSE(empty.ok);
  // The empty id is sealed correctly, so the refusal comes from the file name rule at saving and
  // not from the edit check.
  EXPECT_TRUE(empty.sealValid);
  EXPECT_THAT(empty.summary, StartsWith("Save failed: the bundle id is empty"));
  EXPECT_EQ(names().size(), before);
}

}  // namespace
}  // namespace velk::handover
