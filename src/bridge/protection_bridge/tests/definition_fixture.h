// Signed definition sets served to the bridge: anchors generated for the test
// (installed as the compiled ones), a manifest, its detached signature and
// the bundle for one generation, placed below a base address of a scripted
// HTTPS client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/definition_transport.h"
#include "definition_fixtures.h"
#include "fake_https_client.h"
#include "vantrel/engine/definition_sync.h"
#include "velk/base/hex.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::bridge::test {

namespace fx = engine::fixtures;

struct ServedSet {
  std::string manifest;
  std::string signature;
  std::string bundle;
};

// One generation's three artefacts, signed by `key`.
inline ServedSet signed_set(const fx::SigningKey& key, const fx::BundleSpec& spec, const std::string& self_test = "none") {
  ServedSet out;
  out.bundle = fx::write_bundle(spec);
  out.manifest = engine::write_definition_manifest(fx::manifest_for(out.bundle, self_test));
  // Only the manifest text is signed. The bundle is tied to it through the digest that the
  // manifest carries, so a test that changes the manifest must sign it again.
  const auto sig = key.sign(out.manifest);
  out.signature.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
  return out;
}

// Gives the upper-case spelling, so a test can show that key text is compared without regard to
// case.
inline std::string hex_upper(const engine::Ed25519Key& k) { return to_hex(k, HexCase::Upper); }

class DefinitionFixture : public ::testing::Test {
 protected:
  static constexpr const char* kBase = "https://defs.test/base";
  void SetUp() override {
    engine::set_test_trust_anchors(primary.pub, backup.pub);
    env.set("VELK_AV_BRIDGE_ROOT", (dir.path() / "bridge").string());
    env.set("VELK_RESIDENT_RUNTIME", (dir.path() / "resident").string());
    env.set("VELK_STATE_DIR", (dir.path() / "state").string());
    // Addresses set on the machine that runs the tests must not reach them.
    env.unset("VELK_UPDATE_URL");
    env.unset("VELK_DEFINITION_URL");
    // The reset follows the environment changes, so the next state is built from this test's
    // folders.
    testing::reset_bridge();
  }
  // Drops the state before the members are destroyed, while the temporary folder it points into
  // still exists.
  void TearDown() override { testing::reset_bridge(); }

  DefinitionSyncConfig config(std::string base = kBase) const {
    return {std::move(base), "windows", primary.pub, backup.pub};
  }
  static std::string address(const std::string& base, const std::string& file) {
    return engine::join_url_path(base, "windows", file);
  }
  // Serving again at the same base replaces the earlier answers, which tests with several sets in
  // turn rely on.
  void serve(const ServedSet& set, const std::string& base = kBase) {
    https.answer(address(base, "manifest.json"), set.manifest);
    https.answer(address(base, "manifest.sig"), set.signature);
    https.answer(address(base, "bundle.bin"), set.bundle);
  }
  // Shows whether a refusal came before or after the bundle was downloaded.
  int bundle_requests(const std::string& base = kBase) const {
    int n = 0;
    for (const auto& r : https.requests()) n += r.url == address(base, "bundle.bin") ? 1 : 0;
    return n;
  }
  std::filesystem::path floor_file() const { return dir.path() / "resident" / "definition-accepted-version"; }
  std::filesystem::path evidence_file() const { return dir.path() / "bridge" / "av_bridge_evidence.jsonl"; }

  fx::SigningKey primary = fx::SigningKey::generate();
  fx::SigningKey backup = fx::SigningKey::generate();
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  platform::testing::FakeHttpsClient https;
  // Must stay below https: members are destroyed in reverse order, so the override ends before the
  // client it points to is gone.
  ScopedOverride<platform::HttpsClient> https_override{https};
};

}  // namespace velk::bridge::test
