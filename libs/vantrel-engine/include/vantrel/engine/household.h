// Household rules ("linear-brain"): a look at one file the way a careful
// user would, as hits with weights that add up to a score and a status.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/engine/records.h"

namespace velk::engine {

struct RuleHit {
  std::string id;
  std::string detail;
};

struct HouseholdReport {
  std::string path;
  std::optional<std::string> fileName;
  std::string sha256;
  std::string status = "clean";
  std::vector<RuleHit> hits;
  std::string inspector = "linear-brain";
  std::vector<std::string> techniques;
  std::vector<std::string> intelHits;
  std::uint64_t size = 0;
  double modelScore = 0.0;
  std::uint32_t score = 0;
};

inline constexpr std::uint64_t kHouseholdSizeLimit = 67108864;
inline constexpr std::size_t kHouseholdInspectLimit = 4000000;

// Appends the hit; a weight raises the score (capped at 100).
void add_rule_hit(HouseholdReport& r, std::string id, std::string detail, std::optional<std::uint32_t> weight);

// Reads the file once: its digest streamed, its first 4,000,000 bytes kept.
HouseholdReport household_rules_scan(const std::filesystem::path& path, const OwnedIndicators& owned);

// The same rules for a caller that has already read the file: a report
// started for `path` with the facts of one metadata read. Returns false when
// the report is already final (error or skipped).
HouseholdReport household_report_start(const std::filesystem::path& path);
bool household_check_facts(HouseholdReport& r, const FileFacts& facts);
// `sha256_hex` is the whole file's digest, `inspected` its first bytes (at
// most 4,000,000), `buffer_length` the number of bytes the file holds.
void household_content_rules(HouseholdReport& r, std::string sha256_hex, std::span<const std::uint8_t> inspected,
                             std::uint64_t buffer_length, const OwnedIndicators& owned);

struct FeatureSample {
  std::uint64_t size = 0;
  double entropy = 0.0;
  double overlayRatio = 0.0;
  double printableRatio = 0.0;
  std::uint32_t timeStamp = 0;
  std::uint32_t sectionCount = 0;
  std::uint16_t bits = 0;
  bool isPe = false, isElf = false, hotSection = false, rwxSection = false;
};
std::array<double, 8> linear_feature_vector(const FeatureSample& f);

}  // namespace velk::engine
