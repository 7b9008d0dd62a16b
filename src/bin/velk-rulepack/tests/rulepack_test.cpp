#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <sstream>

#include "fake_process_identity.h"
#include "fault_injector.h"
#include "rule_pack_test_keys.h"
#include "scanning/rules/rules.h"
#include "scanning/rules_pack/rule_pack_builder.h"
#include "scanning/rules_pack/rule_pack_store.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/platform/file_ops.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::rule_pack {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::read_file_bytes;
using velk::testing::TempDir;
using velk::testing::write_file;

constexpr std::string_view kGoodA = "rule Alpha { strings: $a = \"alpha-marker\" condition: $a }";
constexpr std::string_view kGoodB = "rule Beta { strings: $b = \"beta-marker\" condition: $b }";
// Refers to a rule of another file: fails alone.
constexpr std::string_view kNeedsOther = "rule Gamma { condition: Alpha }";

std::array<std::uint8_t, 32> test_seed() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
  return seed;
}

// A PKCS#8 PEM of a raw private key of the given OpenSSL key type.
std::string pem_of(int type, const std::array<std::uint8_t, 32>& raw) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class RulepackTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path(); }
  fs::path key_file() const { return root() / "seal.key"; }
  void use_key(std::string_view bytes) {
    ASSERT_TRUE(write_file(key_file(), bytes));
    env_.set("VELK_SEAL_KEY_PATH", key_file().string());
  }
  void use_raw_key() {
    const auto seed = test_seed();
    use_key(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  }
  PublicKey public_key() const { return SealKey(test_seed()).public_key(); }

  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    Outcome r;
    r.code = rulepack_main(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The folder of the finished-build example: two good files, one that does
  // not compile alone and one saved in UTF-16.
  fs::path example_source() {
    const fs::path src = root() / "R";
    write_file(src / "a.yar", kGoodA);
    write_file(src / "b" / "beta.yara", kGoodB);
    write_file(src / "needs-other.yar", kNeedsOther);
    write_file(src / "wide.yar", std::string("\xFF\xFE" "r\0u\0l\0e\0", 10));
    return src;
  }

  TempDir tmp_;
  velk::testing::ScopedEnv env_;
};

std::string key_hex() {
  const auto seed = test_seed();
  return to_hex(seed);
}

TEST_F(RulepackTest, BuildsASignedPackWithEveryKeyFormAndSkipsWhatCannotBePacked) {
  const fs::path src = example_source();
  const std::string raw(reinterpret_cast<const char*>(test_seed().data()), 32);
  const std::string forms[] = {raw, key_hex() + "\n", pem_of(EVP_PKEY_ED25519, test_seed())};
  for (const std::string& form : forms) {
    use_key(form);
    const fs::path out = root() / "out";
    const Outcome r = run({"build", "--src", src.string(), "--out", out.string(), "--version", "5"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path pack = out / "rules_v5.velk";
    const auto bytes = read_file_bytes(pack);
    EXPECT_EQ(r.out, "wrote " + pack.string() + " (2 rule files, 2 skipped, " + std::to_string(bytes.size()) +
                         " bytes)\n");
    EXPECT_EQ(r.err, "skip (yara incompatible): " + (src / "needs-other.yar").string() +
                         " \u2014 line 1: undefined identifier \"Alpha\"\n"
                         "skip (not UTF-8): " + (src / "wide.yar").string() + "\n");
    auto read = read_rule_pack(bytes, {public_key(), public_key()});
    ASSERT_TRUE(std::holds_alternative<DecodedPack>(read)) << std::get<RulePackError>(read).text();
    const DecodedPack& p = std::get<DecodedPack>(read);
    EXPECT_EQ(p.version, 5u);
    EXPECT_EQ(p.entries, (std::vector<PackEntry>{{"s0_a_yar", std::string(kGoodA)}, {"s0_b_beta_yara", std::string(kGoodB)}}));
    // A foreign key does not verify it.
    EXPECT_TRUE(std::holds_alternative<RulePackError>(
        read_rule_pack(bytes, {testing::test_public_key(2), testing::test_public_key(2)})));
  }
}

TEST_F(RulepackTest, AStoreThatTrustsTheKeyInstallsThePack) {
  use_raw_key();
  const Outcome r = run({"build", "--src", example_source().string(), "--out", (root() / "out").string(), "--version", "7"});
  ASSERT_EQ(r.code, 0) << r.err;

  platform::testing::FakeProcessIdentity identity;
  identity.executable = root() / "bin" / "ostel";
  ScopedOverride<platform::ProcessIdentity> use_identity(identity);
  write_file(root() / "bin" / "yara-rules" / "device.yar", "rule Device { condition: false }");
  const fs::path state = root() / "state";
  env_.set("VELK_STATE_DIR", state.string());
  env_.set("VELK_SCAN_EXT_DIR", (root() / "scan-ext").string());
  env_.set("VELK_RESIDENT_RUNTIME", (root() / "runtime").string());
  env_.unset("VELK_UPDATE_URL");
  velk::testing::reset_rules_slot();
  testing::reset_hot_swap_target();
  testing::set_test_keys({public_key(), testing::test_public_key(1)});
  ::testing::internal::CaptureStderr();
  load_rule_pack();  // registers the compiled slot
  ASSERT_TRUE(write_file(state / "rules" / "incoming" / "rules_v7.velk", read_file(root() / "out" / "rules_v7.velk")));
  load_rule_pack();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "velk rules: hot-swapped to v7\n");
  EXPECT_EQ(rules_status().rule_count, 2u);
  EXPECT_EQ(testing::installed_version(), 7u);
  testing::reset_test_keys();
  testing::reset_hot_swap_target();
  velk::testing::reset_rules_slot();
}

TEST_F(RulepackTest, CommandLineFailuresExitOneWithTheirText) {
  const std::string usage = "velk-rulepack: " + std::string(kRulepackUsage) + "\n";
  const std::vector<std::vector<std::string>> usage_cases = {
      {}, {"pack"}, {"build"}, {"build", "--src"}, {"build", "--out", "x"}, {"build", "x", "--src"}};
  env_.unset("VELK_SEAL_KEY_PATH");
  for (const auto& args : usage_cases) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, usage) << (args.empty() ? "" : args.back());
    EXPECT_EQ(r.out, "");
  }
  // The key comes before the folder is looked at.
  EXPECT_EQ(run({"build", "--src", (root() / "missing").string()}).err, "velk-rulepack: set VELK_SEAL_KEY_PATH\n");
  // A bad key is reported before a bad version.
  use_key("not a key");
  EXPECT_EQ(run({"build", "--src", "x", "--version", "-1"}).err, "velk-rulepack: unrecognised key format\n");
  use_raw_key();
  for (const std::string bad : {"", "-1", " 5", "5x", "18446744073709551616"})
    EXPECT_EQ(run({"build", "--src", "x", "--version", bad}).err, "velk-rulepack: bad --version\n") << bad;
  const Outcome missing = run({"build", "--src", (root() / "missing").string(), "--version", "1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("velk-rulepack: " + (root() / "missing").string() + ": ")) << missing.err;
  write_file(root() / "empty" / "notes.txt", "x");
  EXPECT_EQ(run({"build", "--src", (root() / "empty").string(), "--version", "1"}).err,
            "velk-rulepack: no compilable rule files found\n");
}

TEST_F(RulepackTest, KeyFilesAreReadInTheirThreeForms) {
  const std::string hex = key_hex();
  struct Case {
    std::string file;
    std::string failure;  // empty: the test key
  };
  const std::string x25519 = pem_of(EVP_PKEY_X25519, test_seed());
  const Case cases[] = {
      {hex, ""},
      {"  " + hex + "\r\n", ""},
      {hex.substr(0, 63), "unrecognised key format"},
      {hex + "ab", "unrecognised key format"},
      {hex.substr(0, 62) + "zz", "unrecognised key format"},
      {"", "unrecognised key format"},
      // 32 bytes that begin like PEM are PEM, never raw.
      {"-----BEGIN" + std::string(22, 'A'), "PEM key: not a PEM document"},
      {pem_of(EVP_PKEY_ED25519, test_seed()), ""},
      {x25519, "PEM key: not an Ed25519 key"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "PEM key: the label is \"PUBLIC KEY\", not \"PRIVATE KEY\""},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "PEM key: not a PKCS#8 private key"},
      {"-----BEGIN PRIVATE KEY-----\n\xFF\n-----END PRIVATE KEY-----\n", "key PEM is not UTF-8"},
  };
  ASSERT_FALSE(x25519.empty());
  for (const Case& c : cases) {
    auto key = parse_seal_key(c.file);
    if (c.failure.empty()) {
      ASSERT_TRUE(key.ok()) << c.file << ": " << key.error();
      EXPECT_EQ(key.value().bytes(), test_seed());
    } else {
      ASSERT_FALSE(key.ok()) << c.file;
      EXPECT_EQ(key.error(), c.failure) << c.file;
    }
  }
  // A 32-byte file is raw even when it reads as hexadecimal text.
  auto raw = parse_seal_key(hex.substr(0, 32));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value().bytes()[0], static_cast<std::uint8_t>(hex[0]));

  env_.set("VELK_SEAL_KEY_PATH", (root() / "absent.key").string());
  auto absent = load_seal_key();
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().starts_with((root() / "absent.key").string() + ": ")) << absent.error();
}

TEST_F(RulepackTest, TheWalkTakesRuleFilesByExactExtensionAndNamesEntriesByPath) {
  const fs::path src = root() / "src";
  write_file(src / "apt" / "x-1.yar", "rule X1 { condition: false }");
  write_file(src / "x.yara", "rule X2 { condition: false }");
  write_file(src / "a-b.yar", "rule AB1 { condition: false }");
  write_file(src / "a_b.yar", "rule AB2 { condition: false }");
  for (const char* ignored : {"Rule.YAR", "notes.txt", ".yar", "x.yar.bak", "deep/.yara"})
    write_file(src / ignored, "rule Broken {");
  write_file(root() / "elsewhere" / "linked.yar", "rule Linked { condition: false }");
  fs::create_symlink(root() / "elsewhere" / "linked.yar", src / "link.yar");
  fs::create_directory_symlink(root() / "elsewhere", src / "linked-folder");

  std::vector<fs::path> found;
  ASSERT_TRUE(walk_rule_sources(src, found).ok());
  std::sort(found.begin(), found.end(), path_components_less);
  EXPECT_EQ(found, (std::vector<fs::path>{src / "a-b.yar", src / "a_b.yar", src / "apt" / "x-1.yar", src / "x.yara"}));
  EXPECT_EQ(pack_entry_name(src, src / "apt" / "x-1.yar", 0), "s0_apt_x_1_yar");
  EXPECT_EQ(pack_entry_name(src, src / "a-b.yar", 0), "s0_a_b_yar");
  EXPECT_EQ(pack_entry_name(src, src / "a_b.yar", 0), "s0_a_b_yar");
  EXPECT_EQ(pack_entry_name(src, src / "r\xC3\xA9gle.yar", 3), "s3_r_gle_yar");  // one "_" per character
  EXPECT_EQ(pack_entry_name("/other", "/src/x.yar", 1), "s1__src_x_yar");  // not below the source: the whole path

  // Two sources, and "--src --out x": "--out" is a source and x the output.
  use_raw_key();
  write_file(root() / "second" / "c.yar", "rule C { condition: false }");
  const fs::path cwd = fs::current_path();
  fs::current_path(root());
  write_file(root() / "--out" / "d.yar", "rule D { condition: false }");
  const Outcome r = run({"build", "--src", src.string(), "--src", "--out", "made", "--src", "second", "--version", "+9"});
  fs::current_path(cwd);
  ASSERT_EQ(r.code, 0) << r.err;
  auto read = read_rule_pack(read_file_bytes(root() / "made" / "rules_v9.velk"), {public_key(), public_key()});
  ASSERT_TRUE(std::holds_alternative<DecodedPack>(read));
  std::vector<std::string> names;
  for (const PackEntry& e : std::get<DecodedPack>(read).entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"s0_a_b_yar", "s0_a_b_yar", "s0_apt_x_1_yar", "s0_x_yara", "s1_d_yar",
                                             "s2_c_yar"}));
}

TEST_F(RulepackTest, EntriesThatClashInOneNamespaceFailTheCombinedCompile) {
  use_raw_key();
  const fs::path src = root() / "src";
  write_file(src / "a-b.yar", "rule Same { condition: false }\nrule Twin { condition: false }\n");
  write_file(src / "a_b.yar", "rule Same { condition: true }\nrule Twin { condition: true }\n");
  const Outcome r = run({"build", "--src", src.string(), "--out", (root() / "out").string(), "--version", "1"});
  EXPECT_EQ(r.code, 1);
  // The engine's whole report: one line for each clashing rule.
  EXPECT_TRUE(r.err.starts_with("velk-rulepack: combined compile failed: compile: s0_a_b_yar: line 1: ")) << r.err;
  EXPECT_NE(r.err.find("\nline 2: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Twin"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root() / "out" / "rules_v1.velk"));
}

TEST_F(RulepackTest, AFailedWriteLeavesTheEarlierPackWhole) {
  use_raw_key();
  const fs::path src = root() / "src";
  write_file(src / "a.yar", kGoodA);
  const fs::path out = root() / "out";
  ASSERT_EQ(run({"build", "--src", src.string(), "--out", out.string(), "--version", "3"}).code, 0);
  const std::string first = read_file(out / "rules_v3.velk");
  write_file(src / "b.yar", kGoodB);
  {
    platform::testing::FaultInjector faults;
    faults.fail_nth(platform::FileOp::Rename, 1, std::make_error_code(std::errc::no_space_on_device));
    ScopedOverride<platform::FileOpFaults> use(faults);
    const Outcome r = run({"build", "--src", src.string(), "--out", out.string(), "--version", "3"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(std::make_error_code(std::errc::no_space_on_device).message()), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(out / "rules_v3.velk"), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);  // no temporary left
  // The same version again replaces it.
  ASSERT_EQ(run({"build", "--src", src.string(), "--out", out.string(), "--version", "3"}).code, 0);
  EXPECT_NE(read_file(out / "rules_v3.velk"), first);
}

TEST(RulePackSize, APackAboveTheStoresLimitIsRefusedBeforeSigning) {
  // One entry named "n": 32 + 4 + (4 + 1 + 8) + data + 64 bytes.
  const std::uint64_t overhead = 32 + 4 + 4 + 1 + 8 + 64;
  std::vector<PackEntry> entries{{"n", std::string(kMaxPackBytes - overhead, 'a')}};
  auto fits = signed_pack_size(entries);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.value(), kMaxPackBytes);
  entries[0].data.push_back('a');
  auto over = signed_pack_size(entries);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "rule pack too large");
  // Small packs: the exact size of the signed encoding.
  const std::vector<PackEntry> small{{"a", "x"}, {"bb", ""}};
  EXPECT_EQ(signed_pack_size(small).value(), encode_rule_pack(1, 1, small).size() + 64);
  EXPECT_EQ(signed_pack_size({}).value(), kMinPackBytes);
}

TEST_F(RulepackTest, TheProgramPrintsAndExitsAsItsEntryDoes) {
  const velk::testing::ChildOutcome usage = velk::testing::run_with_home(VELK_RULEPACK_PATH, {}, root() / "home");
  EXPECT_EQ(usage.status, 1);
  use_raw_key();
  write_file(root() / "src" / "a.yar", kGoodA);
  const velk::testing::ChildOutcome built = velk::testing::run_with_home(
      VELK_RULEPACK_PATH, {"build", "--src", (root() / "src").string(), "--out", (root() / "o").string()}, root() / "home");
  EXPECT_EQ(built.status, 0);
  // Without --version the file name carries the build time, which is also created_at.
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(root() / "o")) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  auto read = read_rule_pack(read_file_bytes(made[0]), {public_key(), public_key()});
  ASSERT_TRUE(std::holds_alternative<DecodedPack>(read));
  const DecodedPack& p = std::get<DecodedPack>(read);
  EXPECT_EQ(p.version, p.created_at);
  EXPECT_EQ(made[0].filename().string(), "rules_v" + std::to_string(p.version) + ".velk");
  EXPECT_EQ(built.out, "wrote " + made[0].string() + " (1 rule files, 0 skipped, " +
                           std::to_string(fs::file_size(made[0])) + " bytes)\n");
}

}  // namespace
}  // namespace velk::rule_pack
