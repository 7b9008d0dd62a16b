// The privacy review: which apps hold camera, microphone or location grants,
// the advertising ID, activity-history policy, the diagnostic-data level and
// the DiagTrack service, and how much browsing data the Edge, Chrome and
// Firefox profiles hold. Read-only; each source that fails becomes an item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::privacy {

// One privacy control: its title, what was found, and advice or the failure.
struct TccItem {
  std::string service;
  std::string detail;
  std::string note;
  bool operator==(const TccItem&) const = default;
};

struct BrowserFootprint {
  std::string id;
  std::string browser;  // "Edge", "Chrome" or "Firefox"
  std::string kind;
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string riskNote;
  bool operator==(const BrowserFootprint&) const = default;
};

struct PrivacyScanResult {
  std::vector<TccItem> tcc;
  std::vector<BrowserFootprint> footprints;  // largest first
  std::uint64_t totalFootprintBytes = 0;
  std::string note;
  std::string scannedAt;
  std::optional<std::uint8_t> telemetryLevel;  // 0 to 3
  std::string telemetryDetail;
};

// What the consent script prints: {Rows: [{Capability, App, Value}]}.
struct ConsentApp {
  std::string Capability, App, Value;
};
struct ConsentWrap {
  std::vector<ConsentApp> Rows;
};

extern const std::string_view kConsentScript;          // 45 s
extern const std::string_view kAdvertisingIdScript;    // 30 s each below
extern const std::string_view kActivityHistoryScript;
extern const std::string_view kTelemetryScript;

inline constexpr std::uint64_t kFootprintMinBytes = 100000;
inline constexpr std::size_t kTreeSizeFileBudget = 8000;
inline constexpr std::size_t kFirefoxProfileCap = 8;
inline constexpr std::string_view kFootprintRiskNote =
    "Wiping may sign the user out of sites and remove autofill. Quit the browser first. Default is report-only.";

// The whole review: the four scripts one after another, then the
// footprints of the profiles under the platform's LocalAppData and AppData
// folders. Never fails.
PrivacyScanResult privacy_review_windows();
// The answer of a review whose worker failed.
PrivacyScanResult privacy_scan_failed();

// "Security (0)", "Basic (1)", "Enhanced (2)", "Full (3)"; empty above 3.
std::string_view telemetry_level_name(std::uint64_t level);

// The readers of each script's answer.
std::vector<TccItem> consent_items(const Result<ConsentWrap>& answer);
TccItem advertising_id_item(const Result<JsonValue>& answer);
TccItem activity_history_item(const Result<JsonValue>& answer);
// Also gives the valid level, when there is one.
TccItem diagnostic_data_item(const Result<JsonValue>& answer, std::optional<std::uint8_t>& level);

// The total length of the regular files below `folder`: links and other
// entries are neither counted nor followed, unreadable entries are skipped,
// and counting stops once kTreeSizeFileBudget files have been counted.
std::uint64_t tree_size_bytes(const std::filesystem::path& folder);
// Measures `path` (a folder with tree_size_bytes, a file by its length) and
// appends a footprint when it holds at least kFootprintMinBytes. A path that
// cannot be examined, a link or anything else is skipped.
void add_browser_footprint(std::vector<BrowserFootprint>& out, std::string_view id, std::string_view browser,
                           std::string_view kind, const std::filesystem::path& path);
// The candidates of Edge and Chrome under `local_app_data` and of the first
// eight Firefox profiles under `app_data`, largest first (equal sizes in
// discovery order).
std::vector<BrowserFootprint> browser_footprints(const std::filesystem::path& local_app_data,
                                                 const std::filesystem::path& app_data);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable privacy_review_scripts();

}  // namespace velk::privacy

template <>
struct velk::json::RecordShape<velk::privacy::TccItem> {
  using T = velk::privacy::TccItem;
  static constexpr std::string_view name = "TccItem";
  static constexpr auto fields =
      std::tuple{field("service", &T::service), field("detail", &T::detail), field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::privacy::BrowserFootprint> {
  using T = velk::privacy::BrowserFootprint;
  static constexpr std::string_view name = "BrowserFootprint";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),     field("browser", &T::browser),     field("kind", &T::kind),
                 field("path", &T::path), field("sizeBytes", &T::sizeBytes), field("riskNote", &T::riskNote)};
};

template <>
struct velk::json::RecordShape<velk::privacy::PrivacyScanResult> {
  using T = velk::privacy::PrivacyScanResult;
  static constexpr std::string_view name = "PrivacyScanResult";
  static constexpr auto fields =
      std::tuple{field("tcc", &T::tcc),
                 field("footprints", &T::footprints),
                 field("totalFootprintBytes", &T::totalFootprintBytes),
                 field("note", &T::note),
                 field("scannedAt", &T::scannedAt),
                 nullable_field("telemetryLevel", &T::telemetryLevel),
                 field("telemetryDetail", &T::telemetryDetail)};
};

template <>
struct velk::json::RecordShape<velk::privacy::ConsentApp> {
  using T = velk::privacy::ConsentApp;
  static constexpr std::string_view name = "ConsentApp";
  static constexpr auto fields =
      std::tuple{field("Capability", &T::Capability), field("App", &T::App), field("Value", &T::Value)};
};

template <>
struct velk::json::RecordShape<velk::privacy::ConsentWrap> {
  using T = velk::privacy::ConsentWrap;
  static constexpr std::string_view name = "ConsentWrap";
  static constexpr auto fields = std::tuple{field("Rows", &T::Rows)};
};
