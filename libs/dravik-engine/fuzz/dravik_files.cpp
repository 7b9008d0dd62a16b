// Fuzz entry for the integrity engine's file readers: the baseline envelope
// and payload (with a test entry that skips the signature), the status file,
// a category score and the key-file texts. Any input is refused or read;
// whatever reads must write back and read again unchanged.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dravik/baseline.h"
#include "dravik/keys.h"
#include "dravik/status.h"
#include "fake_data_protection.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = velk::json::decode_text<T>(text);
  if (!first.ok()) return;
  auto second = velk::json::decode_text<T>(velk::json::encode(*first));
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::dravik;
  // Key blobs are unwrapped by the double, never with this user's key.
  static velk::platform::testing::FakeDataProtection protection;
  static velk::ScopedOverride<velk::platform::DataProtection> use_protection(protection);
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The envelope, then its payload as if the signature had verified.
  if (auto envelope = velk::json::decode_text<Envelope>(input); envelope.ok()) {
    auto again = velk::json::decode_text<Envelope>(envelope_json(*envelope));
    if (!again.ok() || !(*again == *envelope)) std::abort();
    round_trip<ImmutableStateConfig>(envelope->payload);
  }
  if (auto payload = velk::json::decode_text<ImmutableStateConfig>(input); payload.ok()) {
    const std::string text = baseline_payload_json(*payload);
    auto again = velk::json::decode_text<ImmutableStateConfig>(text);
    // A score that is not finite is written as null and does not read back.
    if (std::isfinite(payload->equilibrium_score) && (!again.ok() || !(*again == *payload))) std::abort();
  }
  // The full reader with a key nothing verifies under: never a payload.
  const PublicKey key{};
  if (signed_baseline_from_text(input, key).ok()) std::abort();

  if (auto status = dravik_status_from_text(input)) {
    std::string text;
    dravik_status_to_json(*status, text);
    auto again = dravik_status_from_text(text);
    if (!again || !(*again == *status)) std::abort();
  }
  round_trip<CategoryScore>(input);

  (void)public_key_from_text(input);
  bool in_clear = false;
  (void)seed_from_key_text(input, in_clear);
  return 0;
}
