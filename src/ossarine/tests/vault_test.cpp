// The vault's storage: the record's form, its limits, the reader's checks,
// the folder's location rule, the names and the replace with its backup.
#include "ossarine/vault.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_data_protection.h"
#include "velk/base/text.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::ossarine {
namespace {

namespace fs = std::filesystem;
using K = OssarineError::Kind;
using velk::testing::read_file;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

// The second value selects the purpose: false gives updater_signing_password, and the test with
// the edited purpose sets it to true for synthetic_test.
const SecretSpec kSpec{std::string(kUpdaterSecretId), false, false};

// Returns an empty path on failure, because GoogleTest's fatal assertions cannot be used in a
// function that returns a value.
fs::path made_vault() {
  auto dir = vault_dir();
  EXPECT_TRUE(dir.ok());
  return dir.ok() ? *dir : fs::path();
}

// The fixed times let later tests compare the record's text exactly and tell a kept creation time
// from a new one. A fatal failure here leaves this helper only; the calling test goes on.
void store(const fs::path& dir, std::string_view secret) {
  auto st = store_envelope(dir, kSpec, secret, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", false);
  ASSERT_TRUE(st.ok()) << st.error().message();
}

// The record's bytes with one clear field changed.
std::string with_field(std::string record, const std::string& from, const std::string& to) {
  // Replaces the first match only. A missing field fails the test, as otherwise an unchanged
  // record would be passed on as a damaged one.
  const auto at = record.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) record.replace(at, from.size(), to);
  return record;
}

TEST(OssarineError, MessagesCategoriesAndNativeCodes) {
  struct Case {
    K kind;
    std::int32_t code;
    const char* message;
    const char* category;
  };
  // Five kinds share the category ossarine_error: provider unavailable, invalid argument, both
  // size limits and an existing record. The native code appears only in the two protection
  // messages, and there even when it is 0.
  const Case cases[] = {
      {K::ProviderUnavailable, 0, "ossarine provider unavailable", "ossarine_error"},
      {K::UnsupportedScope, 0, "ossarine scope is not supported", "unsupported_scope"},
      {K::ProtectionFailed, protection_code(5), "ossarine protection failed (native Some(-2147024891))",
       "protection_failed"},
      {K::UnprotectionFailed, protection_code(-7), "ossarine unprotection failed (native Some(-7))",
       "unprotection_failed"},
      {K::UnprotectionFailed, protection_code(0), "ossarine unprotection failed (native Some(0))",
       "unprotection_failed"},
      {K::InvalidArgument, 0, "ossarine input is invalid", "ossarine_error"},
      {K::PlaintextTooLarge, 0, "ossarine plaintext exceeds the maximum permitted size", "ossarine_error"},
      {K::IntegrityFailure, 0, "ossarine protected material failed integrity or structure checks",
       "integrity_failure"},
      {K::StoragePermissionFailure, 0, "ossarine storage permission failure", "storage_permission_failure"},
      {K::StoragePolicyFailure, 0, "ossarine storage policy failure", "storage_policy_failure"},
      {K::StorageFailure, 0, "ossarine storage failure", "storage_failure"},
      {K::RecordNotFound, 0, "ossarine record was not found", "record_not_found"},
      {K::RecordAlreadyExists, 0, "ossarine record already exists", "ossarine_error"},
      {K::EnvelopeRejected, 0, "ossarine envelope was rejected", "envelope_rejected"},
      {K::EnvelopeTooLarge, 0, "ossarine envelope exceeds the maximum permitted size", "ossarine_error"},
      {K::PolicyDenied, 0, "ossarine request was denied", "policy_denied"},
      {K::AuditFailure, 0, "ossarine required audit record could not be written", "audit_failure"},
      {K::SignerFailure, 0, "ossarine signing helper failed", "signer_failure"},
      {K::ParentEnvironmentContaminated, 0, "ossarine parent process environment is not clean",
       "parent_environment_contaminated"},
  };
  for (const Case& c : cases) {
    const OssarineError e = make_error(c.kind, c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.category(), c.category);
  }
  // Only the low 16 bits of the code survive: 0x12345 is cut to 0x2345 and joined with 0x80070000.
  EXPECT_EQ(protection_code(0x12345), static_cast<std::int32_t>(0x80072345u));
}

TEST(Vault, StoredRecordIsCompactOwnerOnlyAndHoldsNoPlaintext) {
  const fs::path dir = made_vault();
  const std::string secret = "correct horse battery staple";
  store(dir, secret);
  const fs::path record = dir / "updater-signing-password.json";
  EXPECT_EQ(velk::testing::mode_of(dir) & 0777, 0700u);
  EXPECT_EQ(velk::testing::mode_of(record) & 0777, 0600u);
  const std::string bytes = read_file(record);
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  // The payload is stored as text, so a secret that was merely encoded and not sealed would pass
  // the plain search above; this one catches it.
  EXPECT_EQ(bytes.find(base64_encode(secret)), std::string::npos);
  // Compared as text on purpose: key order and the absence of white space are part of the record's
  // form, and the payload comes last.
  EXPECT_TRUE(bytes.starts_with(
      "{\"schema_version\":1,\"secret_id\":\"updater-signing-password\",\"provider\":\"windows-dpapi\","
      "\"provider_scope\":\"current_user\",\"purpose\":\"updater_signing_password\",\"classification\":"
      "\"operational\",\"created_at\":\"2026-01-02T03:04:05Z\",\"updated_at\":\"2026-01-02T03:04:05Z\","
      "\"provider_metadata\":{},\"integrity_metadata\":{\"binding\":\"dpapi-inner-v1\"},\"protected_payload\":\""))
      << bytes;
  EXPECT_TRUE(bytes.ends_with("\"}"));

  auto loaded = load_record(dir, kUpdaterSecretId);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->secret_id, "updater-signing-password");
  auto opened = open_payload(*loaded, kSpec, kClassOperational);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->view(), secret);
  // The two fallback values are opposites, so an error instead of an answer fails either check.
  EXPECT_EQ(verify_enrolled_secret(bytes, kSpec, secret).value_or(false), true);
  EXPECT_EQ(verify_enrolled_secret(bytes, kSpec, secret + "x").value_or(true), false);
  // No staged file is left behind.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
  // A second new record never replaces the first.
  auto again = store_envelope(dir, kSpec, "other", "t", "t", false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, K::RecordAlreadyExists);
  // The refused write must leave the old record byte for byte, not just some record.
  EXPECT_EQ(read_file(record), bytes);
}

TEST(Vault, TheLongestSecretFitsAndOneByteMoreDoesNot) {
  const fs::path dir = made_vault();
  store(dir, std::string(kLongestUpdaterSecret, 's'));
  // Two limits are tried, one byte beyond each, and both must give the same kind of error.
  // build_record reports them, so an oversized secret is refused before any file is touched.
  auto longer = build_record(kSpec, std::string(kLongestUpdaterSecret + 1, 's'), "t", "t");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().kind, K::PlaintextTooLarge);
  auto huge = build_record(kSpec, std::string(kMaxSecretBytes + 1, 's'), "t", "t");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, K::PlaintextTooLarge);
}

TEST(Vault, ReadingRefusesEveryMalformedRecord) {
  const fs::path dir = made_vault();
  store(dir, "pw");
  const fs::path record = dir / "updater-signing-password.json";
  // The damaged versions are made from a record that was really stored, so each differs from a
  // valid one in a single respect.
  const std::string good = read_file(record);
  struct Case {
    const char* what;
    std::string bytes;
    K kind;
  };
  // In "extra key" the last byte, the closing brace, is cut off before the new key is added. The
  // scope local_machine is a known value that is not supported and has its own kind, while an
  // unknown word is rejected like any other bad field.
  const Case cases[] = {
      {"empty", "", K::IntegrityFailure},
      {"extra key", good.substr(0, good.size() - 1) + ",\"x\":1}", K::EnvelopeRejected},
      {"repeated key", with_field(good, "{\"schema_version\":1,", "{\"schema_version\":1,\"schema_version\":1,"),
       K::EnvelopeRejected},
      {"key in provider metadata", with_field(good, "\"provider_metadata\":{}", "\"provider_metadata\":{\"a\":1}"),
       K::EnvelopeRejected},
      {"missing key", with_field(good, "\"updated_at\":\"2026-01-02T03:04:05Z\",", ""), K::EnvelopeRejected},
      {"trailing value", good + "{}", K::EnvelopeRejected},
      {"schema 2", with_field(good, "\"schema_version\":1", "\"schema_version\":2"), K::EnvelopeRejected},
      {"mixed provider pair", with_field(good, "dpapi-inner-v1", "keychain-inner-v1"), K::EnvelopeRejected},
      {"machine scope", with_field(good, "\"current_user\"", "\"local_machine\""), K::UnsupportedScope},
      {"unknown scope", with_field(good, "\"current_user\"", "\"everyone\""), K::EnvelopeRejected},
      {"bad id", with_field(good, "\"secret_id\":\"updater-signing-password\"", "\"secret_id\":\"a b\""),
       K::EnvelopeRejected},
      {"empty time", with_field(good, "\"created_at\":\"2026-01-02T03:04:05Z\"", "\"created_at\":\"\""),
       K::EnvelopeRejected},
      {"too large", std::string(kMaxRecordBytes + 1, ' '), K::EnvelopeTooLarge},
  };
  for (const Case& c : cases) {
    // Each case overwrites the whole file, so no damage carries over from the one before.
    ASSERT_TRUE(write_file(record, c.bytes));
    auto loaded = load_record(dir, kUpdaterSecretId);
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.what;
  }
  // White space around the one value is allowed.
  ASSERT_TRUE(write_file(record, " \n" + good + "\n"));
  EXPECT_TRUE(load_record(dir, kUpdaterSecretId).ok());
}

TEST(Vault, AnEditedClearPurposeReadsButNeverOpens) {
  const fs::path dir = made_vault();
  store(dir, "pw");
  const fs::path record = dir / "updater-signing-password.json";
  // The new purpose is a valid one, so the clear fields pass every check of the reader; only the
  // sealed copy inside the payload can reveal the change.
  const std::string edited = with_field(read_file(record), "\"updater_signing_password\"", "\"synthetic_test\"");
  ASSERT_TRUE(write_file(record, edited));
  auto loaded = load_record(dir, kUpdaterSecretId);
  ASSERT_TRUE(loaded.ok());
  // Opened as the record now claims to be, the sealed copy still disagrees.
  const SecretSpec synthetic{std::string(kUpdaterSecretId), true, false};
  auto opened = open_payload(*loaded, synthetic, kClassOperational);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, K::IntegrityFailure);
  // Seen with the original spec, the edited record fails as well, and as an error: the answer is
  // not merely that the password is wrong.
  auto verified = verify_enrolled_secret(edited, kSpec, "pw");
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().kind, K::IntegrityFailure);
}

TEST(Vault, ARecordSealedForSomeoneElseFailsAtUnprotection) {
  const fs::path dir = made_vault();
  {
    // A second protection double plays another user. It is installed for the store alone; the
    // block's end brings back the one used for opening.
    platform::testing::FakeDataProtection other_user;
    ScopedOverride<platform::DataProtection> use(other_user);
    store(dir, "pw");
  }
  // Reading checks the clear fields and does not unseal anything, so a record of another user
  // still loads.
  auto loaded = load_record(dir, kUpdaterSecretId);
  ASSERT_TRUE(loaded.ok());
  auto opened = open_payload(*loaded, kSpec, kClassOperational);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, K::UnprotectionFailed);
  // The native number comes from the protection facility, so the text is compared up to that
  // point.
  EXPECT_TRUE(opened.error().message().starts_with("ossarine unprotection failed (native Some("));
}

TEST(Vault, AccessThatOthersShareRefusesTheRead) {
  const fs::path dir = made_vault();
  store(dir, "pw");
  const fs::path record = dir / "updater-signing-password.json";
  // The record goes from 0600 to 0640; read access for the group is enough to refuse it.
  fs::permissions(record, fs::perms::group_read, fs::perm_options::add);
  auto loaded = load_record(dir, kUpdaterSecretId);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, K::StoragePolicyFailure);
  // The folder's access is put right at the start of every command; the
  // record's only by a write.
  fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
  // The added bit made the folder 0701. Asking for the vault again repairs it to 0700 instead of
  // failing.
  ASSERT_TRUE(vault_dir().ok());
  EXPECT_EQ(velk::testing::mode_of(dir) & 0777, 0700u);
}

TEST(Vault, LinksAreNeverFollowed) {
  const fs::path dir = made_vault();
  TempDir elsewhere;
  store(dir, "pw");
  const fs::path record = dir / "updater-signing-password.json";
  // The real record is moved, not damaged, so the link in its place is the only thing wrong.
  fs::rename(record, elsewhere / "real.json");
  fs::create_symlink(elsewhere / "real.json", record);
  // The question whether a record exists gets an error here, not yes or no: with "no" the caller
  // could go on to write at the link's place.
  auto exists = record_exists(dir, kUpdaterSecretId);
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().kind, K::StoragePolicyFailure);
  EXPECT_EQ(load_record(dir, kUpdaterSecretId).error().kind, K::StoragePolicyFailure);

  // A vault folder that is a link.
  const fs::path local = elsewhere / "local";
  fs::create_directories(elsewhere / "target");
  fs::create_directories(local / "OSTEL");
  // Only the last component is a link, and its target is an ordinary folder, so a check that
  // followed links would notice nothing.
  fs::create_directory_symlink(elsewhere / "target", local / "OSTEL" / "Ossarine");
  ScopedEnv env("LOCALAPPDATA", local.string());
  auto linked = vault_dir();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().kind, K::StoragePolicyFailure);
}

TEST(Vault, FolderLocationRule) {
  struct Case {
    const char* local;
    bool refused;
  };
  // Folder names are compared as whole components with either separator: OneDrive is refused,
  // onedrivex is not. The two ProgramData cases show that letter case does not matter there.
  const Case cases[] = {
      {"C:\\Users\\ann\\AppData\\Local", false},
      {"C:\\Users\\ann\\OneDrive\\AppData\\Local", true},
      {"C:/Users/ann/OneDrive/AppData/Local", true},
      {"C:/Users/ann/Documents/Local", true},
      {"/home/ann/Desktop/local", true},
      {"C:\\ProgramData\\x", true},
      {"C:/programdata/x", true},
      {"C:\\Users\\ann\\onedrivex\\Local", false},
  };
  for (const Case& c : cases) {
    // The backslash tail is added to paths with forward slashes too, so the rule also has to cope
    // with both separators in one text.
    const std::string dir = std::string(c.local) + "\\OSTEL\\Ossarine";
    EXPECT_EQ(vault_location_refused(dir), c.refused) << c.local;
  }
  TempDir home;
  {
    // Now through vault_dir itself, with a real path. The check below that OneDrive does not exist
    // proves that the refusal comes before any folder is made.
    ScopedEnv env("LOCALAPPDATA", (home / "OneDrive" / "local").string());
    auto refused = vault_dir();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, K::StoragePolicyFailure);
    EXPECT_FALSE(fs::exists(home / "OneDrive"));
  }
  // Unset and empty are treated alike. Without a base there is no location to judge, so the kind
  // is a storage failure and not a policy one.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("LOCALAPPDATA", value);
    auto unset = vault_dir();
    ASSERT_FALSE(unset.ok());
    EXPECT_EQ(unset.error().kind, K::StorageFailure);
  }
}

TEST(Vault, NamesAreOnePlainComponent) {
  // The folder does not exist and need not: these names are judged as text.
  const fs::path dir("/v");
  // Windows reserves the device names in any letter case and with any extension, so con.json and
  // LPT9.x are refused too. The rest would leave the folder or hold "..", which is refused even
  // inside a name, as in a..b.
  for (const char* bad : {"CON", "con.json", "Com1", "LPT9.x", "conin$", "NUL", "a/b", "a\\b", "a:b", "..", "a..b"}) {
    auto path = record_path(dir, bad);
    ASSERT_FALSE(path.ok()) << bad;
    EXPECT_EQ(path.error().kind, K::InvalidArgument) << bad;
  }
  // Near misses that must stay allowed: COM0 and COM10 lie outside COM1 to COM9, and "console"
  // merely begins with CON.
  for (const char* fine : {"COM0", "COM10", "console", "updater-signing-password"}) {
    EXPECT_TRUE(record_path(dir, fine).ok()) << fine;
  }
  EXPECT_EQ(record_path(dir, "s", RecordName::Backup)->filename(), "s.prev.json");
  const std::string first = record_path(dir, "s", RecordName::Staged)->filename().string();
  const std::string second = record_path(dir, "s", RecordName::Staged)->filename().string();
  // The same id gives a new staged name each time, so two writes do not share a temporary file.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("s.") && first.ends_with(".tmp")) << first;
  // The id "s" has no hyphen of its own, so the two counted here belong to the part between the id
  // and .tmp.
  EXPECT_EQ(std::count(first.begin(), first.end(), '-'), 2) << first;
}

TEST(Vault, ReplaceKeepsTheFirstTimeAndLeavesNoBackup) {
  const fs::path dir = made_vault();
  store(dir, "old");
  const fs::path backup = dir / "updater-signing-password.prev.json";
  // A backup left by some earlier run must neither stop the replace nor survive it.
  ASSERT_TRUE(write_file(backup, "stale"));
  auto replaced = replace_record(dir, kSpec, "new");
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_FALSE(fs::exists(backup));
  auto loaded = load_record(dir, kUpdaterSecretId);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->created_at, "2026-01-02T03:04:05Z");
  // The stored time is a fixed one in the past, so any current time differs from it, while the
  // creation time above must be carried over unchanged.
  EXPECT_NE(loaded->updated_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(open_payload(*loaded, kSpec, kClassOperational)->view(), "new");

  // A replace that fails leaves the record as it was.
  const std::string before = read_file(dir / "updater-signing-password.json");
  platform::testing::FakeDataProtection broken;
  // Sealing the new secret fails, which must happen before the old record is moved or overwritten.
  broken.fail_protect("refused");
  ScopedOverride<platform::DataProtection> use(broken);
  auto failed = replace_record(dir, kSpec, "newer");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, K::ProtectionFailed);
  EXPECT_EQ(read_file(dir / "updater-signing-password.json"), before);
  EXPECT_FALSE(fs::exists(backup));

  // Puts the host's protection on top of the broken double, which stays installed beneath it, so
  // the next failure cannot be blamed on sealing.
  ScopedOverride<platform::DataProtection> restore(platform::host_instance<platform::DataProtection>());
  fs::remove(dir / "updater-signing-password.json");
  // Replacing needs a record to start from and does not fall back to creating one.
  auto missing = replace_record(dir, kSpec, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, K::RecordNotFound);
}

}  // namespace
}  // namespace velk::ossarine
