// The definition commands in process through the command table: argument
// decoding, answers as records and failures as JSON strings.
#include "commands/av_bridge/av_bridge_definition_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/protection_bridge/tests/definition_fixture.h"
#include "dispatch/app_handle.h"
#include "velk/base/json/parse.h"

namespace velk::commands::av_bridge {
namespace {

// Each test gets its own table and headless app, delivers commands by name through the dispatcher,
// and compares the answer as plain text. No window or child process is involved, so bridge state
// built by one call is still there for the next call in the same test.
class DefinitionCommands : public bridge::test::DefinitionFixture {
 protected:
  // gtest calls only the most derived SetUp, so the base fixture must be set up by hand, and
  // before the commands are registered.
  void SetUp() override {
    DefinitionFixture::SetUp();
    register_av_bridge_definition_commands(table);
  }
  // The answer's JSON, or "!" + the rejection's JSON.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    // The reply half moves into the call while the answer half stays here, so get() can collect
    // whatever the command resolves or rejects with.
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::shell_deliver(table, dispatch::Call{name, std::move(*parsed), "main", app, std::move(reply)});
    dispatch::Answer a = answer.get();
    // JSON text cannot begin with "!", so a resolved string is never mistaken for a rejection with
    // the same wording.
    return a.resolved() ? a.json : "!" + a.json;
  }
  static std::string bytes_json(const std::string& bytes) {
    std::string out = "[";
    // The unsigned type keeps bytes above 127 positive: "A" followed by 0xFF becomes [65,255]. A
    // size above 1 means a number already follows the bracket, so a comma is due; empty input
    // gives [].
    for (unsigned char c : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(c);
    return out + "]";
  }

  dispatch::CommandTable table;
  std::shared_ptr<dispatch::HeadlessApp> app = std::make_shared<dispatch::HeadlessApp>();
};

// The steps share one bridge state and depend on their order: the live generation goes from 0 to
// 8, then 9, then back to 8.
TEST_F(DefinitionCommands, AnswersAndFailures) {
  const std::string p = to_hex(primary.pub), b = to_hex(backup.pub);
  EXPECT_EQ(call("definition_pipeline_status"),
            R"({"liveGeneration":0,"applies":0,"rejects":0,"syncConfigured":false,"unsignedRefused":true,)"
            R"("statement":"Ed25519-verified envelopes only; unsigned/downgrade refused; MUST-4 sync unset by default."})");
  // The x delimiter is needed because the expected text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(call("sync_definitions_once"), R"x(!"definition sync not configured (MUST-4)")x");
  // Having nothing to roll back to resolves with ok false, whereas the unconfigured sync above is
  // rejected.
  EXPECT_EQ(call("rollback_definitions_lkg"), R"({"ok":false,"generation":0,"detail":"no LKG generation"})");
  const std::string configure = R"({"baseUrl":"https://defs.test/base","endpointId":"windows","publicKeyHex":")" + p +
                                R"(","backupPublicKeyHex":")" + b + R"("})";
  EXPECT_EQ(call("configure_definition_sync", configure), "true");
  EXPECT_EQ(call("definition_transport_status"),
            R"({"syncConfigured":true,"httpTransport":true,"defaultOutbound":true,"statement":"Definition sync is )"
            R"(on. A pack is accepted only when a compiled definition anchor verifies it."})");
  // The two keys are swapped here, and the backup key is refused in the primary's place. The sync
  // below still succeeds, so a refused configuration leaves the accepted one in force.
  EXPECT_EQ(call("configure_definition_sync", R"({"baseUrl":"","endpointId":"windows","publicKeyHex":")" + b +
                                                   R"(","backupPublicKeyHex":")" + p + R"("})"),
            R"(!"definition public key does not match the compiled trust anchor")");

  // Generation 8 must go live before 9 is applied, because it is what the later rollback returns
  // to.
  serve(bridge::test::signed_set(primary, {.generation = 8}));
  EXPECT_EQ(call("sync_definitions_once"), R"({"ok":true,"generation":8,"detail":"synced generation 8 via opt-in https"})");
  const std::string envelope = bridge::test::fx::signed_envelope(primary, {.generation = 9});
  EXPECT_EQ(call("apply_definition_envelope",
                 R"({"envelopeBytes":)" + bytes_json(envelope) + R"(,"publicKeyHex":")" + p + R"("})"),
            R"({"ok":true,"generation":9,"detail":"applied generation 9"})");
  EXPECT_EQ(call("rollback_definitions_lkg"),
            R"({"ok":true,"generation":8,"detail":"rolled back to LKG generation 8"})");

  // The signature covers the generation and both lists, so the arguments below must repeat the
  // same values.
  const std::string text = bridge::policy_signed_text(2, {"AA"}, {});
  const std::string sig = to_hex(primary.sign(text));
  EXPECT_EQ(call("apply_verified_policy",
                 R"({"generation":2,"blockSha256":["AA"],"allowSha256":[],"signatureOk":true,"signatureHex":")" + sig +
                     R"("})"),
            "2");
  // A caller's signatureOk flag is not enough: without signatureHex the policy is rejected.
  EXPECT_EQ(call("apply_verified_policy", R"({"generation":3,"blockSha256":[],"allowSha256":[],"signatureOk":true})"),
            R"(!"policy signature verification failed; keeping LKG")");

  // With no earlier run recorded, an update is due whatever the current time.
  EXPECT_EQ(call("av_definition_schedule_status", R"({"lastUnix":null,"nowUnix":5})").find(R"("due":true)") !=
                std::string::npos,
            true);
  // 21699 - 100 = 21599 seconds since the last run, one short of six hours, is still not due.
  EXPECT_NE(call("av_definition_schedule_status", R"({"lastUnix":100,"nowUnix":21699})").find(R"("due":false)"),
            std::string::npos);
  // Leaving out the arguments is a rejection; only the mark is compared, so the error's wording
  // may change.
  EXPECT_EQ(call("av_definition_schedule_status", R"({})").substr(0, 1), "!");
}

}  // namespace
}  // namespace velk::commands::av_bridge
