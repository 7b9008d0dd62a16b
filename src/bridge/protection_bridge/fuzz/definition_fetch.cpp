// Fuzz entry: the fetch-and-verify sequence over a scripted HTTPS client.
// Input: a 4-byte little-endian manifest length, a 1-byte signature length,
// the manifest, the signature, then the bundle. Each input runs as given,
// and once more with the manifest signed by this harness's key, so that the
// sequence runs past the signature check to the bundle and acceptance.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/protection_bridge/definition_transport.h"
#include "fake_https_client.h"
#include "support/hash.h"
#include "velk/base/scoped_override.h"

namespace {

struct HarnessKey {
  velk::engine::Ed25519Key pub{};
  velk::engine::Ed25519Key other{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
  HarnessKey() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {9};
    crypto_sign_seed_keypair(pub.data(), secret, seed);
    unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
    seed[0] = 10;
    crypto_sign_seed_keypair(other.data(), other_secret, seed);
  }
};

constexpr const char* kBase = "https://fuzz.test/defs";

void run(const HarnessKey& key, const std::string& manifest, const std::string& signature, const std::string& bundle) {
  using namespace velk;
  platform::testing::FakeHttpsClient https;
  ScopedOverride<platform::HttpsClient> over(https);
  https.answer(engine::join_url_path(kBase, "windows", "manifest.json"), manifest);
  https.answer(engine::join_url_path(kBase, "windows", "manifest.sig"), signature);
  https.answer(engine::join_url_path(kBase, "windows", "bundle.bin"), bundle);
  engine::DefinitionState state;
  engine::HashLadder ladder;
  engine::TellStore tells;
  const bridge::DefinitionSyncConfig config{kBase, "windows", key.other, key.pub};
  (void)bridge::definition_fetch_verify(config, state, ladder, tells, 1700000000);
  (void)bridge::definition_fetch_verify(config, state, ladder, tells, 1700000000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const HarnessKey key;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 5) return 0;
  std::uint32_t manifest_len = 0;
  for (int i = 0; i < 4; ++i) manifest_len |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  const std::size_t sig_len = static_cast<unsigned char>(in[4]);
  std::string_view rest = in.substr(5);
  const std::string manifest(rest.substr(0, manifest_len));
  rest.remove_prefix(manifest.size());
  const std::string signature(rest.substr(0, sig_len));
  rest.remove_prefix(signature.size());
  const std::string bundle(rest);
  run(key, manifest, signature, bundle);

  const velk::Digest32 d = velk::sha256(manifest);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, d.data(), d.size(), key.secret);
  run(key, manifest, std::string(reinterpret_cast<const char*>(sig), sizeof sig), bundle);
  return 0;
}
