// The window application's parts over the fake shell and fake named objects:
// records, the reveal paths, the plugin gate and the resident bootstrap.
#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <velk/platform/facility.h>

#include "commands/app_shell/app_shell_commands.h"
#include "dispatch/command_table.h"
#include "dispatch/startup_gate.h"
#include "fake_file_dialog.h"
#include "fake_folders.h"
#include "fake_named_objects.h"
#include "fake_process_identity.h"
#include "fake_registry.h"
#include "fake_signin_start.h"
#include "fake_window_shell.h"
#include "lib/composition.h"
#include "lib/gui_app.h"
#include "lib/selftest.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "lib/window_permissions.h"
#include "protection/resident/resident_bootstrap.h"
#include "shell/startup_log/startup_log.h"
#include "support/version.h"
#include "velk/base/json/parse.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeWindowShell;
using velk::testing::read_file;

// A GuiApp over a fake shell with "splash" shown and "main" hidden, its
// managed states registered, and the start-up log in a temporary folder.
class WindowAppTest : public ::testing::Test {
 protected:
  // The log is redirected before the rest of the set-up, so lines written by later steps land in
  // the temporary folder. Both pages start out connected, so a test that needs an unconnected page
  // has to say so.
  WindowAppTest() {
    startup_log_store_path(log_path());
    shell->add_window("splash", true);
    shell->add_window("main", false);
    shell->set_page_connected("splash", true);
    shell->set_page_connected("main", true);
    app->attach(shell);
    app->states().manage(std::make_shared<dispatch::StartupGate>());
  }
  // Runs before the members are destroyed, so the log path is reset while the temporary folder
  // still exists and does not carry over into the next test.
  ~WindowAppTest() override { startup_log_store_path(std::nullopt); }

  fs::path log_path() const { return dir.path() / "startup.log"; }
  // Reads the whole file afresh. Lines add up over a test, so a later check also sees what earlier
  // steps logged.
  std::string log() const { return read_file(log_path()); }
  // Dereferences the lookup, so it relies on the constructor having registered the gate.
  dispatch::StartupGate& gate() { return *app->states().get<dispatch::StartupGate>(); }

  // Delivers one command as if the main page had sent it with an empty JSON object, then blocks
  // until the reply fills the future. The 60 seconds are an upper limit, not a delay.
  dispatch::Answer call(std::string name) {
    auto [reply, answer] = dispatch::Reply::with_future();
    dispatch::Call c;
    c.name = std::move(name);
    c.body = *json::parse("{}");
    c.window = "main";
    c.app = app;
    c.reply = std::move(reply);
    app::shell_deliver(std::move(c));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answer.get();
  }

  // Counts overlapping matches too, as each search resumes one character after the last hit: "aa"
  // is found twice in "aaa".
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  // Declared first and so destroyed last: the fixture lets go of the application and shell before
  // the folder goes.
  velk::testing::TempDir dir;
  std::shared_ptr<FakeWindowShell> shell = std::make_shared<FakeWindowShell>();
  // Shared because calls and the detached listener thread keep their own references, which may
  // outlast the fixture.
  std::shared_ptr<GuiApp> app = std::make_shared<GuiApp>();
};

// Compares whole strings, so key order, two-space indentation and the absence of a final newline
// are all part of the format. Adding or moving a key breaks this test.
TEST(SelftestRecords, SerialiseByteExact) {
  struct Case {
    Result<std::string> bytes;
    std::string expected;
  };
  // A time-out puts null in place of the milliseconds and adds an error as the last key. In the
  // acknowledgement records, the argument is the dialog path, and "acknowledged" is its opposite:
  // true gives acknowledged false.
  const Case cases[] = {
      {serialize_record(contract_record_visible(842, false)),
       "{\n  \"ok\": true,\n  \"msToVisible\": 842,\n  \"usedFallback\": false,\n  \"webview2\": \"(unavailable)\",\n"
       "  \"version\": \"" + std::string(kProductVersion) + "\",\n  \"contract\": \"velk-startup-contract-v1\"\n}"},
      {serialize_record(contract_record_timeout(true)),
       "{\n  \"ok\": false,\n  \"msToVisible\": null,\n  \"usedFallback\": true,\n  \"webview2\": \"(unavailable)\",\n"
       "  \"version\": \"" + std::string(kProductVersion) + "\",\n  \"contract\": \"velk-startup-contract-v1\",\n"
       "  \"error\": \"main window not visible within 15s\"\n}"},
      {serialize_record(second_instance_ack_record(false)),
       "{\n  \"ok\": true,\n  \"acknowledged\": true,\n  \"dialogPath\": false,\n  \"dialogSuppressed\": true,\n"
       "  \"version\": \"" + std::string(kProductVersion) + "\",\n  \"contract\": \"velk-startup-contract-v1\"\n}"},
      {serialize_record(second_instance_ack_record(true)),
       "{\n  \"ok\": true,\n  \"acknowledged\": false,\n  \"dialogPath\": true,\n  \"dialogSuppressed\": true,\n"
       "  \"version\": \"" + std::string(kProductVersion) + "\",\n  \"contract\": \"velk-startup-contract-v1\"\n}"},
  };
  for (const auto& c : cases) {
    // The result must hold a value before the next line may dereference it.
    ASSERT_TRUE(c.bytes.ok());
    EXPECT_EQ(*c.bytes, c.expected);
  }
}

// Fractions are dropped, never rounded up: 1,999,999,999 ns is 1999.999999 ms and gives 1999, and
// anything under one millisecond gives 0.
TEST(SelftestRecords, ElapsedTimeIsWholeMillisecondsRoundedDown) {
  using namespace std::chrono;
  EXPECT_EQ(whole_milliseconds(nanoseconds(1'999'999'999)), 1999u);
  EXPECT_EQ(whole_milliseconds(nanoseconds(999'999)), 0u);
  EXPECT_EQ(whole_milliseconds(seconds(9) + milliseconds(12)), 9012u);
}

TEST_F(WindowAppTest, RecordWriterCodesAndMissingFolders) {
  const fs::path nested = dir.path() / "a" / "b" / "result.json";
  // Neither "a" nor "b" exists yet, so the writer has to create both folders before it can write.
  EXPECT_EQ(write_startup_contract(nested, contract_record_visible(5, false), true), 0);
  EXPECT_EQ(read_file(nested), *serialize_record(contract_record_visible(5, false)));
  // The same path is replaced, not appended to. The last argument picks the exit code of a
  // successful write: true gives 0, false gives 1.
  EXPECT_EQ(write_startup_contract(nested, contract_record_timeout(false), false), 1);
  EXPECT_EQ(read_file(nested), *serialize_record(contract_record_timeout(false)));
  // This record says it was not acknowledged, yet the code is 0: for acknowledgements the code
  // tells only whether the write worked.
  EXPECT_EQ(write_second_instance_ack(dir.path() / "ack.json", second_instance_ack_record(true)), 0);

  // A folder in the way: not written, code 2 whatever the record says.
  fs::create_directories(dir.path() / "taken");
  EXPECT_EQ(write_startup_contract(dir.path() / "taken", contract_record_visible(1, false), true), 2);
  EXPECT_EQ(write_second_instance_ack(dir.path() / "taken", second_instance_ack_record(false)), 2);
  // One line from each of the two writers. The successful writes above add none.
  EXPECT_EQ(count(log(), "] selftest write failed: "), 2u) << log();
}

TEST_F(WindowAppTest, SelftestPollSeesVisibleMainOrTimesOut) {
  const fs::path out = dir.path() / "r.json";
  // Hidden main: a time-out (a short deadline stands in for 15 s).
  EXPECT_EQ(startup_selftest_run(*app, out, std::chrono::milliseconds(250)), 1);
  // The error text is fixed. It says 15s even though this run gave up after 250 ms.
  EXPECT_NE(read_file(out).find("\"error\": \"main window not visible within 15s\""), std::string::npos);
  EXPECT_NE(log().find("] selftest timeout waiting for visible main\n"), std::string::npos);

  // Shown but its page not connected still counts as not visible.
  ASSERT_TRUE(shell->show("main").ok());
  // Isolates the page connection: the window itself is shown, so the missing page alone causes
  // this time-out.
  shell->set_page_connected("main", false);
  EXPECT_EQ(startup_selftest_run(*app, out, std::chrono::milliseconds(150)), 1);

  shell->set_page_connected("main", true);
  // Set by hand to show that the record and the log line take the flag from the gate. No fallback
  // runs in this test.
  gate().used_fallback.store(true);
  // Here 15 seconds is the most the poll may take. It returns as soon as it sees the window
  // visible with its page connected.
  EXPECT_EQ(startup_selftest_run(*app, out, std::chrono::seconds(15)), 0);
  const std::string record = read_file(out);
  EXPECT_NE(record.find("\"ok\": true"), std::string::npos) << record;
  EXPECT_NE(record.find("\"usedFallback\": true"), std::string::npos) << record;
  // The file still held a time-out record before this run, so this also shows that nothing of the
  // old content remains.
  EXPECT_EQ(record.find("error"), std::string::npos) << record;
  EXPECT_NE(log().find(" used_fallback=true\n"), std::string::npos) << log();
}

// The main window is revealed by the first command while the splash is still open. The second one
// then closes the splash, and the single log line proves that it does not reveal again.
TEST_F(WindowAppTest, MainReadyThenSplashCompleteRevealsOnce) {
  EXPECT_TRUE(call("main_ready").resolved());
  EXPECT_TRUE(app->is_visible("main"));
  EXPECT_TRUE(shell->window_exists("splash"));
  // The answer carries JSON text, so the command's empty result is the four characters null, not
  // an empty string.
  EXPECT_EQ(call("splash_complete"), (dispatch::Answer{dispatch::Answer::Kind::Resolved, "null"}));
  EXPECT_FALSE(shell->window_exists("splash"));
  EXPECT_EQ(count(log(), "] main window revealed\n"), 1u) << log();
  // The splash already gone: nothing to close, still null.
  EXPECT_EQ(call("splash_complete").json, "null");
}

// The opposite order to the test above. Closing the splash is not enough for a reveal while the
// main page has not reported ready, so the gate stays unclaimed and main_ready does the reveal
// later.
TEST_F(WindowAppTest, SplashCompleteFirstLeavesMainHiddenUntilMainReady) {
  EXPECT_TRUE(call("splash_complete").resolved());
  EXPECT_FALSE(shell->window_exists("splash"));
  EXPECT_FALSE(app->is_visible("main"));
  EXPECT_FALSE(gate().revealed.load());
  EXPECT_TRUE(call("main_ready").resolved());
  EXPECT_TRUE(app->is_visible("main"));
}

TEST_F(WindowAppTest, SplashThatCannotCloseFailsTheCommandWithoutReveal) {
  // With the page already ready, a successful close would be followed by the reveal. The scripted
  // failure is then the only thing that holds it back.
  gate().main_page_ready.store(true);
  // The fake's failures are keyed by action and window label, so only closing the splash fails.
  shell->failing.insert("close splash");
  dispatch::Answer a = call("splash_complete");
  EXPECT_FALSE(a.resolved());
  // The error arrives as a JSON string, which is why the quotes are part of the expected text.
  EXPECT_EQ(a.json, "\"scripted failure\"");
  // A failed close must leave the reveal unclaimed, so that another path can still perform it.
  EXPECT_FALSE(gate().revealed.load());
}

TEST_F(WindowAppTest, SplashFallbackRevealsOnlyWhenNothingClaimed) {
  // A zero delay makes the fallback act at once on this thread, so the results can be checked
  // without waiting. It does not need the main page to be ready.
  splash_fallback(app, std::chrono::milliseconds(0));
  EXPECT_FALSE(shell->window_exists("splash"));
  EXPECT_TRUE(gate().used_fallback.load());
  EXPECT_TRUE(app->is_visible("main"));
  EXPECT_NE(log().find("] fallback fired\n"), std::string::npos);
  // main_ready after the fallback logs its name and reveals nothing more.
  EXPECT_TRUE(call("main_ready").resolved());
  // Still one line in total: the fallback claimed the reveal, so main_ready found nothing left to
  // claim.
  EXPECT_EQ(count(log(), "] main window revealed\n"), 1u) << log();
}

// main_ready has claimed the reveal, so the fallback neither sets its flag nor logs that it fired.
// It still has to remove a splash that was left open.
TEST_F(WindowAppTest, SplashFallbackAfterMainReadyOnlyClosesTheSplash) {
  EXPECT_TRUE(call("main_ready").resolved());
  splash_fallback(app, std::chrono::milliseconds(0));
  EXPECT_FALSE(shell->window_exists("splash"));
  EXPECT_FALSE(gate().used_fallback.load());
  EXPECT_EQ(log().find("fallback fired"), std::string::npos);
}

TEST_F(WindowAppTest, RevealSignalRevealsEvenAfterTheClaim) {
  // Takes the claim without showing anything. The main window is then still hidden, and a path
  // that respected the claim would leave it so.
  ASSERT_TRUE(gate().claim_reveal());
  // An explicit signal ignores the claim, unlike the timed fallback, and also closes the splash.
  handle_reveal_signal(app);
  EXPECT_FALSE(shell->window_exists("splash"));
  EXPECT_TRUE(app->is_visible("main"));
  EXPECT_NE(log().find("] reveal signalled\n"), std::string::npos);
}

TEST_F(WindowAppTest, RevealHandshakeOverNamedObjects) {
  // Leaked on purpose: the listener thread keeps using it after the test.
  static auto* objects = new platform::testing::FakeNamedObjects();
  // Redirects the named objects to the fake, so a running copy of the application on the same
  // machine cannot affect the outcome.
  platform::ScopedOverride<platform::NamedObjects> use(*objects);

  // Both calls come from this process but share one set of named objects, so the second plays the
  // part of a second instance.
  EXPECT_TRUE(acquire_single_instance());
  EXPECT_FALSE(acquire_single_instance());
  // No listener yet: not acknowledged at once, without the 3 s wait.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_reveal_from_first_instance());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  // The thread captures its own reference by value. It is detached and never joined, so a
  // reference to the fixture's member would dangle once the test ends.
  std::thread([a = app] { reveal_listener(a); }).detach();
  bool acknowledged = false;
  // The thread may not be listening yet, so a refused request is repeated. The pauses add up to at
  // most 200 × 20 ms, or 4 seconds, before the test gives up.
  for (int i = 0; i < 200 && !acknowledged; ++i) {
    acknowledged = request_reveal_from_first_instance();
    if (!acknowledged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(acknowledged);
  // The acknowledgement alone does not show the window. The work waiting in the fake shell has to
  // run on this thread before visibility can be checked.
  shell->run_pending();
  EXPECT_TRUE(app->is_visible("main"));
  EXPECT_NE(log().find("] reveal signalled\n"), std::string::npos);
}

TEST_F(WindowAppTest, PluginCallsPassThePermissionGate) {
  const ShellPermissionTable permissions = build_shell_permission_table();
  ASSERT_TRUE(app->plugins().add("opener").ok());
  // A plugin name can be registered only once, and the second attempt reports an error.
  EXPECT_FALSE(app->plugins().add("opener").ok());
  struct Case {
    std::string name;
    nlohmann::json args;
    bool resolved;
    nlohmann::json value;
  };
  // The cases stop at different stages. The first has no grant. The second passes and is answered.
  // The third has a grant, but its address lies outside the opener scope. The fourth has a grant
  // too, but no updater plugin was added, so it is reported as not found.
  const Case cases[] = {
      {"plugin:window|show", {}, false, "Command plugin:window|show not allowed by ACL"},
      {"plugin:app|version", {}, true, std::string(kProductVersion)},
      {"plugin:opener|open_url", {{"url", "https://elsewhere.example/x"}}, false,
       "Not allowed to open url https://elsewhere.example/x"},
      {"plugin:updater|check", {}, false, "Command plugin:updater|check not found"},
  };
  for (const auto& c : cases) {
    // The reply callback refers to this local promise. Waiting for its future below keeps the
    // promise alive until the reply has come.
    std::promise<std::pair<bool, nlohmann::json>> got;
    platform::InvokeCall call{c.name, false, c.args.dump(), {}, "splash",
                              platform::InvokeReply([&](bool r, std::string v) {
                                got.set_value({r, nlohmann::json::parse(v)});
                              })};
    handle_plugin_call(*app, permissions, std::move(call));
    auto [resolved, value] = got.get_future().get();
    EXPECT_EQ(resolved, c.resolved) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST_F(WindowAppTest, TheDialogPluginAnswersWithThePathNullOrUnavailable) {
  const ShellPermissionTable permissions = build_shell_permission_table();
  ASSERT_TRUE(app->plugins().add("dialog").ok());
  platform::testing::FakeFileDialog chooser;
  platform::ScopedOverride<platform::FileDialog> over(chooser);
  // Hides the fixture's helper of the same name. Plugin calls go through the permission table and
  // plugin handler instead of the command dispatcher.
  const auto call = [&](const std::string& name, const nlohmann::json& args) {
    std::promise<std::pair<bool, nlohmann::json>> got;
    platform::InvokeCall c{name, false, args.dump(), {}, "main",
                           platform::InvokeReply([&](bool r, std::string v) {
                             got.set_value({r, nlohmann::json::parse(v)});
                           })};
    handle_plugin_call(*app, permissions, std::move(c));
    return got.get_future().get();
  };
  chooser.answer = {.outcome = platform::FileDialogOutcome::Chosen, .text = "/home/tech/Client Files"};
  EXPECT_EQ(call("plugin:dialog|open", {{"title", "Choose folder to scan"}, {"directory", true}}),
            std::make_pair(true, nlohmann::json("/home/tech/Client Files")));
  // Cancelling is a normal outcome: the call resolves, with null in place of a path.
  chooser.answer = {.outcome = platform::FileDialogOutcome::Cancelled, .text = ""};
  EXPECT_EQ(call("plugin:dialog|save", {{"title", "Choose where to put this item back"}, {"defaultPath", "a/report.pdf"}}),
            std::make_pair(true, nlohmann::json(nullptr)));
  // A chooser that cannot be shown rejects the call, which lets the page tell it apart from a
  // cancel. The reason is put in brackets at the end of the message.
  chooser.answer = {.outcome = platform::FileDialogOutcome::Unavailable, .text = "no session bus"};
  const auto [resolved, value] = call("plugin:dialog|open", {{"title", "t"}});
  EXPECT_FALSE(resolved);
  EXPECT_EQ(value, "Unavailable: no file chooser on this desktop (no session bus)");
  const auto seen = chooser.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, platform::FileDialogKind::OpenFolder);
  EXPECT_EQ(seen[0].title, "Choose folder to scan");
  EXPECT_EQ(seen[1].kind, platform::FileDialogKind::Save);
  // Only the last part of the proposed path reaches the chooser: "a/report.pdf" becomes
  // "report.pdf".
  EXPECT_EQ(seen[1].default_name, "report.pdf");
}

TEST_F(WindowAppTest, TheFilePluginWorksInItsScopeAndOnFilesPickedInTheChooser) {
  const ShellPermissionTable permissions = build_shell_permission_table();
  ASSERT_TRUE(app->plugins().add("dialog").ok());
  ASSERT_TRUE(app->plugins().add("fs").ok());
  platform::testing::FakeFileDialog chooser;
  platform::ScopedOverride<platform::FileDialog> over(chooser);
  platform::testing::FakeFolders places(dir.path());
  platform::ScopedOverride<platform::Folders> use_places(places);
  // Downloads lies inside the file scope and Documents outside it, so the same commands can be
  // tried on both sides of the boundary.
  const fs::path downloads = dir.path() / "Downloads";
  const fs::path documents = dir.path() / "Documents";
  fs::create_directories(documents);
  // When raw bytes are given, the call is marked as raw and carries them beside its JSON
  // arguments. Without them, the body is the JSON alone.
  const auto call = [&](const std::string& name, const nlohmann::json& args, std::optional<std::string> raw = {}) {
    std::promise<std::pair<bool, nlohmann::json>> got;
    platform::InvokeCall c{name, raw.has_value(), args.dump(), raw.value_or(""), "main",
                           platform::InvokeReply([&](bool r, std::string v) {
                             got.set_value({r, nlohmann::json::parse(v)});
                           })};
    handle_plugin_call(*app, permissions, std::move(c));
    return got.get_future().get();
  };
  // Stands for a completed write and also for a cancelled chooser, as both resolve with null.
  const auto ok = std::make_pair(true, nlohmann::json(nullptr));

  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "download"}}),
            std::make_pair(true, nlohmann::json(downloads.string())));
  const std::string report = (downloads / "VELK-machine-profile-2026-12-19.json").string();
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", report}, {"contents", "{\n  \"a\": 1\n}"}}), ok);
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", report}}), std::make_pair(true, nlohmann::json("{\n  \"a\": 1\n}")));
  const std::string pdf = (downloads / "r.pdf").string();
  // The length is given because the data contains a zero byte, where a plain literal would end:
  // four characters, the zero and one more make 6.
  EXPECT_EQ(call("plugin:fs|write_file", {{"path", pdf}}, std::string("%PDF\0\x01", 6)), ok);
  EXPECT_EQ(read_file(downloads / "r.pdf"), std::string("%PDF\0\x01", 6));
  // A JSON body is no file's bytes.
  EXPECT_FALSE(call("plugin:fs|write_file", {{"path", pdf}}).first);

  // Outside the scope: refused, nothing written, until the user picks it.
  const std::string elsewhere = (documents / "handover.json").string();
  const auto refused = call("plugin:fs|write_text_file", {{"path", elsewhere}, {"contents", "x"}});
  EXPECT_FALSE(refused.first);
  EXPECT_TRUE(refused.second.get<std::string>().starts_with("Not allowed: " + elsewhere)) << refused.second;
  EXPECT_FALSE(fs::exists(elsewhere));
  // A cancelled chooser must admit nothing, although the path it proposed has the same file name
  // as the refused one.
  chooser.cancel_next();
  EXPECT_EQ(call("plugin:dialog|save", {{"title", "Export"}, {"defaultPath", "handover.json"}}), ok);
  EXPECT_FALSE(call("plugin:fs|write_text_file", {{"path", elsewhere}, {"contents", "x"}}).first);
  chooser.choose_path(elsewhere);
  EXPECT_EQ(call("plugin:dialog|save",
                 {{"title", "Export"},
                  {"defaultPath", "handover.json"},
                  {"filters", {{{"name", "VELK Handover"}, {"extensions", {"json", "*.bak", "a/b", ""}}},
                               {{"name", "Nothing usable"}, {"extensions", {"/"}}}}}}),
            std::make_pair(true, nlohmann::json(elsewhere)));
  // The very call that was refused twice now succeeds, because the user's choice admitted this
  // exact path.
  EXPECT_EQ(call("plugin:fs|write_text_file", {{"path", elsewhere}, {"contents", "bundle"}}), ok);
  EXPECT_EQ(read_file(elsewhere), "bundle");
  // One file to open, nested in `options` as well; picked, it reads.
  const std::string imported = (documents / "in.json").string();
  ASSERT_TRUE(velk::testing::write_file(imported, "{}"));
  // The file exists, so the refusal comes from the scope and not from a failed read.
  EXPECT_FALSE(call("plugin:fs|read_text_file", {{"path", imported}}).first);
  chooser.choose_path(imported);
  EXPECT_EQ(call("plugin:dialog|open",
                 {{"options", {{"title", "Import"}, {"directory", false}, {"multiple", false},
                               {"filters", {{{"name", "VELK Handover"}, {"extensions", {"json"}}}}}}}}),
            std::make_pair(true, nlohmann::json(imported)));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", imported}}), std::make_pair(true, nlohmann::json("{}")));
  // A picked folder admits nothing below it.
  chooser.choose_path(documents.string());
  call("plugin:dialog|open", {{"title", "Choose folder to scan"}, {"directory", true}});
  EXPECT_FALSE(call("plugin:fs|write_text_file", {{"path", (documents / "x.txt").string()}, {"contents", "x"}}).first);

  const auto seen = chooser.requests();
  // The cancelled save counts as a request, so index 1 is the save in which a path was chosen.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].kind, platform::FileDialogKind::Save);
  // The second filter is dropped whole, since its only extension was unusable.
  ASSERT_EQ(seen[1].filters.size(), 1u);
  EXPECT_EQ(seen[1].filters[0].name, "VELK Handover");
  // "*.bak" loses its wildcard and dot, while "a/b" and the empty string are left out.
  EXPECT_EQ(seen[1].filters[0].extensions, (std::vector<std::string>{"json", "bak"}));
  EXPECT_EQ(seen[2].kind, platform::FileDialogKind::OpenFile);
  EXPECT_EQ(seen[2].title, "Import");
  EXPECT_EQ(seen[2].filters.size(), 1u);
  EXPECT_EQ(seen[3].kind, platform::FileDialogKind::OpenFolder);
}

TEST_F(WindowAppTest, FailedResidentBootstrapSwitchesStartAtLoginOffAndIsLogged) {
  const fs::path prefs = dir.path() / "prefs" / "resident-prefs.json";
  velk::testing::ScopedEnv env;
  env.set("VELK_RESIDENT_PREFS", prefs.string());
  // Cleared so that a value inherited from the environment running the tests cannot influence the
  // bootstrap.
  env.unset("VELK_RESIDENT_DISABLE");
  platform::testing::FakeRegistry registry;
  registry.fail_writes("access denied");
  platform::testing::FakeProcessIdentity identity;
  // Neither the sign-in task nor the Run value can be made.
  platform::testing::FakeSigninStart signin;
  // One refused launch, with exit code 1 and an error text, is scripted for both ways of starting
  // at sign-in.
  platform::LaunchOutcome denied;
  denied.exit_code = 1;
  denied.stderr_bytes = "ERROR: Access is denied.";
  signin.script(platform::testing::FakeSigninStart::Op::CreateTask, denied);
  signin.script(platform::testing::FakeSigninStart::Op::SetRun, denied);
  platform::ScopedOverride<platform::Registry> r(registry);
  platform::ScopedOverride<platform::ProcessIdentity> p(identity);
  platform::ScopedOverride<platform::SigninStart> s(signin);
  ASSERT_TRUE(write_resident_prefs({true, true, false}).ok());

  run_resident_bootstrap();
  // Loaded again from the saved file: the failure switches start-at-login off, but the user's
  // acceptance of the disclosure survives.
  const ResidentPrefs after = load_resident_prefs();
  EXPECT_TRUE(after.disclosure_accepted);
  EXPECT_FALSE(after.start_at_login);
  EXPECT_FALSE(after.background_auto_quarantine);
  EXPECT_NE(log().find("] resident bootstrap failed: "), std::string::npos) << log();

  // Switched off now: the next bootstrap has nothing to do.
  run_resident_bootstrap();
  // The log still holds the first failure, so a second failed attempt would raise this count to 2.
  EXPECT_EQ(count(log(), "resident bootstrap failed"), 1u);
}

}  // namespace
}  // namespace velk::app
