/*
 * Keeps an Ed25519 signing key on disk and signs and checks 32-byte digests with it. A signer
 * calls load_or_create_signing_key, which makes and publishes a random seed if no key file exists,
 * reads the file back, derives the key pair from the seed and rewrites the public key file to
 * match. A verifier calls load_baseline_public_key, which needs the public file alone, and hands
 * the result to verify_digest. In memory the private half is held as its 32-byte seed; the longer
 * libsodium secret key is derived inside each call that needs it and wiped there.
 */
#include "dravik/keys.h"

#include <sodium.h>

#include <algorithm>
#include <system_error>

#include "support/files.h"
#include "support/random.h"
#include "velk/base/hex.h"
#include "velk/platform/data_protection.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/random.h"
#include "velk/base/paths.h"

namespace velk::dravik {

namespace fs = std::filesystem;

namespace {

// Far above a protected 32-byte seed or a public key.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

std::string os_text(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

// The static is set once, on the first call, and concurrent first calls wait for it. sodium_init
// gives 0 on the first success and 1 when the library is already initialised, so both pass; a
// failure is remembered as well and is not tried again.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The hex of the protected seed, as "baseline.key" holds it.
BaselineResult<std::string> protected_key_text(const std::array<std::uint8_t, 32>& seed) {
  platform::ProtectResult blob = platform::data_protection().protect(seed, platform::ProtectOptions{});
  if (!blob.ok()) return Err{BaselineError::io("the key could not be protected: " + blob.error)};
  return to_hex(blob.bytes);
}

// Reads a small file whole; a link or anything but a regular file is refused.
BaselineResult<std::string> read_key_file(const fs::path& path, bool check_writers) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (auto ec = platform::entry_kind(path, kind)) return Err{BaselineError::io(os_text(path, ec))};
  if (kind == platform::EntryKind::Missing)
    return Err{BaselineError::io(os_text(path, std::make_error_code(std::errc::no_such_file_or_directory)))};
  if (kind == platform::EntryKind::Link) return Err{BaselineError::io(path.string() + " is a link")};
  // NoWait matters because the path may have become a FIFO since the check above, and a plain open
  // of one blocks until a writer appears.
  platform::OpenedFile file = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!file.ok()) return Err{BaselineError::io(os_text(path, file.error))};
  platform::FileInfo info;
  // From here the checks look at the open descriptor and not at the path, so they describe the
  // very object that is read, even if the path is replaced meanwhile.
  if (auto ec = platform::stat_fd(file.fd.get(), info)) return Err{BaselineError::io(os_text(path, ec))};
  if (!info.regular) return Err{BaselineError::io(path.string() + " is not a regular file")};
  if (check_writers) {
    bool trusted = false;
    if (auto ec = platform::written_only_by_owner_or_admin(file.fd.get(), trusted))
      return Err{BaselineError::io(os_text(path, ec))};
    if (!trusted)
      return Err{BaselineError::io(path.string() +
                                   " belongs to another user or can be written by other users")};
  }
  // The size is bounded before the buffer is allocated, so a huge file costs no memory.
  if (info.size > kMaxKeyFileBytes) return Err{BaselineError::io(path.string() + " is too large")};
  std::string text(static_cast<std::size_t>(info.size), '\0');
  std::error_code ec;
  const auto got =
      read_full_at(file.fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0, ec);
  if (got < 0) return Err{BaselineError::io(os_text(path, ec))};
  // The file may have shrunk after the stat; the cut drops the zero bytes that were never filled.
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// Puts `text` at `path` only when nothing is there yet; file_exists when
// another writer was first.
std::error_code publish_new_file(const fs::path& path, std::string_view text) {
  // Each writer stages under its own random name, so two that run at once never write into the
  // same temporary.
  auto suffix = random_hex(8);
  if (!suffix) return std::make_error_code(std::errc::io_error);
  fs::path temp = path;
  // The suffix is appended to the full path, which keeps the temporary in the target's folder, as
  // placing it under the final name needs.
  temp += utf8_path("." + *suffix + ".tmp");
  auto staged = StagedFile::create(temp, 0600);
  if (!staged) return staged.error();
  if (auto ec = staged->write(text)) return ec;
  if (auto ec = staged->finish()) return ec;
  return staged->place_new(path);
}

}  // namespace

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
// die.
SigningKey::~SigningKey() { sodium_memzero(seed.data(), seed.size()); }

// Moving a std::array of bytes copies it, so the source seed has to be wiped by hand; otherwise
// two live copies of the secret would remain.
SigningKey::SigningKey(SigningKey&& other) noexcept : seed(other.seed), public_key(other.public_key) {
  sodium_memzero(other.seed.data(), other.seed.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-move would wipe the key's own seed.
  if (this != &other) {
    seed = other.seed;
    public_key = other.public_key;
    sodium_memzero(other.seed.data(), other.seed.size());
  }
  return *this;
}

// The derivation is deterministic: the same seed gives the same pair, which is why storing the
// seed is enough. The expanded secret key contains the seed and is wiped before returning.
SigningKey SigningKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  SigningKey key;
  key.seed = seed;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), key.seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

// Takes the first 8 bytes of the SHA-256 of the raw key, which gives 16 hex digits.
std::string key_id(const PublicKey& key) {
  const Digest32 d = sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  return to_hex(std::span(d.data(), 8));
}

// Signs the digest's bytes as the message itself. The secret key is expanded from the seed on each
// call, so key.public_key plays no part; the length argument is null because an Ed25519 signature
// has a fixed size of 64 bytes.
Signature sign_digest(const SigningKey& key, const Digest32& digest) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), expanded.data(), key.seed.data());
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), expanded.data());
  sodium_memzero(expanded.data(), expanded.size());
  return sig;
}

bool verify_digest(const PublicKey& key, const Digest32& digest, const Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), digest.data(), digest.size(), key.data()) == 0;
}

// The text must decode to exactly 32 bytes, so 64 hex digits.
BaselineResult<PublicKey> public_key_from_text(std::string_view text) {
  auto bytes = from_hex(text);
  if (!bytes || bytes->size() != 32) return Err{BaselineError::malformed(kPublicKeyFileName)};
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  ensure_sodium();
  // A 32-byte value need not be a usable key: libsodium refuses points off the curve, in
  // non-canonical form, of small order or outside the main subgroup.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return Err{BaselineError::malformed("the public key is not a valid Ed25519 point")};
  return key;
}

// Tells the two stored forms apart by decoded length: 32 bytes are a raw seed and set in_clear,
// anything else goes to unprotect. This rests on a protected blob never being 32 bytes long.
BaselineResult<std::array<std::uint8_t, 32>> seed_from_key_text(std::string_view text, bool& in_clear) {
  in_clear = false;
  auto bytes = from_hex(text);
  if (!bytes) return Err{BaselineError::malformed(kSigningKeyFileName)};
  std::array<std::uint8_t, 32> seed{};
  if (bytes->size() == 32) {
    in_clear = true;
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return seed;
  }
  platform::ProtectResult plain = platform::data_protection().unprotect(*bytes, platform::ProtectOptions{});
  if (!plain.ok() || plain.bytes.size() != 32) {
    // Output of the wrong length may still hold secret bytes, so it is wiped before the error is
    // returned.
    if (!plain.bytes.empty()) sodium_memzero(plain.bytes.data(), plain.bytes.size());
    return Err{BaselineError::malformed(kSigningKeyFileName)};
  }
  std::copy(plain.bytes.begin(), plain.bytes.end(), seed.begin());
  sodium_memzero(plain.bytes.data(), plain.bytes.size());
  return seed;
}

BaselineResult<SigningKey> load_or_create_signing_key(const fs::path& engine_folder) {
  if (auto ec = platform::make_private_dir(engine_folder)) return Err{BaselineError::io(os_text(engine_folder, ec))};
  const fs::path key_path = engine_folder / kSigningKeyFileName;
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (auto ec = platform::entry_kind(key_path, kind)) return Err{BaselineError::io(os_text(key_path, ec))};
  if (kind == platform::EntryKind::Missing) {
    std::array<std::uint8_t, 32> seed{};
    if (!platform::random().fill(seed)) return Err{BaselineError::io(kRandomSourceFailed)};
    auto text = protected_key_text(seed);
    // Wiped before the result is looked at, so neither outcome leaves the seed behind.
    sodium_memzero(seed.data(), seed.size());
    if (!text) return Err{std::move(text).error()};
    // Another capture may publish its key first; then its key is the one.
    if (auto ec = publish_new_file(key_path, *text); ec && ec != std::errc::file_exists)
      return Err{BaselineError::io(os_text(key_path, ec))};
  }
  // The file is read back even right after it was created. When two callers race, the loser's seed
  // was never published, and reading the file gives both the winner's key.
  auto text = read_key_file(key_path, false);
  if (!text) return Err{std::move(text).error()};
  bool in_clear = false;
  auto seed = seed_from_key_text(*text, in_clear);
  // The text may be the hex of a raw seed, so it is wiped on the failure path too, ahead of the
  // check.
  sodium_memzero(text->data(), text->size());
  if (!seed) return Err{std::move(seed).error()};
  SigningKey key = SigningKey::from_seed(*seed);
  sodium_memzero(seed->data(), seed->size());
  if (in_clear) {
    // A seed is never left in the clear: keep it as a protected blob.
    auto blob = protected_key_text(key.seed);
    if (!blob) return Err{std::move(blob).error()};
    if (Status st = atomic_write_private(key_path, *blob); !st) return Err{BaselineError::io(st.error())};
  }
  // Rewritten on each load from the seed, so a missing or outdated public file is brought back in
  // step with the signing key.
  if (Status st = atomic_write_private(engine_folder / kPublicKeyFileName, to_hex(key.public_key)); !st)
    return Err{BaselineError::io(st.error())};
  return key;
}

BaselineResult<PublicKey> load_baseline_public_key(const fs::path& engine_folder) {
  // Whoever can write this file decides which signatures verify, so the owner and write
  // permissions are checked here.
  auto text = read_key_file(engine_folder / kPublicKeyFileName, true);
  if (!text) return Err{std::move(text).error()};
  return public_key_from_text(*text);
}

}  // namespace velk::dravik
