// The dissolution audit: a hash-chained JSON Lines file,
// "skarn-audit/executioner-dissolution.jsonl" under the resident runtime
// folder. Each line is {"prev_hash", "line", "hash"} (or the same three
// strings as an array), where hash is the lower-case hex SHA-256 of
// prev_hash, a line feed and line, and the first prev_hash is "genesis". A
// chain is used only when every line verifies; one that does not is refused
// whole and the controller keeps an empty chain in memory, with no file to
// write to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::skarn {

inline constexpr std::string_view kAuditStartValue = "genesis";
inline constexpr std::string_view kAuditChainRefused = "audit chain does not verify; refuse to load";
// Larger audit files are refused unread.
inline constexpr std::uint64_t kMaxAuditBytes = 64ull << 20;

struct ChainedLine {
  std::string prev_hash;
  std::string line;
  std::string hash;
  bool operator==(const ChainedLine&) const = default;
};

// The chain held by the controller. `path` is absent when the chain was
// refused, so that nothing is ever written to a file whose chain failed.
struct DissolutionAudit {
  std::vector<ChainedLine> lines;
  std::optional<std::filesystem::path> path;
};

// resident runtime folder / "skarn-audit" / "executioner-dissolution.jsonl".
std::filesystem::path dissolution_audit_path();

// The verified lines of the chain in `file`, or the reason it is refused: a
// file that cannot be opened or read (the system's description), text that
// is not UTF-8, a line that is not a chained line (the JSON reader's
// description, after "line N: "), or kAuditChainRefused for the first line
// that does not verify. A file that is not there is an empty chain. Lines
// end at a line feed (a carriage return before it is dropped); blank lines
// are skipped.
Result<std::vector<ChainedLine>> read_dissolution_chain(const std::filesystem::path& file);

// The controller's chain: the folder is made when missing (0700), then the
// file is read. A refusal prints "VELK: dissolution audit load refused (" +
// reason + "); starting empty in-memory" on standard error and gives the
// empty chain without a path. Never fails; never changes the file.
DissolutionAudit load_dissolution_audit();

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::ChainedLine> {
  using R = velk::skarn::ChainedLine;
  static constexpr std::string_view name = "ChainedLine";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::tuple{field("prev_hash", &R::prev_hash), field("line", &R::line), field("hash", &R::hash)};
};
