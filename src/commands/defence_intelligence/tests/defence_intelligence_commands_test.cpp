// The defence-intelligence commands through the command table (argument
// decoding) and end to end through velk-invoke, one call per process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/defence_intelligence/defence_intelligence_commands.h"
#include "dispatch/app_handle.h"
#include "dispatch/command_table.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands::defence_intelligence {
namespace {

using dispatch::Answer;

// A parse failure is recorded without stopping the test, and a default value is handed back so
// that the caller still has something to inspect.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : json::Value();
}

// The result refers into v, so v must outlive its use; a temporary from invoke() lasts just to the
// end of the full expression. A missing key fails the test and yields a static value, because a
// reference to a local one would dangle.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << key;
  return f != nullptr ? *f : none;
}

// The parser may hold a whole number as signed or unsigned, so both forms are read and compared as
// one unsigned type.
std::uint64_t number(const json::Value& v) { return v.is_uint() ? v.as_uint() : static_cast<std::uint64_t>(v.as_int()); }

// One line of sensor text that the commands can read without a fixture. Its second address comes
// from a block reserved for documentation, so it names no real host.
constexpr std::string_view kElevatedLine = "tcp out 10.0.0.2 54321 203.0.113.9 23 4242";

// Offers two routes to the same commands: call() goes through a table in this process and shows
// how arguments are decoded, while invoke() starts velk-invoke and shows the finished record.
// GoogleTest builds a new fixture object for each test, so neither the folder nor the table
// carries over from one test to the next.
class DefenceIntelligenceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // TEMP is moved into the test's own folder before any command can run, so in-process calls do
    // not use the real one.
    env.set("TEMP", (dir.path() / "temp").string());
    register_defence_intelligence_commands(table);
  }

  // args must be valid JSON text, since its parsed value is moved into the call. The reply half
  // goes to the dispatcher and the future half stays here; get() blocks until the command has
  // answered.
  Answer call(const std::string& name, std::string_view args) {
    auto parsed_args = json::parse(args);
    EXPECT_TRUE(parsed_args.ok()) << args;
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::shell_deliver(table, dispatch::Call{name, std::move(*parsed_args), "main", app, std::move(reply)});
    return answer.get();
  }

  // One call in a fresh velk-invoke process; the record its string value holds.
  json::Value invoke(const std::string& name, const std::string& args = "{}") {
    // The test's folder serves as home for the child. Output is decoded twice: first the envelope
    // around "resolved", then the record's JSON, which travels inside it as a string. A refused
    // command has no "resolved" member and so fails the test here.
    const auto out = velk::testing::run_with_home(VELK_INVOKE_PATH, {name, args}, dir.path());
    EXPECT_EQ(out.status, 0) << out.out;
    const json::Value answer = parsed(out.out);
    const json::Value* resolved = answer.find("resolved");
    EXPECT_NE(resolved, nullptr) << out.out;
    if (resolved == nullptr || !resolved->is_string()) return json::Value();
    return parsed(resolved->as_string());
  }

  // Encoding the text adds the quotes and escapes, so line breaks between several sensor lines
  // survive inside the JSON string.
  static std::string raw_lines(std::string_view text) {
    return R"({"rawLines":)" + json::encode(std::string(text)) + "}";
  }

  // Declared first and so destroyed last, after env, whose TEMP value points into this folder.
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  dispatch::CommandTable table;
  std::shared_ptr<dispatch::HeadlessApp> app = std::make_shared<dispatch::HeadlessApp>();
};

TEST_F(DefenceIntelligenceCommands, ArgumentsAreDecodedByTheDispatcher) {
  // The first four calls fail on their arguments: rawLines missing, asOfUnixMs missing, asOfUnixMs
  // as text, and includeTiming as a number.
  EXPECT_FALSE(call("defence_intelligence_gated_ingest", "{}").resolved());
  EXPECT_FALSE(call("defence_intelligence_expire_correlation_window", R"({"rawLines":""})").resolved());
  EXPECT_FALSE(call("defence_intelligence_expire_correlation_window", R"({"rawLines":"","asOfUnixMs":"soon"})")
                   .resolved());
  EXPECT_FALSE(call("defence_intelligence_evidence_pack_digest", R"({"rawLines":"","includeTiming":1})").resolved());
  const Answer pack = call("defence_intelligence_evidence_pack_digest", R"({"rawLines":""})");
  ASSERT_TRUE(pack.resolved()) << pack.json;
  // This refusal differs from those above: the arguments decode, and the command itself turns the
  // text down with its own message.
  const Answer refused = call("defence_intelligence_explainable_finding", R"({"rawLines":"nothing to read"})");
  ASSERT_FALSE(refused.resolved());
  EXPECT_NE(refused.json.find("explainable finding requires at least one SenseEvent"), std::string::npos);
}

TEST_F(DefenceIntelligenceCommands, FixturesAndReadiness) {
  const json::Value fixtures = invoke("defence_intelligence_honesty_fixtures");
  EXPECT_EQ(number(at(fixtures, "count")), 6U);
  std::vector<std::string> ids;
  for (const json::Value& f : at(fixtures, "fixtures").as_array()) ids.push_back(at(f, "id").as_string());
  // Comparing whole vectors pins the order as well as the names; the regression test below relies
  // on native_tcp_clean being last.
  EXPECT_EQ(ids, (std::vector<std::string>{"degraded_tcp_elevated", "wfp_privilege_required_elevated",
                                           "mac_es_entitlement_required_degraded", "blind_sensor_degraded",
                                           "elevated_dns", "native_tcp_clean"}));

  const json::Value readiness = invoke("defence_intelligence_phase3_use_readiness_checklist");
  EXPECT_EQ(number(at(readiness, "itemCount")), 12U);
  EXPECT_EQ(at(readiness, "items").as_array().size(), 12U);
  EXPECT_EQ(at(readiness, "readiness").as_string(), "PARTIAL");
  EXPECT_EQ(at(readiness, "overallTruth").as_string(), "SCAFFOLDING");
}

TEST_F(DefenceIntelligenceCommands, GatedIngest) {
  const json::Value degraded = invoke("defence_intelligence_gated_ingest", raw_lines(kElevatedLine));
  EXPECT_EQ(at(degraded, "disposition").as_string(), "admitted_degraded");
  EXPECT_EQ(at(degraded, "capabilityTruth").as_string(), "DEGRADED_AVAILABLE");
  // A plain sensor line is admitted without an adapter, and the key is still present with null as
  // its value.
  EXPECT_TRUE(at(degraded, "adapterId").is_null());
  EXPECT_EQ(at(at(degraded, "normalised"), "truth").as_string(), "DEGRADED");

  // With no lines, the first built-in fixture alone.
  const json::Value first = invoke("defence_intelligence_gated_ingest", raw_lines(""));
  EXPECT_EQ(at(first, "origin").as_string(), "degraded_poll");
  EXPECT_EQ(at(first, "summaryLine").as_string(),
            "schema=velk.defence_intelligence.gated_ingest.v1 disposition=admitted_degraded "
            "honesty=DEGRADED_AVAILABLE normalised=true mitre=0 staves=0 claims_available=false");
}

TEST_F(DefenceIntelligenceCommands, CorrelateWindow) {
  // Twenty identical lines show two things: repeats are counted as separate events, and the count
  // stops at 16.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += std::string(kElevatedLine) + "\n";
  EXPECT_EQ(number(at(invoke("defence_intelligence_correlate_window", raw_lines(twenty)), "eventCount")), 16U);

  // One event is enough for an advisory. Its verdict stays unknown and its severity low even
  // though the confidence is high, so the three fields must be read separately.
  const json::Value lone = invoke("defence_intelligence_correlate_window", raw_lines(kElevatedLine));
  ASSERT_EQ(at(lone, "advisories").as_array().size(), 1U);
  const json::Value& a = at(lone, "advisories").as_array()[0];
  EXPECT_EQ(at(a, "verdict").as_string(), "unknown");
  EXPECT_EQ(at(a, "severity").as_string(), "low");
  EXPECT_EQ(at(a, "confidence").as_string(), "high");
}

TEST_F(DefenceIntelligenceCommands, DigestsRepeatAcrossProcesses) {
  // A sensor line and a fixture name are mixed in one text. Each invoke() is a new process, so
  // equal digests mean that nothing particular to a process, such as its start time, enters them.
  const std::string args = raw_lines(std::string(kElevatedLine) + "\nelevated_dns");
  const json::Value a1 = invoke("defence_intelligence_attestation_digest", args);
  const json::Value a2 = invoke("defence_intelligence_attestation_digest", args);
  EXPECT_EQ(at(a1, "contentDigestHex").as_string(), at(a2, "contentDigestHex").as_string());
  const json::Value p1 = invoke("defence_intelligence_evidence_pack_digest", args);
  const json::Value p2 = invoke("defence_intelligence_evidence_pack_digest", args);
  EXPECT_EQ(at(p1, "contentDigestHex").as_string(), at(p2, "contentDigestHex").as_string());
  EXPECT_EQ(at(p1, "contentDigestHex").as_string().size(), 16U);
  EXPECT_EQ(at(p1, "hostPlatform").as_string(), "windows");
}

TEST_F(DefenceIntelligenceCommands, RegressionAndSeal) {
  const json::Value m = invoke("defence_intelligence_multi_fixture_regression");
  ASSERT_EQ(at(m, "rows").as_array().size(), 6U);
  // Index 5 is the last of the six rows and matches the last id in the fixture list.
  EXPECT_EQ(at(at(m, "rows").as_array()[5], "fixtureId").as_string(), "native_tcp_clean");
  for (const json::Value& r : at(m, "rows").as_array()) EXPECT_TRUE(at(r, "dispositionConsistent").as_bool());
  EXPECT_TRUE(at(m, "allDispositionsConsistent").as_bool());
  EXPECT_TRUE(at(m, "resetAfterHarness").as_bool());

  const json::Value seal = invoke("defence_intelligence_seal_plane");
  EXPECT_TRUE(at(seal, "sealed").as_bool());
  EXPECT_EQ(number(at(seal, "cueCount")), 8U);  // seven of the seeded ingest and the seal's own

  // The rules arrive as one string, here with both a comma and a semicolon in it, and the answer
  // counts 2.
  const json::Value tags = invoke("defence_intelligence_optional_mitre_tags", R"({"rules":"cmd-fetch, packed-elf;x"})");
  EXPECT_EQ(number(at(tags, "count")), 2U);
}

}  // namespace
}  // namespace velk::commands::defence_intelligence
