// Rule-pack keys of the test programs. The test key object replaces the
// release keys: by default the store verifies with test key 0 (primary) and
// test key 1 (second), key pairs made from fixed seeds so that a child
// program linked with the same object verifies what a test signs.
#pragma once

#include <cstdint>
#include <vector>

#include "scanning/rules_pack/rule_pack_format.h"

namespace velk::rule_pack::testing {

// 0: the primary key, 1: the second key, 2: a key the store does not know.
PublicKey test_public_key(int which);
// `message` with the 64-byte signature of test key `which` appended.
std::vector<std::uint8_t> sign_with_test_key(std::vector<std::uint8_t> message, int which);
// Replaces the keys the store verifies with, until reset_test_keys().
void set_test_keys(const VerifyKeys& keys);
void reset_test_keys();

}  // namespace velk::rule_pack::testing
