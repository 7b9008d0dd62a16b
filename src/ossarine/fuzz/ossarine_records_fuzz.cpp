// The vault's readers on arbitrary bytes: the envelope with its structure
// checks, the inner record behind a data protection that hands its input
// back, Base64, and the file-access helper's status record. Whatever the
// readers accept must write and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ossarine/vault.h"
#include "protection/resident/resident_runtime.h"
#include "velk/base/json/codec.h"
#include "velk/base/text.h"
#include "velk/platform/data_protection.h"

namespace {

// Unprotection that returns the blob itself, so the fuzzer's bytes reach the
// inner reader.
class PassThrough final : public velk::platform::DataProtection {
 public:
  velk::platform::ProtectResult protect(std::span<const std::uint8_t> data, velk::platform::ProtectOptions) override {
    return {{data.begin(), data.end()}, {}, 0};
  }
  velk::platform::ProtectResult unprotect(std::span<const std::uint8_t> blob,
                                          velk::platform::ProtectOptions) override {
    return {{blob.begin(), blob.end()}, {}, 0};
  }
  std::optional<std::filesystem::path> key_file() const override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace o = velk::ossarine;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The envelope.
  auto envelope = o::parse_envelope(input);
  if (envelope.ok()) {
    auto again = o::parse_envelope(velk::json::encode(*envelope));
    if (!again.ok() || !(*again == *envelope)) std::abort();
  }

  // The inner record, behind a protection that changes nothing.
  PassThrough pass;
  velk::ScopedOverride<velk::platform::DataProtection> use(pass);
  o::EnvelopeV1 outer{1,  "updater-signing-password", "windows-dpapi", "current_user", "updater_signing_password",
                      "operational", "t", "t", {}, {"dpapi-inner-v1"}, velk::base64_encode(input)};
  const o::SecretSpec spec{"updater-signing-password", false, false};
  auto secret = o::open_payload(outer, spec, o::kClassOperational);
  if (secret.ok() && secret->size() > o::kMaxSecretBytes) std::abort();
  if (envelope.ok()) (void)o::open_payload(*envelope, spec, o::kClassOperational);

  // Base64 of the payload and the secret.
  if (auto decoded = velk::base64_decode(input)) {
    auto back = velk::base64_decode(velk::base64_encode(*decoded));
    if (!back || *back != *decoded) std::abort();
  }

  // The helper's status record, read as its reader reads the file's text.
  if (velk::is_valid_utf8(input)) {
    auto status = velk::json::decode_text<velk::FanotifyHelperStatus>(input);
    if (status.ok()) {
      auto again = velk::json::decode_text<velk::FanotifyHelperStatus>(velk::json::encode(*status));
      if (!again.ok() || !(*again == *status)) std::abort();
    }
  }
  return 0;
}
