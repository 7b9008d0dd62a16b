/*
 * Runs the host's data protection and file security against real files under a temporary folder,
 * and a fake data protection in memory. The fixture points the local app data folder into that
 * temporary folder, so the key file lands there and nothing of the user's own is touched. Within
 * one test the calls share this key file: the first protect() makes it, and later calls read it
 * again. The tests then damage blobs, swap or spoil the key file, and check that the answer turns
 * from success to an error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <velk/platform/data_protection.h>
#include <velk/platform/file_security.h>

#include "fake_data_protection.h"
#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeFolders;
using velk::testing::bytes_of;
using velk::testing::mode_of;
using velk::testing::TempDir;
using velk::testing::write_file;

class HostDataProtectionTest : public ::testing::Test {
 protected:
  HostDataProtectionTest() : folders_(dir_.path()), override_(folders_) {}
  fs::path key_file() const { return folders_.get(KnownFolder::LocalAppData) / "VELK" / "data-protection.key"; }
  DataProtection& dp() { return host_instance<DataProtection>(); }
  // The order of these three members matters: the folder must exist before the fake that points
  // into it, and the fake before the override that installs it. Destruction runs backwards, so the
  // override ends while the fake is still alive.
  TempDir dir_;
  FakeFolders folders_;
  ScopedOverride<Folders> override_;
};

TEST_F(HostDataProtectionTest, NamesItsKeyFile) {
  EXPECT_EQ(dp().key_file(), key_file());
}

TEST_F(HostDataProtectionTest, RoundTripMakesOnePrivateKey) {
  const auto secret = bytes_of("thirty-two bytes of key material");
  ProtectResult a = dp().protect(secret, {});
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  ProtectResult b = dp().protect(secret, {});
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.bytes, b.bytes);  // fresh nonce every time
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.begin() + 8), "VELKDPB1");
  for (const auto* blob : {&a.bytes, &b.bytes}) {
    ProtectResult back = dp().unprotect(*blob, {});
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.bytes, secret);
  }
  // Empty data is protected too.
  ProtectResult empty = dp().protect({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(dp().unprotect(empty.bytes, {}).bytes.empty());
}

TEST_F(HostDataProtectionTest, ForeignAlteredAndOtherKeysBlobsAreRefused) {
  ProtectResult sealed = dp().protect(bytes_of("secret"), {});
  ASSERT_TRUE(sealed.ok());
  std::vector<std::vector<std::uint8_t>> refused = {
      {},                                           // nothing
      bytes_of("VELKDPB1"),                         // marker only
      bytes_of("\x01\x00\x00\x00\xd0\x8c\x9d\xdf"),  // a Windows DPAPI blob's start
  };
  // Index 0 breaks the eight-byte marker, index 9 hits the second byte after it, and the last
  // index the end of the blob.
  for (std::size_t at : {std::size_t{0}, std::size_t{9}, sealed.bytes.size() - 1}) {
    auto altered = sealed.bytes;
    // Flipping one bit keeps the length, so the refusal must come from the content.
    altered[at] ^= 1;
    refused.push_back(altered);
  }
  for (const auto& blob : refused) EXPECT_FALSE(dp().unprotect(blob, {}).ok()) << blob.size();

  // Another user's (another key's) blob.
  fs::remove(key_file());
  // The blob itself is unchanged here; without the key that sealed it, it can't be opened.
  EXPECT_FALSE(dp().unprotect(sealed.bytes, {}).ok());
}

TEST_F(HostDataProtectionTest, UnusableKeyFileIsRefusedAndKept) {
  fs::create_directories(key_file().parent_path());
  write_file(key_file(), "short");
  ::chmod(key_file().c_str(), 0600);
  // The mode is already right, so the five-byte length is what makes the key unusable.
  ProtectResult r = dp().protect(bytes_of("x"), {});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("not a private 32-byte key file"), std::string::npos) << r.error;
  // Still five bytes: protect() must not put a fresh key over a file it can't use, as blobs sealed
  // with the old key would be lost.
  EXPECT_EQ(fs::file_size(key_file()), 5u);

  write_file(key_file(), std::string(32, 'k'));
  ::chmod(key_file().c_str(), 0644);  // readable by others: not a secret any more
  EXPECT_FALSE(dp().protect(bytes_of("x"), {}).ok());
  ::chmod(key_file().c_str(), 0600);
  // The same 32 bytes pass once the mode is 0600 again, which shows that the mode alone caused the
  // refusal.
  EXPECT_TRUE(dp().protect(bytes_of("x"), {}).ok());
}

TEST(FakeDataProtection, WrapsRecognisablyAndFailsOnRequest) {
  testing::FakeDataProtection fake;
  const auto data = bytes_of("abc");
  ProtectResult p = fake.protect(data, {});
  // The fake puts a prefix before the reversed bytes, so "abc" becomes "FAKEDP:cba".
  EXPECT_EQ(p.bytes, bytes_of("FAKEDP:cba"));
  EXPECT_EQ(fake.unprotect(p.bytes, {}).bytes, data);
  EXPECT_EQ(fake.unprotect(bytes_of("junk"), {}).error, "CryptUnprotectData failed");
  fake.fail_protect("CryptProtectData failed");
  EXPECT_FALSE(fake.protect(data, {}).ok());
}

TEST(HostFileSecurity, ModesWorkDescriptorsAreUnavailable) {
  TempDir dir;
  const fs::path f = dir / "f";
  write_file(f, "x");
  FileSecurity& fsec = host_instance<FileSecurity>();
  ASSERT_TRUE(fsec.set_mode(f, 0640).ok());
  EXPECT_EQ(fsec.read_mode(f).mode, 0640u);
  // Octal 010000 is one bit above 07777, the highest mode that permission and special bits can
  // make.
  EXPECT_FALSE(fsec.set_mode(f, 010000).ok());
  EXPECT_FALSE(fsec.read_mode(dir / "missing").ok());
  EXPECT_EQ(fsec.read_sddl(f, kSecurityDacl).error, "security descriptors are not available on this system");
  EXPECT_FALSE(fsec.apply_dacl_sddl(f, "D:P(A;;FA;;;OW)", true).ok());
}

}  // namespace
}  // namespace velk::platform
