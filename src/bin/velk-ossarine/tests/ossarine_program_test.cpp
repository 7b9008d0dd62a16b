// velk-ossarine as a program: the hidden entry on a real terminal, a
// redirected standard input, and a signing run that this machine cannot
// complete, with its audit trail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "velk/base/text.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/terminal_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::ChildStart;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::TerminalChild;
using velk::testing::write_file;

constexpr const char* kPassword = "s3cret pass";

class OssarineProgram : public ::testing::Test {
 protected:
  ChildStart start(std::vector<std::string> args) const {
    ChildStart s;
    s.program = VELK_OSSARINE_PATH;
    s.args = std::move(args);
    s.env = velk::testing::environment_without({"VELK_UPDATER_KEY_PASSWORD="});
    s.out = dir_ / "out";
    s.err = dir_ / "err";
    return s;
  }
  std::optional<int> run(std::vector<std::string> args) const {
    const pid_t pid = velk::testing::start_child(start(std::move(args)));
    return velk::testing::wait_child(pid, 60s);
  }
  fs::path vault() const {
    return fs::path(*velk::testing::ScopedEnv::current("LOCALAPPDATA")) / "OSTEL" / "Ossarine";
  }
  void enrol_on_terminal() {
    TerminalChild child(start({"enrol-updater-signing-password"}));
    ASSERT_TRUE(child.started());
    // Each entry is typed the moment its prompt shows, as a quick person
    // types it: by then echo must already be off.
    for (const std::string_view prompt : {"credential (hidden): ", "Confirm (hidden): "}) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (read_file(dir_ / "err").find(prompt) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      child.type(std::string(kPassword) + "\n");
    }
    ASSERT_EQ(child.wait(30s), 0) << read_file(dir_ / "err");
    EXPECT_EQ(child.screen().find(kPassword), std::string::npos) << "the terminal echoed the password";
    EXPECT_EQ(read_file(dir_ / "err"),
              "Updater signing credential (hidden): \nConfirm (hidden): \n"
              "ENROL=PASS OUTCOME=CREATED PLAINTEXT_PRINTED=NO\n");
  }

  TempDir dir_;
};

TEST_F(OssarineProgram, EnrolOnATerminalThenStatus) {
  enrol_on_terminal();
  const fs::path record = vault() / "updater-signing-password.json";
  EXPECT_EQ(velk::testing::mode_of(vault()) & 0777, 0700u);
  EXPECT_EQ(velk::testing::mode_of(record) & 0777, 0600u);
  const std::string bytes = read_file(record);
  EXPECT_TRUE(bytes.starts_with("{\"schema_version\":1,\"secret_id\":\"updater-signing-password\","));
  EXPECT_EQ(bytes.find_first_of(" \n"), std::string::npos) << "not compact";
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find(velk::base64_encode(kPassword)), std::string::npos);

  ASSERT_EQ(run({"status-updater-signing-password"}), 0);
  EXPECT_EQ(read_file(dir_ / "out"),
            "ENROLLED=YES\nSECRET_ID=updater-signing-password\nPURPOSE=updater_signing_password\n"
            "CLASSIFICATION=operational\nPROVIDER=windows-dpapi\nPROVIDER_SCOPE=current_user\n");
}

TEST_F(OssarineProgram, RedirectedInputStopsAfterTheFirstPrompt) {
  ASSERT_TRUE(write_file(dir_ / "in", std::string(kPassword) + "\n" + kPassword + "\n"));
  ChildStart s = start({"enrol-updater-signing-password"});
  s.in = dir_ / "in";
  ASSERT_EQ(velk::testing::wait_child(velk::testing::start_child(s), 60s), 2);
  EXPECT_EQ(read_file(dir_ / "err"), "Updater signing credential (hidden): ");
  EXPECT_FALSE(fs::exists(vault() / "updater-signing-password.json"));
}

TEST_F(OssarineProgram, SigningHereFailsHonestlyAndIsAudited) {
  enrol_on_terminal();
  ASSERT_TRUE(write_file(dir_ / "key.pem", "key"));
  ASSERT_TRUE(write_file(dir_ / "app.exe", "app"));
  const std::vector<std::string> args = {"sign-updater", "--key-path", (dir_ / "key.pem").string(), "--artefact",
                                         (dir_ / "app.exe").string()};
  {
    ChildStart s = start(args);
    s.env.push_back(std::string("VELK_UPDATER_KEY_PASSWORD=") + kPassword);
    ASSERT_EQ(velk::testing::wait_child(velk::testing::start_child(s), 60s), 1);
    EXPECT_EQ(read_file(dir_ / "err"), "SIGN=FAIL category=ossarine parent process environment is not clean\n");
    EXPECT_TRUE(velk::evidence::load_evidence_ledger(velk::evidence::evidence_ledger_path()).empty());
  }
  ASSERT_EQ(run(args), 1);
  EXPECT_EQ(read_file(dir_ / "err"), "SIGN=FAIL category=ossarine signing helper failed\n");
  EXPECT_EQ(read_file(dir_ / "out"), "");
  const auto entries = velk::evidence::load_evidence_ledger(velk::evidence::evidence_ledger_path());
  ASSERT_EQ(entries.size(), 3u);
  const char* verdicts[] = {"requested", "authorised", "failed"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].body.event, velk::evidence::EvidenceLedgerEvent::Ossarine);
    EXPECT_EQ(entries[i].body.verdict.value_or(""), verdicts[i]);
    EXPECT_EQ(entries[i].body.evidenceSnapshot.find(kPassword), std::string::npos);
  }
  EXPECT_EQ(entries[2].body.refusalReason.value_or(""), "signer_failure");
}

}  // namespace
