// The fleet's readers on fuzzer bytes: the store file and both forms of an
// import, the policy patch, the freeze manifest with its path checks, and
// the judging of a remote command frame against a key made for the harness.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/agent/fleet_agent.h"
#include "fleet/remediation/fleet_actions.h"
#include "fleet/store/fleet_store.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"

namespace {

using namespace velk::fleet;

struct HarnessKey {
  VerifyingKey pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  HarnessKey() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x5a);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

const HarnessKey& harness_key() {
  static const HarnessKey k;
  return k;
}

void store_and_imports(std::string_view text) {
  if (auto store = parse_fleet_store(text); store.ok()) {
    // What was read writes back to a text that reads as the same store.
    auto again = parse_fleet_store(fleet_store_text(*store));
    if (!again.ok() || !(*again == *store)) std::abort();
  }
  if (auto devices = parse_fleet_devices(text); devices.ok()) {
    FleetStore merged;
    for (auto& d : *devices) merge_fleet_device(merged, d);
    if (merged.devices.size() > devices->size()) std::abort();
  }
  (void)velk::json::decode_text<PolicyUpdate>(text);
}

void manifest(std::string_view text) {
  auto entries = parse_snapshot_manifest(text);
  if (!entries.ok()) return;
  for (const ManifestEntry& e : *entries) {
    if (e.relative.empty() || e.relative.front() == '/' || e.relative.front() == '\\') std::abort();
    for (std::string_view part : velk::split(e.relative, '/')) {
      for (std::string_view c : velk::split(part, '\\')) {
        if (c.empty() || c == "." || c == ".." || c.find(':') != std::string_view::npos) std::abort();
      }
    }
  }
}

void frame(std::string_view text) {
  const auto parts = velk::split(text, '\n');
  RemoteCommandFrame f;
  f.textA = std::string(parts[0]);
  if (parts.size() > 1) f.textB = std::string(parts[1]);
  if (parts.size() > 2) f.textC = std::string(parts[2]);
  if (parts.size() > 3) f.signatureHex = std::string(parts[3]);
  f.stamp = text.size() * 2654435761u;
  f.kind = static_cast<RemoteCommandKind>(text.size() % 6);
  const HarnessKey& key = harness_key();
  // Whatever signature the input carries is judged without crashing.
  (void)judge_remote_command_frame(f, key.pk);

  // Signed by the harness: accepted exactly when no text holds "|".
  const std::string canonical = canonical_command_text(f);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
                       key.sk.data());
  f.signatureHex = velk::to_hex(sig);
  const bool plain = f.textA.find('|') == std::string::npos && f.textB.find('|') == std::string::npos &&
                     f.textC.find('|') == std::string::npos;
  if (judge_remote_command_frame(f, key.pk).ok() != plain) std::abort();
  // One flipped digit is never accepted.
  f.signatureHex[0] = f.signatureHex[0] == '0' ? '1' : '0';
  if (judge_remote_command_frame(f, key.pk).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  store_and_imports(text);
  manifest(text);
  frame(text);
  return 0;
}
