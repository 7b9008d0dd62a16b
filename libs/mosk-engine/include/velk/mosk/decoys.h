// Ransomware decoys: small placeholder documents in the user's main folders
// whose digests the runtime remembers in "decoys.json", and the honey-token
// placeholder that shares their capability list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/mosk/process_control.h"

namespace velk::mosk {

struct MoskRuntime;

inline constexpr std::string_view kDecoyPrefix = ".~velk-host.";
inline constexpr std::string_view kDecoyExtensions[] = {"docx", "xlsx", "pdf"};
inline constexpr std::string_view kDecoyContent =
    "Placeholder maintained by the MOSK Engine ransomware protection. Do not edit or delete. It is removed "
    "automatically when protection is uninstalled.\n";
// "decoys.json" comes from the disk: a larger file counts as no records.
inline constexpr std::uint64_t kDecoysFileMaxBytes = 4 * 1024 * 1024;
// A decoy read back at a status refresh: anything longer than the placeholder
// allowance counts as changed without being read further.
inline constexpr std::uint64_t kDecoyReadMaxBytes = 4096 + 1;

struct DecoyRecord {
  std::filesystem::path path;
  std::string sha256;
};

struct DecoySet {
  std::filesystem::path file;  // "decoys.json"
  // Keyed by the record's own path; path order compares component by component.
  std::map<std::filesystem::path, DecoyRecord> records;
};

// Lower-case hexadecimal SHA-256 (64 characters).
std::string content_sha256_hex(std::span<const std::uint8_t> bytes);
std::string content_sha256_hex(std::string_view bytes);

// The set read from `file`; empty when it cannot be read, is larger than
// kDecoysFileMaxBytes or does not parse (an array of {path, sha256} objects
// or two-element arrays; a later record with the same path wins).
DecoySet load_decoys(const std::filesystem::path& file);
// The records parsed from JSON text, as load_decoys does.
DecoySet parse_decoys(std::string_view json, std::filesystem::path file);
// Writes the records sorted by path, pretty, through "decoys.tmp" and a rename.
Status save_decoys(const DecoySet& set);
bool is_decoy(const DecoySet& set, const std::filesystem::path& path);

// Plants the missing decoys in every protected root of the runtime; answers
// the files it created or the first failure.
Result<std::vector<std::filesystem::path>> plant_decoys(MoskRuntime& runtime);

// Decoys missing (unreadable) or changed (another digest, or longer than
// kDecoyReadMaxBytes).
std::size_t damaged_decoy_count(const DecoySet& set);

inline constexpr std::string_view kHoneyTokensNotBuilt = "honey tokens are not built for this platform";

// The honey-token component as this platform has it: nothing is baited,
// nothing is a token.
class HoneyTokenPlaceholder {
 public:
  ProcessControlResult bait(std::uint32_t pid, const std::filesystem::path& folder, std::uint64_t ts_ms);
  std::uint64_t active_count() const { return 0; }
  std::uint64_t touched_count() const { return 0; }
  std::uint64_t baited_count() const { return 0; }
  std::uint64_t custody_count() const { return 0; }
  std::uint64_t expired_count() const { return 0; }
  const HoneyTokenPlaceholder& view() const { return *this; }
  bool is_token(const std::filesystem::path& path) const;
};

}  // namespace velk::mosk
