/*
 * Computes SHA-256 digests of memory and files, HMACs, and the linked hashes of an entry chain.
 * The streaming hasher is the core: the file readers feed it a chunk at a time until a read
 * returns zero, and the chain hash feeds it three pieces. OpenSSL does the plain digests,
 * libsodium the HMAC and the constant-time comparison. File errors come back as codes or as texts
 * that start with the path.
 */
#include "support/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

#include <velk/platform/file_ops.h>

namespace velk {

namespace {
constexpr std::size_t kFileChunk = 1u << 20;  // 1 MiB

// OpenSSL sets itself up on first use. Done here, while the program loads,
// its start-up state belongs to the process and is freed at exit, instead of
// to whichever worker thread happens to hash first.
[[maybe_unused]] const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // A failed allocation or initialisation throws, so a constructed State has a context ready for
  // updates.
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  // Finalising ends the context; initialising it again lets the same object hash another message
  // without a new allocation.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

Digest32 sha256(std::string_view bytes) {
  Digest32 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Result<std::string, std::error_code> sha256_file_hex_code(const std::filesystem::path& path) {
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return Err{f.error};
  // On the heap because 1 MiB is a lot for a thread's stack, and left unzeroed since only the n
  // bytes just read are hashed.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kFileChunk]);
  Sha256 h;
  while (true) {
    std::error_code ec;
    const auto n = platform::read_some(f.fd.get(), std::span<std::uint8_t>(buf.get(), kFileChunk), ec);
    if (n < 0) return Err{ec};
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
  }
  return to_hex(h.finish());
}

Result<Digest32, std::error_code> sha256_of_open_file(int fd) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kFileChunk]);
  Sha256 h;
  std::uint64_t offset = 0;
  while (true) {
    std::error_code ec;
    // With full chunks, a 2,500,000-byte file is read at offsets 0, 1048576 and 2097152, the last
    // giving 402848 bytes; the read at 2500000 returns 0 and ends the loop.
    const auto n = platform::read_at(fd, std::span<std::uint8_t>(buf.get(), kFileChunk), offset, ec);
    if (n < 0) return Err{ec};
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  return h.finish();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto hex = sha256_file_hex_code(path);
  if (!hex) return err(path.string() + ": " + hex.error().message());
  return std::move(hex).value();
}

Result<std::string> sha256_regular_file_hex(const std::filesystem::path& path) {
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return err(path.string() + ": " + f.error.message());
  platform::FileInfo info;
  // Asking the descriptor instead of the path makes the file checked the same one that is hashed,
  // even if the path is replaced meanwhile.
  if (auto ec = platform::stat_fd(f.fd.get(), info)) return err(path.string() + ": " + ec.message());
  if (!info.regular) return err(path.string() + ": not a regular file");
  platform::advise_sequential(f.fd.get());
  auto digest = sha256_of_open_file(f.fd.get());
  if (!digest) return err(path.string() + ": " + digest.error().message());
  return to_hex(*digest);
}

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  Digest32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped before its stack memory is reused, with a
  // call the compiler will not drop.
  sodium_memzero(&st, sizeof st);
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) { return constant_time_equal(as_bytes(a), as_bytes(b)); }

// The line feed marks where the previous hash ends: without it, "ab" with "c" and "a" with "bc"
// would hash the same bytes.
std::string chain_hash_hex(std::string_view previous_hash, std::string_view line) {
  Sha256 h;
  h.update(previous_hash);
  h.update(std::string_view("\n"));
  h.update(line);
  return to_hex(h.finish());
}

std::string HashChain::append(std::string_view payload) {
  head_ = chain_hash_hex(head_, payload);
  ++length_;
  return head_;
}

HashChain::Check HashChain::verify_next(std::string_view stored_previous, std::string_view payload,
                                        std::string_view stored_hash) {
  // The link is checked first: if the second of three entries is removed, the third names a hash
  // that is not head_ and gives BrokenLink although its own hash is right. An entry with an
  // altered payload passes this test and gives WrongHash below.
  if (stored_previous != head_) return Check::BrokenLink;
  const std::string expected = chain_hash_hex(stored_previous, payload);
  if (!constant_time_equal(expected, stored_hash)) return Check::WrongHash;
  head_ = expected;
  ++length_;
  return Check::Ok;
}

}  // namespace velk
