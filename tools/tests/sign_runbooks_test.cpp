// velk-sign-runbooks: a key in each form velk-rulepack reads signs a copy of the library
// so that it verifies under the key's public half.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/runbooks/library.h"
#include "support/files.h"
#include "velk/base/hex.h"
#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

// Makes one random Ed25519 seed, hands it to the signing tool as PKCS#8 PEM, raw bytes and hex
// text, and checks each signed library against the public key derived from that seed. Each round
// writes its own key file and library copy into a shared temporary folder, then runs the tool as a
// child process through run_tool. The closing steps expect status 1 and an untouched file for a
// key the tool refuses, and status 2 when no key is given.
std::string pkcs8_pem(const std::array<std::uint8_t, 32>& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the PEM comes out unencrypted, so the tool can read it
  // without a prompt.
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text has to be copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string bytes_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

int run_tool(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  velk::testing::ChildStart start{VELK_SIGN_RUNBOOKS_PATH, args,           velk::testing::environment_without({}), {},
                                  dir / "out.txt",         dir / "err.txt"};
  const pid_t pid = velk::testing::start_child(start);
  // A child without an exit status gives -1, which matches none of the expected 0, 1 and 2.
  return velk::testing::wait_child(pid, std::chrono::seconds(60)).value_or(-1);
}

TEST(SignRunbooks, EveryKeyFormSignsTheLibrary) {
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  fleet::RunbookPublicKey pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());

  const std::vector<std::pair<std::string, std::string>> forms = {
      {"pem", pkcs8_pem(seed)},
      {"raw", bytes_text(seed)},
      {"hex", to_hex(seed) + "\n"},
  };
  velk::testing::TempDir dir;
  for (const auto& [form, key] : forms) {
    const std::filesystem::path key_file = dir.path() / (form + ".key");
    const std::filesystem::path library = dir.path() / (form + ".json");
    ASSERT_TRUE(atomic_write_private(key_file, key));
    ASSERT_TRUE(atomic_write(library, fleet::embedded_runbook_library()));
    ASSERT_EQ(run_tool(dir.path(), {"--key", key_file.string(), library.string()}), 0) << form;
    const std::string text = read_file_bounded(library, 1 << 20).value();
    EXPECT_EQ(text.back(), '\n');
    const Result<fleet::SignedLibrary> verified = fleet::verify_runbook_library(fleet::LibrarySource{text, pk});
    EXPECT_TRUE(verified) << form << ": " << (verified ? "" : verified.error());
  }

  // A key in none of those forms (here a 64-byte secret key) leaves the file alone.
  std::array<std::uint8_t, 64> mixed = sk;
  // libsodium keeps the seed in bytes 0 to 31 and the public key in bytes 32 to 63, so a flipped
  // bit in byte 40 makes the halves disagree.
  mixed[40] ^= 1;
  const std::filesystem::path key_file = dir.path() / "mixed.key";
  const std::filesystem::path library = dir.path() / "mixed.json";
  ASSERT_TRUE(atomic_write_private(key_file, bytes_text(mixed)));
  ASSERT_TRUE(atomic_write(library, "{}"));
  EXPECT_EQ(run_tool(dir.path(), {"--key", key_file.string(), library.string()}), 1);
  EXPECT_EQ(read_file_bounded(library, 1 << 20).value(), "{}");
  EXPECT_EQ(run_tool(dir.path(), {library.string()}), 2);
}

}  // namespace
}  // namespace velk
