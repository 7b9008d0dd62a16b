// The command line through the console double: arguments, prompts, result
// lines and exit codes of the three commands.
#include "ossarine/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fake_console_input.h"
#include "fake_process_launcher.h"
#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::ossarine {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeConsoleInput;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

// The prompts go to the error stream with no line break after them, so an expected text is the
// prompts and the result line run together.
constexpr const char* kFirstPrompt = "Updater signing credential (hidden): ";
constexpr const char* kBothPrompts = "Updater signing credential (hidden): Confirm (hidden): ";

// In these tests code 0 is success, 1 a failure reported with a category, and 2 a usage error or
// an enrolment that ended at the console and has to be started again.
struct Answer {
  int code;
  std::string out, err;
};

class OssarineCli : public ::testing::Test {
 protected:
  // The script named here is never created, so a run through this helper can reach the signer but
  // cannot sign. SignPassLine calls ossarine_main itself for that reason.
  Answer run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    SignerSetup setup{work_ / "missing-script.ps1"};
    const int code = ossarine_main(args, out, err, setup);
    return {code, out.str(), err.str()};
  }
  // Lines are typed before the command starts because run() returns only once the command has
  // ended. The extra arguments follow the command name, in the order given.
  Answer enrol(std::vector<std::string> lines, std::vector<std::string> extra = {}) {
    for (auto& l : lines) console_.type_line(std::move(l));
    std::vector<std::string> args{"enrol-updater-signing-password"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Reads LOCALAPPDATA afresh on each call and needs it to be set, because the optional is
  // dereferenced without a check.
  fs::path vault() const { return fs::path(*velk::testing::ScopedEnv::current("LOCALAPPDATA")) / "OSTEL" / "Ossarine"; }
  fs::path record() const { return vault() / "updater-signing-password.json"; }

  TempDir work_;
  FakeConsoleInput console_;
  // Declared after the console it refers to, so it is destroyed first and the override never
  // outlives its target. The launcher pair below follows the same order.
  ScopedOverride<platform::ConsoleInput> use_console_{console_};
  platform::testing::FakeProcessLauncher launcher_;
  ScopedOverride<platform::ProcessLauncher> use_launcher_{launcher_};
};

TEST_F(OssarineCli, UsageErrors) {
  // The capital S shows that command names are matched by exact case. The last case already has a
  // valid key path and artefact, yet a final --key-path without a value still makes the whole line
  // a usage error.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Status-updater-signing-password"},
      {"sign-updater"},
      {"sign-updater", "--artefact", "a"},
      {"sign-updater", "--key-path", "k", "--verbose", "x"},
      {"sign-updater", "--artefact", "x", "--key-path"},
      {"sign-updater", "--key-path", "k", "--artefact", "a", "--key-path"},
  };
  for (const auto& args : cases) {
    const Answer r = run(args);
    // The guard is needed for the first case: back() on an empty vector is undefined.
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(r.err, kOssarineUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(OssarineCli, EnrolThenStatusThenReplace) {
  Answer status = run({"status-updater-signing-password"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "ENROLLED=NO\n");
  // Asking for the status creates the vault folder even though nothing is enrolled yet.
  EXPECT_TRUE(fs::is_directory(vault()));

  Answer created = enrol({"pass word  ", "pass word  "});
  EXPECT_EQ(created.code, 0);
  EXPECT_EQ(created.err, std::string(kBothPrompts) + "ENROL=PASS OUTCOME=CREATED PLAINTEXT_PRINTED=NO\n");
  EXPECT_EQ(created.out, "");
  // The trailing spaces are part of the password.
  const SecretSpec spec{std::string(kUpdaterSecretId), false, false};
  EXPECT_EQ(verify_enrolled_secret(velk::testing::read_file(record()), spec, "pass word  ").value_or(false), true);

  // An extra argument after the status command is accepted, unlike an unknown option of
  // sign-updater.
  status = run({"status-updater-signing-password", "ignored"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out,
            "ENROLLED=YES\nSECRET_ID=updater-signing-password\nPURPOSE=updater_signing_password\n"
            "CLASSIFICATION=operational\nPROVIDER=windows-dpapi\nPROVIDER_SCOPE=current_user\n");

  // No line is typed, and the expected text holds no prompt: an existing record is reported before
  // any password is asked for.
  Answer again = enrol({});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "ENROLLED=YES REPLACE_REQUIRED=YES (pass --replace and confirm REPLACE)\n");

  // The confirmation is compared by exact case, so "replace" aborts and the stored password stays.
  Answer aborted = enrol({"replace"}, {"--replace"});
  EXPECT_EQ(aborted.code, 2);
  EXPECT_EQ(aborted.err, "Type REPLACE to confirm overwrite: ENROL=ABORTED\n");

  // White space around the confirmation word is dropped, while that around a password is kept, as
  // "pass word  " showed above. The option is also found behind another argument.
  Answer replaced = enrol({"  REPLACE \t", "new", "new"}, {"x", "--replace"});
  EXPECT_EQ(replaced.code, 0);
  EXPECT_EQ(replaced.err, std::string("Type REPLACE to confirm overwrite: ") + kBothPrompts +
                              "ENROL=PASS OUTCOME=REPLACED PLAINTEXT_PRINTED=NO\n");
  EXPECT_EQ(verify_enrolled_secret(velk::testing::read_file(record()), spec, "new").value_or(false), true);
  EXPECT_FALSE(fs::exists(vault() / "updater-signing-password.prev.json"));
}

TEST_F(OssarineCli, EntriesThatEndTheEnrolment) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool terminal;
    int code;
    std::string err;
  };
  // Both entries are equal and one byte too long, so they pass the comparison and fail on size
  // alone, with code 1 and a category.
  const std::string big(kLongestUpdaterSecret + 1, 'p');
  // The prompts in each expected text show how far the entry got. Enter alone, bytes that are not
  // UTF-8 and a missing console end it after the first prompt; a missing or different second entry
  // ends it after both.
  const Case cases[] = {
      {"different", {"one", "two"}, true, 2, std::string(kBothPrompts) + "ENROL=FAIL (entries did not match)\n"},
      {"only Enter", {""}, true, 2, kFirstPrompt},
      {"end of input", {"one"}, true, 2, kBothPrompts},
      {"not UTF-8", {"\xff\xfe"}, true, 2, kFirstPrompt},
      {"no console", {"one", "one"}, false, 2, kFirstPrompt},
      {"too long",
       {big, big},
       true,
       1,
       std::string(kBothPrompts) + "ENROL=FAIL category=ossarine plaintext exceeds the maximum permitted size\n"},
  };
  for (const Case& c : cases) {
    // A fresh console for each case keeps unread lines from reaching the next one. Its override
    // lies on top of the fixture's until the end of the loop body.
    FakeConsoleInput console(c.terminal);
    for (const auto& l : c.lines) console.type_line(l);
    ScopedOverride<platform::ConsoleInput> use(console);
    const Answer r = run({"enrol-updater-signing-password"});
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_FALSE(fs::exists(record())) << c.what;
  }
}

TEST_F(OssarineCli, ADamagedRecordIsNeverOverwrittenWithoutReplace) {
  // Run for its side effect: it creates the vault folder into which the damaged record is written.
  ASSERT_EQ(run({"status-updater-signing-password"}).code, 0);
  ASSERT_TRUE(write_file(record(), "{\"damaged\":true}"));
  // Owner-only bits rule out the file's access as the reason for the failure.
  fs::permissions(record(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // The damaged record is not reported as enrolled, so both prompts appear; the refusal comes when
  // the new record is to be stored and finds the name taken.
  const Answer r = enrol({"pw", "pw"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(kBothPrompts) + "ENROL=FAIL category=ossarine record already exists\n");
  EXPECT_EQ(velk::testing::read_file(record()), "{\"damaged\":true}");
}

TEST_F(OssarineCli, SigningChecksComeBeforeAnyAuditEvent) {
  // With a password enrolled, a missing record cannot be what makes the cases below fail.
  ASSERT_EQ(enrol({"pw", "pw"}).code, 0);
  const fs::path key = work_ / "key.pem";
  const fs::path artefact = work_ / "a.exe";
  ASSERT_TRUE(write_file(key, "k"));
  ASSERT_TRUE(write_file(artefact, "a"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  // Every artefact has to exist: in the last case the first one is fine and "nope" alone spoils
  // the call. Repeated --artefact options add up, whereas a repeated --key-path does not.
  const Case cases[] = {
      {"no artefact", {"sign-updater", "--key-path", key.string()}, "SIGN=FAIL category=ossarine input is invalid\n"},
      {"key is a folder",
       {"sign-updater", "--key-path", work_.path().string(), "--artefact", artefact.string()},
       "SIGN=FAIL category=ossarine input is invalid\n"},
      {"missing artefact",
       {"sign-updater", "--key-path", key.string(), "--artefact", artefact.string(), "--artefact", "nope"},
       "SIGN=FAIL category=ossarine input is invalid\n"},
  };
  for (const Case& c : cases) {
    const Answer r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  {
    // Lives in its own block so that the variable is back to its former state before the later run
    // that must get past this check.
    ScopedEnv exported("VELK_UPDATER_KEY_PASSWORD", "pw");
    const Answer r = run({"sign-updater", "--key-path", key.string(), "--artefact", artefact.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "SIGN=FAIL category=ossarine parent process environment is not clean\n");
  }
  // All four refused runs must have left the ledger empty and started no child.
  EXPECT_TRUE(evidence::load_evidence_ledger(evidence::evidence_ledger_path()).empty());
  EXPECT_TRUE(launcher_.requests().empty());

  // An exported empty value is accepted; a later key path replaces an
  // earlier one. The script is missing here, so the signer fails.
  ScopedEnv empty("VELK_UPDATER_KEY_PASSWORD", "");
  const Answer r = run({"sign-updater", "--key-path", "nope", "--key-path", key.string(), "--artefact", artefact.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "SIGN=FAIL category=ossarine signing helper failed\n");
  // Three entries fit a use that was requested, authorised and then failed: once the argument
  // checks are passed, even a failed signing leaves its trace.
  EXPECT_EQ(evidence::load_evidence_ledger(evidence::evidence_ledger_path()).size(), 3u);
}

TEST_F(OssarineCli, SignPassLine) {
  ASSERT_EQ(enrol({"pw", "pw"}).code, 0);
  const fs::path key = work_ / "key.pem";
  const fs::path artefact = work_ / "a.exe";
  ASSERT_TRUE(write_file(key, "k"));
  ASSERT_TRUE(write_file(artefact, "a"));
  const fs::path script = work_ / "sign.ps1";
  // The text is never executed, since the launcher double answers for the child; the script only
  // has to exist as a regular file with acceptable access.
  ASSERT_TRUE(write_file(script, "exit 0"));
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  platform::LaunchOutcome signed_ok;
  signed_ok.exit_code = 0;
  launcher_.set_outcome(signed_ok);
  std::ostringstream out, err;
  // Goes around run() to supply a script that exists. All else matches the failing call at the end
  // of the test above.
  const int code = ossarine_main({"sign-updater", "--key-path", key.string(), "--artefact", artefact.string()}, out,
                                 err, SignerSetup{script});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.str(), "SIGN=PASS USED_AUDIT_RECORDED=true PARENT_ENV_CLEAN=YES\n");
  // The result line belongs to the error stream even on success; in these tests the status command
  // alone writes to standard output.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velk::ossarine
