// The autostart inventories end to end through velk-invoke: on this machine
// (no PowerShell) and with scripted PowerShell answers; and the worker-failed
// row of a task that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/security/persistence.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// Runs each command in a child process whose home and local data lie in the test's temporary
// folder. PowerShell answers reach the child through a JSON file named in
// VELK_INVOKE_SCRIPTED_RUNS.
class PersistenceCommands : public velk::testing::InvokeTest {
 protected:
  std::vector<std::string> child_environment() const override {
    // The inherited VELK_INVOKE_SCRIPTED_RUNS has to go, or a call without rules would still get
    // scripted answers. The temporary-folder variables are removed and not replaced.
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "APPDATA=", "HOME=", "USERPROFILE=", "TEMP=", "TMP=", "TMPDIR=", "VELK_INVOKE_SCRIPTED_RUNS="});
    env.push_back("HOME=" + (tmp.path() / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    return env;
  }
  // The resolved answer of one command, with PowerShell scripted by `rules`
  // (a JSON list of PowerShell rules) when it is given.
  Value resolved(const std::string& command, const std::string& rules = "") {
    velk::testing::ChildStart start = invoke_start({command});
    if (!rules.empty()) {
      // `rules` is pasted in as it stands, so it must already be a valid JSON array.
      velk::testing::write_file(tmp.path() / "runs.json", R"({"powershell":)" + rules + R"(,"programs":[]})");
      start.env.push_back("VELK_INVOKE_SCRIPTED_RUNS=" + (tmp.path() / "runs.json").string());
    }
    const std::string out = run(start);
    auto v = velk::json::parse(out);
    EXPECT_TRUE(v.ok()) << out << error_output();
    // EXPECT_* records a failure and carries on, so an answer that does not parse or has no
    // "resolved" must not be dereferenced; the caller gets a null Value instead.
    const Value* r = v.ok() ? v->find("resolved") : nullptr;
    EXPECT_NE(r, nullptr) << out;
    return r ? *r : Value();
  }
  // A file of this machine last modified `days` days ago.
  std::string old_file(const std::string& name, int days) {
    const fs::path p = tmp.path() / name;
    // "MZ" are the two bytes a Windows executable starts with; the rest of the file is not needed
    // here.
    velk::testing::write_file(p, "MZ");
    // Exactly `days` times 24 hours back. The child runs a little later, so the age is slightly
    // over 30 days for 30 and still counts as 30 whole days.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    return p.string();
  }
};

// Gives a JSON string literal, quotes included, so the backslashes and quotes of Windows paths
// survive being pasted into hand-built JSON.
std::string text(std::string_view s) { return velk::json::encode(std::string(s)); }

// A rule answering the script that contains `marker` with these Items.
std::string source_rule(std::string_view marker, const std::vector<std::string>& items) {
  // The items are encoded JSON objects already and are only joined with commas.
  std::string list;
  for (const std::string& i : items) list += (list.empty() ? "" : ",") + i;
  // JSON within JSON: the script's output is a document of its own, so the inner text is built
  // first and then encoded once more as the string value of "stdout". Two items a and b give the
  // inner text {"ok":true,"Items":[a,b]}.
  return R"({"contains":)" + text(marker) + R"(,"stdout":)" + text(R"({"ok":true,"Items":[)" + list + "]}") + "}";
}

// One autostart entry as a source script prints it. Source, label and program vary; Path stays
// empty and the two flags are fixed, since the tests do not depend on them.
std::string entry(std::string_view source, std::string_view label, std::string_view program) {
  return R"({"Source":)" + text(source) + R"(,"Path":"","Label":)" + text(label) + R"(,"Program":)" + text(program) +
         R"(,"RunAtLoad":true,"KeepAlive":false})";
}

std::vector<std::string> strings(const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.as_array()) out.push_back(v.as_string());
  return out;
}

// With no source readable, the audit answers one sentinel row whose single reason lists the
// failure of each source.
TEST_F(PersistenceCommands, HereEveryScriptFailsToStart) {
  const Value audit = resolved("security_persistence_audit");
  ASSERT_EQ(audit.as_array().size(), 1u);
  const Value& row = audit.as_array()[0];
  EXPECT_EQ(row.find("path")->as_string(), "persistence-audit");
  EXPECT_EQ(row.find("sourceKind")->as_string(), "sentinel");
  const std::vector<std::string> reasons = strings(*row.find("reasons"));
  ASSERT_EQ(reasons.size(), 1u);
  const std::string& why = reasons[0];
  EXPECT_TRUE(why.starts_with("Unavailable: persistence enumeration failed (run_keys: failed to execute ")) << why;
  EXPECT_TRUE(why.ends_with("). No entries invented.")) << why;
  // `at` moves to the last match, so the sources must appear in this order and not merely
  // somewhere in the text. run_keys comes first and was checked by the prefix above.
  std::size_t at = 0;
  for (std::string_view source : {"startup_folders", "scheduled_tasks", "services", "wmi", "win32_startup"}) {
    const std::size_t next = why.find(" \u00b7 " + std::string(source) + ": failed to execute ", at);
    ASSERT_NE(next, std::string::npos) << source << " in " << why;
    at = next;
  }

  // The startup list reads one script, so its reason names the single source easy_startup.
  const Value startup = resolved("security_startup_applications");
  ASSERT_EQ(startup.as_array().size(), 1u);
  EXPECT_TRUE(strings(*startup.as_array()[0].find("reasons"))[0].starts_with(
      "Unavailable: persistence enumeration failed (easy_startup: failed to execute "));
}

TEST_F(PersistenceCommands, ScriptedAnswersAreJudgedAndOrdered) {
  // Two of the six audit sources get a rule. The exact list compared below also proves that the
  // four without a rule add no rows when others have answered.
  const std::string tool = old_file("tool.exe", 30);
  const std::string rules =
      "[" + source_rule("# Autostart source: run_keys",
                        {entry("HKCU Run", "Tool", "\"" + tool + "\" --tray"),
                         entry("HKCU Run", "Share", "\\\\server\\share\\x.exe"),
                         entry("HKCU Run", "Toolbar", "C:\\Users\\u\\AppData\\Local\\Temp\\t.exe")}) +
      "," + source_rule("# Autostart source: wmi", {entry("WmiEventConsumer", "Consumer", "C:\\ok.exe")}) +
      // Any Authenticode check answers valid: the share's entry must not be checked at all.
      R"(,{"contains":"Get-AuthenticodeSignature -FilePath $Target","stdout":)" +
      text(R"({"ok":true,"Status":"Valid","Publisher":"CN=Vendor, O=Vendor Ltd"})") + "}]";
  const Value rows = resolved("security_persistence_audit", rules);
  std::vector<std::string> order;
  for (const Value& r : rows.as_array())
    order.push_back(r.find("risk")->as_string() + " " + r.find("label")->as_string());
  // Rows are ordered by risk, high before medium before low, and not as scripted: Toolbar, in a
  // Temp folder, is the third run key but comes first. Tool and Share are both low and keep their
  // scripted order.
  EXPECT_EQ(order, (std::vector<std::string>{"high [HKCU Run] Toolbar", "medium [WmiEventConsumer] Consumer",
                                             "low [HKCU Run] Tool", "low [HKCU Run] Share"}));
  const Value& t = rows.as_array()[2];
  EXPECT_TRUE(t.find("signed")->as_bool());
  EXPECT_EQ(t.find("signingAuthority")->as_string(), "CN=Vendor, O=Vendor Ltd");
  EXPECT_EQ(t.find("ageDays")->as_uint(), 30u);
  EXPECT_EQ(t.find("enabled")->as_bool(), true);
  // Compares the full list, so an added, missing or reordered reason fails the test.
  EXPECT_EQ(strings(*t.find("reasons")),
            (std::vector<std::string>{"Source: HKCU Run.",
                                      "No high-risk markers. Confirm with the client that they expect this entry.",
                                      "StartupApproved: enabled (Task Manager Startup apps evidence).",
                                      "Startup impact: not measured (no trustworthy impact API in this build)."}));
  // The network path keeps signed false although the scripted check would have answered "Valid",
  // and it has a null age; its second reason states that the signature was not checked.
  const Value& share = rows.as_array()[3];
  EXPECT_FALSE(share.find("signed")->as_bool());
  EXPECT_TRUE(share.find("ageDays")->is_null());
  EXPECT_EQ(strings(*share.find("reasons"))[1], "Authenticode was not checked for this entry.");
}

TEST_F(PersistenceCommands, FiveHundredAndOneRowsComeBackAsFiveHundredAndTheCapRow) {
  std::vector<std::string> many;
  // Labels E0 to E500, one entry more than the cap of 500.
  for (int i = 0; i < 501; ++i) many.push_back(entry("HKCU Run", "E" + std::to_string(i), "e.exe"));
  const Value rows = resolved("security_persistence_audit", "[" + source_rule("# Autostart source: run_keys", many) + "]");
  // The count equals the input, so it proves nothing by itself: the rows are E0 to E499 plus the
  // cap row, and E500 is dropped. The two checks below tell this apart from an uncapped list.
  ASSERT_EQ(rows.as_array().size(), 501u);
  EXPECT_EQ(rows.as_array()[499].find("label")->as_string(), "[HKCU Run] E499");
  EXPECT_EQ(rows.as_array()[500].find("path")->as_string(), "persistence-audit-cap");
}

TEST_F(PersistenceCommands, StartupApplicationsFromTheirOneScript) {
  const std::string tool = old_file("tool.exe", 30);
  // This one script delivers entries, signatures and icons together. Signatures and icons are
  // keyed by program path, so the keys must be encoded from the same `tool` string as the entry.
  const std::string answer = R"({"ok":true,"Items":[)" + entry("HKCU Run", "Tool", tool) + "," +
                             entry("StartupFolder", "Dropbox.lnk", "\\\\server\\share\\d.exe") +
                             R"(],"Approved":[],"Signatures":{)" + text(tool) +
                             R"(:{"Status":"Valid","Publisher":"CN=Vendor"}},"Icons":{)" + text(tool) + R"(:"QUJD"}})";
  const Value rows = resolved("security_startup_applications",
                              R"([{"contains":"# Startup applications:","stdout":)" + text(answer) + "}]");
  ASSERT_EQ(rows.as_array().size(), 2u);
  // The script gives bare base64; the command adds the data-URL prefix for a PNG.
  EXPECT_EQ(rows.as_array()[0].find("iconDataUrl")->as_string(), "data:image/png;base64,QUJD");
  // The shortcut's .lnk ending is removed from the displayed name.
  EXPECT_EQ(rows.as_array()[1].find("name")->as_string(), "Dropbox");
  // Without an icon the key is left out of the row altogether, not set to null.
  EXPECT_EQ(rows.as_array()[1].find("iconDataUrl"), nullptr);
}

// A PowerShell that throws makes the blocking task fail.
class ThrowingPowerShell final : public velk::PowerShellRunner {
 public:
  // The exception leaves the task's work by way of the runner, which is what makes run_blocking
  // report a failure to the commands.
  velk::Result<velk::JsonValue> run(std::string_view, const std::vector<velk::ScriptArg>&, std::uint64_t) override {
    throw std::runtime_error("worker lost");
  }
};

// Calls the handlers in this process, because an override set here could not reach a velk-invoke
// child.
TEST(PersistenceCommandsWorker, AFailedTaskGivesTheWorkerFailedRow) {
  ThrowingPowerShell ps;
  // `o` is declared after `ps` and so is destroyed first; the override never outlives the runner
  // it points to.
  velk::ScopedOverride<velk::PowerShellRunner> o(ps);
  // The sentence is written out instead of taken from kWorkerFailedReason, so a change to the
  // constant's text shows up here.
  const auto expected = std::vector<velk::posture::PersistenceItem>{velk::posture::persistence_sentinel_item(
      "Unavailable: persistence worker failed. No entries invented.")};
  EXPECT_EQ(velk::commands::security::security_persistence_audit(), expected);
  EXPECT_EQ(velk::commands::security::security_startup_applications(), expected);
}

}  // namespace
