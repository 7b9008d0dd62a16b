/*
 * Tests the Ed25519 key pair behind signed baselines: making it, loading it again, and refusing
 * key files that are damaged or open to change by others. load_or_create_signing_key keeps the
 * seed in protected form in one file and writes the public half beside it;
 * load_baseline_public_key reads that second file under its own checks of text, mode and file
 * type. The fixture swaps the platform's data protection for a fake whose blobs the tests can work
 * out for themselves. The last test makes the first call from several threads at once and expects
 * them to settle on one key.
 */
#include "dravik/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Uses lstat, so a link would report its own mode and not that of its target. The mask 07777 drops
// the file type and keeps the permission bits with setuid, setgid and sticky. If lstat fails, the
// zeroed struct makes the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class BaselineKeys : public ::testing::Test {
 protected:
  BaselineKeys() : use_(protection_) {}
  // Neither level below the temporary folder exists at the start, so a first call has to make the
  // parents as well.
  fs::path folder() const { return dir_.path() / "runtime" / "dravik"; }
  // Folds success and failure into one string, so a table of cases can compare both in the same
  // way.
  std::string load_error() {
    auto k = load_baseline_public_key(folder());
    return k ? "ok" : k.error().text();
  }

  velk::testing::TempDir dir_;
  platform::testing::FakeDataProtection protection_;
  // Declared after protection_, so the fake exists before it is installed and is still there when
  // the override ends.
  ScopedOverride<platform::DataProtection> use_;
};

TEST_F(BaselineKeys, FirstCallMakesBothFilesOwnerOnlyAndLaterCallsKeepTheKey) {
  auto first = load_or_create_signing_key(folder());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "baseline.key"), 0600u);
  EXPECT_EQ(mode_of(folder() / "baseline.pub"), 0600u);
  const std::string pub = read_file(folder() / "baseline.pub");
  EXPECT_EQ(pub, to_hex(first->public_key));
  // 32 key bytes give 64 hex digits, with no newline at the end.
  EXPECT_EQ(pub.size(), 64u);
  // The key file holds the protected blob, never the seed.
  const std::string key_text = read_file(folder() / "baseline.key");
  EXPECT_EQ(key_text, to_hex(platform::testing::FakeDataProtection::blob_of(first->seed)));

  // Losing the public file is no loss of the key: the public half follows from the seed. The
  // second call must return the same key and write the same text again.
  fs::remove(folder() / "baseline.pub");
  auto second = load_or_create_signing_key(folder());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(read_file(folder() / "baseline.pub"), pub);
  auto trusted = load_baseline_public_key(folder());
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, first->public_key);
  // key_id: the first 16 hex characters of SHA-256 of the public key bytes.
  EXPECT_EQ(key_id(*trusted), to_hex(sha256(std::string_view(reinterpret_cast<const char*>(trusted->data()), 32))).substr(0, 16));

  velk::testing::TempDir other;
  // A folder without a key file gets a key of its own, not one shared by every installation.
  auto elsewhere = load_or_create_signing_key(other.path());
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(key_id(elsewhere->public_key), key_id(first->public_key));
}

TEST_F(BaselineKeys, ASeedInTheClearStillSignsAndIsRewrittenProtected) {
  fs::create_directories(folder());
  // 64 times the letter A decodes to 32 bytes of 0xAA, the seed filled in below. It also shows
  // that upper-case digits are accepted.
  const std::string seed_hex(64, 'A');
  write_file(folder() / "baseline.key", seed_hex);
  auto key = load_or_create_signing_key(folder());
  ASSERT_TRUE(key) << key.error().text();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0xAA);
  EXPECT_EQ(key->public_key, SigningKey::from_seed(seed).public_key);
  // The rewrite changes how the seed is stored and not the seed itself, so signatures made earlier
  // still verify.
  EXPECT_EQ(read_file(folder() / "baseline.key"), to_hex(platform::testing::FakeDataProtection::blob_of(seed)));
  EXPECT_EQ(mode_of(folder() / "baseline.key"), 0600u);
  const Digest32 d = sha256("payload");
  EXPECT_TRUE(verify_digest(*load_baseline_public_key(folder()), d, sign_digest(*key, d)));
}

TEST_F(BaselineKeys, DamagedKeyFilesAreRefusedAndLeftAlone) {
  fs::create_directories(folder());
  // In turn: 62 digits give 31 bytes, one short of a seed; "zz" is not hex; 63 digits are an odd
  // number; three bytes are no protected blob; and a newline makes 65 characters.
  for (const std::string& bad : {std::string(62, 'a'), std::string("zz"), std::string(63, 'a'),
                                 to_hex(std::vector<std::uint8_t>{1, 2, 3}), std::string(64, 'a') + "\n"}) {
    write_file(folder() / "baseline.key", bad);
    auto k = load_or_create_signing_key(folder());
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text(), "baseline file is damaged: baseline.key") << bad;
    // The refused file must keep its bytes. A new key written over it would not match anything
    // signed with the old one.
    EXPECT_EQ(read_file(folder() / "baseline.key"), bad);
  }
  // The blob below is well formed, but the protection refuses to open it. That too must be an
  // error and not a reason to make a new key.
  protection_.fail_unprotect("refused");
  write_file(folder() / "baseline.key", to_hex(platform::testing::FakeDataProtection::blob_of(std::vector<std::uint8_t>(32, 1))));
  EXPECT_FALSE(load_or_create_signing_key(folder()));
}

TEST_F(BaselineKeys, PublicKeyTextRules) {
  fs::create_directories(folder());
  // The folder exists but baseline.pub does not, and a missing file is reported as a read failure,
  // not as damage.
  EXPECT_TRUE(load_error().starts_with("baseline file could not be read or written: ")) << load_error();
  std::array<std::uint8_t, 32> seed{};
  const std::string pub = to_hex(SigningKey::from_seed(seed).public_key);
  std::string upper;
  for (char c : pub) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text, error;
  };
  // The last case has the right length and valid digits, so it gets as far as the curve check,
  // which has its own message. The coordinate is stored lowest byte first, so a leading 02
  // followed by zeros means 2.
  for (const Case& c : {Case{pub, "ok"}, Case{upper, "ok"},
                        Case{pub + "\n", "baseline file is damaged: baseline.pub"},
                        Case{pub.substr(0, 62), "baseline file is damaged: baseline.pub"},
                        Case{"", "baseline file is damaged: baseline.pub"},
                        // y = 2 is no point of the curve.
                        Case{"02" + std::string(62, '0'),
                             "baseline file is damaged: the public key is not a valid Ed25519 point"}}) {
    // The mode is set back to 0600 after each write, which leaves the text as the one thing a case
    // can fail on.
    write_file(folder() / "baseline.pub", c.text);
    ::chmod((folder() / "baseline.pub").c_str(), 0600);
    EXPECT_EQ(load_error(), c.error) << c.text;
  }
}

TEST_F(BaselineKeys, UntrustedPublicKeyFilesAreRefused) {
  ASSERT_TRUE(load_or_create_signing_key(folder()));
  const fs::path pub = folder() / "baseline.pub";
  ::chmod(pub.c_str(), 0620);
  // Mode 0620 lets the group write and 0602, tried next, lets everybody else write. Either is
  // enough to refuse the file.
  EXPECT_EQ(load_error(), "baseline file could not be read or written: " + pub.string() +
                              " belongs to another user or can be written by other users");
  ::chmod(pub.c_str(), 0602);
  EXPECT_NE(load_error(), "ok");
  ::chmod(pub.c_str(), 0644);
  // Mode 0644 is accepted: a public key may be read by anybody, and what counts is who can write
  // it.
  EXPECT_EQ(load_error(), "ok");

  const fs::path real = dir_.path() / "real.pub";
  // The link leads to the very file that has just loaded, so the refusal can come from the link
  // alone.
  fs::rename(pub, real);
  fs::create_symlink(real, pub);
  EXPECT_EQ(load_error(), "baseline file could not be read or written: " + pub.string() + " is a link");
  fs::remove(pub);
  ::mkfifo(pub.c_str(), 0600);
  // This FIFO has no writer, so a plain blocking open for reading would hang here instead of
  // returning the error.
  EXPECT_EQ(load_error(), "baseline file could not be read or written: " + pub.string() + " is not a regular file");
}

TEST_F(BaselineKeys, TwoFirstCapturesAtOnceShareOneKey) {
  // Each round uses a new folder, because the race exists for a first call alone; later calls find
  // the key file.
  for (int round = 0; round < 5; ++round) {
    const fs::path f = dir_.path() / ("race" + std::to_string(round));
    std::vector<PublicKey> keys(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector keeps its size, so the results need no
    // lock. The joins below come before anything is compared.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        auto k = load_or_create_signing_key(f);
        if (k) keys[i] = k->public_key;
      });
    }
    for (auto& t : threads) t.join();
    for (const PublicKey& k : keys) EXPECT_EQ(k, keys[0]);
    // The file on disk must match the key the callers were given, or their signatures would not
    // verify later.
    EXPECT_EQ(read_file(f / "baseline.pub"), to_hex(keys[0]));
    std::size_t temporaries = 0;
    for (const auto& e : fs::directory_iterator(f))
      if (e.path().extension() == ".tmp") ++temporaries;
    // A leftover .tmp file would mean that a thread which lost the race did not clean up after
    // itself.
    EXPECT_EQ(temporaries, 0u);
  }
}

}  // namespace
}  // namespace velk::dravik
