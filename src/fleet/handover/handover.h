// Handover bundles: one sealed JSON file that carries a visit's record (the
// machine's identity, the value-ledger snapshot, pinned findings, a session
// log excerpt and a note) to another installation, offline. The seal is one
// SHA-256 over the installation's 32-byte seal key and the bundle's canonical
// form; it detects casual edits, it is no signature and no encryption.
//
// The imports folder keeps, for every imported bundle, "<bundleId>.json" (the
// bundle re-written indented) and "<bundleId>.meta" (its side record). Every
// bundle name ends in ".json" and no side record name does, so no bundle id
// can name another bundle's side record, and every stored bundle is one the
// fleet summary counts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/value_ledger/value_ledger.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::handover {

struct HandoverMachine {
  std::string hostName;
  std::string model;
  std::string osVersion;
  std::string serial;
  bool operator==(const HandoverMachine&) const = default;
};

struct HandoverFinding {
  std::string module;
  std::string severity;
  std::string title;
  std::string detail;
  bool operator==(const HandoverFinding&) const = default;
};

struct HandoverLogLine {
  std::string module;
  std::string kind;
  std::string summary;
  std::string at;
  bool operator==(const HandoverLogLine&) const = default;
};

inline constexpr std::string_view kSealNote =
    "HMAC-SHA256 integrity seal \u2014 offline file; not a network attestation. Casual edits fail verify. "
    "Not a substitute for transport encryption on untrusted media.";

struct HandoverBundle {
  std::uint32_t schemaVersion = 1;
  std::string bundleId;
  std::string exportedAt;
  std::string siteRef;
  std::string clientName;
  HandoverMachine machine;
  value_ledger::ValueLedgerSnapshot ledger;
  std::vector<HandoverFinding> findings;
  std::vector<HandoverLogLine> logExcerpt;
  std::string note;
  std::string sealHex;
  std::string sealNote{kSealNote};
  bool operator==(const HandoverBundle&) const = default;
};

// The side record of one imported bundle, and one line of the fleet summary.
struct ImportedBundleSummary {
  std::string bundleId;
  std::string importedAt;
  std::string exportedAt;
  std::string siteRef;
  std::string clientName;
  std::string machineHost;
  std::uint32_t entryCount = 0;
  bool sealValid = true;
  bool operator==(const ImportedBundleSummary&) const = default;
};

struct HandoverExportResult {
  bool ok = false;
  std::string summary;
  std::string bundleJson;
  std::string suggestedFilename;
  std::string bundleId;
};

struct HandoverImportResult {
  bool ok = false;
  std::string summary;
  std::string bundleId;
  std::string machineHost;
  std::uint32_t entryCount = 0;
  bool sealValid = false;
};

inline constexpr std::string_view kFleetPlatformNote =
    "Offline fleet summary \u2014 zero remote access. Aggregates only imports that passed the edit check.";

struct HandoverFleetSummary {
  bool ok = true;
  std::string summary;
  std::uint32_t machineCount = 0;
  std::uint32_t totalLedgerEntries = 0;
  std::vector<ImportedBundleSummary> machines;
  std::vector<value_ledger::DomainTotal> aggregatedMeasured;
  std::string platformNote{kFleetPlatformNote};
};

// ---- seal key ---------------------------------------------------------------

inline constexpr std::string_view kSealKeyFileName = "handover-seal.key";

// The 32 bytes of a seal key; wiped when the object ends.
class SealKey {
 public:
  SealKey() = default;
  explicit SealKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  ~SealKey();
  SealKey(const SealKey& other) : bytes_(other.bytes_) {}
  SealKey& operator=(const SealKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The key built into the program, the same on every installation.
SealKey default_seal_key();

// The key from 64 hexadecimal digits (either case), white space allowed at
// both ends; none for any other text.
std::optional<SealKey> parse_seal_key(std::string_view text);

// The installation's key: "handover-seal.key" in the handover folder, else
// the default key when there is no such file. A file that is a link, not a
// regular file, writable by anyone but its owner, unreadable or not a key
// gives an error text that names the file (never its content).
Result<SealKey> installation_seal_key();

// ---- format -----------------------------------------------------------------

// The canonical form: the first ten fields, compact, keys in declared order.
std::string handover_canonical_form(const HandoverBundle& bundle);

// The seal of `bundle` under `key`: the lower-case hex SHA-256 of the 32 key
// bytes followed by the canonical form. sealHex and sealNote take no part.
Result<std::string> handover_seal(const HandoverBundle& bundle, const SealKey& key);
// The same with the installation's key; its error text when it cannot be had.
Result<std::string> handover_seal(const HandoverBundle& bundle);

// Whether `bundle` is schema version 1 and sealed with `key`: nothing, or
// the edit check's text.
std::optional<std::string> handover_check(const HandoverBundle& bundle, const SealKey& key);

// The whole bundle (all twelve fields), two-space indented, no final line
// break: the export's file text and the imported copy.
std::string write_handover_bundle_pretty(const HandoverBundle& bundle);
std::string write_imported_summary_pretty(const ImportedBundleSummary& summary);

// The strict readers of a bundle and a side record: one JSON value with only
// white space after it, every key once, unknown keys skipped, the object or
// the array of its values. Errors end " at line L column C".
Result<HandoverBundle> read_handover_bundle(std::string_view text);
Result<ImportedBundleSummary> read_imported_summary(std::string_view text);

// "VELK-Handover-" + the client name with every character but ASCII letters
// and digits as "-", "-" trimmed from both ends ("client" when nothing is
// left) + "-" + the UTC date "%Y%m%d" of `now` + ".json".
std::string handover_suggested_filename(std::string_view client_name, std::chrono::system_clock::time_point now);

// Why `bundle_id` cannot name a file of the imports folder, or none: it is
// empty, or holds a slash, a backslash, a colon or a control character, or
// is a Windows device name before the first dot.
std::optional<std::string> bundle_id_file_name_problem(std::string_view bundle_id);

inline constexpr std::string_view kSideRecordSuffix = ".meta";
// The names of a bundle's two files in the imports folder: "<id>.json" and
// "<id>.meta".
std::filesystem::path bundle_file_name(std::string_view bundle_id);
std::filesystem::path side_record_file_name(std::string_view bundle_id);

// ---- the three operations -----------------------------------------------------

struct ExportRequest {
  std::string siteRef;
  std::string clientName;
  std::string findingsJson;
  std::string logExcerptJson;
  std::string note;
};

// Builds and seals the bundle of this machine; writes no file.
HandoverExportResult export_handover(const ExportRequest& request);

// Reads, checks and stores one bundle text in the imports folder.
HandoverImportResult import_handover(std::string_view bundle_json);

// The totals over the stored bundles that pass the edit check with this
// installation's key.
HandoverFleetSummary handover_fleet_summary();

// The measured totals of `into` and `more`, merged by domain (amounts and
// counts held at their limits, the first unit kept).
void merge_measured(std::vector<value_ledger::DomainTotal>& into, const std::vector<value_ledger::DomainTotal>& more);

}  // namespace velk::handover

template <>
struct velk::json::RecordShape<velk::handover::HandoverMachine> {
  using T = velk::handover::HandoverMachine;
  static constexpr std::string_view name = "HandoverMachine";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("hostName", &T::hostName), field("model", &T::model),
                                            field("osVersion", &T::osVersion), field("serial", &T::serial)};
};

template <>
struct velk::json::RecordShape<velk::handover::HandoverFinding> {
  using T = velk::handover::HandoverFinding;
  static constexpr std::string_view name = "HandoverFinding";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("module", &T::module), field("severity", &T::severity),
                                            field("title", &T::title), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::handover::HandoverLogLine> {
  using T = velk::handover::HandoverLogLine;
  static constexpr std::string_view name = "HandoverLogLine";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("module", &T::module), field("kind", &T::kind),
                                            field("summary", &T::summary), field("at", &T::at)};
};

template <>
struct velk::json::RecordShape<velk::handover::HandoverBundle> {
  using T = velk::handover::HandoverBundle;
  static constexpr std::string_view name = "HandoverBundle";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &T::schemaVersion), field("bundleId", &T::bundleId),
                 field("exportedAt", &T::exportedAt),       field("siteRef", &T::siteRef),
                 field("clientName", &T::clientName),       field("machine", &T::machine),
                 field("ledger", &T::ledger),               field("findings", &T::findings),
                 field("logExcerpt", &T::logExcerpt),       field("note", &T::note),
                 field("sealHex", &T::sealHex),             field("sealNote", &T::sealNote)};
};

template <>
struct velk::json::RecordShape<velk::handover::ImportedBundleSummary> {
  using T = velk::handover::ImportedBundleSummary;
  static constexpr std::string_view name = "ImportedBundleSummary";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::tuple{field("bundleId", &T::bundleId),       field("importedAt", &T::importedAt),
                 field("exportedAt", &T::exportedAt),   field("siteRef", &T::siteRef),
                 field("clientName", &T::clientName),   field("machineHost", &T::machineHost),
                 field("entryCount", &T::entryCount),   field("sealValid", &T::sealValid)};
};

template <>
struct velk::json::RecordShape<velk::handover::HandoverExportResult> {
  using T = velk::handover::HandoverExportResult;
  static constexpr std::string_view name = "HandoverExportResult";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), field("summary", &T::summary), field("bundleJson", &T::bundleJson),
                 field("suggestedFilename", &T::suggestedFilename), field("bundleId", &T::bundleId)};
};

template <>
struct velk::json::RecordShape<velk::handover::HandoverImportResult> {
  using T = velk::handover::HandoverImportResult;
  static constexpr std::string_view name = "HandoverImportResult";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),           field("summary", &T::summary),
                 field("bundleId", &T::bundleId), field("machineHost", &T::machineHost),
                 field("entryCount", &T::entryCount), field("sealValid", &T::sealValid)};
};

template <>
struct velk::json::RecordShape<velk::handover::HandoverFleetSummary> {
  using T = velk::handover::HandoverFleetSummary;
  static constexpr std::string_view name = "HandoverFleetSummary";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok),
                 field("summary", &T::summary),
                 field("machineCount", &T::machineCount),
                 field("totalLedgerEntries", &T::totalLedgerEntries),
                 field("machines", &T::machines),
                 field("aggregatedMeasured", &T::aggregatedMeasured),
                 field("platformNote", &T::platformNote)};
};
