// Test rule-pack keys: replaces the release key object in test programs only.
#include <sodium.h>

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "rule_pack_test_keys.h"
#include "scanning/rules_pack/rule_pack_store.h"

namespace velk {

namespace rule_pack::testing {
namespace {

struct Pair {
  PublicKey pub{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
};

// The pairs are built once, on the first call, even when threads race; if libsodium fails to
// start, the throw leaves them unbuilt and the next call tries again. A `which` outside 0 to 2
// makes at() throw, and -1 does too, as the cast turns it into a huge index.
const Pair& pair(int which) {
  static const auto pairs = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    std::array<Pair, 3> p{};
    for (int i = 0; i < 3; ++i) {
      unsigned char seed[crypto_sign_SEEDBYTES];
      // Each pair's seed is one repeated byte: 0x51 for key 0, 0x52 for key 1, 0x53 for key 2.
      for (auto& b : seed) b = static_cast<unsigned char>(0x51 + i);
      crypto_sign_seed_keypair(p[i].pub.data(), p[i].secret, seed);
    }
    return p;
  }();
  return pairs.at(static_cast<std::size_t>(which));
}

std::mutex& keys_mutex() {
  static std::mutex m;
  return m;
}
// Empty means the default keys; callers hold keys_mutex() while they use the reference.
std::optional<VerifyKeys>& chosen() {
  static std::optional<VerifyKeys> k;
  return k;
}

}  // namespace

PublicKey test_public_key(int which) { return pair(which).pub; }

std::vector<std::uint8_t> sign_with_test_key(std::vector<std::uint8_t> message, int which) {
  unsigned char sig[crypto_sign_BYTES];
  // Signed before the insert below, so the signature covers the message alone.
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), pair(which).secret);
  message.insert(message.end(), sig, sig + sizeof sig);
  return message;
}

void set_test_keys(const VerifyKeys& keys) {
  std::lock_guard g(keys_mutex());
  chosen() = keys;
}

void reset_test_keys() {
  std::lock_guard g(keys_mutex());
  chosen().reset();
}

}  // namespace rule_pack::testing

rule_pack::VerifyKeys rule_pack_keys() {
  // Held until the chosen keys are copied out.
  std::lock_guard g(rule_pack::testing::keys_mutex());
  if (rule_pack::testing::chosen()) return *rule_pack::testing::chosen();
  return {rule_pack::testing::test_public_key(0), rule_pack::testing::test_public_key(1)};
}

}  // namespace velk
