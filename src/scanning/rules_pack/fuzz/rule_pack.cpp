// Fuzz entry: verifying and reading a rule pack. Each input is read as
// given, then once more with its last 64 bytes replaced by a signature of a
// key of this harness, so that the payload reader runs too.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "scanning/rules_pack/rule_pack_format.h"

namespace {

struct HarnessKey {
  velk::rule_pack::PublicKey pub{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES]{};
  HarnessKey() {
    if (sodium_init() < 0) __builtin_trap();
    unsigned char seed[crypto_sign_SEEDBYTES] = {9};
    crypto_sign_seed_keypair(pub.data(), secret, seed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::rule_pack;
  static const HarnessKey key;
  const VerifyKeys keys{key.pub, key.pub};
  std::vector<std::uint8_t> pack(data, data + size);
  (void)read_rule_pack(pack, keys);
  if (pack.size() < kMinPackBytes) return 0;
  const std::size_t signed_len = pack.size() - kSignatureBytes;
  crypto_sign_detached(pack.data() + signed_len, nullptr, pack.data(), signed_len, key.secret);
  auto read = read_rule_pack(pack, keys);
  if (auto* p = std::get_if<DecodedPack>(&read)) {
    // What was read encodes back to the same bytes.
    const std::vector<std::uint8_t> again = encode_rule_pack(p->version, p->created_at, p->entries);
    if (again.size() != signed_len || !std::equal(again.begin(), again.end(), pack.begin())) __builtin_trap();
  }
  return 0;
}
