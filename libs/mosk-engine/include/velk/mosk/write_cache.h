// The protected-write cache: copies of the user files near a suspicious
// process, as numbered blobs with their digests, within a byte budget, for
// the rollback to put back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/file_ops.h"

namespace velk::mosk {

struct MoskRuntime;

inline constexpr std::uint64_t kFractionBudgetBase = 1'073'741'824;
inline constexpr std::size_t kCopyChunkBytes = 1'048'576;
// Where the blobs of an earlier run are kept at opening, for recovery by hand.
inline constexpr std::string_view kPreviousRunFolder = "previous-run";

struct CacheBudget {
  enum class Kind : std::uint8_t { Bytes, Fraction };
  Kind kind = Kind::Fraction;
  std::uint64_t bytes = 0;
  double fraction = 0.1;

  static CacheBudget fixed(std::uint64_t limit) { return {.kind = Kind::Bytes, .bytes = limit, .fraction = 0}; }
  static CacheBudget of_fraction(double f) { return {.kind = Kind::Fraction, .bytes = 0, .fraction = f}; }
  // A fixed budget is its number; a fraction, clamped to 0..1 (not a number
  // counts as 0), times kFractionBudgetBase, rounded down.
  std::uint64_t byte_limit() const;
};

struct ProtectedCopy {
  std::filesystem::path original;
  std::filesystem::path blob;
  std::string sha256;
  std::uint64_t blob_number = 0;
  std::uint64_t size = 0;
  std::uint32_t pid = 0;
};

// A note of the file watcher: the process is the one it could name for the
// change, or none (then no rollback of a process claims the note).
struct RenameRecord {
  std::filesystem::path source;
  std::optional<std::uint32_t> pid;
  std::filesystem::path destination;
};

struct VanishedFile {
  std::uint32_t pid = 0;
  std::filesystem::path path;
};

// A file that appeared in a watched folder, with the process that made it
// when the watcher could name it.
struct CreatedFile {
  std::optional<std::uint32_t> pid;
  std::filesystem::path path;
};

// Each list of notes keeps at most this many; the oldest go first.
inline constexpr std::size_t kFileNoteLimit = 4096;

struct WriteCache {
  CacheBudget budget;
  std::filesystem::path folder;
  std::vector<ProtectedCopy> copies;  // oldest first
  std::vector<RenameRecord> renames;
  std::vector<VanishedFile> vanished;
  std::vector<CreatedFile> created;
  std::uint64_t next_blob = 0;
  std::uint64_t bytes_held = 0;
};

// Creates the folder (0700, parents too) and starts an empty cache. Blobs
// ("<n>.bin") left by an earlier run are moved into "previous-run", which
// replaces the one kept before; numbering starts at 0.
Result<WriteCache> open_write_cache(const std::filesystem::path& folder, CacheBudget budget);

// Copies, for the process, the files of its recent folders under the
// protected roots (see the source for the filters). Failures only skip.
void protect_write(MoskRuntime& runtime, std::uint32_t pid, std::uint64_t ts_ms);

// Notes, for the rollback, a file that appeared and a file renamed from
// `from` to `to`, each with the process that did it when it is known. A note
// equal to one of the latest is not added again.
void note_created_file(WriteCache& cache, std::optional<std::uint32_t> pid, const std::filesystem::path& path);
void note_renamed_file(WriteCache& cache, std::optional<std::uint32_t> pid, const std::filesystem::path& from,
                       const std::filesystem::path& to);

// Removes the oldest copies until bytes held plus `incoming` is at most `limit`.
void evict_for(WriteCache& cache, std::uint64_t incoming, std::uint64_t limit);

// Copies `source` into the new file `destination` (made exclusively, no link
// followed, owner-only) in 1 MiB chunks, flushes it, gives it the source's
// attributes and answers the lower-case hex SHA-256 of the bytes copied.
Result<std::string, std::error_code> copy_with_digest(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination);
// The same through the caller's chunk buffer (not empty), so that a run of
// copies makes its buffer once.
Result<std::string, std::error_code> copy_with_digest(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination,
                                                      std::span<std::uint8_t> buffer);

// Distinct original paths among the copies (compared component by component).
std::uint64_t protected_file_count(const WriteCache& cache);

// Whether the rename record applies to a rollback of the processes `pids`
// that restores `paths`: its process is among them, its source among the
// paths, and its destination differs from its source.
bool rename_applies(const RenameRecord& rename, const std::vector<std::uint32_t>& pids,
                    const std::vector<std::filesystem::path>& paths);

}  // namespace velk::mosk
