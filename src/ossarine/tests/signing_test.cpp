// The audited use: the policy, the ledger's events, the signer's call with
// the password in the child's environment only, and its failures.
#include "ossarine/signing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_process_launcher.h"
#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "support/version.h"
#include "velk/platform/environment.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::ossarine {
namespace {

namespace fs = std::filesystem;
using K = OssarineError::Kind;
using platform::LaunchOutcome;
using platform::testing::FakeProcessLauncher;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

// Doubles as the search text that must not turn up in any ledger entry, so it has to be a phrase
// that no other field would hold.
constexpr const char* kPassword = "release-pass phrase";
// The result of the launcher double's default Windows folder. A later test sets D:\Win and expects
// the same tail beneath it.
constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// A child that ended by itself. The output text is there to show that the result does not depend
// on what the child prints.
LaunchOutcome exited(int code) {
  LaunchOutcome o;
  o.exit_code = code;
  o.stdout_bytes = "noise";
  return o;
}

// The reason is empty for requested, authorised and used, and holds an error category for denied
// and failed. The defaulted comparison lets a test compare a whole run of events at once.
struct Verdict {
  std::string verdict;
  std::optional<std::string> reason;
  bool operator==(const Verdict&) const = default;
};

// Returns the entries in ledger order and checks on the way that each is an Ossarine event. A
// missing verdict becomes an empty string, which matches none of the expected ones.
std::vector<Verdict> ledger_verdicts() {
  std::vector<Verdict> out;
  for (const auto& e : evidence::load_evidence_ledger(evidence::evidence_ledger_path())) {
    EXPECT_EQ(e.body.event, evidence::EvidenceLedgerEvent::Ossarine);
    out.push_back({e.body.verdict.value_or(""), e.body.refusalReason});
  }
  return out;
}

class Signing : public ::testing::Test {
 protected:
  // Prepares all that a successful signing needs, so that each test can spoil one thing. A fatal
  // failure here makes GoogleTest skip the test body.
  void SetUp() override {
    auto dir = vault_dir();
    ASSERT_TRUE(dir.ok());
    vault_ = *dir;
    const SecretSpec spec{std::string(kUpdaterSecretId), false, false};
    ASSERT_TRUE(store_envelope(vault_, spec, kPassword, "t0", "t0", false).ok());
    setup_.script = work_ / "ossarine-sign-updater.ps1";
    ASSERT_TRUE(write_file(setup_.script, "exit 0"));
    // The signer refuses a script that others can write to, so the bits are set here and not left
    // to the umask.
    fs::permissions(setup_.script, fs::perms::owner_read | fs::perms::owner_write);
    key_ = (work_ / "key.pem").string();
    ASSERT_TRUE(write_file(key_, "key"));
  }

  // An error means that the use failed. On success the value tells whether the closing "used"
  // event could be stored, so true and false both mean that the artefacts were signed.
  OResult<bool> sign(const std::vector<std::string>& artefacts,
                     const SecretUseRequest& request = updater_signing_request()) {
    return use_secret_for_signing(vault_, request, key_, artefacts, setup_);
  }

  TempDir work_;
  fs::path vault_;
  SignerSetup setup_;
  std::string key_;
  FakeProcessLauncher launcher_;
  // Must come after launcher_, so that the override is taken back before the launcher is
  // destroyed.
  ScopedOverride<platform::ProcessLauncher> use_launcher_{launcher_};
};

TEST_F(Signing, EachArtefactGetsOneChildWithThePasswordInItsEnvironmentOnly) {
  // An inline key in our own environment must not reach the child, which is to use the key file.
  // The removal list checked below covers it.
  ScopedEnv inherited("VELK_UPDATER_KEY", "inline key");
  ScopedEnv system_root("SystemRoot", "D:\\Attacker");
  // One outcome is queued for each artefact, because each is signed by a child of its own.
  launcher_.queue_outcome(exited(0));
  launcher_.queue_outcome(exited(0));
  auto used = sign({"a.exe", "b.msi"});
  ASSERT_TRUE(used.ok()) << used.error().message();
  EXPECT_TRUE(*used);
  const auto requests = launcher_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    // The Windows folder comes from the platform, never from SystemRoot.
    EXPECT_EQ(r.program, kPowerShell);
    const std::vector<std::string> args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                           setup_.script.string(), "-Artefact", i == 0 ? "a.exe" : "b.msi",
                                           "-KeyPath", key_};
    // The whole argument list is compared, which also proves that the password is not on the
    // command line.
    EXPECT_EQ(r.args, args);
    EXPECT_EQ(r.timeout_secs, 180u);
    // The password variable is both removed and set: whatever the parent holds is dropped first,
    // then the child is given the value opened from the vault.
    EXPECT_EQ(r.environment.remove, (std::vector<std::string>{"VELK_UPDATER_KEY", "VELK_UPDATER_KEY_PASSWORD"}));
    using Set = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(r.environment.set, (Set{{"VELK_UPDATER_KEY_PASSWORD", kPassword}, {"VELK_UPDATER_KEY_PATH", key_}}));
    EXPECT_FALSE(r.stdin_text.has_value());
  }
  // The password must not have passed through our own environment and stayed there.
  EXPECT_FALSE(platform::environment().get("VELK_UPDATER_KEY_PASSWORD").has_value());
  // Two artefacts still make one use: the three events frame the whole run, not each child.
  EXPECT_EQ(ledger_verdicts(), (std::vector<Verdict>{{"requested", std::nullopt}, {"authorised", std::nullopt},
                                                     {"used", std::nullopt}}));
  // The entry carries the event as its snapshot, without the password.
  const auto entries = evidence::load_evidence_ledger(evidence::evidence_ledger_path());
  const std::string& snapshot = entries.back().body.evidenceSnapshot;
  // Only the fixed beginning and end are compared in full, because the event id changes from run
  // to run.
  EXPECT_TRUE(snapshot.starts_with("{\"event_id\":\"vosk-")) << snapshot;
  EXPECT_NE(snapshot.find("\"kind\":\"secret_used\""), std::string::npos);
  EXPECT_TRUE(snapshot.ends_with("\"policy_version\":1,\"error_category\":null}")) << snapshot;
  EXPECT_EQ(entries.back().body.appVersion, std::string(kProductVersion));
  EXPECT_EQ(entries.back().body.objectKey, "updater-signing-password");
  for (const auto& e : entries) EXPECT_EQ(e.body.evidenceSnapshot.find(kPassword), std::string::npos);
}

TEST_F(Signing, AFailingOrOverrunningChildEndsTheRun) {
  struct Case {
    const char* what;
    LaunchOutcome first;
  };
  // The flag marks the child as overrun; the code -1 merely fills the field.
  LaunchOutcome overran = exited(-1);
  overran.timed_out = true;
  LaunchOutcome unstarted;
  unstarted.start_error = "The system cannot find the file specified. (os error 2)";
  const Case cases[] = {{"exit 1", exited(1)}, {"deadline", overran}, {"no start", unstarted}};
  // The standing answer is success, so if the run wrongly went on to the second artefact it would
  // succeed and show up in the request count. The queued outcome is used up first.
  launcher_.set_outcome(exited(0));
  std::size_t before = 0;
  for (const Case& c : cases) {
    launcher_.queue_outcome(c.first);
    auto used = sign({"a.exe", "b.exe"});
    ASSERT_FALSE(used.ok()) << c.what;
    EXPECT_EQ(used.error().kind, K::SignerFailure) << c.what;
    // All three causes give the same text, so the system's own message about a child that did not
    // start does not show through.
    EXPECT_EQ(used.error().message(), "ossarine signing helper failed");
    // The second artefact is never signed.
    EXPECT_EQ(launcher_.requests().size(), before + 1) << c.what;
    // Requests pile up over the cases, hence a running count; for the same reason only the last
    // ledger entry is compared.
    before = launcher_.requests().size();
    const auto verdicts = ledger_verdicts();
    EXPECT_EQ(verdicts.back(), (Verdict{"failed", "signer_failure"})) << c.what;
  }
}

TEST_F(Signing, AnUntrustedScriptGetsNothing) {
  // The link's target would pass by itself, so the link is the one reason for that refusal.
  const fs::path real = work_ / "real.ps1";
  ASSERT_TRUE(write_file(real, "exit 0"));
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    // A function, so that each file is made just before its own run and not when the table is
    // built.
    std::function<fs::path()> make;
  };
  const Case cases[] = {
      {"missing", [&] { return work_ / "none.ps1"; }},
      {"link",
       [&] {
         fs::create_symlink(real, work_ / "link.ps1");
         return work_ / "link.ps1";
       }},
      {"writable by others",
       [&] {
         const fs::path p = work_ / "open.ps1";
         write_file(p, "exit 0");
         // Mode 0620: write access for the group is enough to refuse the script.
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         return p;
       }},
      {"folder",
       [&] {
         fs::create_directory(work_ / "dir.ps1");
         return work_ / "dir.ps1";
       }},
  };
  for (const Case& c : cases) {
    setup_.script = c.make();
    auto used = sign({"a.exe"});
    ASSERT_FALSE(used.ok()) << c.what;
    EXPECT_EQ(used.error().kind, K::SignerFailure) << c.what;
  }
  // No child was started, so the password was handed to nobody in any of the four cases.
  EXPECT_TRUE(launcher_.requests().empty());
}

TEST_F(Signing, AProgramOutsideTheWindowsFolderIsNeverStarted) {
  // The platform's Windows folder is the root of the allow-list as well.
  launcher_.set_windows_directory("D:\\Win");
  launcher_.queue_outcome(exited(0));
  ASSERT_TRUE(sign({"a.exe"}).ok());
  EXPECT_EQ(launcher_.requests().back().program, "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  // The text begins with C:\Windows but the ".." leads to C:\Temp, so a check by prefix alone
  // would accept it.
  launcher_.set_windows_directory("C:\\Windows\\..\\Temp");
  auto refused = sign({"a.exe"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, K::SignerFailure);
  // Still the one request of the first call: the refusal comes before the launcher is asked.
  EXPECT_EQ(launcher_.requests().size(), 1u);
}

TEST_F(Signing, PolicyAndBindingFailuresAreAudited) {
  SecretUseRequest interactive = updater_signing_request();
  // One changed field turns the allowed request into a refused one. The ledger then shows "denied"
  // straight after "requested", with no "authorised" between them.
  interactive.interaction_mode = "interactive";
  auto denied = sign({"a.exe"}, interactive);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, K::PolicyDenied);
  EXPECT_EQ(ledger_verdicts(), (std::vector<Verdict>{{"requested", std::nullopt}, {"denied", "policy_denied"}}));

  // Each change spoils a single field of an allowed request. The last two values are valid ones,
  // but purpose and operation are accepted only as a matching pair, as the synthetic request below
  // shows.
  for (auto change : std::vector<std::function<void(SecretUseRequest&)>>{
           [](SecretUseRequest& r) { r.policy_version = 2; },
           [](SecretUseRequest& r) { r.scope = "local_machine"; },
           [](SecretUseRequest& r) { r.requested_action = "delete"; },
           [](SecretUseRequest& r) { r.caller_operation = "synthetic_test_operation"; },
           [](SecretUseRequest& r) { r.purpose = "synthetic_test"; }}) {
    SecretUseRequest r = updater_signing_request();
    change(r);
    EXPECT_FALSE(policy_allows(r));
  }
  SecretUseRequest synthetic = updater_signing_request();
  synthetic.purpose = "synthetic_test";
  synthetic.caller_operation = "synthetic_test_operation";
  EXPECT_TRUE(policy_allows(synthetic));
  // An allowed request for a secret the record does not hold.
  auto mismatch = sign({"a.exe"}, synthetic);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, K::IntegrityFailure);
  // The verdict is "failed" and not "denied", because the policy had let the request through
  // before the record was found not to match.
  EXPECT_EQ(ledger_verdicts().back(), (Verdict{"failed", "integrity_failure"}));
  EXPECT_TRUE(launcher_.requests().empty());
}

TEST_F(Signing, AnUnwritableLedgerStopsTheUseBeforeTheRecordIsRead) {
  // A regular file stands where the ledger's root folder should be, so nothing can be created
  // beneath it, whatever rights the test runs with.
  ASSERT_TRUE(write_file(work_ / "not-a-folder", "x"));
  ScopedEnv ledger("OSTEL_EVIDENCE_LEDGER_ROOT", (work_ / "not-a-folder").string());
  auto used = sign({"a.exe"});
  ASSERT_FALSE(used.ok());
  // A use that cannot be recorded must not happen: the error ends the run before any child is
  // started.
  EXPECT_EQ(used.error().kind, K::AuditFailure);
  EXPECT_TRUE(launcher_.requests().empty());
}

TEST_F(Signing, AUsedEventThatCannotBeStoredOnlyClearsTheFlag) {
  ASSERT_TRUE(write_file(work_ / "not-a-folder", "x"));
  // The ledger becomes unwritable while the signer runs.
  struct BreakingLauncher : FakeProcessLauncher {
    std::string blocked;
    LaunchOutcome run(const platform::LaunchRequest& request) override {
      // The base class goes first, so the request is recorded and the outcome taken before the
      // ledger breaks. By then the earlier events are stored, and "used" is the one that fails.
      LaunchOutcome outcome = FakeProcessLauncher::run(request);
      platform::environment().set("OSTEL_EVIDENCE_LEDGER_ROOT", blocked);
      return outcome;
    }
  } breaking;
  breaking.blocked = (work_ / "not-a-folder").string();
  breaking.set_outcome(exited(0));
  // The launcher changes the variable directly, so this guard, opened with the present value, is
  // what puts it back when the test ends.
  ScopedEnv restore("OSTEL_EVIDENCE_LEDGER_ROOT", ScopedEnv::current("OSTEL_EVIDENCE_LEDGER_ROOT"));
  ScopedOverride<platform::ProcessLauncher> use(breaking);
  auto used = sign({"a.exe"});
  ASSERT_TRUE(used.ok()) << used.error().message();
  // The signing itself is not undone or reported as an error, since the artefact is already
  // signed; false alone tells the caller about the missing event.
  EXPECT_FALSE(*used);
}

TEST_F(Signing, TheParentEnvironmentRule) {
  EXPECT_TRUE(parent_env_clean());
  {
    // An empty value counts as clean, the same as an unset one.
    ScopedEnv empty("VELK_UPDATER_KEY_PASSWORD", "");
    EXPECT_TRUE(parent_env_clean());
  }
  ScopedEnv set("VELK_UPDATER_KEY_PASSWORD", kPassword);
  EXPECT_FALSE(parent_env_clean());
  // A run that ends with the variable in our own environment fails.
  launcher_.queue_outcome(exited(0));
  // Calls the signer directly, without vault or ledger. The child reports success, so the failure
  // can only come from the check of our own environment.
  auto st = run_signer(kPassword, key_, {"a.exe"}, setup_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, K::ParentEnvironmentContaminated);
}

}  // namespace
}  // namespace velk::ossarine
