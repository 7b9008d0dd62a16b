// The handover commands end to end through velk-invoke: a bundle exported
// on one installation and imported on another, each with its own handover
// and ledger folders in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fleet/handover/handover.h"
#include "support/hash.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_answers.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using velk::testing::json_quoted;
using velk::testing::worded_json;

// 64 hex digits, the text form of a 32-byte key.
constexpr const char* kKeyHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Builds one line of the ledger's entries.jsonl. The newline at the end lets calls be joined with
// +, and id and at go in unescaped, so they must not contain quotes. Domain and unit are fixed, so
// the amounts of several lines add up to one total.
std::string ledger_line(const char* id, const char* at, std::int64_t amount) {
  return std::string(R"({"id":")") + id + R"(","recordedAt":")" + at +
         R"(","kind":"measured","domain":"storageReclaimedBytes","amount":)" + std::to_string(amount) +
         R"(,"unit":"bytes","titleMetricKey":"k","evidenceSummary":"e","source":{"comparisonId":"c","sessionId":"s"}})"
         "\n";
}

// One installation: its handover and ledger folders, optionally a key file.
struct Installation {
  // The key has to be in place before the first run. A null key_hex writes no file, which leaves
  // the installation on the default key.
  Installation(const fs::path& home, const char* name, const char* key_hex) : root(home / name) {
    fs::create_directories(root / "handover");
    if (key_hex != nullptr) {
      // The newline is part of the case: the key file is read with it, while the seal check below
      // uses the same digits without it.
      EXPECT_TRUE(velk::testing::write_file(root / "handover" / "handover-seal.key", std::string(key_hex) + "\n"));
      fs::permissions(root / "handover" / "handover-seal.key", fs::perms(0600));
    }
  }
  // The answers to `lines`, run with this installation's folders.
  std::vector<std::string> run(const std::vector<std::string>& lines) const {
    // Both variables are set only for the length of this call, so installations can take turns in
    // one test without seeing each other's folders.
    velk::testing::ScopedEnv handover("OSTEL_HANDOVER_ROOT", (root / "handover").string());
    velk::testing::ScopedEnv ledger("OSTEL_LEDGER_ROOT", (root / "ledger").string());
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, root);
  }
  // When no answer came back the result is a null value, on which the callers' is_object check
  // fails.
  json::Value one(const std::string& line) const {
    const auto a = run({line});
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? json::Value() : worded_json(a[0]);
  }
  std::vector<std::string> imports() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a folder that does not exist gives an empty listing and no exception;
    // that is the case until something has been imported.
    for (const auto& e : fs::directory_iterator(root / "handover" / "imports", ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
};

// Findings and log excerpt are JSON carried as string arguments, so they are quoted once more. The
// client name has a two-byte letter, spaces, an ampersand and a dot to exercise the suggested
// filename.
std::string export_line(const std::string& findings = "[]") {
  return "session_handover_export {\"siteRef\":\"JOB-7\",\"clientName\":\"M\xC3\xBCller & Co.\",\"findingsJson\":" +
         json_quoted(findings) +
         ",\"logExcerptJson\":" + json_quoted(R"([{"module":"care","kind":"action","summary":"s","at":"t"}])") +
         ",\"note\":\"Handover carried offline.\"}";
}

std::string import_line(const std::string& bundle_json) {
  return "session_handover_import {\"bundleJson\":" + json_quoted(bundle_json) + "}";
}

class SessionHandover : public ::testing::Test {
 protected:
  velk::testing::TempDir home;
};

TEST_F(SessionHandover, ExportedOnOneInstallationImportsOnAnotherWithTheSameKey) {
  const Installation a(home.path(), "a", kKeyHex);
  const Installation b(home.path(), "b", kKeyHex);
  // Written before the export, which reads the ledger. The amounts 4096 and 1024 return as the sum
  // 5120 in the fleet summary.
  ASSERT_TRUE(velk::testing::write_file(a.root / "ledger" / "entries.jsonl",
                                        ledger_line("le-1", "2026-01-01T10:00:00+00:00", 4096) +
                                            ledger_line("le-2", "2026-01-01T11:00:00+00:00", 1024)));
  const json::Value exported = a.one(export_line(R"([{"module":"av","severity":"high","title":"T","detail":"D"}])"));
  ASSERT_TRUE(exported.is_object());
  ASSERT_TRUE(exported.find("ok")->as_bool()) << json::encode(exported);
  EXPECT_EQ(exported.find("summary")->as_string(), "Handover file ready \u2014 2 ledger entries, 1 findings.");
  EXPECT_THAT(exported.find("bundleId")->as_string(), MatchesRegex("hb-[0-9]+"));
  // The two-byte letter becomes one dash, not two, and the ampersand with its spaces becomes
  // three. One dash stands before the eight-digit date, so the final dot adds none of its own.
  EXPECT_THAT(exported.find("suggestedFilename")->as_string(), MatchesRegex("VELK-Handover-M-ller---Co-[0-9]{8}\\.json"));
  const std::string text = exported.find("bundleJson")->as_string();
  // The bundle travels between machines and must not carry the key that sealed it.
  EXPECT_EQ(text.find(kKeyHex), std::string::npos);

  // The seal is SHA-256 of the key file's 32 bytes and the canonical form.
  auto bundle = handover::read_handover_bundle(text);
  ASSERT_TRUE(bundle) << bundle.error();
  const handover::SealKey key = *handover::parse_seal_key(kKeyHex);
  EXPECT_EQ(bundle->sealHex,
            sha256_hex(std::string(key.bytes().begin(), key.bytes().end()) + handover::handover_canonical_form(*bundle)));
  EXPECT_EQ(bundle->findings.size(), 1u);
  EXPECT_EQ(bundle->logExcerpt.size(), 1u);

  const json::Value imported = b.one(import_line(text));
  ASSERT_TRUE(imported.is_object());
  EXPECT_TRUE(imported.find("ok")->as_bool()) << json::encode(imported);
  EXPECT_TRUE(imported.find("sealValid")->as_bool());
  EXPECT_EQ(imported.find("summary")->as_string(),
            "Imported handover file from " + bundle->machine.hostName + " \u2014 2 ledger entries.");
  const std::string id = bundle->bundleId;
  // The import is stored under its bundle id with exactly the exported text.
  EXPECT_EQ(velk::testing::read_file(b.root / "handover" / "imports" / (id + ".json")), text);

  const json::Value summary = b.one("session_handover_fleet_summary {}");
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary.find("machineCount")->as_uint(), 1u);
  EXPECT_EQ(summary.find("machines")->as_array().at(0).find("bundleId")->as_string(), id);
  // Entries of the same domain and unit are merged: 4096 + 1024 = 5120 from two entries.
  EXPECT_EQ(json::encode(*summary.find("aggregatedMeasured")),
            R"([{"domain":"storageReclaimedBytes","amount":5120,"unit":"bytes","entryCount":2}])");
  EXPECT_EQ(summary.find("summary")->as_string(),
            "1 machines imported \u00b7 2 ledger entries aggregated (sums of real imports only).");

  // An installation that keeps the default key refuses the bundle.
  const Installation c(home.path(), "c", nullptr);
  const json::Value refused = c.one(import_line(text));
  EXPECT_FALSE(refused.find("ok")->as_bool());
  EXPECT_EQ(refused.find("summary")->as_string(),
            "This file failed VELK's edit check, so it was not imported: handover integrity seal verification failed");
  // The seal is checked before anything is written, so a refusal leaves no file for the summary to
  // count.
  EXPECT_TRUE(c.imports().empty());
}

TEST_F(SessionHandover, ReindentedAndReorderedImportsAnEditedNameDoesNot) {
  // Neither installation here has a key file, so both use the default key and can read each
  // other's bundles.
  const Installation a(home.path(), "a", nullptr);
  const json::Value exported = a.one(export_line());
  ASSERT_TRUE(exported.find("ok")->as_bool());
  const std::string text = exported.find("bundleJson")->as_string();
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);

  // Edited by hand: the client's name one character off.
  std::string edited = text;
  // Replaces only the one-byte M, so the text stays valid JSON and UTF-8 and the refusal can come
  // only from the seal.
  edited.replace(edited.find("M\xC3\xBCller"), 1, "N");
  const Installation b(home.path(), "b", nullptr);
  const json::Value refused = b.one(import_line(edited));
  EXPECT_FALSE(refused.find("ok")->as_bool());
  EXPECT_FALSE(refused.find("sealValid")->as_bool());
  EXPECT_EQ(refused.find("summary")->as_string(),
            "This file failed VELK's edit check, so it was not imported: handover integrity seal verification failed");
  EXPECT_TRUE(b.imports().empty());

  // Compact, keys reversed, an unknown key first.
  json::Object reordered{{"addedBySomeone", json::Value("x")}};
  // Reversing the keys and encoding without indentation changes the text but no value. The seal
  // covers the canonical form, so it still fits.
  for (auto it = parsed->as_object().rbegin(); it != parsed->as_object().rend(); ++it) reordered.push_back(*it);
  const json::Value ok = b.one(import_line(json::encode(json::Value(reordered))));
  EXPECT_TRUE(ok.find("ok")->as_bool()) << json::encode(ok);
  EXPECT_EQ(ok.find("entryCount")->as_uint(), 0u);
  const std::string id = exported.find("bundleId")->as_string();
  const std::string stored = velk::testing::read_file(b.root / "handover" / "imports" / (id + ".json"));
  // The stored file equals the original export, not the text that was imported: the bundle is
  // written anew from its known fields, which also drops the added key.
  EXPECT_EQ(stored, text);
  EXPECT_EQ(stored.find("addedBySomeone"), std::string::npos);

  // A copy with a wrong seal dropped into the folder by hand is not counted.
  std::string forged = text;
  // The search text is 12 characters long, so the sum lands on the first digit of the seal. It
  // relies on the exported layout with a space after the colon.
  const std::size_t seal = forged.find("\"sealHex\": \"") + 12;
  // Turns 0 into 1 and any other digit into 0, so the digit always changes and the seal remains
  // valid hex.
  forged[seal] = forged[seal] == '0' ? '1' : '0';
  ASSERT_TRUE(velk::testing::write_file(b.root / "handover" / "imports" / "dropped.json", forged));
  const json::Value summary = b.one("session_handover_fleet_summary {}");
  // Two files are in the folder now, and the one with the wrong seal is left out of the count.
  EXPECT_EQ(summary.find("machineCount")->as_uint(), 1u) << json::encode(summary);
}

TEST_F(SessionHandover, ExportEdgesAndArgumentChecks) {
  const Installation a(home.path(), "a", nullptr);
  // The exports get an object where a list belongs, a finding with only a module, and text that is
  // not JSON. Each still succeeds with 0 findings, so unusable findings do not stop a handover.
  const auto answers = a.run({export_line(R"({"module":"m"})"), export_line(R"([{"module":"m"}])"),
                              export_line("[] x"), "session_handover_import {}",
                              "session_handover_import {\"bundleJson\":\"\xEF\xBB\xBF{}\"}"});
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    const json::Value v = worded_json(answers[i]);
    ASSERT_TRUE(v.is_object()) << answers[i];
    EXPECT_TRUE(v.find("ok")->as_bool()) << answers[i];
    EXPECT_THAT(v.find("summary")->as_string(), HasSubstr(" 0 findings.")) << answers[i];
  }
  // A missing argument is rejected by the dispatcher, whereas a bundle text that cannot be read,
  // as in the next answer, comes back as an ordinary result.
  EXPECT_THAT(answers[3], HasSubstr("invalid args `bundleJson` for command `session_handover_import`"));
  EXPECT_THAT(worded_json(answers[4]).find("summary")->as_string(), StartsWith("Parse failed: "));

  // A key file that is not a key: the export fails and names the file.
  ASSERT_TRUE(velk::testing::write_file(a.root / "handover" / "handover-seal.key", "short"));
  // The same installation exported a moment ago without a key file. A broken one must fail the
  // export and not fall back to the default key, which would seal with a key the user did not
  // choose.
  const json::Value failed = a.one(export_line());
  EXPECT_FALSE(failed.find("ok")->as_bool());
  EXPECT_THAT(failed.find("summary")->as_string(), StartsWith("Export failed: the seal key file "));
  EXPECT_THAT(failed.find("summary")->as_string(), HasSubstr("handover-seal.key"));
  // A failed export keeps its bundle id but leaves text and filename empty, so there is nothing to
  // save.
  EXPECT_EQ(failed.find("bundleJson")->as_string(), "");
  EXPECT_EQ(failed.find("suggestedFilename")->as_string(), "");
  EXPECT_THAT(failed.find("bundleId")->as_string(), StartsWith("hb-"));
}

}  // namespace
}  // namespace velk::commands
