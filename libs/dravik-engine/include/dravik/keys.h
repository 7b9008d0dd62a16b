// The baseline key pair: "baseline.key" (the Ed25519 seed, protected for the
// current user) and "baseline.pub" (the public key as 64 hex characters),
// both in the engine folder; signing and verifying a payload digest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "dravik/baseline.h"
#include "support/hash.h"

namespace velk::dravik {

inline constexpr const char* kSigningKeyFileName = "baseline.key";
inline constexpr const char* kPublicKeyFileName = "baseline.pub";

using Signature = std::array<std::uint8_t, 64>;

// The seed and the public key derived from it. The seed is wiped when the
// key ends; the key moves but is never copied.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  PublicKey public_key{};

  SigningKey() = default;
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The key made from a 32-byte seed.
  static SigningKey from_seed(const std::array<std::uint8_t, 32>& seed);
  const PublicKey& verifying_key() const { return public_key; }
};

// Loads "baseline.key" from the engine folder (created 0700), or makes a new
// one when there is none, and (re)writes "baseline.pub" from it. A key file
// holding the seed in the clear is rewritten as a protected blob. A new key
// file is published without replacing anything, so of two first captures
// at once the second reads the first one's key.
BaselineResult<SigningKey> load_or_create_signing_key(const std::filesystem::path& engine_folder);

// The trusted key from "baseline.pub" in the engine folder. Refused (Io)
// when the file is a link, belongs to neither this user nor the
// administrator, or can be written by others.
BaselineResult<PublicKey> load_baseline_public_key(const std::filesystem::path& engine_folder);

// The key text of "baseline.pub" (64 hex characters of either case, nothing
// around them) as a valid Ed25519 public key.
BaselineResult<PublicKey> public_key_from_text(std::string_view text);
// The seed of a "baseline.key" text: exactly 64 hex characters are the seed
// itself; otherwise the hex of a protected blob that unprotects to 32 bytes.
// `in_clear` tells which.
BaselineResult<std::array<std::uint8_t, 32>> seed_from_key_text(std::string_view text, bool& in_clear);

// First 8 bytes of SHA-256 of the public key, as 16 lower-case hex characters.
std::string key_id(const PublicKey& key);

// Ed25519 over the 32-byte digest.
Signature sign_digest(const SigningKey& key, const Digest32& digest);
bool verify_digest(const PublicKey& key, const Digest32& digest, const Signature& signature);

}  // namespace velk::dravik
