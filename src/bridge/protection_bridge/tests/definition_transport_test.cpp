/*
 * Runs the fetch and check of signed definition sets against a scripted HTTPS client. One test
 * covers the rules of a single GET, and the others send a whole set through manifest, signature
 * and bundle into a service core owned by the test, not the bridge's shared one. They look at both
 * the returned text and what stayed unchanged: the generation, the known digests and the requests
 * made. Time is passed in, so expiry does not depend on the clock.
 */
#include "bridge/protection_bridge/definition_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/protection_bridge/tests/definition_fixture.h"
#include "support/hash.h"
#include "vantrel/engine/records.h"

namespace velk::bridge::test {
namespace {

using engine::DefinitionError;

// A set whose expiry equals this moment already counts as expired, as one of the refusal cases
// shows.
constexpr std::uint64_t kNow = 1'700'000'000;

class DefinitionTransport : public DefinitionFixture {
 protected:
  // One fetch-and-verify into a fresh core of this test.
  std::string run(const DefinitionSyncConfig& c, std::uint64_t now = kNow) {
    auto g = definition_fetch_verify(c, core->definitions, core->ladder, core->tells, now);
    return g.ok() ? "generation " + std::to_string(*g) : engine::definition_error_display(g.error());
  }
  std::string run() { return run(config()); }
  // Built anew for each test, so every test starts at generation 0 with no earlier set to replay.
  std::unique_ptr<engine::ServiceCore> core = engine::open_service_core({});
};

TEST_F(DefinitionTransport, HttpGetRules) {
  https.answer("https://h.test/a", "body");
  https.answer("https://h.test/missing", "", 404);
  https.answer("https://h.test/odd", "", 299);
  https.answer("https://h.test/weird", "", 599);
  https.answer("https://h.test/exact", std::string(kDefinitionBodyLimit, 'x'));
  https.answer("https://h.test/over", std::string(kDefinitionBodyLimit + 1, 'x'));
  const std::string required(kDefinitionHttpsRequired);
  struct Case {
    std::string url;
    std::string answer;  // the body, or "!" + the failure text
  };
  const Case cases[] = {
      {" \thttps://h.test/a\n", "body"},
      {"http://h.test/a", "!" + required},
      {"HTTPS://h.test/a", "!" + required},
      {"https:/", "!" + required},
      {"https://h.test/missing", "!http status 404 Not Found"},
      {"https://h.test/odd", ""},
      {"https://h.test/weird", "!http status 599 <unknown status code>"},
      {"https://h.test/over", "!definition envelope exceeds 8388608 bytes"},
      {"https://h.test/nothing", "!no scripted answer"},
  };
  for (const Case& c : cases) {
    auto r = definition_http_get(c.url);
    EXPECT_EQ(r.ok() ? *r : "!" + r.error(), c.answer) << c.url;
  }
  auto exact = definition_http_get("https://h.test/exact");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kDefinitionBodyLimit);
  // Refused addresses never reach the client; every request is bounded.
  for (const auto& r : https.requests()) {
    // With a start position of 0, rfind can only match at the beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(r.url.rfind("https://h.test/", 0), 0u) << r.url;
    EXPECT_EQ(r.timeout.count(), 30000);
    EXPECT_EQ(r.body_limit, kDefinitionBodyLimit);
  }
}

TEST_F(DefinitionTransport, AcceptsAVerifiedSetAndRefusesAReplayBeforeTheBundle) {
  const Digest32 bad = fx::digest_of("bad file");
  serve(signed_set(primary, {.generation = 7, .knownBad = {bad}}));
  EXPECT_EQ(run(), "generation 7");
  EXPECT_TRUE(core->ladder.check(bad).has_value());
  EXPECT_EQ(engine::current_generation(core->definitions), 7u);
  EXPECT_EQ(bundle_requests(), 1);
  // The signed manifest already tells the generation, so the same set is refused without fetching
  // the bundle again. The count stays at 1.
  EXPECT_EQ(run(), "definition replay refused");
  EXPECT_EQ(bundle_requests(), 1);
}

TEST_F(DefinitionTransport, TheBaseLosesItsSlashesAndTheEndpointItsOwn) {
  DefinitionSyncConfig c = config("https://defs.test/base///");
  // The answers are served under the plain base and endpoint, so the fetch succeeds only if the
  // extra slashes are removed from both.
  c.platform = "/windows/";
  serve(signed_set(primary, {.generation = 2}));
  EXPECT_EQ(run(c), "generation 2");
  ASSERT_FALSE(https.requests().empty());
  EXPECT_EQ(https.requests()[0].url, "https://defs.test/base/v1/windows/manifest.json");
}

TEST_F(DefinitionTransport, RefusalsLeaveTheCoreAsItWas) {
  const Digest32 eicar = sha256(engine::self_test_string());
  const Digest32 a = fx::digest_of("a");
  const Digest32 b = fx::digest_of("b");
  struct Case {
    const char* name;
    std::function<void(ServedSet&)> spoil;
    std::string expected;
    fx::BundleSpec spec;
    std::string self_test = "none";
  };
  // A case that changes the manifest signs it again. Otherwise the signature check would stop the
  // set before the check under test is reached.
  auto resign = [&](ServedSet& s, const fx::SigningKey& k) {
    const auto sig = k.sign(s.manifest);
    s.signature.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
  };
  const fx::BundleSpec plain{.generation = 3, .knownBad = {a}};
  std::vector<Case> cases = {
      {"63-byte signature", [](ServedSet& s) { s.signature.pop_back(); }, "unsigned or corrupted definition envelope",
       plain},
      {"65-byte signature", [](ServedSet& s) { s.signature.push_back('x'); },
       "unsigned or corrupted definition envelope", plain},
      {"foreign key", [&](ServedSet& s) { resign(s, fx::SigningKey::generate()); },
       "ed25519 signature verification failed", plain},
      {"bundle digest", [](ServedSet& s) { s.bundle.back() ^= 1; }, "unsigned or corrupted definition envelope",
       plain},
      {"one digest more in the bundle",
       [&](ServedSet& s) {
         // The bundle gets an extra digest and the manifest its new hash, so hash and signature
         // agree. The set must still fail, because the rest of the manifest describes the contents
         // without that digest.
         fx::BundleSpec more = plain;
         more.knownBad.push_back(b);
         s.bundle = fx::write_bundle(more);
         auto m = engine::parse_definition_manifest(s.manifest);
         m->bundleSha256 = sha256(s.bundle);
         s.manifest = engine::write_definition_manifest(*m);
         resign(s, primary);
       },
       "unsigned or corrupted definition envelope", plain},
      {"rule digest",
       [&](ServedSet& s) {
         auto m = engine::parse_definition_manifest(s.manifest);
         m->rulesSha256 = fx::digest_of("other rules");
         s.manifest = engine::write_definition_manifest(*m);
         resign(s, primary);
       },
       "unsigned or corrupted definition envelope", plain},
      {"bundle version",
       [&](ServedSet& s) {
         // The bundle says generation 4 while the signed manifest still says 3.
         fx::BundleSpec other = plain;
         other.generation = 4;
         s.bundle = fx::write_bundle(other);
         auto m = engine::parse_definition_manifest(s.manifest);
         m->bundleSha256 = sha256(s.bundle);
         s.manifest = engine::write_definition_manifest(*m);
         resign(s, primary);
       },
       "definition version is not the signed version", plain},
      {"manifest text", [&](ServedSet& s) { s.manifest = "{}"; resign(s, primary); }, "parse: ", plain},
      {"expired at now", [](ServedSet&) {}, "definition expired", {.generation = 3, .expiry = kNow}},
      {"eicar allowed", [](ServedSet&) {}, "definition self-test failed",
       {.generation = 3, .knownBad = {eicar}, .allow = {eicar}}, "eicar-sha256"},
      {"eicar missing", [](ServedSet&) {}, "definition self-test failed", plain, "eicar-sha256"},
      {"bundle 404", [&](ServedSet&) {}, "http: http status 404 Not Found", plain},
  };
  for (Case& c : cases) {
    ServedSet set = signed_set(primary, c.spec, c.self_test);
    c.spoil(set);
    serve(set);
    // Set after serve, so that manifest and signature arrive intact and only the bundle download
    // fails.
    if (std::string(c.name) == "bundle 404") https.answer(address(kBase, "bundle.bin"), "", 404);
    const std::string got = run();
    // Only the beginning is compared, because the parse error goes on with details that are not
    // fixed here.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    // All cases share one core, so a refusal that changed the generation would also disturb the
    // cases after it.
    EXPECT_EQ(engine::current_generation(core->definitions), 0u) << c.name;
    EXPECT_FALSE(core->ladder.check(a).has_value()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(floor_file()));
}

TEST_F(DefinitionTransport, BackupKeyAloneVerifiesAndSelfTestPasses) {
  const Digest32 eicar = sha256(engine::self_test_string());
  // The self-test named here needs the test string's digest to be detected by the set, so it is
  // listed as known bad. The refusal cases show that leaving it out or also allowing it fails.
  serve(signed_set(backup, {.generation = 9, .knownBad = {eicar}}, "eicar-sha256"));
  EXPECT_EQ(run(), "generation 9");
}

// Each of the four configurations breaks one rule: an empty primary key, two equal keys, a base
// without HTTPS or a blank platform. All give the same error before any request is sent.
TEST_F(DefinitionTransport, AnUnusableConfigurationMakesNoRequest) {
  DefinitionSyncConfig zero = config();
  zero.primaryKey.fill(0);
  DefinitionSyncConfig same = config();
  same.backupKey = same.primaryKey;
  DefinitionSyncConfig plain = config("http://defs.test/base");
  DefinitionSyncConfig blank = config();
  blank.platform = "  ";
  for (const auto& c : {zero, same, plain, blank}) EXPECT_EQ(run(c), "definition trust key is not compiled in");
  EXPECT_TRUE(https.requests().empty());
}

}  // namespace
}  // namespace velk::bridge::test
