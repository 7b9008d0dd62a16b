/*
 * Feeds definition sets through parsing, signature checks and acceptance, and compares exact
 * refusal texts, so rewording a message in the engine fails a test here. Bundles and manifests are
 * first read on their own, as bytes that break a chosen rule. The acceptance tests then sign such
 * bodies with freshly generated keys and hand them to an Engine, whose state, hash ladder and tell
 * store carry over between calls on the same object. Order matters there: what an earlier call
 * accepted decides whether a later one is new, a replay or a downgrade.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "definition_fixtures.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/definition_sync.h"
#include "vantrel/engine/service_core.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::engine {
namespace {

using fixtures::BundleSpec;
using fixtures::SigningKey;
using fixtures::WireRule;
using velk::testing::read_file;
using velk::testing::TempDir;

// Acceptance gets this fixed time instead of the real clock, so expiry results do not depend on
// the day the tests run.
constexpr std::uint64_t kNow = 1700000000;

// Folds success and failure into one string, so a table row can expect "ok" or a refusal text in
// the same column.
std::string bundle_error(const std::string& bytes) {
  auto r = parse_definition_bundle(bytes);
  return r.ok() ? "ok" : r.error();
}

std::string manifest_error(const std::string& bytes) {
  auto r = parse_definition_manifest(bytes);
  return r.ok() ? "ok" : r.error();
}

// ---- bundle reader ----

// Header, two empty digest lists and one rule whose fields the cases below replace.
std::string one_rule_bundle(std::uint32_t name_len, std::uint8_t family, std::uint32_t needle_count,
                            std::uint32_t needle_len) {
  // The fixed part is 8 bytes of magic, two u64 values and three u32 counts, 36 bytes in all. With
  // both digest lists empty the rule starts right behind it.
  std::string b(kDefinitionMagic);
  fixtures::put_u64(b, 1);
  fixtures::put_u64(b, 2);
  fixtures::put_u32(b, 0);
  fixtures::put_u32(b, 0);
  fixtures::put_u32(b, 1);
  fixtures::put_u32(b, name_len);
  // The length field above holds the requested value, but the filler stops at 5000 bytes to keep
  // the test small. A length of 4097 still gets all its bytes, so the name limit is the reason for
  // the refusal and not missing data.
  b += std::string(std::min<std::uint32_t>(name_len, 5000), 'n');
  b.push_back(static_cast<char>(family));
  // Bit pattern of the float 0.5, written as a raw u32 because the weight travels as its four
  // bytes.
  fixtures::put_u32(b, 0x3f000000);
  b.push_back(0);
  fixtures::put_u32(b, needle_count);
  // A count above 64 gets no needle data at all. The 65-needle case therefore passes only if the
  // reader refuses the count before it looks for the needles.
  if (needle_count > 0 && needle_count <= 64) {
    fixtures::put_u32(b, needle_len);
    // The cap is one byte over the accepted needle size of 1048576, so the refused case still
    // carries its full data.
    b += std::string(std::min<std::uint32_t>(needle_len, 1048577), 'x');
    // Only the first needle has content; the others are bare zero lengths. That reaches the limit
    // of 64 needles without 64 MiB of input.
    for (std::uint32_t i = 1; i < needle_count; ++i) fixtures::put_u32(b, 0);
  }
  return b;
}

TEST(DefinitionBundle, RefusalTexts) {
  const std::string empty = fixtures::write_bundle({});
  // The offsets cut below rest on this size: known-bad count at 24, allow count at 28, rule count
  // at 32. A layout change stops the test here instead of producing misleading rows.
  ASSERT_EQ(empty.size(), 36u);
  std::string bad_magic = empty;
  bad_magic[0] = 'W';
  // Keeps the first 24 bytes, adds a 4-byte count and 8 zero bytes, which gives 36 again. The
  // minimum length check is passed, and the count has to be refused before the absent digests are
  // noticed.
  std::string huge_count(empty.substr(0, 24));
  fixtures::put_u32(huge_count, 1000001);
  huge_count += std::string(8, '\0');
  std::string huge_allow(empty.substr(0, 28));
  fixtures::put_u32(huge_allow, 1000001);
  huge_allow += std::string(4, '\0');
  std::string many_rules(empty.substr(0, 32));
  fixtures::put_u32(many_rules, 10001);
  // Two digests need 64 bytes but only 40 follow. The count itself is within limits, so the answer
  // is truncation and not a rejected count.
  std::string short_digests(empty.substr(0, 24));
  fixtures::put_u32(short_digests, 2);
  short_digests += std::string(40, 'd');
  // 0xC3 opens a two-byte UTF-8 sequence and the name ends before the second byte.
  std::string bad_utf8 = fixtures::write_bundle({.rules = {{.name = "a\xC3", .needles = {"x"}}}});

  // Several rows fix the order of the checks. Wrong magic in 35 bytes is reported as truncation,
  // so length comes before magic. In the cut needle row the needle data starts at byte 57 (36 of
  // header, 4 + 3 for the name, 1 family, 4 weight, 1 mode, 4 count, 4 length), so cutting at 60
  // leaves 3 of its 10 bytes.
  const struct {
    const char* label;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"35 bytes", empty.substr(0, 35), "truncated definition bundle"},
      {"35 bytes, wrong magic", bad_magic.substr(0, 35), "truncated definition bundle"},
      {"wrong magic", bad_magic, "bad definition bundle magic"},
      {"known-bad count over limit, data short", huge_count, "definition digest count rejected"},
      {"allow count over limit", huge_allow, "definition digest count rejected"},
      {"digests run past the end", short_digests, "truncated definition bundle"},
      {"rule count over limit", many_rules, "definition bundle rule count rejected"},
      {"name 4097", one_rule_bundle(4097, 1, 0, 0), "definition name rejected"},
      {"name not utf-8", bad_utf8, "definition name is not utf-8"},
      {"family 0", one_rule_bundle(3, 0, 0, 0), "unknown yara family"},
      {"family 4", one_rule_bundle(3, 4, 0, 0), "unknown yara family"},
      {"65 needles", one_rule_bundle(3, 1, 65, 0), "definition bundle needle count rejected"},
      {"needle 1048577", one_rule_bundle(3, 1, 1, 1048577), "definition bundle needle rejected"},
      {"rule cut inside needle", one_rule_bundle(3, 1, 1, 10).substr(0, 60), "truncated definition bundle"},
      {"one trailing byte", empty + "x", "definition bundle has trailing bytes"},
      {"empty bundle", empty, "ok"},
      {"name 4096", one_rule_bundle(4096, 3, 0, 0), "ok"},
      {"needle 1048576 and zero-length needles", one_rule_bundle(3, 2, 64, 1048576), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_error(c.bytes), c.want) << c.label;
}

TEST(DefinitionBundle, ReadsListsAndRulesInFileOrder) {
  const Digest32 a = fixtures::digest_of("a"), b = fixtures::digest_of("b");
  // The known-bad list is given as b, a to show that the reader keeps file order and does not
  // sort. An empty needle is kept as well, and a mode byte of 2 counts as requiring all needles,
  // just as 1 does.
  const std::string bytes = fixtures::write_bundle(
      {.generation = 9, .expiry = 77, .knownBad = {b, a}, .allow = {a},
       .rules = {{.name = "r1", .family = 2, .weight = 0.25f, .mode = 2, .needles = {"one", ""}},
                 {.name = "r2", .family = 3, .weight = 0.75f, .mode = 0}}});
  auto got = parse_definition_bundle(bytes);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->generation, 9u);
  EXPECT_EQ(got->expiryUnix, 77u);
  EXPECT_EQ(got->knownBad, (std::vector<Digest32>{b, a}));
  EXPECT_EQ(got->allow, std::vector<Digest32>{a});
  ASSERT_EQ(got->rules.size(), 2u);
  EXPECT_EQ(got->rules[0].family, TellFamily::ShellcodeDropper);
  EXPECT_TRUE(got->rules[0].requireAll);
  EXPECT_EQ(got->rules[0].needles, (std::vector<std::string>{"one", ""}));
  EXPECT_FLOAT_EQ(got->rules[1].weight, 0.75f);
  EXPECT_FALSE(got->rules[1].requireAll);
}

TEST(DefinitionBundle, KnownBadListAtItsLimitIsRead) {
  std::string b(kDefinitionMagic);
  fixtures::put_u64(b, 1);
  fixtures::put_u64(b, 2);
  fixtures::put_u32(b, kMaxDefinitionDigests);
  // Each digest is the same 32 bytes, so this also shows that the bundle reader neither refuses
  // nor merges duplicates. The manifest reader is stricter and demands sorted, unique digests.
  b.append(static_cast<std::size_t>(kMaxDefinitionDigests) * 32, '\x11');
  fixtures::put_u32(b, 0);
  fixtures::put_u32(b, 0);
  auto got = parse_definition_bundle(b);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->knownBad.size(), kMaxDefinitionDigests);
}

TEST(DefinitionBundle, RuleDigestIsTheRuleSectionOnlyForModeBytesZeroAndOne) {
  const std::vector<WireRule> rules = {{.name = "r", .mode = 1, .needles = {"abc"}}, {.name = "s", .mode = 0}};
  const std::string plain = fixtures::write_bundle({.rules = rules});
  auto parsed = parse_definition_bundle(plain);
  ASSERT_TRUE(parsed.ok());
  // With both digest lists empty the rule section starts at byte 32, at the rule count. Hashing
  // from there must equal the digest computed from the parsed rules, which means that re-encoding
  // them gives back the same bytes.
  EXPECT_EQ(rules_sha256(parsed->rules), sha256(std::string_view(plain).substr(32)));

  auto mode2 = rules;
  // Parsing reduces the mode byte to a yes or no, so 2 is written back as 1 when the rules are
  // hashed. The result matches the mode 1 bundle and no longer matches the raw bytes of this one.
  mode2[0].mode = 2;
  const std::string odd = fixtures::write_bundle({.rules = mode2});
  auto parsed2 = parse_definition_bundle(odd);
  ASSERT_TRUE(parsed2.ok());
  EXPECT_EQ(rules_sha256(parsed2->rules), rules_sha256(parsed->rules));
  EXPECT_NE(rules_sha256(parsed2->rules), sha256(std::string_view(odd).substr(32)));
}

// ---- manifest reader ----

std::string hex_of(std::string_view seed) { return to_hex(sha256(seed)); }

DefinitionManifest sample_manifest() {
  DefinitionManifest m;
  auto a = sha256(std::string_view("a")), b = sha256(std::string_view("b"));
  // The manifest reader wants digest lists in ascending order. The SHA-256 of "a" starts with ca
  // and that of "b" with 3e, so the swap happens, and from here on a holds the smaller digest.
  if (b < a) std::swap(a, b);
  m.allow = {a};
  m.bundleSha256 = sha256(std::string_view("bundle"));
  m.expiryUnix = 4000000000ULL;
  // Paths have to ascend too, and "a/b.bin" sorts before "c". The swapped-files case below relies
  // on having exactly two entries to exchange.
  m.files = {{"a/b.bin", a}, {"c", b}};
  m.knownBad = {a, b};
  m.minEngine = 1;
  m.platform = "windows";
  m.rulesSha256 = sha256(std::string_view("rules"));
  m.selfTest = "none";
  m.version = 3;
  return m;
}

std::string replace_once(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  // A pattern that no longer occurs would leave the text untouched, and the case would then test a
  // valid manifest. The expectation reports that directly and names the pattern.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DefinitionManifest, CanonicalTextRoundTrips) {
  const std::string text = write_definition_manifest(sample_manifest());
  auto m = parse_definition_manifest(text);
  ASSERT_TRUE(m.ok()) << m.error();
  // Writing the parsed manifest again must give the identical text. The signature covers that
  // text, so there is only one accepted spelling for a given content.
  EXPECT_EQ(write_definition_manifest(*m), text);
  EXPECT_EQ(m->files.size(), 2u);

  DefinitionManifest empty = sample_manifest();
  empty.allow.clear();
  empty.files.clear();
  empty.knownBad.clear();
  empty.version = 1;
  EXPECT_EQ(manifest_error(write_definition_manifest(empty)), "ok");
  // Position 1 is right behind the opening brace: allow is the first key, and an empty list is
  // still written as [] instead of being left out.
  EXPECT_EQ(write_definition_manifest(empty).find("\"allow\":[],"), 1u);
}

TEST(DefinitionManifest, RefusalTexts) {
  const DefinitionManifest base = sample_manifest();
  const std::string good = write_definition_manifest(base);
  // Edits the fields and writes the manifest afresh, so the text stays canonical and only the
  // value is wrong. Spelling errors the writer would not produce, such as blanks or leading zeros,
  // are made with replace_once on the finished text.
  auto with = [&](auto edit) {
    DefinitionManifest m = base;
    edit(m);
    return write_definition_manifest(m);
  };
  const std::string first = to_hex(base.knownBad[0]);
  std::string upper = first;
  // Raises the first character if it is a letter; the loop then raises the next lowercase letter
  // it finds. For a digest starting 3e23 the 3 stays and the result starts 3E23, which has the
  // same value but is refused for its spelling.
  upper[0] = upper[0] >= 'a' ? static_cast<char>(upper[0] - 32) : upper[0];
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 32);
      break;
    }

  // The cut rows depend on key order. Version comes last, so dropping the closing brace leaves its
  // number running to the end of the text. The leading quote in the search for "sha256" skips
  // bundle_sha256, and adding 20 keeps the 10-character key part plus 10 hex digits. The value
  // 18446744073709551616 is 2^64, one more than a u64 holds. In the reordered row format is moved
  // behind files, which breaks the canonical order although no key is missing.
  const struct {
    const char* label;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"not utf-8", good + "\xFF", "manifest is not utf-8"},
      {"trailing LF", good + "\n", "manifest has trailing bytes"},
      {"blank after colon", replace_once(good, "\"platform\":", "\"platform\": "), "manifest is not canonical"},
      {"blank before a number", replace_once(good, "\"version\":", "\"version\": "), "manifest number is not canonical"},
      {"blank after comma", replace_once(good, ",\"platform\"", ", \"platform\""), "manifest is not canonical"},
      {"files before format",
       replace_once(replace_once(good, ",\"format\":\"velk-definitions-v1\"", ""), ",\"known_bad\"",
                    ",\"format\":\"velk-definitions-v1\",\"known_bad\""),
       "manifest is not canonical"},
      {"upper-case hex digit", replace_once(good, "\"known_bad\":[\"" + first, "\"known_bad\":[\"" + upper),
       "digest must be 64 lowercase hex chars"},
      {"short digest", replace_once(good, "\"bundle_sha256\":\"" + hex_of("bundle"), "\"bundle_sha256\":\"abc"),
       "digest must be 64 lowercase hex chars"},
      {"digest without closing quote", "{\"allow\":[\"abc", "manifest digest truncated"},
      {"string without closing quote", good.substr(0, good.find("windows") + 3), "manifest string truncated"},
      {"string with backslash", replace_once(good, "\"windows\"", "\"win\\\\dows\""), "manifest string rejected"},
      {"string with control byte", replace_once(good, "\"windows\"", "\"win\tdows\""), "manifest string rejected"},
      {"number runs to the end", good.substr(0, good.size() - 1), "manifest number truncated"},
      {"version 01", replace_once(good, "\"version\":3", "\"version\":03"), "manifest number is not canonical"},
      {"number without digits", replace_once(good, "\"version\":3", "\"version\":x"), "manifest number is not canonical"},
      {"version above u64", replace_once(good, "\"version\":3", "\"version\":18446744073709551616"),
       "manifest number rejected"},
      {"path without closing quote", good.substr(0, good.find("a/b.bin") + 3), "manifest path truncated"},
      {"file digest without closing quote", good.substr(0, good.find("\"sha256\":\"") + 20), "manifest file digest truncated"},
      {"other format", with([](auto& m) { m.format = "velk-definitions-v2"; }), "unexpected manifest format"},
      {"min_engine above u32", replace_once(good, "\"min_engine\":1", "\"min_engine\":4294967296"), "min engine rejected"},
      {"min_engine 0", with([](auto& m) { m.minEngine = 0; }), "min engine rejected"},
      {"min_engine 1001", with([](auto& m) { m.minEngine = 1001; }), "min engine rejected"},
      {"min_engine 2 is read", with([](auto& m) { m.minEngine = 2; }), "ok"},
      {"version 0", with([](auto& m) { m.version = 0; }), "definition version must be at least 1"},
      {"empty platform", with([](auto& m) { m.platform = ""; }), "manifest token rejected"},
      {"platform with space", with([](auto& m) { m.platform = "win dows"; }), "manifest token rejected"},
      {"self_test eicar.sha256", with([](auto& m) { m.selfTest = "eicar.sha256"; }), "manifest token rejected"},
      {"self_test eicar", with([](auto& m) { m.selfTest = "eicar"; }), "unsupported self-test"},
      {"self_test eicar-sha256 is read", with([](auto& m) { m.selfTest = "eicar-sha256"; }), "ok"},
      {"duplicate known-bad", with([](auto& m) { m.knownBad = {m.knownBad[0], m.knownBad[0]}; }),
       "manifest digests are not sorted and unique"},
      {"descending allow", with([](auto& m) { m.allow = {m.knownBad[1], m.knownBad[0]}; }),
       "manifest digests are not sorted and unique"},
      {"files out of order", with([](auto& m) { std::swap(m.files[0], m.files[1]); }), "manifest file order is not canonical"},
      {"same path twice", with([](auto& m) { m.files[1].path = m.files[0].path; }), "duplicate manifest path"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_error(c.bytes), c.want) << c.label;
}

TEST(DefinitionManifest, PathRules) {
  // Segments are judged whole: "." and ".." are refused, while "..a" and "b." are ordinary names.
  // Empty segments, from a leading, trailing or doubled slash, are refused as well. The length
  // limit is inclusive at 200 characters.
  const struct {
    std::string path;
    const char* want;
  } cases[] = {
      {"a//b", "manifest path rejected"}, {"./a", "manifest path rejected"}, {"a/..", "manifest path rejected"},
      {"/a", "manifest path rejected"},   {"a/", "manifest path rejected"},  {"a\\b", "manifest path rejected"},
      {"a b", "manifest path rejected"},  {std::string(201, 'p'), "manifest path rejected"},
      {std::string(200, 'p'), "ok"},      {"rules/x-1_y.yar", "ok"},          {"..a/b.", "ok"},
  };
  for (const auto& c : cases) {
    DefinitionManifest m = sample_manifest();
    m.files = {{c.path, m.knownBad[0]}};
    EXPECT_EQ(manifest_error(write_definition_manifest(m)), c.want) << c.path;
  }
}

// ---- verification and acceptance ----

struct Engine {
  DefinitionState state;
  HashLadder ladder;
  TellStore tells;
};

Result<std::uint64_t, DefinitionError> open_env(Engine& e, const std::string& env, const Ed25519Key& primary,
                                                const Ed25519Key& backup, std::uint64_t now = kNow) {
  return open_definition_envelope(env, primary, backup, e.state, e.ladder, e.tells, now);
}

// Gives the accepted generation or the message for the error, so tests can compare both outcomes
// as plain text.
std::string display(const Result<std::uint64_t, DefinitionError>& r) {
  return r.ok() ? "accepted " + std::to_string(*r) : definition_error_display(r.error());
}

TEST(DefinitionAcceptance, EnvelopeSequenceWithFloorFile) {
  TempDir dir;
  const SigningKey key = SigningKey::generate();
  const Ed25519Key zero{};
  Engine e;
  const auto floor_file = dir / "definition-accepted-version";
  // The file does not exist yet. That counts as a first start with floor 0, not as a corrupt
  // store; an existing but empty file is treated differently, as a later test shows.
  load_accepted_floor(e.state, floor_file);
  ASSERT_FALSE(e.state.storeCorrupt);
  EXPECT_EQ(current_generation(e.state), 0u);

  const std::string gen7 = fixtures::signed_envelope(key, {.generation = 7});
  EXPECT_EQ(display(open_env(e, gen7, key.pub, zero)), "accepted 7");
  EXPECT_EQ(read_file(floor_file), "7\n");
  EXPECT_EQ(current_generation(e.state), 7u);
  {
    // The first acceptance had no predecessor, so there is nothing to fall back to. The inner
    // scope releases the lock before the calls below, because accepting generation 8 updates the
    // field it guards.
    std::shared_lock lk(e.state.lastKnownGoodLock);
    EXPECT_FALSE(e.state.lastKnownGood.has_value());
  }
  // The recorded hash is that of the bundle alone, without the envelope header and signature
  // around it.
  EXPECT_EQ(e.state.live->bodySha256, to_hex(sha256(fixtures::write_bundle({.generation = 7}))));

  // Generation 7 is live now, so the same envelope is a replay, while the lower 5 further down is
  // a downgrade. The two have separate error codes.
  auto again = open_env(e, gen7, key.pub, zero);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, DefinitionErrorCode::Replay);
  EXPECT_EQ(display(again), "definition replay refused");

  auto older = open_env(e, fixtures::signed_envelope(key, {.generation = 5}), key.pub, zero);
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().code, DefinitionErrorCode::Downgrade);
  EXPECT_EQ(display(older), "definition downgrade refused");

  std::string tampered = fixtures::signed_envelope(key, {.generation = 8});
  // The envelope header takes 20 bytes and the expiry sits at bytes 16 to 23 of the body, so
  // offset 17 hits its second byte. The header still agrees with the body's generation, which
  // leaves the signature as the check that fails.
  tampered[20 + 17] ^= 0x01;  // a byte of the signed expiry
  auto bad = open_env(e, tampered, key.pub, zero);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(display(bad), "ed25519 signature verification failed");
  std::string bad_sig = fixtures::signed_envelope(key, {.generation = 8});
  // The signature is the last part of the envelope, so this changes the signature and leaves the
  // signed body intact.
  bad_sig[bad_sig.size() - 1] ^= 0x40;
  EXPECT_EQ(display(open_env(e, bad_sig, key.pub, zero)), "ed25519 signature verification failed");
  // Failed verification must not move the floor. Otherwise the genuine generation 8 accepted next
  // would count as already seen.
  EXPECT_EQ(read_file(floor_file), "7\n");

  EXPECT_EQ(display(open_env(e, fixtures::signed_envelope(key, {.generation = 8}), key.pub, zero)), "accepted 8");
  EXPECT_EQ(read_file(floor_file), "8\n");
  EXPECT_EQ(current_generation(e.state), 8u);
  std::shared_lock lk(e.state.lastKnownGoodLock);
  ASSERT_TRUE(e.state.lastKnownGood.has_value());
  // The set that was live before moves here when its successor is accepted.
  EXPECT_EQ(e.state.lastKnownGood->generation, 7u);
}

TEST(DefinitionAcceptance, AfterRestartTheFloorGenerationIsAcceptedWithoutRewritingTheFile) {
  TempDir dir;
  const SigningKey key = SigningKey::generate();
  const auto floor_file = dir / "definition-accepted-version";
  fixtures::SigningKey other = SigningKey::generate();
  velk::testing::write_file(floor_file, "7\n");
  // Dating the file back a day makes any rewrite visible in its timestamp, even if the new content
  // were the same "7\n".
  const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(floor_file, stamp);

  Engine e;
  load_accepted_floor(e.state, floor_file);
  EXPECT_EQ(e.state.acceptedFloor.load(), 7u);
  auto five = open_env(e, fixtures::signed_envelope(key, {.generation = 5}), key.pub, other.pub);
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().code, DefinitionErrorCode::Downgrade);
  // Generation 7 equals the stored floor but nothing is live in this Engine, so it is accepted and
  // not called a replay. Without this a restarted process could not load its current definitions
  // again.
  EXPECT_EQ(display(open_env(e, fixtures::signed_envelope(key, {.generation = 7}), key.pub, other.pub)), "accepted 7");
  EXPECT_EQ(std::filesystem::last_write_time(floor_file), stamp);
  EXPECT_EQ(read_file(floor_file), "7\n");
}

TEST(DefinitionAcceptance, CorruptFloorFileRefusesEveryAcceptance) {
  TempDir dir;
  const SigningKey key = SigningKey::generate();
  // In turn: no line feed, no digits, a stray blank, an empty file, and a number above the u64
  // maximum of 18446744073709551615.
  for (const char* text : {"7", "x\n", "07 \n", "", "99999999999999999999\n"}) {
    velk::testing::write_file(dir / "v", text);
    Engine e;
    load_accepted_floor(e.state, dir / "v");
    EXPECT_TRUE(e.state.storeCorrupt) << text;
    // Generation 9 is properly signed and higher than the numbers that can be read from the first
    // three texts. It is still refused, because with an unreadable floor a downgrade could not be
    // told from an update.
    EXPECT_EQ(display(open_env(e, fixtures::signed_envelope(key, {.generation = 9}), key.pub, Ed25519Key{})),
              "apply: accepted version store corrupt")
        << text;
  }
}

TEST(DefinitionAcceptance, UnwritableFloorFileRefusesAndKeepsTheState) {
  TempDir dir;
  const SigningKey key = SigningKey::generate();
  std::filesystem::create_directory(dir / "taken");
  Engine e;
  // The target is a folder: the rename over it fails.
  load_accepted_floor(e.state, dir / "taken");
  // Clears whatever loading a folder left in the flag, so the acceptance gets past the
  // corrupt-store refusal and reaches the attempt to write.
  e.state.storeCorrupt = false;
  EXPECT_EQ(display(open_env(e, fixtures::signed_envelope(key, {.generation = 2}), key.pub, Ed25519Key{})),
            "apply: accepted version store unwritable");
  // A floor that cannot be stored leaves nothing installed. If the set went live anyway, the next
  // start would know nothing of it and could take an older one.
  EXPECT_EQ(e.state.acceptedFloor.load(), 0u);
  EXPECT_EQ(current_generation(e.state), 0u);

  Engine bare;
  {
    std::unique_lock lk(bare.state.acceptedVersionPathLock);
    // Set directly, since this case is about the path alone: a bare file name without a folder
    // gets its own refusal, distinct from a failed write.
    bare.state.acceptedVersionPath = std::filesystem::path("definition-accepted-version");
  }
  EXPECT_EQ(display(open_env(bare, fixtures::signed_envelope(key, {.generation = 2}), key.pub, Ed25519Key{})),
            "apply: accepted version path rejected");
}

TEST(DefinitionAcceptance, AnchorsAndEnvelopeLayout) {
  const SigningKey primary = SigningKey::generate(), backup = SigningKey::generate(), stranger = SigningKey::generate();
  const Ed25519Key zero{};
  Ed25519Key invalid{};
  invalid[0] = 1;  // not a point of the curve's main subgroup
  const std::string by_backup = fixtures::signed_envelope(backup, {.generation = 4});

  struct Case {
    const char* label;
    std::string envelope;
    Ed25519Key p, b;
    const char* want;
  };
  const std::string body = fixtures::write_bundle({.generation = 4});
  // Either anchor is enough, and a primary that fails or is invalid does not stop the backup from
  // being tried. The row with a differing header generation carries no real signature yet gets the
  // version message, so that comparison comes before verification. Body plus "x" is correctly
  // signed, which leaves parsing as the cause. An envelope needs at least 84 bytes, 20 of header
  // and 64 of signature. Expiry is exclusive: a set expiring at kNow is already refused at kNow.
  const Case cases[] = {
      {"backup anchor, primary all zero", by_backup, zero, backup.pub, "accepted 4"},
      {"backup anchor, primary does not verify", by_backup, primary.pub, backup.pub, "accepted 4"},
      {"backup anchor, primary invalid", by_backup, invalid, backup.pub, "accepted 4"},
      {"no anchor verifies", by_backup, primary.pub, stranger.pub, "ed25519 signature verification failed"},
      {"both anchors unset", by_backup, zero, zero, "ed25519 signature verification failed"},
      {"83 bytes", by_backup.substr(0, 83), primary.pub, backup.pub, "truncated definition envelope"},
      {"body length past the end", by_backup.substr(0, by_backup.size() - 1), zero, backup.pub,
       "truncated definition envelope"},
      {"bad magic", "VELKDEF2" + by_backup.substr(8), zero, backup.pub, "bad definition envelope magic"},
      {"header generation differs, unsigned", fixtures::write_envelope(5, body, Ed25519Signature{}), zero, backup.pub,
       "definition version is not the signed version"},
      {"body not a bundle", fixtures::write_envelope(4, body + "x", backup.sign(body + "x")), zero, backup.pub,
       "parse: definition bundle has trailing bytes"},
      {"expiry equal to now", fixtures::signed_envelope(backup, {.generation = 4, .expiry = kNow}), zero, backup.pub,
       "definition expired"},
      {"bytes after the signature ignored", by_backup + "tail", zero, backup.pub, "accepted 4"},
  };
  for (const auto& c : cases) {
    // A fresh Engine for each row, as a second generation 4 on the same one would be refused as a
    // replay.
    Engine e;
    EXPECT_EQ(display(open_env(e, c.envelope, c.p, c.b)), c.want) << c.label;
  }
  auto key = verify_envelope_signature(body, backup.sign(body), primary.pub, backup.pub);
  ASSERT_TRUE(key.ok());
  // The caller learns which anchor verified, not just that one did.
  EXPECT_EQ(*key, backup.pub);
}

TEST(DefinitionAcceptance, InstallsDigestsOutsideTheAllowListAndAppendsRules) {
  const SigningKey key = SigningKey::generate();
  const Digest32 bad = fixtures::digest_of("bad"), both = fixtures::digest_of("both");
  Engine e;
  const auto builtin = e.tells.builtin().size();
  ASSERT_TRUE(open_env(e,
                       fixtures::signed_envelope(key, {.generation = 1,
                                                       .knownBad = {bad, both},
                                                       .allow = {both},
                                                       .rules = {{.name = "def-one", .needles = {"zzqq"}}}}),
                       key.pub, Ed25519Key{})
                  .ok());
  EXPECT_TRUE(e.ladder.check(bad).has_value());
  // The digest stands in both lists of the same set, and the allow list wins: it is not installed.
  EXPECT_FALSE(e.ladder.check(both).has_value());
  ASSERT_EQ(e.tells.definition_rules().size(), 1u);
  EXPECT_EQ(e.tells.builtin().size(), builtin);

  // A later set only adds: its allow list does not take out earlier digests.
  ASSERT_TRUE(open_env(e,
                       fixtures::signed_envelope(key, {.generation = 2,
                                                       .allow = {bad},
                                                       .rules = {{.name = "def-two", .needles = {"yy"}}}}),
                       key.pub, Ed25519Key{})
                  .ok());
  EXPECT_TRUE(e.ladder.check(bad).has_value());
  // Rules pile up in acceptance order, so the rule of generation 1 is still at index 0.
  ASSERT_EQ(e.tells.definition_rules().size(), 2u);
  EXPECT_EQ(e.tells.definition_rules()[1].name, "def-two");
}

// The synchronisation path: a record whose signed body is the manifest.
struct ManifestCase {
  const char* label;
  // Changes the manifest, the record or both before signing. Changing one side creates a mismatch;
  // changing both in step passes the comparison and reaches a later check such as the self-test or
  // the expiry.
  std::function<void(DefinitionManifest&, VerifiedDefinitions&)> edit;
  const char* want;
};

TEST(DefinitionAcceptance, ManifestRecords) {
  const SigningKey key = SigningKey::generate();
  // The self-test looks for the digest of this string, so it is planted in the known-bad list.
  // Removing it, or allowing it as well, has to make the self-test fail.
  const Digest32 probe = sha256(self_test_string());
  const Digest32 other = fixtures::digest_of("other");
  const BundleSpec spec{.generation = 6,
                        .expiry = kNow + 100,
                        .knownBad = probe < other ? std::vector{probe, other} : std::vector{other, probe},
                        .rules = {{.name = "m", .needles = {"q"}}}};
  const std::string bundle = fixtures::write_bundle(spec);
  auto parsed = parse_definition_bundle(bundle);
  ASSERT_TRUE(parsed.ok());

  const ManifestCase cases[] = {
      {"matching manifest", [](auto&, auto&) {}, "ok"},
      {"self-test passes", [](auto& m, auto&) { m.selfTest = "eicar-sha256"; }, "ok"},
      {"self-test digest also allowed",
       [&](auto& m, auto& r) {
         m.selfTest = "eicar-sha256";
         m.allow = {probe};
         r.allow = {probe};
       },
       "definition self-test failed"},
      {"self-test digest missing",
       [&](auto& m, auto& r) {
         m.selfTest = "eicar-sha256";
         m.knownBad = {other};
         r.knownBad = {other};
       },
       "definition self-test failed"},
      {"min_engine 2", [](auto& m, auto&) { m.minEngine = 2; }, "apply: definition engine version unsupported"},
      {"version differs", [](auto& m, auto&) { m.version = 5; }, "apply: signed version mismatch"},
      {"expiry differs", [](auto& m, auto&) { m.expiryUnix += 1; }, "apply: signed expiry mismatch"},
      {"hash list differs", [](auto&, auto& r) { r.knownBad.pop_back(); }, "apply: signed hash set mismatch"},
      {"rules differ", [](auto&, auto& r) { r.rules[0].weight = 0.9f; }, "apply: signed rule set mismatch"},
      {"expired", [](auto& m, auto& r) { m.expiryUnix = r.expiryUnix = kNow; }, "definition expired"},
      {"manifest refused by reader", [](auto& m, auto&) { m.platform = "a b"; }, "apply: manifest token rejected"},
      {"wrong verifying key", [&](auto&, auto& r) { r.verifyingKey = SigningKey::generate().pub; },
       "apply: ed25519 signature verification failed"},
      {"invalid verifying key", [](auto&, auto& r) { r.verifyingKey = Ed25519Key{}; }, "apply: invalid ed25519 public key"},
      {"body neither manifest nor bundle", [](auto& m, auto&) { m.format = "#"; },
       "apply: version is not inside the signed manifest"},
  };
  for (const auto& c : cases) {
    // Manifest and record both come from the same bundle, so they agree in every compared field
    // until the row's edit is applied.
    DefinitionManifest m = fixtures::manifest_for(bundle);
    VerifiedDefinitions r;
    r.knownBad = parsed->knownBad;
    r.allow = parsed->allow;
    r.rules = parsed->rules;
    r.generation = parsed->generation;
    r.expiryUnix = parsed->expiryUnix;
    r.verifyingKey = key.pub;
    c.edit(m, r);
    // The format "#" is a marker used only in this table. It swaps the body for text that neither
    // reader accepts.
    r.signedBody = m.format == "#" ? std::string("not signed text") : write_definition_manifest(m);
    // Signed after the edit, so the signature fits the changed text and the checks behind it are
    // reached. Only the rows that replace the verifying key fail at the signature stage.
    r.signature = key.sign(r.signedBody);
    Engine e;
    auto s = accept_definition_bundle(e.state, r, e.ladder, e.tells, kNow);
    const std::string got = s.ok() ? "ok" : definition_error_display(definition_refusal_text(s.error()));
    EXPECT_EQ(got, c.want) << c.label;
    // Refusal is all or nothing: even when the self-test fails, no generation, rule or digest may
    // stay behind.
    if (!s.ok()) {
      EXPECT_EQ(current_generation(e.state), 0u) << c.label;
      EXPECT_TRUE(e.tells.definition_rules().empty()) << c.label;
      EXPECT_EQ(e.ladder.known_bad_count(), 0u) << c.label;
    }
  }
}

TEST(DefinitionAcceptance, RefusalCodes) {
  // Acceptance reports plain text and the code is derived from it by exact wording, so both sides
  // have to change together.
  EXPECT_EQ(definition_refusal_text("hot-reload downgrade refused").code, DefinitionErrorCode::Downgrade);
  EXPECT_EQ(definition_refusal_text("hot-reload replay refused").code, DefinitionErrorCode::Replay);
  EXPECT_EQ(definition_refusal_text("definition self-test failed").code, DefinitionErrorCode::SelfTestFailed);
  EXPECT_EQ(definition_error_display({DefinitionErrorCode::Http, "timeout", 0}), "http: timeout");
  EXPECT_EQ(definition_error_display({DefinitionErrorCode::KeyNotCompiledIn, {}, 0}),
            "definition trust key is not compiled in");
  EXPECT_EQ(definition_error_display({DefinitionErrorCode::UnsignedOrCorrupted, {}, 0}),
            "unsigned or corrupted definition envelope");

  DefinitionState s;
  // The floor starts at 0, so generation 1 passes.
  EXPECT_EQ(accepted_version_refusal(s, 1), std::nullopt);
  s.acceptedFloor = 4;
  // Only values below the floor are refused. With a floor of 4, generation 3 is a downgrade and 4
  // passes, which is what allows a reload after a restart.
  EXPECT_EQ(accepted_version_refusal(s, 3), "hot-reload downgrade refused");
  EXPECT_EQ(accepted_version_refusal(s, 4), std::nullopt);
  // An unusable floor refuses every generation, the largest one included.
  s.acceptedFloor = UINT64_MAX;
  // The flag is needed because UINT64_MAX equals this floor and would pass by comparison alone,
  // just as 4 did above.
  s.floorUnusable = true;
  EXPECT_EQ(accepted_version_refusal(s, UINT64_MAX), "hot-reload downgrade refused");
}

// ---- sync settings ----

TEST(DefinitionSync, ConfiguredSettings) {
  Ed25519Key a{}, b{};
  a[0] = 1;
  b[0] = 2;
  // Base and platform are trimmed before they are judged. The address must be https and name a
  // host: a port or user part alone is not enough, while the colons inside a bracketed IPv6
  // address are not taken for a port. Both keys have to be set and differ, since a backup equal to
  // the primary adds nothing.
  const struct {
    std::string base, platform;
    Ed25519Key p, q;
    bool want;
  } cases[] = {
      {"https://defs.example", "windows", a, b, true},
      {"  https://defs.example/base/  ", " windows ", a, b, true},
      {"http://defs.example", "windows", a, b, false},
      {"https://defs.example", "  ", a, b, false},
      {"https://", "windows", a, b, false},
      {"https:///v1", "windows", a, b, false},
      {"https://:443/x", "windows", a, b, false},
      {"https://user@/x", "windows", a, b, false},
      {"https://[::1]/", "windows", a, b, true},
      {"https://defs.example", "windows", a, a, false},
      {"https://defs.example", "windows", Ed25519Key{}, b, false},
      {"https://defs.example", "windows", a, Ed25519Key{}, false},
  };
  for (const auto& c : cases) {
    DefinitionSyncSettings s{c.base, c.platform, c.p, c.q};
    EXPECT_EQ(definition_sync_configured(s), c.want) << "'" << c.base << "' '" << c.platform << "'";
  }
}

TEST(DefinitionSync, AddressesAndMinisign) {
  // Slashes at the joints are trimmed, so stray ones in the settings cannot double up, and the v1
  // segment is put in by the function.
  EXPECT_EQ(join_url_path("https://d.example/defs//", "/windows/", "manifest.json"),
            "https://d.example/defs/v1/windows/manifest.json");
  // The platform is left at its default, which the expected path shows to be windows.
  DefinitionSyncSettings s;
  s.base = "https://d.example/";
  EXPECT_EQ(definition_bundle_path(s), "https://d.example/v1/windows/bundle.bin");

  EXPECT_TRUE(looks_like_minisign("untrusted comment: minisign public key"));
  EXPECT_TRUE(looks_like_minisign("  \nuntrusted comment: x"));
  EXPECT_TRUE(looks_like_minisign("RWQ... minisign"));
  // The encoded form is recognised by its full opening. Cut to 11 characters, as in the last
  // check, it no longer matches.
  EXPECT_TRUE(looks_like_minisign("dW50cnVzdGVkIGNvbW1lbnQ6"));
  EXPECT_FALSE(looks_like_minisign(std::string(64, 'a')));
  EXPECT_FALSE(looks_like_minisign("dW50cnVzdGV"));
}

}  // namespace
}  // namespace velk::engine
