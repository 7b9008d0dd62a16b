// velk-sign-runbooks --key KEY-FILE LIBRARY-FILE
//
// Signs the built-in runbook library: reads the library file, signs its
// signing message with the Ed25519 private key of KEY-FILE and writes the
// file back, two-space indented, with the new signatureHex. The key file is
// a PEM PKCS#8 private key, the raw 32-byte seed or 64-byte secret key
// (seed, then public key), or either of those as hexadecimal text. The
// private key never belongs in the repository. Prints the public key; warns
// when it is not the one compiled into the program.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/runbooks/library.h"
#include "support/files.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"

namespace {

using Seed = std::array<std::uint8_t, crypto_sign_SEEDBYTES>;

constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

int fail(const std::string& message) {
  std::fprintf(stderr, "velk-sign-runbooks: %s\n", message.c_str());
  return 1;
}

std::optional<Seed> seed_from_pem(std::string_view text, std::string& error) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) {
    error = "the PEM key cannot be read";
    return std::nullopt;
  }
  Seed seed{};
  std::size_t length = seed.size();
  const bool ok = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
                  EVP_PKEY_get_raw_private_key(key, seed.data(), &length) == 1 && length == seed.size();
  EVP_PKEY_free(key);
  if (!ok) {
    error = "the PEM key is not an Ed25519 private key";
    return std::nullopt;
  }
  return seed;
}

// A 32-byte seed, or a 64-byte secret key whose second half must be the
// public key of its first.
std::optional<Seed> seed_from_bytes(const std::vector<std::uint8_t>& bytes, std::string& error) {
  if (bytes.size() != crypto_sign_SEEDBYTES && bytes.size() != crypto_sign_SECRETKEYBYTES) {
    error = "the key must be 32 or 64 bytes, raw or as hexadecimal text";
    return std::nullopt;
  }
  Seed seed{};
  std::copy(bytes.begin(), bytes.begin() + seed.size(), seed.begin());
  if (bytes.size() == crypto_sign_SECRETKEYBYTES) {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    sodium_memzero(sk.data(), sk.size());
    if (!std::equal(pk.begin(), pk.end(), bytes.begin() + seed.size())) {
      error = "the 64-byte key's second half is not the public key of its first";
      return std::nullopt;
    }
  }
  return seed;
}

std::optional<Seed> read_seed(const std::filesystem::path& path, std::string& error) {
  velk::Result<std::string> content = velk::read_regular_file_bounded(path, 64 * 1024);
  if (!content) {
    error = content.error();
    return std::nullopt;
  }
  std::string& text = *content;
  std::optional<Seed> seed;
  if (text.find("-----BEGIN") != std::string::npos) {
    seed = seed_from_pem(text, error);
  } else if (text.size() == crypto_sign_SEEDBYTES || text.size() == crypto_sign_SECRETKEYBYTES) {
    seed = seed_from_bytes(std::vector<std::uint8_t>(text.begin(), text.end()), error);
  } else if (auto bytes = velk::from_hex(velk::trim_ascii(text))) {
    seed = seed_from_bytes(*bytes, error);
    sodium_memzero(bytes->data(), bytes->size());
  } else {
    error = "the key file is neither PEM, raw bytes nor hexadecimal text";
  }
  sodium_memzero(text.data(), text.size());
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "--key") {
    std::fprintf(stderr, "usage: velk-sign-runbooks --key KEY-FILE LIBRARY-FILE\n");
    return 2;
  }
  if (sodium_init() < 0) return fail("libsodium cannot start");
  std::string error;
  std::optional<Seed> seed = read_seed(args[1], error);
  if (!seed) return fail(args[1] + ": " + error);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  sodium_memzero(seed->data(), seed->size());

  const std::filesystem::path library_path = args[2];
  velk::Result<std::string> text = velk::read_regular_file_bounded(library_path, kMaxFileBytes);
  if (!text) return fail(text.error());
  velk::Result<velk::fleet::SignedLibrary> library = velk::json::decode_text<velk::fleet::SignedLibrary>(*text);
  if (!library) return fail(library_path.string() + ": " + library.error());
  velk::Result<std::array<std::uint8_t, 33>> message = velk::fleet::runbook_signing_message(*library);
  if (!message) return fail(message.error());
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message->data(), message->size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  library->signatureHex = velk::to_hex(signature);
  if (velk::Status written = velk::atomic_write(library_path, velk::json::encode_pretty(*library) + "\n"); !written)
    return fail(written.error());

  std::printf("signed %s; public key %s\n", library_path.string().c_str(), velk::to_hex(pk).c_str());
  if (pk != velk::fleet::runbook_library_public_key())
    std::fprintf(stderr, "velk-sign-runbooks: warning: this is not the key compiled into the program\n");
  return 0;
}
