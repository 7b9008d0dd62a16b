// The YARA rules of the product: compiling the rule folder once per process,
// the rule scan of one file, the content scan every caller goes through and
// the in-memory scan of a buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"
#include "velk/base/result.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/self_exclude/self_exclude.h"

namespace velk {

// One matching rule.
struct ThreatHit {
  std::string id;
  std::string path;
  std::string family;
  std::string severity;
  std::string engine;
  std::string rule;
  std::optional<std::string> rule_author;
  std::string detail;
  std::optional<std::string> download_url;
  std::optional<std::string> download_agent;
  std::optional<std::string> download_date;
  bool correlated_persistence = false;
  std::optional<std::string> signature_note;
};

// Every key is written, an absent optional text as null.
void write_threat_hit(json::Writer& w, const ThreatHit& hit);
std::string threat_hit_json(const ThreatHit& hit);
// The key "hits" and the list as an array, inside an object being written.
void write_threat_hits_field(json::Writer& w, const std::vector<ThreatHit>& hits);

// The hit counter of one check run: starts at 0; a producer adds 1 (stopping
// at the largest value) before it numbers a hit.
std::uint64_t next_hit_number(std::uint64_t& counter);

// The label of the rule engine in ThreatHit::engine.
inline constexpr std::string_view kYaraEngineLabel = "yara";

// libyara admits at most this many scanners at once.
inline constexpr int kMaxScanThreads = 32;

// A compiled rule set, shared read-only between scanners.
class CompiledRules;
using RuleSet = std::shared_ptr<const CompiledRules>;
std::size_t rule_count(const RuleSet& rules);

// Failure texts meant for the user.
inline constexpr std::string_view kRulesCouldNotBeRead = "On-device scanning rules could not be read.";
inline constexpr std::string_view kRulesMissing = "On-device scanning rules are missing or cannot be read.";
inline constexpr std::string_view kRulesNotPrepared = "On-device scanning rules could not be prepared.";
inline constexpr std::string_view kNoAccess = "Couldn't check: no access";
inline constexpr std::string_view kRulesLockPoisoned = "Rules lock poisoned.";

// Compiles every rule file of rules_folder() into one rule set; a failure
// writes one diagnostic line to standard error.
Result<RuleSet> prepare_scan_rules();
// The same for a given folder.
Result<RuleSet> compile_rule_folder(const std::filesystem::path& folder);
// Compiles one source text (the benchmark and tests use it).
Result<RuleSet> compile_rule_source(std::string_view source);

// Appends every file below `folder` whose extension is exactly "yar" or "yara".
Status collect_rule_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// "Rule author: " + author, or "Rule author: (not specified)" when blank.
std::string rule_author_line(std::optional<std::string_view> author);

// The note on a file's Authenticode signature, for executable extensions.
std::optional<std::string> signature_note(const std::filesystem::path& path);

// What a run of rule scans over many files reads once and applies to each:
// the stored scan-extension settings (exclusions) and the program's own
// identity. Read afresh for every run, so a changed setting is seen by the
// next run.
struct ScanLookups {
  ScanExtSettings settings;
  SelfIdentity self;
};
ScanLookups scan_lookups();

// Scans one file; `counter` is increased once per hit before use. The first
// form reads the lookups for this one file.
Result<std::vector<ThreatHit>> scan_target_with_rules(const RuleSet& rules, const std::filesystem::path& path,
                                                      std::uint64_t& counter);
Result<std::vector<ThreatHit>> scan_target_with_rules(const RuleSet& rules, const std::filesystem::path& path,
                                                      std::uint64_t& counter, const ScanLookups& lookups);

// The one door to the rules for a file: metadata, the router, the rules slot
// (compiled on first use), then the rule scan.
Result<std::vector<ThreatHit>> scan_content(const std::filesystem::path& path, std::uint8_t origin);
Result<std::vector<ThreatHit>> scan_content(const std::filesystem::path& path, std::uint8_t origin,
                                            const ScanLookups& lookups);

// scan_content for `bytes` held in memory as the content of a regular file
// at `path` that need not exist (a small archive member): the same router,
// exclusion and self checks, hit texts and numbers. `canonical` is the
// canonical form the file would have. A file whose extension takes a
// signature note (has_signature_note_extension) is scanned as a file.
Result<std::vector<ThreatHit>> scan_content_bytes(const std::filesystem::path& path,
                                                  const std::optional<std::filesystem::path>& canonical,
                                                  std::span<const std::uint8_t> bytes, std::uint8_t origin,
                                                  const ScanLookups& lookups);
bool has_signature_note_extension(const std::filesystem::path& path);

// The rules against bytes in memory.
Result<std::vector<ThreatHit>> scan_buffer_with_rules(std::string_view name, std::span<const std::uint8_t> bytes,
                                                      std::uint64_t max_len, std::uint8_t origin);

// The macro streams of an Office document (an OLE file, or the
// vbaProject.bin members of an Office Open XML file) scanned as buffers with
// origin 3; each hit's path is the document path + "#" + the stream path.
Result<std::vector<ThreatHit>> scan_macro_streams(const std::filesystem::path& path);

// The compiled rule set of the process-wide slot, compiling on first use.
Result<RuleSet> rules_slot();

// The live cell of a compiled rules slot: every scan reads the rule set
// through it, and an installed rule pack replaces the set in one atomic
// exchange (scans that hold the old set keep it until they let it go).
struct LiveRuleCell {
  std::atomic<RuleSet> set;
  // The version of the rule pack whose rules `set` holds; 0 while they are
  // the rules folder's own.
  std::atomic<std::uint64_t> pack_version{0};
};
// The slot's cell, compiling the rules folder on first use; the slot's
// failure text when it failed (a failed slot stays failed).
Result<std::shared_ptr<LiveRuleCell>> rules_slot_cell();

// One source compiled into the rule namespace `name_space`.
struct NamespacedSource {
  std::string_view name_space;
  std::string_view source;
};
// Compiles the sources in order into one rule set; the first source that
// fails ends it with its namespace + ": " + the compiler's full report (every
// error it gave for that source, one line each). No sources give an empty
// rule set.
Result<RuleSet> compile_namespaced_sources(std::span<const NamespacedSource> sources);

// The on-device rules as the threat checks report them. A compile failure
// text never reaches the status: only that the rules are not compiled.
struct RulesStatus {
  bool rules_compiled = false;  // compiled, with at least one rule
  std::uint32_t rule_count = 0;
  std::string ruleset_version;  // kRulesetVersion; "v" + version while a rule pack is live
  std::string rule_engine_version;
  std::string rules_path;  // the rules folder, in display form
  std::string note;
};

inline constexpr std::string_view kRulesetVersion = "2026.07.1";
inline constexpr std::string_view kRuleEngineVersion = "1.19.0";

// "VELK finds and removes harmful software."
std::string_view methodology_text();
RulesStatus build_rules_status(const std::optional<std::string>& failure, std::uint32_t count);
// The status of the process-wide rules slot, compiling the rules on first use.
RulesStatus rules_status();
void write_rules_status(json::Writer& w, const RulesStatus& status);

// What a threat check answers.
struct ThreatScanReport {
  std::vector<ThreatHit> hits;  // after correlation and de-duplication, in production order
  std::string scanned_at;       // RFC 3339, UTC
  std::string summary;
  RulesStatus engine_status;  // taken at the start of the check
  std::string methodology;    // methodology_text()
  std::uint32_t service_core_unknowns = 0;
  bool service_core_incomplete = false;
};
void write_threat_scan_report(json::Writer& w, const ThreatScanReport& report);
std::string threat_scan_report_json(const ThreatScanReport& report);

// The next value the hit sequence would hand out as a base.
std::uint64_t hit_sequence_peek();

namespace testing {
// Returns the rules slot to Empty so that one test program can try several
// rule folders. Tests only.
void reset_rules_slot();
}  // namespace testing

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::ThreatHit> {
  using T = velk::ThreatHit;
  static constexpr std::string_view name = "ThreatHit";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("path", &T::path),
      field("family", &T::family),
      field("severity", &T::severity),
      field("engine", &T::engine),
      field("rule", &T::rule),
      nullable_field("ruleAuthor", &T::rule_author),
      field("detail", &T::detail),
      nullable_field("downloadUrl", &T::download_url),
      nullable_field("downloadAgent", &T::download_agent),
      nullable_field("downloadDate", &T::download_date),
      field("correlatedPersistence", &T::correlated_persistence),
      nullable_field("signatureNote", &T::signature_note)};
};

template <>
struct velk::json::RecordShape<velk::RulesStatus> {
  using T = velk::RulesStatus;
  static constexpr std::string_view name = "RulesStatus";
  static constexpr auto fields =
      std::tuple{field("rulesCompiled", &T::rules_compiled), field("ruleCount", &T::rule_count),
                 field("rulesetVersion", &T::ruleset_version), field("ruleEngineVersion", &T::rule_engine_version),
                 field("rulesPath", &T::rules_path),         field("note", &T::note)};
};

template <>
struct velk::json::RecordShape<velk::ThreatScanReport> {
  using T = velk::ThreatScanReport;
  static constexpr std::string_view name = "ThreatScanReport";
  static constexpr auto fields = std::tuple{field("hits", &T::hits),
                                            field("scannedAt", &T::scanned_at),
                                            field("summary", &T::summary),
                                            field("engineStatus", &T::engine_status),
                                            field("methodology", &T::methodology),
                                            field("serviceCoreUnknowns", &T::service_core_unknowns),
                                            field("serviceCoreIncomplete", &T::service_core_incomplete)};
};
