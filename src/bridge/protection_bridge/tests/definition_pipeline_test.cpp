// Configuration, envelope apply, verified policy, rollback and the status
// reports, on the process's bridge state.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "bridge/protection_bridge/definition_apply.h"
#include "bridge/protection_bridge/definition_config.h"
#include "bridge/protection_bridge/definition_status.h"
#include "bridge/protection_bridge/tests/definition_fixture.h"
#include "velk/testing/files.h"

namespace velk::bridge::test {
namespace {

// Folds the three outcomes into one comparable string. A call that could not be carried out gives
// "!" and its error, a refusal gives "no" and a success "ok", each of these two with generation
// and detail, as in "ok 5 applied generation 5".
std::string result_text(const Result<DefinitionSyncResult>& r) {
  if (!r.ok()) return "!" + r.error();
  return (r->ok ? "ok " : "no ") + std::to_string(r->generation) + " " + r->detail;
}

class DefinitionPipeline : public DefinitionFixture {
 protected:
  std::string envelope(std::uint64_t g, const fx::SigningKey& key) {
    // The blocked digest is derived from the generation number, so sets of different generations
    // also differ in content.
    return fx::signed_envelope(key, {.generation = g, .knownBad = {fx::digest_of("gen " + std::to_string(g))}});
  }
  std::string apply(std::uint64_t g, const fx::SigningKey& key) {
    // The key handed over is the primary anchor whichever key signed the envelope, which keeps the
    // two questions apart.
    return result_text(apply_definition_envelope(envelope(g, key), to_hex(primary.pub)));
  }
  std::string policy_signature(const fx::SigningKey& key, std::uint64_t g, const std::vector<std::string>& block,
                               const std::vector<std::string>& allow) {
    // The signature covers the generation together with both lists, and travels as hex text.
    const auto sig = key.sign(policy_signed_text(g, block, allow));
    return to_hex(sig);
  }
  DefinitionPipelineStatus status() {
    auto s = definition_pipeline_snapshot();
    EXPECT_TRUE(s.ok());
    // A failed snapshot is recorded by the check above and replaced by an empty status, since
    // reading the value of a failed result is not allowed.
    return s.ok() ? *s : DefinitionPipelineStatus{};
  }
};

// Key text may have white space around it and either case, but each key must match the anchor of
// its own role, so swapping the two is refused. Bad keys are errors, while an unusable base or
// endpoint only answers false. Length is checked before content: "0x" plus 64 digits fails on
// length, and 63 digits plus "z" has the right length and fails on the non-hex character.
TEST_F(DefinitionPipeline, ConfigurationKeyRules) {
  const std::string p = " " + hex_upper(primary.pub) + "\t";
  const std::string b = "\n" + hex_upper(backup.pub) + " ";
  const std::string pl = to_hex(primary.pub), bl = to_hex(backup.pub);
  struct Case {
    std::string base, endpoint, primary, backup;
    std::string answer;  // "true", "false" or "!" + the failure text
  };
  const Case cases[] = {
      {"https://127.0.0.1:4443///", "/windows/", p, b, "true"},
      {"https://defs.test", "windows", bl, pl, "!definition public key does not match the compiled trust anchor"},
      {"https://defs.test", "windows", "untrusted comment: minisign public key", pl,
       "!definitions pin must not be the ostel updater key"},
      {"https://defs.test", "windows", pl, "dW50cnVzdGVkIGNvbW1lbnQ6", "!definitions pin must not be the ostel updater key"},
      {"https://defs.test", "windows", "0x" + pl, bl, "!public_key_hex must be 64 hex chars (32 bytes)"},
      {"https://defs.test", "windows", pl, std::string(63, 'a') + "z", "!public_key_hex contains non-hex"},
      {"", "windows", pl, bl, "false"},
      {"http://defs.test", "windows", pl, bl, "false"},
      {"https://defs.test", " ", pl, bl, "false"},
  };
  // A known good configuration is stored first, so a refused key has something it could wrongly
  // erase.
  ASSERT_TRUE(configure_definition_sync_checked("https://keep.test", "windows", pl, bl).ok());
  for (const Case& c : cases) {
    auto r = configure_definition_sync_checked(c.base, c.endpoint, c.primary, c.backup);
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : "!" + r.error(), c.answer) << c.base << " " << c.primary;
    // A refused key leaves the stored configuration as it was.
    const bool refused = c.answer[0] == '!';
    auto now = definition_pipeline_snapshot();
    if (refused) {
      EXPECT_TRUE(now->syncConfigured) << c.primary;
    }
    // Stored again after each case, because an answer of false clears the configuration and the
    // next case needs one in place.
    ASSERT_TRUE(configure_definition_sync_checked("https://keep.test", "windows", pl, bl).ok());
  }
}

// A build whose compiled anchors are unset (all zero, the default) says so,
// in the Part's words, rather than that anchors are installed.
TEST_F(DefinitionPipeline, TheTransportStatementSaysWhenNoAnchorIsCompiledIn) {
  engine::set_test_trust_anchors(engine::Ed25519Key{}, engine::Ed25519Key{});
  // Makes sure the setup took effect before the wording is judged.
  ASSERT_FALSE(engine::definition_anchor_usable());
  auto off = definition_transport_status();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->syncConfigured);
  EXPECT_EQ(off->statement, "definition trust key is not compiled in");
  EXPECT_EQ(off->statement, kTransportNoAnchorStatement);
  engine::set_test_trust_anchors(primary.pub, backup.pub);
  // No reset lies between the two calls, so the statement has to follow the anchors at the time of
  // each call. Anchors are back but no sync is configured, hence the "off" wording.
  EXPECT_EQ(definition_transport_status()->statement, kTransportOffStatement);
}

TEST_F(DefinitionPipeline, StatusFollowsConfigurationAndCounters) {
  DefinitionPipelineStatus fresh = status();
  // The whole JSON text is compared, so field names, their order and the wording are all fixed by
  // this test.
  EXPECT_EQ(json::encode(fresh),
            R"({"liveGeneration":0,"applies":0,"rejects":0,"syncConfigured":false,"unsignedRefused":true,)"
            R"("statement":"Ed25519-verified envelopes only; unsigned/downgrade refused; MUST-4 sync unset by default."})");
  EXPECT_EQ(json::encode(*definition_transport_status()),
            R"({"syncConfigured":false,"httpTransport":true,"defaultOutbound":false,"statement":"Compiled definition )"
            R"(anchors are installed. The bridge fetches after configure_definition_sync, and only those anchors are )"
            R"(accepted."})");
  ASSERT_TRUE(*configure_definition_sync_checked("https://defs.test", "windows", to_hex(primary.pub), to_hex(backup.pub)));
  auto on = definition_transport_status();
  EXPECT_TRUE(on->syncConfigured && on->defaultOutbound);
  EXPECT_EQ(on->statement, kTransportOnStatement);
  // A blank base answers false and also switches off the sync that was configured just before. A
  // refused key, by contrast, leaves it on.
  ASSERT_FALSE(*configure_definition_sync_checked(" ", "windows", to_hex(primary.pub), to_hex(backup.pub)));
  EXPECT_FALSE(status().syncConfigured);

  EXPECT_EQ(apply(4, primary), "ok 4 applied generation 4");
  // A refused envelope reports generation 0, not the live one. It adds to the rejects and leaves
  // generation 4 live.
  EXPECT_EQ(apply(4, primary), "no 0 definition replay refused");
  const DefinitionPipelineStatus after = status();
  EXPECT_EQ(after.liveGeneration, 4u);
  EXPECT_EQ(after.applies, 1u);
  EXPECT_EQ(after.rejects, 1u);
}

TEST_F(DefinitionPipeline, EnvelopeKeyRules) {
  const std::string env5 = envelope(5, primary);
  const fx::SigningKey stranger = fx::SigningKey::generate();
  EXPECT_EQ(result_text(apply_definition_envelope(env5, "untrusted comment: x")),
            "!definitions pin must not be the ostel updater key");
  // Key text that is malformed ends the call with an error, while a well-formed key that is no
  // anchor gives an ordinary refusal.
  EXPECT_EQ(result_text(apply_definition_envelope(env5, "abc")), "!public_key_hex must be 64 hex chars (32 bytes)");
  EXPECT_EQ(result_text(apply_definition_envelope(env5, to_hex(stranger.pub))),
            "no 0 definition public key does not match the compiled trust anchor");
  // Three calls have failed so far, but only the stranger's key counts as a reject. The two with
  // malformed key text do not.
  EXPECT_EQ(status().rejects, 1u);
  // The given key only opens the door: a set signed by a stranger fails even
  // under the backup anchor's name, and one the primary signed passes.
  EXPECT_EQ(result_text(apply_definition_envelope(envelope(5, stranger), to_hex(backup.pub))),
            "no 0 ed25519 signature verification failed");
  // The envelope is signed by the primary while the backup is named, so verification has to try
  // both anchors and not just the one given.
  EXPECT_EQ(result_text(apply_definition_envelope(env5, to_hex(backup.pub))), "ok 5 applied generation 5");
  EXPECT_EQ(result_text(apply_definition_envelope("VELKDEF1", to_hex(primary.pub))),
            "no 0 truncated definition envelope");
  // Length is checked before the magic: eight characters are reported as truncated, while 90 are
  // enough to reach the magic check.
  EXPECT_EQ(result_text(apply_definition_envelope(std::string(90, 'x'), to_hex(primary.pub))),
            "no 0 bad definition envelope magic");
}

// Only one step back is kept. After 5 and 6, the first rollback returns to 5 and uses up the saved
// generation, so the second is refused and reports the live 5.
TEST_F(DefinitionPipeline, RollbackSequence) {
  EXPECT_EQ(result_text(rollback_definitions_lkg()), "no 0 no LKG generation");
  EXPECT_EQ(apply(5, primary), "ok 5 applied generation 5");
  EXPECT_EQ(apply(6, primary), "ok 6 applied generation 6");
  EXPECT_EQ(result_text(rollback_definitions_lkg()), "ok 5 rolled back to LKG generation 5");
  EXPECT_EQ(result_text(rollback_definitions_lkg()), "no 5 no LKG generation");
  EXPECT_EQ(status().liveGeneration, 5u);
  // Rollback does not lower the stored floor. It stays at 6, so 5 is now refused as a downgrade,
  // while 6 equals the floor, is above the live 5 and can be applied again.
  EXPECT_EQ(velk::testing::read_file(floor_file()), "6\n");
  EXPECT_EQ(apply(5, primary), "no 0 definition downgrade refused");
  EXPECT_EQ(apply(6, primary), "ok 6 applied generation 6");
  const std::string log = velk::testing::read_file(evidence_file());
  EXPECT_NE(log.find(R"("kind":"definition_rollback","summary":"generation=5")"), std::string::npos) << log;
}

TEST_F(DefinitionPipeline, PolicyNeedsAnAnchorSignature) {
  // The block list holds one digest in both spellings, which must end up as a single lower-case
  // entry.
  const std::string upper(64, 'A'), lower(64, 'a'), other(64, 'b');
  const std::vector<std::string> block{upper, lower}, allow{other};
  const std::string good = policy_signature(primary, 3, block, allow);
  auto apply_policy = [&](std::uint64_t g, bool ok, std::optional<std::string> sig) {
    auto r = apply_verified_policy(g, block, allow, ok, sig);
    return r.ok() ? std::to_string(*r) : "!" + r.error();
  };
  const std::string refused = "!" + std::string(kPolicySignatureRefused);
  EXPECT_EQ(apply_policy(3, true, std::nullopt), refused);
  // Two hex digits fewer leave the signature one byte short.
  EXPECT_EQ(apply_policy(3, true, good.substr(2)), refused);
  EXPECT_EQ(apply_policy(3, true, policy_signature(fx::SigningKey::generate(), 3, block, allow)), refused);
  EXPECT_EQ(apply_policy(4, true, good), refused);  // signed for another generation
  // A good signature does not make up for a false flag, just as a true flag does not make up for a
  // missing signature. Both are needed.
  EXPECT_EQ(apply_policy(3, false, good), refused);
  EXPECT_EQ(apply_policy(3, true, good), "3");
  {
    // The inner scope lets go of the bridge before apply_policy runs again, since that call needs
    // the same lock.
    auto bridge = lock_bridge();
    ASSERT_TRUE(bridge.ok());
    EXPECT_EQ((*bridge)->core->policy.block, (std::set<std::string>{lower}));
    EXPECT_EQ((*bridge)->policyGeneration, 3u);
  }
  // Below the current generation: the signature is checked first.
  EXPECT_EQ(apply_policy(2, false, std::nullopt), refused);
  // The backup's signature is valid for generation 2, so this call gets past the signature and
  // fails on the generation alone.
  EXPECT_EQ(apply_policy(2, true, policy_signature(backup, 2, block, allow)),
            "!" + std::string(kPolicyDowngradeRefused));
  EXPECT_EQ(apply_policy(3, true, good), "3");  // the same generation again
  const std::string log = velk::testing::read_file(evidence_file());
  EXPECT_NE(log.find(R"("kind":"policy_apply","summary":"generation=3")"), std::string::npos) << log;
}

TEST_F(DefinitionPipeline, PoisonedLockFailsEveryCommand) {
  testing::poison_bridge_lock();
  const std::string poisoned = "!" + std::string(kBridgeLockPoisoned);
  EXPECT_EQ(result_text(rollback_definitions_lkg()), poisoned);
  EXPECT_EQ(apply(5, primary), poisoned);
  EXPECT_EQ(definition_pipeline_snapshot().error(), kBridgeLockPoisoned);
  EXPECT_EQ(definition_transport_status().error(), kBridgeLockPoisoned);
  // This policy has no signature, yet the answer is the poisoned lock, so the lock is taken before
  // the signature is judged.
  EXPECT_EQ(apply_verified_policy(1, {}, {}, false, std::nullopt).error(), kBridgeLockPoisoned);
  EXPECT_EQ(store_definition_sync_config(config()).error(), kBridgeLockPoisoned);
}

// The interval is 21600 seconds and its end counts as due: with a last sync at 100, 21699 is too
// early and 21700 is due. A sync that never ran is due at once. A last sync later than now, as
// after a clock set back, is not due, so the difference must not wrap.
TEST(DefinitionSchedule, DueAtSixHours) {
  velk::testing::ScopedEnv env;
  env.unset("VELK_DEFINITION_URL");
  EXPECT_FALSE(definition_schedule_status(100, 21699).due);
  EXPECT_TRUE(definition_schedule_status(100, 21700).due);
  EXPECT_TRUE(definition_schedule_status(std::nullopt, 0).due);
  EXPECT_FALSE(definition_schedule_status(50000, 10).due);
  EXPECT_EQ(json::encode(definition_schedule_status(std::nullopt, 5)),
            "{\"url\":\"" + builtin_definition_base() +
                "\",\"keyInstalled\":true,\"due\":true,\"intervalSecs\":21600,\"detail\":\"Ed25519 trust key "
                "installed. A due sync verifies the envelope before any rule is applied.\"}");
  EXPECT_TRUE(builtin_definition_base().starts_with("https://"));
  EXPECT_TRUE(builtin_definition_base().ends_with("/updates/definitions"));
  env.set("VELK_DEFINITION_URL", " https://mine.test ");
  // The address from the environment is reported as it was set, spaces included.
  EXPECT_EQ(definition_schedule_status(1, 2).url, " https://mine.test ");
}

}  // namespace
}  // namespace velk::bridge::test
