// Data protection and file security on Windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "velk/platform/data_protection.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/file_security.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/random.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

#include <sddl.h>

namespace velk::platform {
namespace {

// Seals and opens data with the system's protection, then sets and reads access lists on temporary
// files. The data tests need bytes to survive a round trip and foreign or altered blobs to be
// refused. The file tests write a list as SDDL text and compare what is read back with the
// system's own wording of that text. Wine enforces less than Windows, so two tests skip there, but
// only once the weaker result has actually been seen.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WinDataProtection, ProtectedDataComesBackForeignDataIsRefused) {
  DataProtection& dp = host_instance<DataProtection>();
  std::vector<std::uint8_t> key(32);
  ASSERT_TRUE(host_instance<Random>().fill(key));
  // Each setting is used for both sealing and opening, so a blob is opened under the options it
  // was made with.
  for (ProtectOptions options : {ProtectOptions{false}, ProtectOptions{true}}) {
    ProtectResult sealed = dp.protect(key, options);
    ASSERT_TRUE(sealed.ok()) << sealed.error;
    EXPECT_GT(sealed.bytes.size(), key.size());
    // A search that ends at end() found nothing: the plain key does not occur anywhere in the
    // blob.
    EXPECT_EQ(std::search(sealed.bytes.begin(), sealed.bytes.end(), key.begin(), key.end()), sealed.bytes.end());
    ProtectResult opened = dp.unprotect(sealed.bytes, options);
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(opened.bytes, key);
  }
  // Bytes that no protection made.
  ProtectResult foreign = dp.unprotect(bytes_of("not a protected blob at all, just text"), {});
  EXPECT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error, "CryptUnprotectData failed");
  EXPECT_NE(foreign.os_error, 0u);
  // Empty input is refused as well, not opened as empty data.
  EXPECT_FALSE(dp.unprotect({}, {}).ok());
}

TEST(WinDataProtection, TheSystemKeepsTheKey) {
  // Windows looks after the protection keys itself, so there is no key file to name.
  EXPECT_FALSE(host_instance<DataProtection>().key_file());
}

TEST(WinDataProtection, AlteredBlobIsRefused) {
  DataProtection& dp = host_instance<DataProtection>();
  ProtectResult sealed = dp.protect(bytes_of("the secret"), {});
  ASSERT_TRUE(sealed.ok());
  // Flips a single bit in the middle byte; the length and the start of the blob stay as they were.
  sealed.bytes[sealed.bytes.size() / 2] ^= 0x40;
  ProtectResult opened = dp.unprotect(sealed.bytes, {});
  // Both conditions are needed: on Windows an accepted blob must go on to fail the check below.
  if (opened.ok() && wintest::under_wine()) {
    GTEST_SKIP() << "wine's CryptUnprotectData does not check the blob's integrity";
  }
  EXPECT_FALSE(opened.ok());
}

// The text the system itself makes of an SDDL text: the form a read gives back.
std::string canonical(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // On success the system allocates the descriptor, and LocalFree has to release it, as it does
  // the text made from it.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    // No real SDDL reads like this, so a bad text fails the caller's comparison and names the
    // cause.
    return "<unparseable>";
  }
  // Stays null if the conversion fails, which selects the placeholder below; LocalFree accepts
  // null. Only the access list is converted, to match a read with kSecurityDacl.
  LPWSTR text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::string out = text ? win::narrow(text) : "<unformattable>";
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

TEST(WinFileSecurity, AccessListReadsBackWhatWasSet) {
  FileSecurity& fsec = host_instance<FileSecurity>();
  velk::testing::TempDir dir;
  const auto file = dir / L"item.txt";
  velk::testing::write_file(file, "x");
  const std::string sid = host_instance<ProcessIdentity>().user_sid();
  // P keeps inherited entries out. The user gets read, write, delete and read-control, while the
  // system (SY) and the administrators (BA) get full access.
  const std::string sddl = "D:P(A;;FRFWSDRC;;;" + sid + ")(A;;FA;;;SY)(A;;FA;;;BA)";
  SecurityStatus set = fsec.apply_dacl_sddl(file, sddl, true);
  ASSERT_TRUE(set.ok()) << set.error;
  SecurityTextResult got = fsec.read_sddl(file, kSecurityDacl);
  ASSERT_TRUE(got.ok()) << got.error;
  if (got.sddl != canonical(sddl) && wintest::under_wine()) {
    GTEST_SKIP() << "wine keeps only Unix mode bits of a file's access list (read back " << got.sddl << ")";
  }
  // Compared in canonical form because the system may word the same rights differently from the
  // text that was set.
  EXPECT_EQ(got.sddl, canonical(sddl));

  SecurityTextResult full = fsec.read_sddl(file, kSecurityOwner | kSecurityGroup | kSecurityDacl);
  ASSERT_TRUE(full.ok()) << full.error;
  // rfind with position 0 tries only the start of the text, so this is a prefix test: the owner
  // comes first.
  EXPECT_EQ(full.sddl.rfind("O:", 0), 0u) << full.sddl;
}

// An access list that lets everyone write makes a file one that another
// account could have written.
TEST(WinFileSecurity, AFileEveryoneMayWriteIsNotWrittenOnlyByItsOwner) {
  FileSecurity& fsec = host_instance<FileSecurity>();
  velk::testing::TempDir dir;
  const auto file = dir / L"status.json";
  velk::testing::write_file(file, "{}");
  const std::string sid = host_instance<ProcessIdentity>().user_sid();
  // WD stands for Everyone, here with read and write on top of the user's full access.
  const std::string sddl = "D:P(A;;FA;;;" + sid + ")(A;;FRFW;;;WD)";
  ASSERT_TRUE(fsec.apply_dacl_sddl(file, sddl, true).ok());
  // Wine keeps only mode bits, but those still let everyone write here.
  SecurityTextResult got = fsec.read_sddl(file, kSecurityDacl);
  ASSERT_TRUE(got.ok()) << got.error;
  // Makes sure the entry for Everyone is really on the file; without it the answer below would be
  // about a different list.
  ASSERT_NE(got.sddl.find(";;;WD)"), std::string::npos) << got.sddl;
  OpenedFile r = open_for_read(file);
  ASSERT_TRUE(r.ok());
  // Starts as true, so the call itself has to turn it to false. The ASSERT below only says that
  // the question could be answered.
  bool trusted = true;
  ASSERT_FALSE(written_only_by_owner_or_admin(r.fd.get(), trusted));
  EXPECT_FALSE(trusted);
}

TEST(WinFileSecurity, FailuresAreReported) {
  FileSecurity& fsec = host_instance<FileSecurity>();
  velk::testing::TempDir dir;
  const auto missing = dir / L"missing";
  SecurityTextResult r = fsec.read_sddl(missing, kSecurityDacl);
  // The text joins the failed call and its code; 2 is the system's "file not found".
  EXPECT_EQ(r.error, "GetNamedSecurityInfoW 2");
  EXPECT_EQ(fsec.apply_dacl_sddl(dir.path(), "not sddl", true).stage, SecurityStatus::Stage::Parse);
  // "O:SY" is valid SDDL but names only an owner, so it passes parsing and stops at the later
  // NoDacl stage, unlike "not sddl".
  EXPECT_EQ(fsec.apply_dacl_sddl(dir.path(), "O:SY", true).error, "the security descriptor holds no access list");
  EXPECT_EQ(fsec.apply_dacl_sddl(dir.path(), "O:SY", true).stage, SecurityStatus::Stage::NoDacl);
  EXPECT_EQ(fsec.read_mode(dir.path()).error, "Unix permission bits are not available on Windows");
  EXPECT_FALSE(fsec.set_mode(dir.path(), 0600).ok());
}

}  // namespace
}  // namespace velk::platform
