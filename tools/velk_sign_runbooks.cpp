// velk-sign-runbooks --key KEY-FILE LIBRARY-FILE
//
// Signs the built-in runbook library: reads the library file, signs its
// signing message with the Ed25519 private key of KEY-FILE and writes the
// file back, two-space indented, with the new signatureHex. The key file is
// read as velk-rulepack reads its seal key: a PEM PKCS#8 private key, the
// raw 32-byte seed, or the seed as 64 hexadecimal digits. The private key
// never belongs in the repository. Prints the public key; warns when it is
// not the one compiled into the program.
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fleet/runbooks/library.h"
#include "scanning/rules_pack/rule_pack_builder.h"
#include "support/files.h"
#include "velk/base/hex.h"

namespace {

constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

int fail(const std::string& message) {
  std::fprintf(stderr, "velk-sign-runbooks: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "--key") {
    std::fprintf(stderr, "usage: velk-sign-runbooks --key KEY-FILE LIBRARY-FILE\n");
    return 2;
  }
  if (sodium_init() < 0) return fail("libsodium cannot start");
  velk::Result<std::string> key_text = velk::read_regular_file_bounded(args[1], 64 * 1024);
  if (!key_text) return fail(args[1] + ": " + key_text.error());
  velk::Result<velk::rule_pack::SealKey> key = velk::rule_pack::parse_seal_key(*key_text);
  sodium_memzero(key_text->data(), key_text->size());
  if (!key) return fail(args[1] + ": " + key.error());

  const std::filesystem::path library_path = args[2];
  velk::Result<std::string> text = velk::read_regular_file_bounded(library_path, kMaxFileBytes);
  if (!text) return fail(text.error());
  velk::Result<velk::fleet::SignedLibrary> library = velk::json::decode_text<velk::fleet::SignedLibrary>(*text);
  if (!library) return fail(library_path.string() + ": " + library.error());
  velk::Result<std::array<std::uint8_t, 33>> message = velk::fleet::runbook_signing_message(*library);
  if (!message) return fail(message.error());
  std::vector<std::uint8_t> signed_message(message->begin(), message->end());
  key->sign_and_append(signed_message);
  library->signatureHex = velk::to_hex(std::span<const std::uint8_t>(signed_message).subspan(message->size()));
  if (velk::Status written = velk::atomic_write(library_path, velk::json::encode_pretty(*library) + "\n"); !written)
    return fail(written.error());

  const velk::rule_pack::PublicKey pk = key->public_key();
  std::printf("signed %s; public key %s\n", library_path.string().c_str(), velk::to_hex(pk).c_str());
  if (pk != velk::fleet::runbook_library_public_key())
    std::fprintf(stderr, "velk-sign-runbooks: warning: this is not the key compiled into the program\n");
  return 0;
}
