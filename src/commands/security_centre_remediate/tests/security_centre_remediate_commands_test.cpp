// The remediation command end to end through velk-invoke, on this machine
// (no PowerShell, no Defender): refusals and what they tell.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace {

using velk::json::Value;

class RemediateCommand : public ::testing::Test {
 protected:
  std::string invoke(const std::string& request) {
    std::vector<std::string> env = velk::testing::environment_without({"LOCALAPPDATA=", "HOME=", "OSTEL_"});
    env.push_back("HOME=" + tmp.path().string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    velk::testing::ChildStart start{VELK_INVOKE_PATH, {"security_centre_remediate", request}, env, {},
                                    tmp.path() / "out.txt", tmp.path() / "err.txt"};
    const auto out = velk::testing::run_child_output(start, std::chrono::minutes(3));
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }
  Value resolved(const std::string& request) {
    const std::string out = invoke(request);
    auto v = velk::json::parse(out);
    EXPECT_TRUE(v.ok()) << out;
    const Value* r = v.ok() ? v->find("resolved") : nullptr;
    EXPECT_NE(r, nullptr) << out;
    return r ? *r : Value();
  }
  velk::testing::TempDir tmp;
};

TEST_F(RemediateCommand, RefusalsAreResults) {
  const Value spaces = resolved(R"({"request":{"objectKey":"   ","confirmed":true}})");
  EXPECT_FALSE(spaces.find("ok")->as_bool());
  EXPECT_TRUE(spaces.find("refused")->as_bool());
  EXPECT_EQ(spaces.find("refusalReason")->as_string(), "Refused: empty objectKey.");
  EXPECT_EQ(spaces.find("objectKey")->as_string(), "   ");
  EXPECT_TRUE(spaces.find("scored")->is_null());
  EXPECT_TRUE(spaces.find("quarantine")->is_null());
  EXPECT_EQ(spaces.find("evidenceAttached")->as_string(), "no score produced");
  EXPECT_EQ(spaces.find("command")->as_string(), "security_centre_remediate");

  const std::string missing = (tmp.path() / "nothing-here.exe").string();
  const Value none = resolved(R"({"request":{"objectKey":")" + missing + R"(","confirmed":true}})");
  EXPECT_EQ(none.find("refusalReason")->as_string(),
            "Refused: re-gather produced no path-keyed correlation object for " + missing +
                ". Insufficient evidence to remediate.");

  const std::string bad = invoke(R"({"request":{"objectKey":"x"}})");
  EXPECT_EQ(bad, "{\"rejected\": \"invalid args `request` for command `security_centre_remediate`: missing field "
                 "`confirmed`\"}\n");
}

}  // namespace
