// The signed VELKRUL1 rule pack: encoding (the pack builder), and verifying
// and reading one (the rule-pack store). Both share RulePackError.
//
// Layout, all integers little-endian: "VELKRUL1", u64 version, u64 creation
// time, u64 payload length, the payload (u32 entry count; per entry a u32 name
// length, the name, a u64 source length, the source), then a 64-byte Ed25519
// signature over every byte before it. Total length = 96 + payload length.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velk::rule_pack {

inline constexpr std::uint64_t kMaxPackBytes = 0x10000000;  // 256 MiB
inline constexpr std::uint64_t kMinPackBytes = 100;         // header, signature and a count of 0
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kReservedEntries = 100000;

// One entry: its name is the rule namespace of its source.
struct PackEntry {
  std::string name;
  std::string data;
  friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

// Why a pack was not built or not accepted.
struct RulePackError {
  enum class Kind { Io, TooLarge, Truncated, BadMagic, InvalidPublicKey, BadSignature, RollbackRejected, Compile };
  Kind kind = Kind::Truncated;
  std::string detail;          // Io: the system's text; Compile: the compiler's text
  std::uint64_t offered = 0;   // RollbackRejected
  std::uint64_t current = 0;   // RollbackRejected

  static RulePackError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
  static RulePackError too_large() { return {Kind::TooLarge, {}, 0, 0}; }
  static RulePackError truncated() { return {Kind::Truncated, {}, 0, 0}; }
  static RulePackError bad_magic() { return {Kind::BadMagic, {}, 0, 0}; }
  static RulePackError invalid_public_key() { return {Kind::InvalidPublicKey, {}, 0, 0}; }
  static RulePackError bad_signature() { return {Kind::BadSignature, {}, 0, 0}; }
  static RulePackError rollback(std::uint64_t offered, std::uint64_t current) {
    return {Kind::RollbackRejected, {}, offered, current};
  }
  static RulePackError compile(std::string text) { return {Kind::Compile, std::move(text), 0, 0}; }

  // The displayed text ("rule pack truncated or malformed", "rollback
  // rejected: offered v5, current v5" ...).
  std::string text() const;
};

using PublicKey = std::array<std::uint8_t, 32>;
// The primary key, then the second key.
using VerifyKeys = std::array<PublicKey, 2>;

// The header and the payload, without the signature; room for the 64-byte
// signature is reserved.
std::vector<std::uint8_t> encode_rule_pack(std::uint64_t version, std::uint64_t created_at,
                                           const std::vector<PackEntry>& entries);

struct DecodedPack {
  std::uint64_t version = 0;
  std::uint64_t created_at = 0;
  std::vector<PackEntry> entries;
};

// Verifies and reads one whole pack file: size bounds, the signature (primary
// key first, strict Ed25519), the magic, the payload length and the entries.
// The version is not judged here.
std::variant<DecodedPack, RulePackError> read_rule_pack(std::span<const std::uint8_t> bytes, const VerifyKeys& keys);

// True when the 32 bytes decode to a curve point (RFC 8032 decoding). A key
// that decodes but is weak is refused later, by the verification itself.
bool decodes_as_public_key(const PublicKey& key);

}  // namespace velk::rule_pack
