// The command runbooks: the catalogue, the Windows rule in front of the
// runner, and the result rules of one and two program runs.
#include "fleet/runbooks/command_runbooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/process_runner/testing/fake_program_runner.h"
#include "support/service.h"

namespace velk::fleet {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakeProgramRunner;

// The catalogue order is part of the contract here: ids are compared by position, and the admin
// flag and the encoded sample below also depend on an entry's index. Adding or moving a runbook
// means updating all three.
TEST(CommandRunbooks, CatalogueInItsOrder) {
  const std::vector<CommandRunbook> catalogue = command_runbook_catalogue();
  // Stops the test on a wrong count, because the loop indexes ids with the catalogue's positions
  // and a ninth entry would read past its end.
  ASSERT_EQ(catalogue.size(), 8u);
  const std::vector<std::string> ids = {"flush_dns",  "renew_dhcp",           "rebuild_spotlight", "reset_bluetooth",
                                        "reset_dock", "reset_launchservices", "reset_printing",    "rebuild_mail"};
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(catalogue[i].id, ids[i]);
    // The admin flag is tied to position: indexes 0 to 3, flush_dns to reset_bluetooth, need
    // admin, and 4 to 7 do not.
    EXPECT_EQ(catalogue[i].needsAdmin, i < 4) << ids[i];
  }
  // Pins the exact wire text of one entry: key order, no spaces, and the curly quotes and the dash
  // written as raw UTF-8 instead of escapes.
  EXPECT_EQ(json::encode(catalogue[5]),
            "{\"id\":\"reset_launchservices\",\"name\":\"Reset Launch Services\",\"changes\":\"Rebuilds the “Open "
            "With” database to fix duplicate or wrong default-app entries.\",\"undo\":\"Automatic — the database "
            "rebuilds from installed apps.\",\"needsAdmin\":false}");
}

// A runner that would start anything shows that the Windows rule alone
// decides: no macOS program reaches it, and every id answers as on Windows.
TEST(CommandRunbooks, EveryKnownIdIsRefusedByTheWindowsRuleAndNothingStarts) {
  FakeProgramRunner runner;
  runner.set_check_allowlist(false);
  runner.otherwise(CannedRun::output("started", "", 0));
  // Declared after the runner it points to, so it is destroyed first and the override never
  // outlives the fake.
  ScopedOverride<ProgramRunner> use(runner);

  struct Expected {
    std::string id, summary, detail, command;
  };
  const std::string refused = "refused to execute non-whitelisted binary: ";
  // Runbooks that run two programs expect an empty detail, while those that run one name the
  // refused binary by its full path. rebuild_mail ends earlier, at its missing index file. The
  // last row differs from a known id only in case, so it shows that ids match exactly and that an
  // unknown one carries no command.
  const std::vector<Expected> expected = {
      {"flush_dns", "Command failed to run.", "", "dscacheutil -flushcache; killall -HUP mDNSResponder"},
      {"renew_dhcp", "Command failed to run.", refused + "/usr/sbin/ipconfig", "ipconfig set en0 DHCP"},
      {"rebuild_spotlight", "Command failed to run.", refused + "/usr/sbin/mdutil", "mdutil -E /"},
      {"reset_bluetooth", "Command failed to run.", refused + "/usr/bin/killall", "killall bluetoothd"},
      {"reset_dock", "Command failed to run.", "", "killall Dock; killall Finder"},
      {"reset_launchservices", "Command failed to run.",
       refused + "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/LaunchServices.framework/"
                 "Versions/A/Support/lsregister",
       "lsregister -kill -r -domain local -domain system -domain user"},
      {"reset_printing", "Command failed to run.", refused + "/usr/bin/cancel", "cancel -a -x"},
      {"rebuild_mail", "No Mail envelope index found.", "Mail may not be configured on this account.",
       "find ~/Library/Mail -name 'Envelope Index'"},
      {"Reset_Printing", "Unknown runbook.", "No runbook with id “Reset_Printing”.", ""},
  };
  for (const Expected& e : expected) {
    const ActionResult r = run_command_runbook(e.id);
    EXPECT_EQ(r, (ActionResult{false, e.summary, e.detail, e.command})) << e.id;
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST(CommandRunbooks, RouteInterface) {
  // The key must stand alone before its colon, so "my interface" does not count. The first match
  // wins and its value ends at the next colon: "interface:en1:extra" gives en1, although en2
  // follows. Without a match, or with empty output, the answer falls back to en0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   route to: default\ndestination: default\n    interface: en7\n      flags: <UP>", "en7"},
      {"interface:en1:extra\ninterface: en2", "en1"},
      {"  gateway: 10.0.0.1\n", "en0"},
      {"", "en0"},
      {"my interface: en3", "en0"},
  };
  for (const auto& [output, iface] : cases) EXPECT_EQ(route_interface(output), iface) << output;
}

TEST(CommandRunbooks, OneProgramResults) {
  const auto ran = [](std::string out, std::string err, std::int32_t code) {
    return Result<ProgramOutput>(ProgramOutput{std::move(out), std::move(err), code, code == 0});
  };
  // An error instead of an output means the program did not start, so the error text becomes the
  // detail under a summary of its own. A program that ran and returned 1 gets the "did not
  // complete" summary instead.
  EXPECT_EQ(program_run_result(err(std::string("failed to execute x")), "Done.", "x"),
            (ActionResult{false, "Command failed to run.", "failed to execute x", "x"}));
  EXPECT_EQ(program_run_result(ran("all good", "", 0), "Done.", "x"), (ActionResult{true, "Done.", "all good", "x"}));
  EXPECT_EQ(program_run_result(ran("", "not permitted", 1), "Done.", "x"),
            (ActionResult{false, "Command did not complete — admin may be required.", "not permitted", "x"}));
  EXPECT_EQ(command_action_result(true, "s", " \n detail\t\n", "c").detail, "detail");
}

TEST(CommandRunbooks, TwoProgramResults) {
  const Result<ProgramOutput> dock_stopped(ProgramOutput{"ignored", "", 0, true});
  const Result<ProgramOutput> finder_failed(ProgramOutput{"ignored", "No matching processes", 1, false});
  const Result<ProgramOutput> refused = err(std::string("refused"));
  // The first program alone decides success and summary: the second returns 1 here and the result
  // is still ok. The detail comes from the error output, so the "ignored" standard output does not
  // appear.
  EXPECT_EQ(two_program_result(dock_stopped, finder_failed, "Dock and Finder restarted.", "k"),
            (ActionResult{true, "Dock and Finder restarted.", "No matching processes", "k"}));
  EXPECT_EQ(two_program_result(finder_failed, dock_stopped, "ok.", "k"),
            (ActionResult{false, "Command did not complete — admin may be required.", "No matching processes", "k"}));
  // A refused first program adds nothing to the detail; only the second one's error output is
  // left. This is why two refused programs give an empty detail in the table of the Windows rule
  // above.
  EXPECT_EQ(two_program_result(refused, finder_failed, "ok.", "k"),
            (ActionResult{false, "Command failed to run.", "No matching processes", "k"}));
}

}  // namespace
}  // namespace velk::fleet
