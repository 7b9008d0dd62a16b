/*
 * Builds the unsigned bytes of a rule pack and turns signed bytes back into entries. The builder
 * writes the header and payload with the small put helpers and leaves signing to its caller. The
 * reader works from the outside in: size bounds, signature, magic, payload length, then the
 * entries, so no field is parsed before a key has verified the bytes. Each refusal comes back as a
 * RulePackError value. The only state shared between calls is the sodium start-up result and a
 * small mutex-guarded cache of key checks.
 */
#include "scanning/rules_pack/rule_pack_format.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <string_view>

#include "velk/base/bytes.h"
#include "velk/base/text.h"

namespace velk::rule_pack {

namespace {

constexpr std::string_view kMagic = "VELKRUL1";

// Shifting writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
// 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes no length of its own; a caller that needs one must put it first.
void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static keeps the first answer for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() { return BnPtr(BN_new(), &BN_free); }

// decodes_as_public_key for the keys of the build: they never change, so
// the answer for the last few keys is kept.
bool key_decodes(const PublicKey& key) {
  static std::mutex mu;
  static std::vector<std::pair<PublicKey, bool>> known;
  {
    // The lock covers the lookup but not the big-number work below. Two threads may therefore both
    // compute a new key and store it twice, which costs a slot but gives the same answer.
    std::lock_guard g(mu);
    for (const auto& [k, ok] : known)
      if (k == key) return ok;
  }
  const bool ok = decodes_as_public_key(key);
  std::lock_guard g(mu);
  if (known.size() >= 4) known.erase(known.begin());
  known.emplace_back(key, ok);
  return ok;
}

// The payload entries, or Truncated.
std::variant<std::vector<PackEntry>, RulePackError> read_entries(bin::Bytes payload) {
  const bin::Reader r(payload);
  const std::uint64_t end = payload.size();
  if (!r.has(0, 4)) return RulePackError::truncated();
  const std::uint32_t count = r.u32(0);
  std::uint64_t pos = 4;
  std::vector<PackEntry> entries;
  // The count comes from the file, so it only hints at the reservation, which is capped. A pack
  // with more entries than the cap still reads; the vector just grows.
  entries.reserve(std::min<std::size_t>(count, kReservedEntries));
  // Moves pos on only when the bytes are there. Missing bytes and invalid UTF-8 both give false,
  // so callers report the two alike.
  auto text_at = [&](std::uint64_t len, std::string& out) {
    if (!r.has(pos, len)) return false;
    const bin::Bytes b = r.slice(pos, len);
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    pos += len;
    return is_valid_utf8(out);
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    PackEntry e;
    if (!r.has(pos, 4)) return RulePackError::truncated();
    const std::uint32_t name_len = r.u32(pos);
    pos += 4;
    if (!text_at(name_len, e.name)) return RulePackError::truncated();
    if (!r.has(pos, 8)) return RulePackError::truncated();
    const std::uint64_t data_len = r.u64(pos);
    pos += 8;
    if (!text_at(data_len, e.data)) return RulePackError::truncated();
    entries.push_back(std::move(e));
  }
  // Bytes left over after the announced entries make the pack malformed, so every payload byte
  // belongs to an entry or the count.
  if (pos != end) return RulePackError::truncated();
  return entries;
}

}  // namespace

std::string RulePackError::text() const {
  switch (kind) {
    case Kind::Io: return "io: " + detail;
    case Kind::TooLarge: return "rule pack too large";
    case Kind::Truncated: return "rule pack truncated or malformed";
    case Kind::BadMagic: return "bad magic";
    case Kind::InvalidPublicKey: return "invalid public key";
    case Kind::BadSignature: return "signature verification failed";
    case Kind::RollbackRejected:
      return "rollback rejected: offered v" + std::to_string(offered) + ", current v" + std::to_string(current);
    case Kind::Compile: return "compile: " + detail;
  }
  return {};
}

// The entry count and the name lengths are stored in 32 bits, so they must fit. The payload is
// built in its own buffer first because its length goes into the header ahead of it.
std::vector<std::uint8_t> encode_rule_pack(std::uint64_t version, std::uint64_t created_at,
                                           const std::vector<PackEntry>& entries) {
  std::vector<std::uint8_t> payload;
  put_u32(payload, static_cast<std::uint32_t>(entries.size()));
  for (const PackEntry& e : entries) {
    put_u32(payload, static_cast<std::uint32_t>(e.name.size()));
    put_bytes(payload, e.name);
    put_u64(payload, e.data.size());
    put_bytes(payload, e.data);
  }
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + kHeaderBytes + kSignatureBytes);
  put_bytes(out, kMagic);
  put_u64(out, version);
  put_u64(out, created_at);
  put_u64(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool decodes_as_public_key(const PublicKey& key) {
  // y is the key with its top bit cleared; x is recovered from
  // x^2 = (y^2 - 1) / (d y^2 + 1) mod p, with p = 2^255 - 19 and
  // d = -121665 / 121666. The key decodes when y < p, x^2 is a square, and
  // x = 0 does not come with the sign bit set.
  std::uint8_t be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed; the sign
  // bit of key[31] lands in be[0].
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !w || !e || !one) return false;
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  // Refuses the 19 values from p to 2^255 - 1, which would be second spellings of smaller
  // coordinates.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = (p - 121665) * 121666^-1 mod p
  BN_copy(d.get(), p.get());
  BN_sub_word(d.get(), 121665);
  BN_set_word(t.get(), 121666);
  if (BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());        // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());  // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());  // d y^2 + 1 (never 0: d is not a square)
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());    // x^2
  // Must come before Euler's criterion, which gives 0 rather than 1 for x = 0. Zero has no
  // negative, so a set sign bit is refused.
  if (BN_is_zero(w.get())) return !sign;
  // e = (p - 1) / 2, exact because p is odd. Raising a nonzero x^2 candidate to e gives 1 for a
  // square and p - 1 otherwise.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());    // Euler's criterion
  return BN_is_one(t.get());
}

std::variant<DecodedPack, RulePackError> read_rule_pack(std::span<const std::uint8_t> bytes, const VerifyKeys& keys) {
  if (bytes.size() > kMaxPackBytes) return RulePackError::too_large();
  // Makes the subtraction below and the fixed header reads valid: 100 bytes less the 64 of the
  // signature leave a 32-byte header and a 4-byte count.
  if (bytes.size() < kMinPackBytes) return RulePackError::truncated();
  if (!sodium_ready()) return RulePackError::bad_signature();
  const std::size_t signed_len = bytes.size() - kSignatureBytes;
  const std::uint8_t* sig = bytes.data() + signed_len;
  bool verified = false;
  for (const PublicKey& key : keys) {
    // An undecodable key ends the read even if a later key would verify. A key after the one that
    // verifies is not looked at.
    if (!key_decodes(key)) return RulePackError::invalid_public_key();
    if (crypto_sign_verify_detached(sig, bytes.data(), signed_len, key.data()) == 0) {
      verified = true;
      break;
    }
  }
  if (!verified) return RulePackError::bad_signature();
  // Checked after the signature, so an unsigned file with a wrong magic reports the signature, not
  // the magic.
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return RulePackError::bad_magic();
  const bin::Reader r(bytes);
  const std::uint64_t payload_len = r.u64(24);
  // Subtracting from the real size avoids adding 96 to a length from the file, which could wrap. A
  // 139-byte pack must announce exactly 43.
  if (payload_len != bytes.size() - (kHeaderBytes + kSignatureBytes)) return RulePackError::truncated();
  DecodedPack pack;
  pack.version = r.u64(8);
  pack.created_at = r.u64(16);
  auto entries = read_entries(bytes.subspan(kHeaderBytes, static_cast<std::size_t>(payload_len)));
  if (auto* e = std::get_if<RulePackError>(&entries)) return *e;
  pack.entries = std::move(std::get<std::vector<PackEntry>>(entries));
  return pack;
}

}  // namespace velk::rule_pack
