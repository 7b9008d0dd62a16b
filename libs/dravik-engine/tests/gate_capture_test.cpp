/*
 * Checks what stands between a command line and a changed system: the gate for confirmation and
 * privilege, the strict number parser for options, and the baseline capture itself. The capture
 * tests go through dravik_dispatch with fakes for identity, data protection and the system probe,
 * so no real privilege or machine state is involved. One test calls the capture function directly
 * to look at the record it returns.
 */
#include "dravik/gate.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/dispatch.h"
#include "dravik/keys.h"
#include "fake_data_protection.h"
#include "fake_process_identity.h"
#include "fake_system_probe.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;

TEST(ChangeGate, WantsAWholeLowerCaseConfirmAndPrivilege) {
  platform::testing::FakeProcessIdentity identity;
  ScopedOverride<platform::ProcessIdentity> use(identity);
  struct Case {
    std::vector<std::string> args;
    bool privileged;
    std::string error;  // empty: passes
  };
  // The first three rows are privileged, so only the wording of the flag can fail them: it must be
  // present, whole and in lower case. The last two show that its position among the arguments does
  // not matter.
  const Case cases[] = {
      {{}, true, std::string(kConfirmRequired)},
      {{"--confirmed"}, true, std::string(kConfirmRequired)},
      {{"--CONFIRM"}, true, std::string(kConfirmRequired)},
      {{"x", "--confirm"}, false, std::string(kPrivilegeRequired)},
      {{"--confirm", "x"}, true, ""},
  };
  for (const Case& c : cases) {
    // The override refers to this same object, so the gate sees the new flag on its next call.
    identity.privileged = c.privileged;
    Status gate = require_change_confirmation(c.args);
    EXPECT_EQ(gate ? std::string() : gate.error(), c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionNumbers, TakeOnePlusAndDigitsOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  // The large rows sit on the limits: 4294967296 is one past the 32-bit range and still fits 64
  // bits, while 18446744073709551616 is one past the 64-bit range and gives no value instead of
  // wrapping round to 0.
  const Case cases[] = {
      {"0", 0, 0},
      {"+10", 10, 10},
      {"4294967295", 4294967295ull, 4294967295u},
      {"4294967296", 4294967296ull, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_plain_u64(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_plain_u32(c.text), c.u32) << c.text;
  }
}

// Each fake is declared before the override that refers to it, so the overrides are removed first
// on destruction.
class CaptureTest : public ::testing::Test {
 protected:
  // Privilege is on by default here; a test that needs the refusal turns it off.
  CaptureTest() { identity_.privileged = true; }

  int dispatch(const std::vector<std::string>& args) {
    out_ = TextOutput();
    return dravik_dispatch(args, folder_, out_);
  }

  velk::testing::TempDir dir_;
  fs::path folder_ = dir_ / "dravik";
  platform::testing::FakeProcessIdentity identity_;
  platform::testing::FakeDataProtection protection_;
  platform::testing::FakeSystemProbe probe_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
  ScopedOverride<platform::DataProtection> use_protection_{protection_};
  ScopedOverride<platform::SystemProbe> use_probe_{probe_};
  TextOutput out_;
};

TEST_F(CaptureTest, GenerationsCountCapturesAndRestartWithANewKey) {
  probe_.modules = {{.name = "ext4", .size = 10, .checksum = "c"}};
  ASSERT_EQ(dispatch({"teyo-capture-baseline", "--confirm"}), 0) << out_.text();
  EXPECT_EQ(out_.text(), "Baseline saved: 0 processes, 1 kernel modules, 0 critical files, generation 1.\n");
  ASSERT_EQ(dispatch({"dravik", "teyo-capture-baseline", "--confirm"}), 0) << out_.text();
  EXPECT_EQ(out_.text(), "Baseline saved: 0 processes, 1 kernel modules, 0 critical files, generation 2.\n");

  // With both key files gone the next capture makes a new key. The old baseline file is still
  // there but was signed by the old key, so its generation is not continued and the count starts
  // again at 1.
  fs::remove(folder_ / kSigningKeyFileName);
  fs::remove(folder_ / kPublicKeyFileName);
  ASSERT_EQ(dispatch({"teyo-capture-baseline", "--confirm"}), 0) << out_.text();
  EXPECT_NE(out_.text().find("generation 1."), std::string::npos) << out_.text();
}

// Each step clears the cause of the refusal before it, so the next one can show: privilege, then
// confirmation, then the probe.
TEST_F(CaptureTest, RefusalsWriteNothing) {
  identity_.privileged = false;
  EXPECT_EQ(dispatch({"teyo-capture-baseline", "--confirm"}), 1);
  EXPECT_EQ(out_.text(), "Error: Administrator privilege is required for this command.\n");
  identity_.privileged = true;
  EXPECT_EQ(dispatch({"teyo-capture-baseline"}), 1);
  EXPECT_EQ(out_.text(), "Error: This command changes the system. Re-run with --confirm.\n");
  // The probe's own reason does not reach the user; the command prints its fixed text instead.
  probe_.unavailable = "no probe here";
  EXPECT_EQ(dispatch({"teyo-capture-baseline", "--confirm"}), 1);
  EXPECT_EQ(out_.text(), "Error: the system integrity probe is built for Linux only; Windows and macOS probes are "
                         "not built yet\n");
  // Checked once at the end, which covers all three refused attempts.
  EXPECT_FALSE(fs::exists(folder_ / kBaselineFileName));
}

TEST_F(CaptureTest, TheCaptureScoresItselfInBalance) {
  // The only path given does not exist, and that neither fails the capture nor lowers the score.
  Result<ImmutableStateConfig> c = capture_immutable_state({dir_ / "missing"}, 1'700'000'000);
  ASSERT_TRUE(c) << c.error();
  // A direct capture starts at generation 1.
  EXPECT_EQ(c->generation, 1u);
  EXPECT_EQ(c->captured_unix, 1'700'000'000u);
  EXPECT_EQ(c->probe, "linux");
  EXPECT_TRUE(c->critical_files.empty());  // an unreadable file is left out
  EXPECT_DOUBLE_EQ(c->equilibrium_score, 100.0);
}

}  // namespace
}  // namespace velk::dravik
