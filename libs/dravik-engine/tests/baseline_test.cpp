/*
 * Signs a sample baseline record, wraps it in a JSON envelope and checks what the loader accepts
 * and refuses. The helpers feed each other: test_key gives repeatable keys, sample_config gives
 * the record, envelope_text signs a payload under chosen outer members, and load_error turns the
 * outcome into one comparable string. The tests cover the written bytes and the round trip, the
 * order of the refusals, duplicate keys in JSON, and file errors, which must be told apart from
 * damaged content.
 */
#include "dravik/baseline.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dravik/keys.h"
#include "fake_data_protection.h"
#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// The seed is one byte repeated 32 times, so the same fill gives the same key on every run, and
// different fills stand for different signers.
SigningKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

// Entries go in out of order on purpose: "systemd" before "init" and "zfs" before "ext4", so the
// payload test can see that they are written sorted. The second file path holds a quote and a
// newline to exercise escaping, and it sorts before "/etc/passwd" because a quote is a smaller
// byte than "w".
ImmutableStateConfig sample_config() {
  ImmutableStateConfig c;
  c.generation = 3;
  c.captured_unix = 1700000000;
  c.probe = "linux";
  ProcessBaseline p;
  p.name = "sshd";
  p.image_path = "/usr/sbin/sshd";
  p.image_hash = "ab";
  p.allowed_parents = {"systemd", "init"};
  p.memory_regions = {"[heap]"};
  p.handle_policy.allowed_sensitive = {"/etc/shadow"};
  c.processes["sshd"] = p;
  c.kernel_modules["zfs"] = {.size = 10, .checksum = "c1"};
  c.kernel_modules["ext4"] = {.size = 20, .checksum = ""};
  c.critical_files["/etc/passwd"] = std::string(64, 'a');
  c.critical_files["/etc/pass\"wd\n"] = std::string(64, 'b');
  c.equilibrium_score = 100.0;
  return c;
}

// An envelope signed over `payload` with `key`, with the given members.
std::string envelope_text(const SigningKey& key, std::uint32_t version, std::uint64_t generation,
                          const std::string& payload, std::string format = kBaselineFormat) {
  // The signature covers only the SHA-256 of the payload. Version and generation can therefore
  // disagree with the payload while the signature still verifies, which lets the tests reach the
  // checks that come after it.
  Envelope e{.format = std::move(format),
             .version = version,
             .generation = generation,
             .key_id = key_id(key.verifying_key()),
             .payload = payload,
             .signature = to_hex(sign_digest(key, sha256(payload)))};
  return envelope_json(e);
}

// Folds success into "ok", so accepted and refused texts can share one table of expected strings.
std::string load_error(const std::string& text, const PublicKey& key) {
  auto r = signed_baseline_from_text(text, key);
  return r ? "ok" : r.error().text();
}

TEST(SignedBaseline, WritesIndentedEnvelopeAndReadsTheSameRecordBack) {
  velk::testing::TempDir dir;
  const SigningKey key = test_key(7);
  const ImmutableStateConfig c = sample_config();
  // The test never creates the "engine" folder, so the write has to make the parent folder itself.
  const fs::path path = dir.path() / "engine" / kBaselineFileName;
  ASSERT_TRUE(write_signed_baseline(path, c, key).ok());
  const std::string text = read_file(path);
  const std::string payload = baseline_payload_json(c);
  // The payload is compact, with fields in a fixed order and sets sorted. These exact bytes are
  // what gets hashed and signed, so a change in spacing or order changes the signature too.
  EXPECT_TRUE(payload.starts_with(R"({"format_version":1,"generation":3,"captured_unix":1700000000,"probe":"linux",)"
                                  R"("processes":{"sshd":{"name":"sshd","image_path":"/usr/sbin/sshd",)"
                                  R"("image_hash":"ab","allowed_parents":["init","systemd"],)"))
      << payload;
  // The maps come out in key order whatever the order of insertion, and a whole score keeps its
  // decimal, as 100.0.
  EXPECT_TRUE(payload.ends_with(R"("kernel_modules":{"ext4":{"size":20,"checksum":""},"zfs":{"size":10,"checksum":"c1"}},)"
                                R"("critical_files":{"/etc/pass\"wd\n":")" +
                                std::string(64, 'b') + R"(","/etc/passwd":")" + std::string(64, 'a') +
                                R"("},"equilibrium_score":100.0})"))
      << payload;
  // Only the envelope is indented. The payload sits inside it as an escaped JSON string, so laying
  // the envelope out differently leaves the signed bytes alone.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"dravik-baseline\",\n  \"version\": 1,\n  \"generation\": 3,\n"
                               "  \"key_id\": \"" +
                               key_id(key.verifying_key()) + "\",\n  \"payload\": \"{\\\"format_version\\\":1,"))
      << text;
  EXPECT_TRUE(text.ends_with("\"\n}")) << text;
  // The temporary file must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir.path() / "engine" / "baseline.tmp"));
  auto back = load_signed_baseline(path, key.verifying_key());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  // Members reordered and re-indented, or given as an array, still verify;
  // an unknown member is ignored and another key_id is no error.
  auto e = json::decode_text<Envelope>(text);
  ASSERT_TRUE(e);
  // The payload is encoded again from its decoded string, so the old signature still matches
  // although everything around it has moved.
  const std::string reordered = R"({"signature":")" + e->signature + R"(","payload":)" +
                                json::encode(e->payload) + R"(,"x":[1],"key_id":"0000000000000000",)"
                                R"("generation":3,"version":1,"format":"dravik-baseline"})";
  EXPECT_EQ(load_error(reordered, key.verifying_key()), "ok");
  // An empty array has none of the members and is refused as damaged. Only the prefix is compared,
  // because the decoder's own detail follows it.
  EXPECT_EQ(load_error(json::encode(std::vector<std::string>{}) , key.verifying_key()).rfind("baseline file is damaged: ", 0), 0u);
  // In array form the members are taken by position: format, version, generation, key_id, payload,
  // signature.
  const std::string as_array = R"(["dravik-baseline",1,3,"k",)" + json::encode(e->payload) + ",\"" + e->signature + "\"]";
  EXPECT_EQ(load_error(as_array, key.verifying_key()), "ok");

  // The empty maps.
  EXPECT_NE(baseline_payload_json(ImmutableStateConfig{}).find(R"("processes":{},"kernel_modules":{},"critical_files":{})"),
            std::string::npos);
}

// The rows pin which refusal wins when several apply. A bad signature is reported before an
// unsupported version, and with version 2 outside and 3 inside the payload, the 3 is named. The
// generation comparison and the missing field only show once signature and version have passed.
TEST(SignedBaseline, RefusesInTheOrderOfItsChecks) {
  const SigningKey key = test_key(1);
  const PublicKey pk = key.verifying_key();
  const std::string good = baseline_payload_json(sample_config());
  std::string edited = good;
  // Turns 1700000000 into 2700000000: still valid JSON of the same length, so only the signature
  // can give the edit away.
  edited.replace(edited.find("1700000000"), 1, "2");
  std::string v3 = good;
  // 18 is the length of the searched text, quotes, colon and digit included.
  v3.replace(v3.find("\"format_version\":1"), 18, "\"format_version\":3");
  const std::string sig = to_hex(sign_digest(key, sha256(good)));
  // Cuts the last field off and closes the object again. The result is signed afresh in its row,
  // so the refusal comes from decoding and not from the signature.
  const std::string no_score = good.substr(0, good.find(",\"equilibrium_score\"")) + "}";

  struct Case {
    std::string text, error;
  };
  // The two shortened signatures fail differently: 127 digits do not make whole bytes, while 126
  // digits decode to 63 bytes and are one byte short. Both count as damage, not as an invalid
  // signature.
  const Case cases[] = {
      {envelope_text(key, 1, 3, good), "ok"},
      {"{", "baseline file is damaged: "},
      {envelope_text(key, 1, 3, good) + " x", "baseline file is damaged: "},
      {envelope_text(key, 1, 3, good, "DRAVIK-BASELINE"), "baseline file is damaged: not a baseline file"},
      {R"({"format":"dravik-baseline","format":"dravik-baseline","version":1,"generation":3,"key_id":"",)"
       R"("payload":"{}","signature":""})",
       "baseline file is damaged: "},
      {R"({"format":"dravik-baseline","version":1,"generation":3,"key_id":"","payload":"{}","signature":")" +
           sig.substr(0, 127) + "\"}",
       "baseline file is damaged: signature"},
      {R"({"format":"dravik-baseline","version":1,"generation":3,"key_id":"","payload":"{}","signature":")" +
           sig.substr(0, 126) + "\"}",
       "baseline file is damaged: signature"},
      // The signature over the unedited text does not cover the edited one.
      {R"({"format":"dravik-baseline","version":2,"generation":3,"key_id":"","payload":)" + json::encode(edited) +
           R"(,"signature":")" + sig + "\"}",
       "baseline signature is not valid"},
      {envelope_text(key, 2, 3, good), "baseline format version 2 is not supported"},
      {envelope_text(key, 2, 3, v3), "baseline format version 3 is not supported"},
      {envelope_text(key, 1, 4, good), "baseline file is damaged: generation mismatch"},
      {envelope_text(key, 1, 3, no_score), "baseline file is damaged: missing field `equilibrium_score`"},
  };
  for (const Case& c : cases) {
    const std::string got = load_error(c.text, pk);
    EXPECT_TRUE(got.starts_with(c.error)) << got << " for " << c.text;
    // An expected text ending in a space is a prefix, with decoder detail after it; the other
    // texts must match in full.
    if (c.error.back() != ' ') {
      EXPECT_EQ(got, c.error);
    }
  }
  // Upper-case signature digits are accepted; another key is not.
  std::string upper = R"({"format":"dravik-baseline","version":1,"generation":3,"key_id":"","payload":)" +
                      json::encode(good) + R"(,"signature":")";
  // Only the signature digits are raised. The payload has to stay byte for byte as it was signed.
  for (char ch : sig) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper += "\"}";
  EXPECT_EQ(load_error(upper, pk), "ok");
  EXPECT_EQ(load_error(envelope_text(test_key(2), 1, 3, good), pk), "baseline signature is not valid");
}

TEST(SignedBaseline, MapsKeepTheLaterKeyAndSetsOneCopy) {
  // Decodes the record directly, with no envelope or signature. Key "m" appears with size 1 and
  // then size 2, and the 2 stays; the score given as the integer 1 is accepted as well.
  auto c = json::decode_text<ImmutableStateConfig>(
      R"({"format_version":1,"generation":1,"captured_unix":0,"probe":"p","processes":{},)"
      R"("kernel_modules":{"m":{"size":1,"checksum":"a"},"m":{"size":2,"checksum":"b"}},)"
      R"("critical_files":{"/f":"1","/f":"2"},"equilibrium_score":1})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->kernel_modules.at("m").size, 2u);
  EXPECT_EQ(c->critical_files.at("/f"), "2");
  auto h = json::decode_text<HandlePolicy>(R"({"allowed_sensitive":["b","a","b"]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->allowed_sensitive, (std::set<std::string>{"a", "b"}));
  // Unlike a map key, a repeated member of a record type is an error.
  EXPECT_FALSE(json::decode_text<ModuleInfo>(R"({"size":1,"size":1,"checksum":""})"));
}

TEST(SignedBaseline, FileErrorsAreIo) {
  velk::testing::TempDir dir;
  const SigningKey key = test_key(3);
  // This must run before the folder of the same name is created further down, as it relies on
  // nothing being at that path.
  auto missing = load_signed_baseline(dir.path() / "baseline.json", key.verifying_key());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("baseline file could not be read or written: "));
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8. Such a file is reported as an Io error, not as a damaged
  // baseline.
  write_file(dir.path() / "bad.json", std::string("{\"format\":\"\xff\"}"));
  auto not_utf8 = load_signed_baseline(dir.path() / "bad.json", key.verifying_key());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, BaselineError::Kind::Io);
  // A folder in the way of the target fails the write.
  fs::create_directories(dir.path() / "baseline.json");
  auto w = write_signed_baseline(dir.path() / "baseline.json", sample_config(), key);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, BaselineError::Kind::Io);
}

}  // namespace
}  // namespace velk::dravik
