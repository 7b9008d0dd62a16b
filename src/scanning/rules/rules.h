// The YARA rules of the product: compiling the rule folder once per process,
// the rule scan of one file, the content scan every caller goes through and
// the in-memory scan of a buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/writer.h"
#include "velk/base/result.h"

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

void write_threat_hit(json::Writer& w, const ThreatHit& hit);
std::string threat_hit_json(const ThreatHit& hit);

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

// Scans one file; `counter` is increased once per hit before use.
Result<std::vector<ThreatHit>> scan_target_with_rules(const RuleSet& rules, const std::filesystem::path& path,
                                                      std::uint64_t& counter);

// The one door to the rules for a file: metadata, the router, the rules slot
// (compiled on first use), then the rule scan.
Result<std::vector<ThreatHit>> scan_content(const std::filesystem::path& path, std::uint8_t origin);

// The rules against bytes in memory.
Result<std::vector<ThreatHit>> scan_buffer_with_rules(std::string_view name, std::span<const std::uint8_t> bytes,
                                                      std::uint64_t max_len, std::uint8_t origin);

// The macro streams of an Office document (an OLE file, or the
// vbaProject.bin members of an Office Open XML file) scanned as buffers with
// origin 3; each hit's path is the document path + "#" + the stream path.
Result<std::vector<ThreatHit>> scan_macro_streams(const std::filesystem::path& path);

// The compiled rule set of the process-wide slot, compiling on first use.
Result<RuleSet> rules_slot();

// The on-device rules as the threat checks report them: available only when
// the compile succeeded and at least one rule is loaded.
struct RulesStatus {
  bool available = false;
  std::string text;
};
RulesStatus rules_status();

// The next value the hit sequence would hand out as a base.
std::uint64_t hit_sequence_peek();

namespace testing {
// Returns the rules slot to Empty so that one test program can try several
// rule folders. Tests only.
void reset_rules_slot();
}  // namespace testing

}  // namespace velk
