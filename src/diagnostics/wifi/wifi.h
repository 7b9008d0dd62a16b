// The wireless side of the Network Analyzer: the scan of the active adapter
// and the Wi-Fi surveyor's records (the destination table, the survey, runs
// and walk samples). The surveyor's measurements are not wired on this
// product's platforms: its commands answer fixed records that say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/platform/network_config.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

// An entry of WifiScan::networks, with its readings held as text. The scan functions of this
// module leave that list empty.
struct WifiNetwork {
  std::string ssid, rssi, channel, security;
  bool operator==(const WifiNetwork&) const = default;
};

// The result of one scan. The defaults already describe an unsuccessful one, so an early return
// needs to set only the note. Equality covers every field, including the display text.
struct WifiScan {
  // True exactly when the scan found a network name; an active adapter without a name leaves it
  // false.
  bool supported = false;
  std::string currentSsid;
  // Stays empty along with currentChannel and networks, and the notes tell the user that these
  // were not checked.
  std::string currentRssi;
  std::string currentChannel;
  std::vector<WifiNetwork> networks;
  std::string note;
  bool operator==(const WifiScan&) const = default;
};

// A row of the table that survey_destinations builds. Runs refer to it by id, while label is for
// display.
struct SurveyDestination {
  std::string id;
  std::string label;
  std::string host;
  // Set only for the destination that also lists throughput; the latency-only rows have none, and
  // it is then encoded as null.
  std::optional<std::string> url;
  // The run kinds offered for this host: "latency", and for the captive-portal row "throughput"
  // too.
  std::vector<std::string> kinds;
  bool operator==(const SurveyDestination&) const = default;
};

// One radio reading, used both in the survey and in each walk sample. Numbers are optional so that
// a missing reading differs from a measured 0; missing texts are empty strings instead.
struct WifiRadio {
  bool ok = false;
  std::string ssid;
  std::string bssid;
  std::optional<std::int32_t> rssiDbm;
  std::optional<std::int32_t> noiseDbm;
  std::optional<std::int32_t> channel;
  std::optional<std::int32_t> channelBandGhz;
  std::optional<double> txRateMbps;
  std::string phyMode;
  std::string security;
  std::string note;
  // "Unavailable" in the ordinary survey and "error" when its worker failed, which tells the two
  // apart without parsing the note.
  std::string source;
  bool operator==(const WifiRadio&) const = default;
};

// Unlike WifiRadio, signal and channel are plain numbers here and start at 0; only the band can be
// absent.
struct NearbyNetwork {
  std::string ssid;
  std::int32_t rssiDbm = 0;
  std::int32_t channel = 0;
  std::optional<std::int32_t> channelBandGhz;
  bool operator==(const NearbyNetwork&) const = default;
};

// While available is false, the zero counts are defaults and not the result of counting.
struct ChannelCongestion {
  bool available = false;
  std::optional<std::int32_t> currentChannel;
  std::uint32_t networksOnCurrent = 0;
  std::uint32_t nearbyCount = 0;
  std::vector<NearbyNetwork> nearby;
  std::string note;
  bool operator==(const ChannelCongestion&) const = default;
};

// Holds a whole WifiRadio by value, so a sample keeps its own readings whatever the survey's radio
// later contains.
struct WalkSample {
  std::string id;
  std::string locationLabel;
  std::string sampledAt;
  WifiRadio radio;
  bool operator==(const WalkSample&) const = default;
};

// One connectivity run. The workers here set texts and a time but no measurement, so ok stays
// false and the optional numbers are encoded as null. Adding a field means adding it to the
// RecordShape below as well, or it will not appear in the JSON.
struct SurveyRun {
  std::string id;
  std::string kind;
  // The id the caller asked for, kept even when it matches no row of the destination table.
  std::string destinationId;
  std::string host;
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command;
  std::optional<double> latencyAvgMs;
  std::optional<double> latencyMinMs;
  std::optional<double> latencyMaxMs;
  std::optional<double> jitterMs;
  std::optional<double> lossPct;
  std::optional<double> throughputMbps;
  std::optional<std::uint64_t> bytesTransferred;
  std::optional<std::uint64_t> durationMs;
  // Set by the ordinary and the failed worker alike, so a failed run also has a time.
  std::string ranAt;
  bool operator==(const SurveyRun&) const = default;
};

// The complete surveyor record. The workers fill the destination table even when ok is false, and
// leave walkSamples and recentRuns empty.
struct WifiSurvey {
  bool ok = false;
  std::string summary;
  WifiRadio radio;
  ChannelCongestion congestion;
  std::vector<SurveyDestination> allowedDestinations;
  std::vector<WalkSample> walkSamples;
  std::vector<SurveyRun> recentRuns;
  std::string platformNote;
  std::string scannedAt;
  bool operator==(const WifiSurvey&) const = default;
};

// Has its own ok beside run.ok. The workers leave both false, and logged too, so read the reason
// from run.summary or run.detail.
struct SurveyRunResult {
  bool ok = false;
  SurveyRun run;
  bool logged = false;
  bool operator==(const SurveyRunResult&) const = default;
};

// The destination table's hosts and the captive-portal page.
inline constexpr std::string_view kCloudflareDnsHost = "1.1.1.1";
inline constexpr std::string_view kGoogleDnsHost = "8.8.8.8";
inline constexpr std::string_view kQuad9DnsHost = "9.9.9.9";
// Also the host part of the URL below; the two must be changed together, or the latency and
// throughput entries would name different servers.
inline constexpr std::string_view kCaptivePortalHost = "captive.apple.com";
inline constexpr std::string_view kCaptivePortalUrl = "http://captive.apple.com/hotspot-detect.html";

// In seconds. A script stopped at this limit reports an error containing "timed out", which
// wifi_scan_from turns into its own note.
inline constexpr std::uint64_t kWifiScanTimeoutSecs = 30;
// The extern matters: a const at namespace scope is otherwise local to its source file, and the
// definition in wifi.cpp would not be visible elsewhere.
extern const std::string_view kWifiScanScript;

// The text the walk-sample command fails with.
inline constexpr std::string_view kWalkSampleUnavailable =
    "Unavailable \xE2\x80\x94 Windows Wi-Fi walk sample not implemented this phase.";

// ---- the scan ----------------------------------------------------------------

// This machine's adapters as the answer the scan script would have printed:
// the first that is up; no network name is read here.
JsonValue wifi_answer_of(const std::vector<platform::WirelessAdapter>& adapters);
// Takes either source's answer and does no I/O of its own, so each outcome can be tested from a
// JSON text. It accepts errors and malformed answers and turns them into a note.
WifiScan wifi_scan_from(const Result<JsonValue>& answer);
// The platform's adapters where it gives them, else the script. Blocking.
WifiScan wifi_scan_worker();
// For a caller whose scan worker gave no result. It takes no reason, so the note is always the
// same.
WifiScan wifi_scan_worker_failed();

// ---- the surveyor --------------------------------------------------------------

std::vector<SurveyDestination> survey_destinations();
WifiSurvey wifi_survey_worker();
// The reason goes unchanged into radio.note and, behind a prefix, into the summary.
WifiSurvey wifi_survey_worker_failed(std::string_view why);
// Always reports an unavailable run: kind and id are stored as given, not checked.
SurveyRunResult survey_run_worker(std::string kind, std::string destination_id);
SurveyRunResult survey_run_worker_failed(std::string_view why);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable wifi_scripts();

}  // namespace velk::diagnostics

// The shapes stand after the structs because the member pointers need complete types. Keys are
// written out by hand, so renaming a member leaves the JSON unchanged, while editing a string
// changes what readers of the JSON see.
template <>
struct velk::json::RecordShape<velk::diagnostics::WifiNetwork> {
  using T = velk::diagnostics::WifiNetwork;
  static constexpr std::string_view name = "WifiNetwork";
  static constexpr auto fields = std::tuple{field("ssid", &T::ssid), field("rssi", &T::rssi),
                                            field("channel", &T::channel), field("security", &T::security)};
};

// The networks list relies on the WifiNetwork shape for its elements.
template <>
struct velk::json::RecordShape<velk::diagnostics::WifiScan> {
  using T = velk::diagnostics::WifiScan;
  static constexpr std::string_view name = "WifiScan";
  static constexpr auto fields =
      std::tuple{field("supported", &T::supported), field("currentSsid", &T::currentSsid),
                 field("currentRssi", &T::currentRssi), field("currentChannel", &T::currentChannel),
                 field("networks", &T::networks), field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SurveyDestination> {
  using T = velk::diagnostics::SurveyDestination;
  static constexpr std::string_view name = "SurveyDestination";
  // nullable_field keeps url in the output as null when it is unset; the test for the first table
  // row expects exactly that text.
  static constexpr auto fields = std::tuple{field("id", &T::id), field("label", &T::label), field("host", &T::host),
                                            nullable_field("url", &T::url), field("kinds", &T::kinds)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::WifiRadio> {
  using T = velk::diagnostics::WifiRadio;
  static constexpr std::string_view name = "WifiRadio";
  // The five optional numbers use nullable_field and the texts use field, matching the member
  // types above.
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("ssid", &T::ssid),
                 field("bssid", &T::bssid),
                 nullable_field("rssiDbm", &T::rssiDbm),
                 nullable_field("noiseDbm", &T::noiseDbm),
                 nullable_field("channel", &T::channel),
                 nullable_field("channelBandGhz", &T::channelBandGhz),
                 nullable_field("txRateMbps", &T::txRateMbps),
                 field("phyMode", &T::phyMode),
                 field("security", &T::security),
                 field("note", &T::note),
                 field("source", &T::source)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::NearbyNetwork> {
  using T = velk::diagnostics::NearbyNetwork;
  static constexpr std::string_view name = "NearbyNetwork";
  static constexpr auto fields = std::tuple{field("ssid", &T::ssid), field("rssiDbm", &T::rssiDbm),
                                            field("channel", &T::channel),
                                            nullable_field("channelBandGhz", &T::channelBandGhz)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::ChannelCongestion> {
  using T = velk::diagnostics::ChannelCongestion;
  static constexpr std::string_view name = "ChannelCongestion";
  // currentChannel is the only nullable entry; the counts are written as 0 when nothing was
  // counted.
  static constexpr auto fields =
      std::tuple{field("available", &T::available), nullable_field("currentChannel", &T::currentChannel),
                 field("networksOnCurrent", &T::networksOnCurrent), field("nearbyCount", &T::nearbyCount),
                 field("nearby", &T::nearby), field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::WalkSample> {
  using T = velk::diagnostics::WalkSample;
  static constexpr std::string_view name = "WalkSample";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("locationLabel", &T::locationLabel),
                                            field("sampledAt", &T::sampledAt), field("radio", &T::radio)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SurveyRun> {
  using T = velk::diagnostics::SurveyRun;
  static constexpr std::string_view name = "SurveyRun";
  // Tuple order is output order. The test matches the run of null measurements from latencyAvgMs
  // to durationMs, followed by ranAt, so moving an entry there breaks it.
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("kind", &T::kind),
                                            field("destinationId", &T::destinationId),
                                            field("host", &T::host),
                                            field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("command", &T::command),
                                            nullable_field("latencyAvgMs", &T::latencyAvgMs),
                                            nullable_field("latencyMinMs", &T::latencyMinMs),
                                            nullable_field("latencyMaxMs", &T::latencyMaxMs),
                                            nullable_field("jitterMs", &T::jitterMs),
                                            nullable_field("lossPct", &T::lossPct),
                                            nullable_field("throughputMbps", &T::throughputMbps),
                                            nullable_field("bytesTransferred", &T::bytesTransferred),
                                            nullable_field("durationMs", &T::durationMs),
                                            field("ranAt", &T::ranAt)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::WifiSurvey> {
  using T = velk::diagnostics::WifiSurvey;
  static constexpr std::string_view name = "WifiSurvey";
  // Nests the radio, congestion, destination, sample and run shapes declared above it, so a
  // changed key in one of them also changes the survey's JSON.
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("summary", &T::summary),
                 field("radio", &T::radio),
                 field("congestion", &T::congestion),
                 field("allowedDestinations", &T::allowedDestinations),
                 field("walkSamples", &T::walkSamples),
                 field("recentRuns", &T::recentRuns),
                 field("platformNote", &T::platformNote),
                 field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SurveyRunResult> {
  using T = velk::diagnostics::SurveyRunResult;
  static constexpr std::string_view name = "SurveyRunResult";
  // run is written as a nested object, which keeps its ok apart from the outer one.
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("run", &T::run), field("logged", &T::logged)};
};
