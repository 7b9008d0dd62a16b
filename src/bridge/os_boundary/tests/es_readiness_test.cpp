/*
 * Tests the signing hints, the shipping checklist, the reading of the gate health file and the
 * logging of requests. The fixture points the resident runtime folder at a temporary directory and
 * clears the variables that would let the host's own setup leak in. Health files written there
 * reach the code through the same path lookup as in normal use, while tool paths are replaced by a
 * fixed set.
 */
#include "bridge/os_boundary/es_readiness.h"

#include <gtest/gtest.h>

#include <set>

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

// The lambda holds its own copy of the set, so it stays valid after this function returns. Paths
// match as exact strings.
PathExists only(std::set<std::string> present) {
  return [present](const fs::path& p) { return present.contains(p.string()); };
}

class EsReadiness : public ::testing::Test {
 protected:
  void SetUp() override {
    // A signing variable set on the build machine would otherwise make the "none" case fail.
    for (const char* v : {"APPLE_DEVELOPER_ID", "CODESIGN_IDENTITY", "CSC_NAME", "VELK_ES_STATUS_PATH"}) env_.unset(v);
    env_.set("VELK_RESIDENT_RUNTIME", tmp_.path().string());
  }
  void gate_health(const std::string& text) { velk::testing::write_file(tmp_.path() / "es-gate-health.json", text); }

  velk::testing::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first, while the folder still exists.
  velk::testing::ScopedEnv env_;
};

TEST_F(EsReadiness, SigningHintsComeFromPresenceOnly) {
  const OwnerSigningReadiness none = owner_signing_readiness(only({}));
  EXPECT_FALSE(none.developerIdEnvPresent || none.codesignIdentityHint || none.notarizeToolsHint);
  env_.set("CSC_NAME", "");
  // Each hint is given just the last candidate of its list, CSC_NAME included, so the test fails
  // if a loop stops before its end.
  const OwnerSigningReadiness r = owner_signing_readiness(only({"D:\\bin", "/usr/bin/xcrun"}));
  EXPECT_TRUE(r.developerIdEnvPresent);
  EXPECT_TRUE(r.codesignIdentityHint);
  EXPECT_TRUE(r.notarizeToolsHint);
  // Stays false even with all three hints set, since hints are no proof of a signed build.
  EXPECT_FALSE(r.claimsReleaseSigned);
  EXPECT_EQ(r.platform, "windows");
}

TEST_F(EsReadiness, ChecklistNamesTheBuildsBundleAndTeam) {
  const EsShipChecklist c = es_entitlement_ship_checklist();
  ASSERT_EQ(c.checklist.size(), 7u);
  EXPECT_EQ(c.checklist[0], "entitlement_present=false");
  // The expected bundle and team come from build macros, so the test holds for builds with other
  // identifiers.
  EXPECT_EQ(c.checklist[4], std::string("extension_bundle=") + VELK_ES_EXTENSION_BUNDLE_ID);
  EXPECT_EQ(c.checklist[5], std::string("production_es_entitlement=") + VELK_ES_DEVELOPER_TEAM_ID + "-under-review");
  EXPECT_FALSE(c.shipPathReady);
}

TEST_F(EsReadiness, GateDaemonIsKnownOnlyFromACompleteRecordedFile) {
  // Taken before a health file is written, so it is the bare extension statement to which each
  // case adds its suffix.
  const std::string base = macos_es_extension_status_build().statement;
  struct Case {
    const char* file;
    bool known, running, restarting;
    std::string suffix;
  };
  // The cases run through stopped, stopped with a restart requested, running despite a request,
  // not recorded, one member missing, and text that is not JSON. The last three must look alike:
  // unknown, with no suffix.
  const Case cases[] = {
      {R"({"running":false,"restartRequested":false,"restarts":0,"surfaced":true,"liveDeviceProof":false,"recorded":true})",
       true, false, false, " Gate daemon is stopped."},
      {R"({"running":false,"restartRequested":true,"restarts":2,"surfaced":true,"liveDeviceProof":true,"recorded":true})",
       true, false, true, " Gate daemon is stopped. Restart requested."},
      {R"({"running":true,"restartRequested":true,"restarts":0,"surfaced":true,"liveDeviceProof":false,"recorded":true})",
       true, true, false, ""},
      {R"({"running":false,"restartRequested":false,"restarts":0,"surfaced":true,"liveDeviceProof":false,"recorded":false})",
       false, false, false, ""},
      {R"({"running":false,"restartRequested":false,"restarts":0,"surfaced":true,"recorded":true})", false, false, false,
       ""},
      {"not json", false, false, false, ""},
  };
  // Each pass overwrites the same file, which also shows that the status is read anew on every
  // call.
  for (const Case& c : cases) {
    gate_health(c.file);
    const MacosEsExtensionStatus s = macos_es_extension_status_build();
    EXPECT_EQ(s.gateDaemonKnown, c.known) << c.file;
    EXPECT_EQ(s.gateDaemonRunning, c.running) << c.file;
    EXPECT_EQ(s.gateDaemonRestarting, c.restarting) << c.file;
    EXPECT_EQ(s.statement, base + c.suffix) << c.file;
    // Holds even for the second case, whose file says liveDeviceProof=true: the daemon's claim is
    // not carried over into the extension status.
    EXPECT_FALSE(s.liveDeviceProof);
    EXPECT_EQ(s.deadlineMs, 80u);
  }
}

TEST_F(EsReadiness, EveryRequestIsLoggedWithTheActionAsReceived) {
  SessionLog log;
  const EsExtensionRequestResult activate = macos_es_extension_request(log, " activate ");
  EXPECT_EQ(activate.state, "unavailable");
  EXPECT_EQ(activate.summary, "Cannot activate the System Extension on this host");
  // The capital letter is deliberate: trimming is forgiven, a difference in case is not.
  const EsExtensionRequestResult refused = macos_es_extension_request(log, "Status");
  EXPECT_EQ(refused.state, "refused");
  EXPECT_EQ(refused.detail, "action not on allowlist (activate|deactivate|status)");
  const EsExtensionRequestResult status = macos_es_extension_request(log, "status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.state, "absent");
  EXPECT_EQ(status.command, "macos_es_extension_request");

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Two spaces follow the command name: one is the separator, the other belongs to the untrimmed "
  // activate ".
  EXPECT_EQ(entries[0].command, "macos_es_extension_request  activate ");
  EXPECT_EQ(entries[0].result, "ok=false state=unavailable");
  EXPECT_TRUE(entries[0].undoHint.has_value());
  EXPECT_EQ(entries[1].module, "endpoint-security");
  EXPECT_EQ(entries[1].kind, "action");
  EXPECT_EQ(entries[1].summary, "System Extension action refused");
  EXPECT_EQ(entries[1].result, "ok=false state=refused");
  // A refused action logs no undo hint, in contrast to the "activate" entry above.
  EXPECT_FALSE(entries[1].undoHint.has_value());
  EXPECT_EQ(entries[2].result, "ok=true state=absent");
}

}  // namespace
}  // namespace velk::bridge
