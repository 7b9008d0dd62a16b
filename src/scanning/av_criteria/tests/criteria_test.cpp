// The checklist in a program whose definition anchors the test sets (the
// test-anchor object) and whose gate client connects.
#include "scanning/av_criteria/criteria.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "protection/resident/gate_port.h"
#include "vantrel/engine/definition_acceptance.h"

namespace velk::engine {
// Provided by the test-anchor object.
void set_test_trust_anchors(const Ed25519Key& primary, const Ed25519Key& backup);
}  // namespace velk::engine

namespace velk::av_criteria {
namespace {

using engine::Ed25519Key;

// One usable anchor of the two is enough: an unusable primary with a good backup still counts as
// installed, so the checklist has to look at both.
TEST(CapabilityChecklist, KeyInstalledOnlyWithAUsableCompiledAnchor) {
  // sodium_init answers 1 when the library was already initialised, so success is any value from 0
  // up.
  ASSERT_EQ(sodium_init() >= 0, true);
  Ed25519Key good{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(good.data(), secret);
  Ed25519Key not_a_point{};
  not_a_point.fill(0xFF);
  ASSERT_FALSE(engine::usable_trust_anchor(not_a_point));

  struct Case {
    Ed25519Key primary, backup;
    bool installed;
  };
  for (const Case& c : {Case{{}, {}, false}, Case{not_a_point, {}, false}, Case{good, {}, true},
                        Case{{}, good, true}, Case{not_a_point, good, true}}) {
    engine::set_test_trust_anchors(c.primary, c.backup);
    EXPECT_EQ(capability_checklist("u").definitionKeyInstalled, c.installed);
  }
  // The anchors are program-wide state; without this reset the generated key would stay in place
  // for later tests.
  engine::set_test_trust_anchors({}, {});
}

TEST(CapabilityChecklist, FollowsTheGateConnection) {
  ASSERT_FALSE(gate_port_connected().load());
  CapabilityChecklist c = capability_checklist("https://updates.example/updates/definitions");
  EXPECT_FALSE(c.kernelDriverLoaded);
  EXPECT_EQ(c.kernelEnforcement, "blocked-on-signing");
  EXPECT_EQ(c.definitionUrl, "https://updates.example/updates/definitions");

  gate_port_connected().store(true);
  c = capability_checklist("u");
  // Put back before the expectations run, so a failing one cannot leave the gate marked as
  // connected; c already holds its own values.
  gate_port_connected().store(false);
  EXPECT_TRUE(c.kernelDriverLoaded);
  EXPECT_EQ(c.kernelEnforcement, "loaded");
  // Pins the order of the first three fields; 70 characters end just after the "l" of "loaded".
  EXPECT_EQ(json::encode(c).substr(0, 70),
            R"({"preExecPolicy":true,"kernelDriverLoaded":true,"kernelEnforcement":"l)");
}

}  // namespace
}  // namespace velk::av_criteria
