// The remediation command end to end through velk-invoke, on this machine
// (no PowerShell, no Defender): refusals and what they tell.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace {

using velk::json::Value;

// Runs velk-invoke with HOME and LOCALAPPDATA inside the test's temporary folder, so the ledger it
// writes can be read back from there.
class RemediateCommand : public velk::testing::InvokeTest {
 protected:
  // The old entries are taken out before the new ones are added; appending alone could leave two
  // entries with one name. "OSTEL_" has no equals sign, so it covers the whole family of variables
  // with that prefix.
  std::vector<std::string> child_environment() const override {
    std::vector<std::string> env = velk::testing::environment_without({"LOCALAPPDATA=", "HOME=", "OSTEL_"});
    env.push_back("HOME=" + tmp.path().string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    return env;
  }
  // This name hides the base class's invoke, so the call has to be qualified to reach it.
  std::string invoke(const std::string& request) const {
    return InvokeTest::invoke({"security_centre_remediate", request});
  }
  Value resolved(const std::string& request) const {
    return InvokeTest::resolved({"security_centre_remediate", request});
  }
};

TEST_F(RemediateCommand, RefusalsAreResults) {
  // confirmed is true here, so the blank key alone causes the refusal. The key is echoed as it was
  // sent, with its spaces.
  const Value spaces = resolved(R"({"request":{"objectKey":"   ","confirmed":true}})");
  EXPECT_FALSE(spaces.find("ok")->as_bool());
  EXPECT_TRUE(spaces.find("refused")->as_bool());
  EXPECT_EQ(spaces.find("refusalReason")->as_string(), "Refused: empty objectKey.");
  EXPECT_EQ(spaces.find("objectKey")->as_string(), "   ");
  // Nothing was scored or moved, and the result says so with null fields that are present, not
  // left out.
  EXPECT_TRUE(spaces.find("scored")->is_null());
  EXPECT_TRUE(spaces.find("quarantine")->is_null());
  EXPECT_EQ(spaces.find("evidenceAttached")->as_string(), "no score produced");
  EXPECT_EQ(spaces.find("command")->as_string(), "security_centre_remediate");

  const std::string missing = (tmp.path() / "nothing-here.exe").string();
  // The path is spliced into the JSON without escaping, which holds only while it contains no
  // backslash or quote.
  const Value none = resolved(R"({"request":{"objectKey":")" + missing + R"(","confirmed":true}})");
  EXPECT_EQ(none.find("refusalReason")->as_string(),
            "Refused: re-gather produced no path-keyed correlation object for " + missing +
                ". Insufficient evidence to remediate.");

  // A missing confirmed is not read as false: decoding fails before the command runs, so the raw
  // answer is compared.
  const std::string bad = invoke(R"({"request":{"objectKey":"x"}})");
  EXPECT_EQ(bad, "{\"rejected\": \"invalid args `request` for command `security_centre_remediate`: missing field "
                 "`confirmed`\"}\n");
}

// Both files hold the EICAR antivirus test string, and the backup's path starts with the other's
// full path, so a match by prefix or by content would move it too.
TEST_F(RemediateCommand, QuarantinesADetectedFileAndRecordsIt) {
  const std::filesystem::path bad = tmp.path() / "Downloads" / "x.exe";
  const std::filesystem::path backup = tmp.path() / "Downloads" / "x.exe.bak";
  velk::testing::write_file(bad, velk::testing::eicar());
  velk::testing::write_file(backup, velk::testing::eicar());

  // Has to come first, while the file is still in place. Scoring happens before the confirmation
  // check, so even this refusal carries a full score, and it leaves the remediate_refused event
  // looked for at the end.
  const Value unconfirmed = resolved(R"({"request":{"objectKey":")" + bad.string() + R"(","confirmed":false}})");
  EXPECT_EQ(unconfirmed.find("refusalReason")->as_string(),
            "Refused: confirmed=false. Remediation requires explicit ConfirmModal acknowledgement.");
  ASSERT_TRUE(unconfirmed.find("scored")->is_object());
  EXPECT_EQ(unconfirmed.find("scored")->find("evidenceCompleteness")->as_string(), "full");
  EXPECT_TRUE(std::filesystem::exists(bad));

  const Value done = resolved(R"({"request":{"objectKey":")" + bad.string() + R"(","confirmed":true}})");
  EXPECT_TRUE(done.find("ok")->as_bool()) << velk::json::encode(done);
  EXPECT_FALSE(done.find("refused")->as_bool());
  EXPECT_TRUE(done.find("ledgerRecorded")->as_bool()) << velk::json::encode(done);
  const std::string detail = done.find("quarantine")->find("detail")->as_string();
  EXPECT_NE(detail.find("--- Phase 6 evidence (re-derived server-side) ---"), std::string::npos) << detail;
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_TRUE(std::filesystem::exists(backup));  // its own detection, never moved with the other file

  // Both events are in one file, so the second request added to the ledger and did not replace it.
  const std::string ledger = velk::testing::read_file(tmp.path() / "local" / "OSTEL" / "EvidenceLedger" / "evidence.jsonl");
  EXPECT_NE(ledger.find("\"event\":\"remediate_refused\""), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("\"event\":\"remediate_quarantined\""), std::string::npos) << ledger;
}

}  // namespace
