// The Wi-Fi scan from script answers and adapter readings, and the
// surveyor's fixed records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/network/network.h"
#include "diagnostics/wifi/wifi.h"
#include "fake_network_config.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"

namespace velk::diagnostics {
namespace {

using velk::testing::CannedRun;

// Parses a fixture into the Result that wifi_scan_from takes. EXPECT_TRUE records a bad fixture
// without ending the test, so the error returned in that case keeps callers from reading a value
// that is not there.
Result<JsonValue> answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? Result<JsonValue>(*v) : Result<JsonValue>(err("bad fixture"));
}

// Takes wifi_scan_from through its branches, one row each, from an error result down to a named
// network. The Ghost row shows that a name is ignored once HasWifi is false. In the last row
// Description is the number 7, which reads as empty text and leaves "(, link 300 Mbps)" in the
// note.
TEST(WifiScan, NotesForEveryOutcome) {
  const struct {
    Result<JsonValue> answer;
    bool supported;
    std::string ssid;
    std::string note;
  } cases[] = {
      {err(std::string("PowerShell failed (code -1): (timed out after 30s \xE2\x80\x94 process stopped)")), false, "",
       "This check did not complete in time. Nearby networks were not checked."},
      {err(std::string("failed to execute powershell.exe: No such file")), false, "",
       "We could not read Wi-Fi information. Nearby networks were not checked."},
      {answer(R"({"ok":false,"__error":"x"})"), false, "",
       "Unavailable: Wi-Fi query failed. Nearby networks were not checked."},
      {answer(R"({"ok":true,"HasWifi":false,"Ssid":"Ghost"})"), false, "",
       "No active wireless adapter was found. Nearby networks were not checked."},
      {answer(R"({"ok":true,"HasWifi":true,"Alias":"Wi-Fi","Ssid":"","LinkSpeed":"300 Mbps","Description":"Intel AX201"})"),
       false, "",
       "Wireless adapter Wi-Fi is up (Intel AX201) but no profile name was returned. Signal strength, channel, and "
       "nearby networks were not checked."},
      {answer(R"({"ok":true,"HasWifi":true,"Alias":"Wi-Fi","Ssid":"Home","LinkSpeed":"300 Mbps","Description":7})"),
       true, "Home",
       "Current profile \xE2\x80\x9CHome\xE2\x80\x9D on Wi-Fi (, link 300 Mbps). Signal strength, channel, and "
       "nearby networks were not checked."},
  };
  for (const auto& c : cases) {
    const WifiScan s = wifi_scan_from(c.answer);
    EXPECT_EQ(s.supported, c.supported);
    EXPECT_EQ(s.currentSsid, c.ssid);
    EXPECT_EQ(s.note, c.note);
    // A scan yields a name, a flag and a note at most. These three stay empty even in the row that
    // finds a network.
    EXPECT_TRUE(s.currentRssi.empty() && s.currentChannel.empty() && s.networks.empty());
  }
  EXPECT_EQ(wifi_scan_worker_failed().note, "Unavailable: Wi-Fi worker failed.");
}

TEST(WifiScan, AdaptersOfThisMachineElseTheScript) {
  platform::testing::FakeNetworkConfig net;
  velk::testing::FakePowerShellRunner shell;
  // Declared after the fakes, so both overrides are destroyed before the objects they refer to.
  ScopedOverride<platform::NetworkConfig> n(net);
  ScopedOverride<PowerShellRunner> s(shell);
  // The fake network configuration gives no adapter list yet, so the worker has to fall back to
  // this script answer.
  shell.on_script(kWifiScanScript, CannedRun::output(R"({"ok":true,"HasWifi":false})"));
  EXPECT_EQ(wifi_scan_worker().note, "No active wireless adapter was found. Nearby networks were not checked.");
  ASSERT_EQ(shell.calls().size(), 1u);
  EXPECT_EQ(shell.calls()[0].timeout_secs, 30u);

  // With a list present the script is not run. wlan1 comes first but is down, so wlan0 is the
  // adapter reported.
  net.wireless = std::vector<platform::WirelessAdapter>{{"wlan1", "iwlwifi", "", false},
                                                        {"wlan0", "iwlwifi", "866 Mbps", true}};
  const WifiScan up = wifi_scan_worker();
  // An adapter that is up is not enough for supported: the adapter list carries no network name,
  // and the flag follows the name.
  EXPECT_FALSE(up.supported);
  EXPECT_EQ(up.note,
            "Wireless adapter wlan0 is up (iwlwifi) but no profile name was returned. Signal strength, channel, and "
            "nearby networks were not checked.");
  // An empty list still counts as an answer. It means no adapter, and does not send the worker
  // back to the script.
  net.wireless = std::vector<platform::WirelessAdapter>{};
  EXPECT_EQ(wifi_scan_worker().note, "No active wireless adapter was found. Nearby networks were not checked.");
  // Still the single call made before the list was set.
  EXPECT_EQ(shell.calls().size(), 1u);
}

TEST(WifiSurveyor, DestinationsSurveyAndRuns) {
  const auto table = survey_destinations();
  ASSERT_EQ(table.size(), 4u);
  for (const auto& d : table) {
    EXPECT_TRUE(is_valid_host(d.host)) << d.host;
    EXPECT_EQ(d.url.has_value(), d.id == "apple_captive");
  }
  // Pins the key order and the url written as null, not left out, for a destination without one.
  const std::string first = json::encode(table.front());
  EXPECT_EQ(first, R"j({"id":"cloudflare_dns","label":"Cloudflare DNS (1.1.1.1)","host":"1.1.1.1","url":null,"kinds":["latency"]})j");
  EXPECT_EQ(table[3].kinds, (std::vector<std::string>{"latency", "throughput"}));

  // The failure record is built from the ordinary survey, so the destination table survives while
  // the other notes are cleared.
  const WifiSurvey failed = wifi_survey_worker_failed("task 4 panicked");
  EXPECT_EQ(failed.summary, "Wi-Fi survey worker failed: task 4 panicked");
  EXPECT_EQ(failed.radio.note, "task 4 panicked");
  EXPECT_EQ(failed.radio.source, "error");
  EXPECT_TRUE(failed.congestion.note.empty() && failed.platformNote.empty());
  EXPECT_EQ(failed.allowedDestinations, table);

  // An id outside the table is not rejected; it is echoed in a run that is not ok.
  const SurveyRunResult run = survey_run_worker("latency", "not_in_table");
  EXPECT_FALSE(run.ok || run.logged || run.run.ok);
  EXPECT_EQ(run.run.destinationId, "not_in_table");
  // rfind from position 0 is a prefix test; the rest of the id comes from the clock.
  EXPECT_EQ(run.run.id.rfind("run-", 0), 0u);
  // Unset measurements must appear as null in this order. The expected text stops at ranAt because
  // its value changes with each run.
  const std::string written = json::encode(run.run);
  EXPECT_NE(written.find(R"("latencyAvgMs":null,"latencyMinMs":null,"latencyMaxMs":null,"jitterMs":null,"lossPct":null,"throughputMbps":null,"bytesTransferred":null,"durationMs":null,"ranAt":)"),
            std::string::npos)
      << written;
  const SurveyRunResult broken = survey_run_worker_failed("boom");
  EXPECT_TRUE(broken.run.id.empty() && broken.run.kind.empty() && broken.run.host.empty());
  EXPECT_EQ(broken.run.summary, "Worker failed: boom");
}

}  // namespace
}  // namespace velk::diagnostics
