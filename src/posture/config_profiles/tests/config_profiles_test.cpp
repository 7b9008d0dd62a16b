/*
 * Checks the collecting path end to end with fake programs, PowerShell, folders and process
 * identity, and then each reading function alone with hand-written answers. The fixture installs
 * the fakes as overrides, so config_profiles_windows runs its real control flow without starting
 * anything. The plain tests feed JSON or dsregcmd text straight to the readers and compare whole
 * reason texts, so a change of wording in the product code has to be repeated here.
 */
#include "posture/config_profiles/config_profiles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::posture {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::FakeProgramRunner;

// The failure the fake PowerShell runner gives for a script that has no canned answer; it surfaces
// in the registry record's reason.
constexpr const char* kNoPowerShell =
    "failed to execute C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe: No such file or directory "
    "(os error 2)";

// Reduces a list to its identifiers, so that one comparison checks count, order and outcome of the
// parts.
std::vector<std::string> ids(const std::vector<ConfigProfile>& list) {
  std::vector<std::string> out;
  for (const ConfigProfile& p : list) out.push_back(p.identifier);
  return out;
}

// Goes through the real record decoder, so missing, duplicate or mistyped fields yield genuine
// error texts. The text itself must be valid JSON, because value() is taken without a check.
Result<GpoWrap> gpo_answer(std::string_view json) { return powershell_record<GpoWrap>(json::parse(json).value()); }
Result<RegWrap> reg_answer(std::string_view json) { return powershell_record<RegWrap>(json::parse(json).value()); }

// Stands in for gpresult (writing `xml` at the report path it is given, when
// there is one) and fails every other program as this machine does.
class GpresultRunner final : public ProgramRunner {
 public:
  // Left unset, gpresult appears to succeed but writes no report.
  std::optional<std::string> xml;
  // Filled before any outcome is decided, so failed starts are recorded too. Each collection adds
  // two calls, gpresult and then dsregcmd.
  std::vector<testing::ProgramCall> calls;
  // Overwritten by each gpresult call, so it tells about the latest one.
  bool report_folder_private = false;

  Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& args,
                            std::uint64_t timeout_secs) override {
    calls.push_back({std::string(program), args, timeout_secs});
    if (program != system32_dir("gpresult.exe")) return err("failed to execute " + std::string(program) + ": gone");
    // The path follows "/x"; at() throws if the argument list ever becomes shorter.
    const fs::path report = args.at(1);
    // Has to be looked at during the call, because the folder is gone once the collection returns.
    // The equality demands full rights for the owner and none for group or others.
    report_folder_private = (fs::status(report.parent_path()).permissions() & fs::perms::all) == fs::perms::owner_all;
    if (xml) velk::testing::write_file(report, *xml);
    // The two distinct texts let a test see which stream ended up where in a reason.
    return testing::canned_result(CannedRun::output("gp out", "gp err"), timeout_secs);
  }
};

class ConfigProfilesTest : public ::testing::Test {
 protected:
  // Moves the temporary folder below tmp_, so leftovers can be detected and the real one stays
  // untouched.
  void SetUp() override { folders_.set(platform::KnownFolder::Temp, temp()); }
  fs::path temp() const { return tmp_.path() / "temp"; }
  // A folder that does not exist counts as empty, since the fixture itself does not create it.
  bool temp_is_empty() const { return !fs::exists(temp()) || fs::is_empty(temp()); }

  // Declaration order matters: folders_ needs the path of tmp_, and each override follows the fake
  // it refers to. Members are destroyed in reverse, so an override ends before its fake does.
  velk::testing::TempDir tmp_;
  platform::testing::FakeFolders folders_{tmp_.path() / "folders"};
  ScopedOverride<platform::Folders> folders_override_{folders_};
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  FakePowerShellRunner powershell_;
  ScopedOverride<PowerShellRunner> powershell_override_{powershell_};
};

TEST_F(ConfigProfilesTest, WithNothingStartableEachPartSaysSoInOrder) {
  // Without canned runs this fake fails each program it is asked for, with a "No such file or
  // directory" text.
  FakeProgramRunner programs;
  ScopedOverride<ProgramRunner> use(programs);
  const std::vector<ConfigProfile> list = config_profiles_windows();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"gpresult", "reg-policies", "dsregcmd"}));
  EXPECT_EQ(list[0].reasons, (std::vector<std::string>{
                                 "Unavailable: gpresult /x failed (failed to execute C:\\Windows\\System32\\gpresult.exe: "
                                 "No such file or directory (os error 2)). On workgroup PCs this is often expected."}));
  EXPECT_EQ(list[0].displayName, "Group Policy (gpresult)");
  EXPECT_EQ(list[0].organization, "Windows");
  EXPECT_EQ(list[1].reasons, (std::vector<std::string>{std::string("Unavailable: ") + kNoPowerShell}));
  EXPECT_EQ(list[2].reasons, (std::vector<std::string>{
                                 "Unavailable: dsregcmd /status failed (failed to execute "
                                 "C:\\Windows\\System32\\dsregcmd.exe: No such file or directory (os error 2)). "
                                 "Degraded — do not invent join state."}));
  for (const ConfigProfile& p : list) {
    EXPECT_FALSE(p.removable);
    EXPECT_EQ(p.risk, "low");
  }
  // Pins the encoded form, including the order of the fields. The doubled backslashes are JSON
  // escapes, and \xE2\x80\x94 is the dash in UTF-8.
  EXPECT_EQ(json::encode(list[2]),
            "{\"identifier\":\"dsregcmd\",\"displayName\":\"Entra / MDM join state\",\"organization\":\"Windows\","
            "\"removable\":false,\"risk\":\"low\",\"reasons\":[\"Unavailable: dsregcmd /status failed (failed to "
            "execute C:\\\\Windows\\\\System32\\\\dsregcmd.exe: No such file or directory (os error 2)). Degraded "
            "\xE2\x80\x94 do not invent join state.\"]}");

  const auto calls = programs.calls();
  // gpresult and dsregcmd; PowerShell goes through its own runner and is counted below. The report
  // path, argument 1, is not compared because its folder name differs from run to run.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.at(0), "/x");
  EXPECT_EQ(calls[0].args.at(2), "/f");
  EXPECT_EQ(calls[0].timeout_secs, 25u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/status"}));
  EXPECT_EQ(calls[1].timeout_secs, 30u);
  // A single script shows that the group-policy script is not started when gpresult fails.
  ASSERT_EQ(powershell_.calls().size(), 1u);
  EXPECT_EQ(powershell_.calls()[0].script, kRegistryPolicyScript);
  EXPECT_EQ(powershell_.calls()[0].timeout_secs, 20u);
  EXPECT_TRUE(temp_is_empty()) << "the report folder was left behind";
}

TEST_F(ConfigProfilesTest, TheReportLivesInAFreshPrivateFolderThatIsRemovedAfterReading) {
  GpresultRunner gpresult;
  gpresult.xml = "<Rsop/>";
  ScopedOverride<ProgramRunner> use(gpresult);
  // The registry script gets no canned answer, so that part reports a failure while group policy
  // succeeds.
  powershell_.on_script(kGroupPolicyScript,
                        CannedRun::output(R"({"Rows":[{"Name":"Corp Baseline","Scope":"Computer","Link":null}]})"));
  const std::vector<ConfigProfile> first = config_profiles_windows();
  const std::vector<ConfigProfile> second = config_profiles_windows();
  EXPECT_EQ(ids(first), (std::vector<std::string>{"gpo:Corp Baseline", "reg-policies", "dsregcmd"}));
  // The two runs use different report paths, so equal lists also show that no path leaks into the
  // records.
  EXPECT_EQ(first, second);

  const fs::path report_a = gpresult.calls[0].args.at(1);
  // Index 2 is the second collection's gpresult call: calls 0 and 1 are the first one's gpresult
  // and dsregcmd.
  const fs::path report_b = gpresult.calls[2].args.at(1);
  EXPECT_EQ(report_a.filename(), "ostel-gpresult-4242.xml");
  // The report sits exactly one folder below the temporary folder, not in it directly.
  EXPECT_EQ(report_a.parent_path().parent_path(), temp());
  EXPECT_TRUE(report_a.parent_path().filename().string().starts_with("ostel-gpresult-"));
  EXPECT_NE(report_a.parent_path(), report_b.parent_path()) << "two runs must not share a report";
  EXPECT_TRUE(gpresult.report_folder_private);

  const auto scripts = powershell_.calls();
  // Two scripts for each collection, the group-policy one first, which is why index 0 carries the
  // XmlPath argument.
  ASSERT_EQ(scripts.size(), 4u);
  ASSERT_EQ(scripts[0].args.size(), 1u);
  EXPECT_EQ(scripts[0].args[0].name, "XmlPath");
  EXPECT_EQ(scripts[0].args[0].value, report_a.string());
  EXPECT_EQ(scripts[0].timeout_secs, 20u);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ConfigProfilesTest, NoReportAfterGpresultRanKeepsItsOutputUntrimmed) {
  GpresultRunner gpresult;  // writes nothing
  ScopedOverride<ProgramRunner> use(gpresult);
  const std::vector<ConfigProfile> list = config_profiles_windows();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].identifier, "gpresult");
  // Both streams are kept as they came, with a line feed between them.
  EXPECT_EQ(list[0].reasons,
            (std::vector<std::string>{"Unavailable: gpresult produced no XML. Elevation or domain membership may be "
                                      "required. gp out\ngp err"}));
  // With no report there is nothing to parse, so just the registry script may have been started.
  for (const auto& call : powershell_.calls()) EXPECT_NE(call.script, kGroupPolicyScript);
  EXPECT_TRUE(temp_is_empty());
}

TEST(GroupPolicyProfiles, RowsFailuresAndTheNote) {
  std::string many = R"({"Rows":[)";
  // Doubled braces are fmt's escape for literal ones. The 45 rows, G0 to G44, go five beyond the
  // cap, so G39 has to be the last record.
  for (int i = 0; i < 45; ++i) many += (i ? "," : "") + fmt::format(R"({{"Name":"G{}","Scope":"User"}})", i);
  many += "]}";
  const auto capped = group_policy_profiles(gpo_answer(many));
  ASSERT_EQ(capped.size(), 40u);
  EXPECT_EQ(capped.front().identifier, "gpo:G0");
  EXPECT_EQ(capped.back().identifier, "gpo:G39");

  // The second row lacks a name and a scope and has an empty link, which exercises each fallback
  // at once. The note must not show, as there are rows.
  const auto rows = group_policy_profiles(
      gpo_answer(R"({"Rows":[{"Name":"A","Scope":"Computer","Link":"dom.local/OU"},{"Link":""}],"Note":"ignored"})"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].displayName, "A");
  EXPECT_EQ(rows[0].organization, "Group Policy");
  EXPECT_EQ(rows[0].reasons, (std::vector<std::string>{"Applied GPO (Computer) from gpresult XML.",
                                                       "Link/path: dom.local/OU",
                                                       "Confirm with the client that this policy is expected for "
                                                       "managed devices."}));
  EXPECT_EQ(rows[1].identifier, "gpo:GPO");
  EXPECT_EQ(rows[1].reasons, (std::vector<std::string>{"Applied GPO (—) from gpresult XML.",
                                                       "Confirm with the client that this policy is expected for "
                                                       "managed devices."}));

  const auto empty = group_policy_profiles(gpo_answer(R"({"Rows":[],"Error":null,"Note":"no GPOs here"})"));
  ASSERT_EQ(ids(empty), (std::vector<std::string>{"gpresult-empty"}));
  EXPECT_EQ(empty[0].displayName, "Group Policy");
  EXPECT_EQ(empty[0].reasons, (std::vector<std::string>{"no GPOs here"}));
  // An empty note counts as none, so the part is left without records.
  EXPECT_TRUE(group_policy_profiles(gpo_answer(R"({"Rows":[],"Note":""})")).empty());

  struct Failure {
    Result<GpoWrap> answer;
    // Just the beginning is compared, as some decoder messages continue with further detail.
    std::string reason_start;
  };
  // Covers the script's own error, which beats the row beside it, then three answers the decoder
  // rejects (missing field, duplicate field, wrong type), and last a failure passed on from the
  // runner.
  const Failure failures[] = {
      {gpo_answer(R"({"Rows":[{"Name":"A"}],"Error":"XML missing: C:\\t\\r.xml"})"),
       "Unavailable: XML parse failed (XML missing: C:\\t\\r.xml)."},
      {gpo_answer(R"({"Error":null})"),
       "Unavailable: could not parse gpresult XML (PowerShell JSON parse failed: missing field `Rows`; stdout "
       "snippet: {\"Error\":null})."},
      {gpo_answer(R"({"Rows":[],"Rows":[]})"), "Unavailable: could not parse gpresult XML (PowerShell JSON parse "
                                               "failed: duplicate field `Rows`"},
      {gpo_answer(R"({"Rows":[{"Name":5}]})"), "Unavailable: could not parse gpresult XML (PowerShell JSON parse "
                                               "failed: invalid type: integer `5`"},
      {Result<GpoWrap>(err("boom")), "Unavailable: could not parse gpresult XML (boom)."},
  };
  for (const Failure& f : failures) {
    const auto list = group_policy_profiles(f.answer);
    ASSERT_EQ(ids(list), (std::vector<std::string>{"gpresult"}));
    EXPECT_TRUE(list[0].reasons.at(0).starts_with(f.reason_start)) << list[0].reasons.at(0);
  }
}

TEST(RegistryPolicyProfiles, FirstFortyRowsWithDefaults) {
  // Rows 0 and 1 have an empty and an absent name, and rows 2 to 39 are valid, which gives 38
  // records. "Late" is the 41st row, past the cap, and must not fill a place freed by the unnamed
  // ones.
  std::string rows = R"({"Rows":[{"Hive":"HKLM Policies","Name":""},{"Hive":"HKLM Policies"},)";
  for (int i = 2; i < 40; ++i) rows += fmt::format(R"({{"Hive":"HKLM Policies","Name":"K{}","ChildCount":3}},)", i);
  rows += R"({"Name":"Late"}],"Error":null})";
  const auto list = registry_policy_profiles(reg_answer(rows));
  ASSERT_EQ(list.size(), 38u) << "rows without a name count towards the 40";
  EXPECT_EQ(list[0].identifier, "reg:HKLM Policies\\K2");
  EXPECT_EQ(list[0].displayName, "HKLM Policies · K2");
  EXPECT_EQ(list[0].organization, "Registry Policies");
  EXPECT_EQ(list[0].reasons,
            (std::vector<std::string>{"Policy key present under HKLM Policies (≈3 child entries).",
                                      "Registry policy keys are not removed by VELK — review in gpedit/MDM if "
                                      "unexpected."}));

  // Without a hive and a count, the record falls back to "Policies" and 0.
  const auto defaults = registry_policy_profiles(reg_answer(R"({"Rows":[{"Name":"Microsoft"}]})"));
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].identifier, "reg:Policies\\Microsoft");
  EXPECT_EQ(defaults[0].reasons.at(0), "Policy key present under Policies (≈0 child entries).");

  // The last case holds a negative count, which does not fit the unsigned field. One bad row
  // rejects the whole answer, not just that row.
  for (const auto& [answer, reason] :
       std::vector<std::pair<Result<RegWrap>, std::string>>{
           {reg_answer(R"({"Rows":[{"Name":"A"}],"Error":"denied"})"), "Unavailable: denied"},
           {Result<RegWrap>(err("no shell")), "Unavailable: no shell"},
           {reg_answer(R"({"Rows":[{"Name":"A","ChildCount":-1}]})"),
            "Unavailable: PowerShell JSON parse failed: invalid value: integer `-1`"}}) {
    const auto failed = registry_policy_profiles(answer);
    ASSERT_EQ(ids(failed), (std::vector<std::string>{"reg-policies"}));
    EXPECT_EQ(failed[0].displayName, "Registry policy hives");
    EXPECT_TRUE(failed[0].reasons.at(0).starts_with(reason)) << failed[0].reasons.at(0);
  }
}

TEST(JoinState, ReadsTheTenKeysFromDsregcmdText) {
  // Mixes in lines that must be dropped: a border and a heading without a colon, a key without a
  // value, a value without a key, and WamDefaultSet, which is not a known key. Both spellings of
  // JoinError test that letter case is ignored in key and value.
  const std::string status =
      "+----------------------------------------------------------------------+\r\n"
      "| Device State                                                         |\r\n"
      "             AzureAdJoined : YES\r\n"
      "          EnterpriseJoined : NO\r\n"
      "              DomainJoined : NO\r\n"
      "                  DeviceId : 1234-abcd\r\n"
      "                  Colon:\r\n"
      "                   :orphan\r\n"
      "                 JoinError : none\r\n"
      "                 JOINERROR : NONE\r\n"
      "                    MdmUrl : https://enroll.example.com/mdm\r\n"
      "                MdmTierUrl : ftp\r\n"
      "              WamDefaultSet : YES\r\n";
  const ConfigProfile joined = join_state_from_text(status);
  EXPECT_EQ(joined.identifier, "dsregcmd:status");
  EXPECT_EQ(joined.displayName, "Entra ID / MDM join");
  EXPECT_EQ(joined.organization, "dsregcmd");
  EXPECT_EQ(joined.risk, "low");
  // Each explanation directly follows the line that caused it. MdmTierUrl is listed but earns
  // none, as just MdmUrl is taken as a sign of enrollment.
  EXPECT_EQ(joined.reasons,
            (std::vector<std::string>{
                "AzureAdJoined: YES", "Device reports Azure AD / Entra joined.", "EnterpriseJoined: NO",
                "DomainJoined: NO", "DeviceId: 1234-abcd", "JoinError: none", "JOINERROR: NONE",
                "MdmUrl: https://enroll.example.com/mdm", "MDM enrollment URL present — device appears MDM-managed.",
                "MdmTierUrl: ftp",
                "Parsed from dsregcmd /status text only — confirm unexpected join/MDM state with the client."}));

  // A bare "http" is the shortest value that still counts as an enrollment URL. The line after the
  // error also shows that reading goes on and the risk stays raised.
  const ConfigProfile failing = join_state_from_text("JoinError : 0x801c03f2\nMdmUrl : http");
  EXPECT_EQ(failing.risk, "medium");
  EXPECT_EQ(failing.reasons, (std::vector<std::string>{
                                 "JoinError: 0x801c03f2", "JoinError present — verify Entra/MDM health with the client.",
                                 "MdmUrl: http", "MDM enrollment URL present — device appears MDM-managed.",
                                 "Parsed from dsregcmd /status text only — confirm unexpected join/MDM state with "
                                 "the client."}));

  // A known key with no value is no better than no key at all, so the third text falls back to the
  // unavailable record as well.
  for (const char* text : {"", "\n", "no keys here\nTenantName :\n"}) {
    const ConfigProfile none = join_state_from_text(text);
    EXPECT_EQ(none.identifier, "dsregcmd");
    EXPECT_EQ(none.reasons, (std::vector<std::string>{"dsregcmd /status returned no recognised join keys — "
                                                      "Unavailable (parse-degraded). Raw output was empty or "
                                                      "unrecognised."}));
  }

  // standard error is read after a line feed
  const ConfigProfile from_stderr =
      join_state_profile(testing::canned_result(CannedRun::output("TenantName : Contoso", "TenantId : t-1", 1), 30));
  // Neither stream ends in a line feed, so without the one put between them both keys would merge
  // into a single line and TenantId would be lost.
  EXPECT_EQ(from_stderr.reasons.at(0), "TenantName: Contoso");
  EXPECT_EQ(from_stderr.reasons.at(1), "TenantId: t-1");
}

}  // namespace
}  // namespace velk::posture
