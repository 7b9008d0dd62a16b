// Fuzz entry: the envelope reader and acceptance. Each input is opened as
// given, then once more with its body signed by a key of this harness, so
// that acceptance runs past the signature check too.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/engine/definition_acceptance.h"

namespace {

struct HarnessKey {
  velk::engine::Ed25519Key pub{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
  HarnessKey() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pub.data(), secret, seed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::engine;
  static const HarnessKey key;
  static HashLadder ladder;
  static TellStore tells;
  const Ed25519Key zero{};
  std::string env(reinterpret_cast<const char*>(data), size);
  {
    DefinitionState state;
    (void)open_definition_envelope(env, key.pub, zero, state, ladder, tells, 1700000000);
  }
  if (env.size() < kEnvelopeOverhead) return 0;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(env[16 + i])) << (8 * i);
  if (static_cast<std::uint64_t>(len) + kEnvelopeOverhead > env.size()) return 0;
  const velk::Digest32 d = velk::sha256(std::string_view(env).substr(20, len));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, d.data(), d.size(), key.secret);
  env.replace(20 + len, 64, reinterpret_cast<const char*>(sig), 64);
  DefinitionState state;
  TellStore fresh_tells;
  (void)open_definition_envelope(env, zero, key.pub, state, ladder, fresh_tells, 1700000000);
  (void)open_definition_envelope(env, zero, key.pub, state, ladder, fresh_tells, 1700000000);
  return 0;
}
