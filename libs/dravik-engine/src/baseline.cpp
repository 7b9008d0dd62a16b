/*
 * Stores the baseline as a signed JSON envelope and reads it back. The configuration is encoded to
 * a JSON string, the SHA-256 of that string is signed, and string and signature travel together in
 * the envelope. Loading reverses this: bounded read, UTF-8 check, envelope, signature, and only
 * then the configuration inside. Writing goes through a temporary file that replaces the target at
 * the end.
 */
#include "dravik/baseline.h"

#include <system_error>

#include "dravik/keys.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"

namespace velk::dravik {

namespace {

// Far above any real baseline; a larger file is refused unread.
constexpr std::uint64_t kMaxBaselineBytes = 64ull << 20;

std::string os_text(const std::filesystem::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

}  // namespace

std::string BaselineError::text() const {
  switch (kind) {
    case Kind::Io: return "baseline file could not be read or written: " + detail;
    case Kind::Malformed: return "baseline file is damaged: " + detail;
    case Kind::BadSignature: return "baseline signature is not valid";
    case Kind::UnsupportedVersion:
      return "baseline format version " + std::to_string(version) + " is not supported";
  }
  return {};
}

std::string baseline_payload_json(const ImmutableStateConfig& config) { return json::encode(config); }

// Pretty printing is harmless to the signature, which covers the payload string and not the
// envelope's layout.
std::string envelope_json(const Envelope& envelope) { return json::encode_pretty(envelope); }

// The payload is decoded only after its signature has been verified, so the order of these checks
// matters. Each failure returns its own error kind, and no partly checked configuration is
// returned.
BaselineResult<ImmutableStateConfig> signed_baseline_from_text(std::string_view text, const PublicKey& trusted) {
  auto envelope = json::decode_text<Envelope>(text);
  if (!envelope) return Err{BaselineError::malformed(envelope.error())};
  if (envelope->format != kBaselineFormat) return Err{BaselineError::malformed("not a baseline file")};
  auto signature_bytes = from_hex(envelope->signature);
  // The copy below has no bound of its own, so the length must be settled first: 64 bytes, or 128
  // hex digits.
  if (!signature_bytes || signature_bytes->size() != 64) return Err{BaselineError::malformed("signature")};
  Signature signature{};
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
  if (!verify_digest(trusted, sha256(envelope->payload), signature)) return Err{BaselineError::bad_signature()};
  auto payload = json::decode_text<ImmutableStateConfig>(envelope->payload);
  if (!payload) return Err{BaselineError::malformed(payload.error())};
  if (payload->format_version != kBaselineVersion)
    return Err{BaselineError::unsupported_version(payload->format_version)};
  // The envelope's own version and generation lie outside the signed string, so they are accepted
  // only when they agree with the signed side.
  if (envelope->version != kBaselineVersion) return Err{BaselineError::unsupported_version(envelope->version)};
  if (envelope->generation != payload->generation) return Err{BaselineError::malformed("generation mismatch")};
  return std::move(*payload);
}

BaselineResult<ImmutableStateConfig> load_signed_baseline(const std::filesystem::path& path,
                                                          const PublicKey& trusted) {
  auto text = read_file_bounded(path, kMaxBaselineBytes, platform::ReadWait::NoWait);
  if (!text) return Err{BaselineError::io(text.error())};
  if (!is_valid_utf8(*text)) return Err{BaselineError::io(path.string() + ": not UTF-8 text")};
  return signed_baseline_from_text(*text, trusted);
}

// The version comes from the configuration, so a caller must set format_version to
// kBaselineVersion or the loader will refuse the file.
BaselineResult<void> write_signed_baseline(const std::filesystem::path& path, const ImmutableStateConfig& config,
                                           const SigningKey& key) {
  Envelope envelope;
  envelope.format = kBaselineFormat;
  envelope.version = config.format_version;
  envelope.generation = config.generation;
  envelope.key_id = key_id(key.verifying_key());
  // The string is encoded once, then hashed and stored as it is. Encoding it a second time could
  // change a byte and invalidate the signature.
  envelope.payload = baseline_payload_json(config);
  const Signature signature = sign_digest(key, sha256(envelope.payload));
  envelope.signature = to_hex(signature);
  const std::string text = envelope_json(envelope);

  if (path.has_parent_path()) {
    if (auto ec = platform::make_private_dir(path.parent_path()))
      return Err{BaselineError::io(os_text(path.parent_path(), ec))};
  }
  // Only the extension changes ("state.json" becomes "state.tmp"), which keeps the temporary in
  // the target's folder. Two targets differing only in extension would share it.
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  // The temporary is ours alone: anything left at its name is removed first,
  // and it is made exclusively, so a link planted there is never followed.
  if (auto ec = platform::remove_file(temp)) return Err{BaselineError::io(os_text(temp, ec))};
  auto staged = StagedFile::create(temp, 0600);
  if (!staged) return Err{BaselineError::io(os_text(temp, staged.error()))};
  if (auto ec = staged->write(text)) return Err{BaselineError::io(os_text(temp, ec))};
  if (auto ec = staged->finish()) return Err{BaselineError::io(os_text(temp, ec))};
  // An error is reported only if the new file did not get into place; once it is placed, the write
  // counts as done.
  if (auto ec = staged->replace(path); ec && !staged->placed()) return Err{BaselineError::io(os_text(path, ec))};
  return {};
}

}  // namespace velk::dravik
