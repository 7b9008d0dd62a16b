// Test trust anchors: replaces the release anchor object in test programs
// only, so that tests can sign definitions with keys they generate.
#include "definition_fixtures.h"

namespace velk::engine {

namespace {
TrustAnchors& slot() {
  static TrustAnchors anchors;
  return anchors;
}
}  // namespace

void set_test_trust_anchors(const Ed25519Key& primary, const Ed25519Key& backup) { slot() = {primary, backup}; }

TrustAnchors definition_trust_anchors() { return slot(); }

}  // namespace velk::engine
