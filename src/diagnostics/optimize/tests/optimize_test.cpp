// The insights menu and the action runner over a scripted program runner.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/optimize/optimize.h"
#include "shell/process_runner/testing/fake_program_runner.h"

namespace velk::diagnostics {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakeProgramRunner;

// The menu's order is part of the contract, as rows are checked by index and two calls must give
// equal lists.
TEST(OptimizeInsights, FiveFixedRowsOnlyTheDnsOnesCarryAnAction) {
  const auto rows = optimize_insights();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows, optimize_insights());
  // Encoding one whole row pins the JSON key names and their order. The two raw literals are
  // joined by the compiler into one string.
  EXPECT_EQ(json::encode(rows[0]),
            R"({"id":"dns","title":"Flush DNS cache","detail":"Runs `ipconfig /flushdns` (same mutation as Network )"
            R"(Analyzer).","actionId":"dns_flush","honestLabel":"Safe; fixes stale DNS after network changes."})");
  // Runs parallel to `ids` below, index by index. The first row shows that a row id and its action
  // id may differ: "dns" carries "dns_flush".
  const std::optional<std::string> actions[] = {"dns_flush", "dns_register", std::nullopt, std::nullopt, std::nullopt};
  const std::string ids[] = {"dns", "dns_register", "purge", "spotlight", "acl"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, ids[i]);
    EXPECT_EQ(rows[i].actionId, actions[i]);
  }
}

TEST(OptimizeRun, DnsActionsRunIpconfigFromSystem32) {
  FakeProgramRunner runner;
  // Declared after the fake, so it is destroyed before the runner it refers to.
  ScopedOverride<ProgramRunner> use(runner);
  const std::string ipconfig = system32_dir("ipconfig.exe");
  // The leading spaces and the trailing line break check trimming: the expected detail starts at
  // "Successfully" and ends at the full stop.
  runner.on_command(ipconfig, {"/flushdns"}, CannedRun::output("  Successfully flushed the DNS Resolver Cache.\r\n"));
  // An unsuccessful run with text on both streams, which must come back as "partial", a newline,
  // then "access denied".
  runner.on_command(ipconfig, {"/registerdns"}, CannedRun::output("partial", "access denied", 1));

  EXPECT_EQ(optimize_run("dns_flush"), (ActionResult{true, "DNS resolver cache flushed.",
                                                     "Successfully flushed the DNS Resolver Cache.",
                                                     "ipconfig /flushdns"}));
  EXPECT_EQ(optimize_run("dns_register"), (ActionResult{false, "ipconfig /registerdns did not succeed.",
                                                        "partial\naccess denied", "ipconfig /registerdns"}));
  const auto calls = runner.calls();
  // Asserted rather than expected, because the lines below index into the list and must not run
  // when it is shorter.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, ipconfig);
  EXPECT_EQ(calls[0].timeout_secs, 30u);
  EXPECT_EQ(calls[1].timeout_secs, 60u);

  FakeProgramRunner slow;
  // Overrides the runner a second time while the first override is still in scope, so the next
  // call reaches `slow`.
  ScopedOverride<ProgramRunner> use_slow(slow);
  slow.on_program(ipconfig, CannedRun::timeout());
  // A timeout comes back as an unsuccessful run, not as a runner error, so the summary is the
  // action's own failure sentence and not "ipconfig failed."
  const ActionResult late = optimize_run("dns_flush");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.summary, "ipconfig /flushdns did not succeed.");
  // The 30 in the text is the limit held in the dns_flush row of the action table.
  EXPECT_NE(late.detail.find("timed out after 30s"), std::string::npos) << late.detail;
}

TEST(OptimizeRun, RunnerFailureAndIdsThatRunNothing) {
  FakeProgramRunner runner;
  ScopedOverride<ProgramRunner> use(runner);
  // The runner gives an error instead of a run, and its text must reach the detail unchanged while
  // the command is still reported.
  runner.on_program(system32_dir("ipconfig.exe"), CannedRun::fail("failed to execute ipconfig.exe: not found"));
  EXPECT_EQ(optimize_run("dns_flush"),
            (ActionResult{false, "ipconfig failed.", "failed to execute ipconfig.exe: not found", "ipconfig /flushdns"}));
  const std::string na_detail = "See Optimize insights \xE2\x80\x94 those actions are macOS-only or intentionally unwired.";
  // The first three ids are listed as not applicable. The other four show that matching is exact:
  // upper case, a row id instead of an action id, a trailing space and an empty id are all
  // unknown, and each is echoed back as given.
  const struct {
    std::string_view id;
    ActionResult expected;
  } cases[] = {
      {"spotlight", {false, "'spotlight' is NotApplicable on Windows.", na_detail, "spotlight"}},
      {"memory_purge", {false, "'memory_purge' is NotApplicable on Windows.", na_detail, "memory_purge"}},
      {"home_acl_reset", {false, "'home_acl_reset' is NotApplicable on Windows.", na_detail, "home_acl_reset"}},
      {"DNS_FLUSH", {false, "Unknown optimize action 'DNS_FLUSH'.", "", "DNS_FLUSH"}},
      {"dns", {false, "Unknown optimize action 'dns'.", "", "dns"}},
      {"dns_flush ", {false, "Unknown optimize action 'dns_flush '.", "", "dns_flush "}},
      {"", {false, "Unknown optimize action ''.", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(optimize_run(c.id), c.expected) << c.id;
  // The single call is the dns_flush at the top of this test; the seven ids in the table added
  // none.
  EXPECT_EQ(runner.calls().size(), 1u);
}

}  // namespace
}  // namespace velk::diagnostics
