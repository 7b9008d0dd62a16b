// The declutter scan behind the File & Clutter page: a two-level tree of one
// root folder with sizes, the large files not written for a long time, and
// groups of files with equal content, all bounded by one 25-second deadline
// and fixed caps, so the scan always finishes and may be partial. It reads
// and never changes anything; reclaims go through the quarantine.
//
// Duplicates are grouped by listed size, then by SipHash-1-3 (zero key) of
// the length and the content, and finally confirmed byte for byte: the key
// is public, so equal hashes alone never make two files a group. Two names
// of one file (hard links) are no duplicates: removing one frees nothing.
// Links are never followed: a link is listed as a link with its own size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"
#include "velk/base/result.h"
#include "velk/base/scoped_override.h"

namespace velk::care {

// One node of the folder tree.
struct SpaceMapNode {
  std::string path;
  std::string name;
  std::uint64_t sizeBytes = 0;
  bool isDir = false;
  std::vector<SpaceMapNode> children;
  bool truncated = false;
  // A link (or junction) is listed as itself: its text here, its own size,
  // never its target's, and no children. Left out for anything else.
  std::optional<std::string> linkTarget;
  // How many names a file has, when it has more than one (hard links).
  std::optional<std::uint64_t> linkCount;
  bool operator==(const SpaceMapNode&) const = default;
};

struct LargeOldItem {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::uint64_t mtimeDays = 0;
  std::string note;
  std::optional<std::uint64_t> linkCount;  // as in SpaceMapNode
  bool operator==(const LargeOldItem&) const = default;
};

// Two or more files of one size whose bytes are equal.
struct DuplicateFileGroup {
  std::uint64_t sizeBytes = 0;
  std::string hash;  // 16 lower-case hexadecimal digits
  std::vector<std::string> paths;
  bool operator==(const DuplicateFileGroup&) const = default;
};

struct DeclutterReport {
  SpaceMapNode root;
  std::vector<LargeOldItem> largeOld;
  std::vector<DuplicateFileGroup> duplicates;
  std::string note;
  std::string scannedAt;
  bool operator==(const DeclutterReport&) const = default;
};

inline constexpr std::string_view kDeclutterNote =
    "Tree depth capped; Library/AppData skipped at home root. Duplicates: size-group then content hash. "
    "Large & Old uses mtime. Deletes must go through quarantine.";
inline constexpr std::string_view kDeclutterWorkerFailedNote = "Declutter worker failed.";
inline constexpr std::string_view kLargeOldNote = "Aged by mtime (atime unreliable on APFS / NTFS).";

// The caps of one scan.
inline constexpr std::chrono::seconds kDeclutterBudget{25};
inline constexpr std::size_t kTreeChildCap = 40;
inline constexpr std::chrono::seconds kLeafSizeBudget{5};
inline constexpr std::uint64_t kLeafSizeFiles = 4'000;
inline constexpr std::uint64_t kLargeFileBytes = 52'428'800;
inline constexpr std::uint64_t kOldFileDays = 90;
inline constexpr std::size_t kLargeOldCap = 40;
inline constexpr std::uint64_t kDuplicateMinBytes = 262'144;
inline constexpr std::size_t kDuplicateCandidateCap = 400;
inline constexpr std::uint64_t kHashedMaxBytes = 67'108'864;
inline constexpr std::size_t kHashReadBytes = 65'536;
inline constexpr std::size_t kDuplicateGroupCap = 30;

// "~" is the home folder (USERPROFILE, else HOME, each only when set and
// valid UTF-8; else an empty path); "~/a/b" is the home folder joined with
// "a" and "b", component by component. Any other text is the path itself
// ("~\..." is not expanded).
std::filesystem::path expand_home_path(std::string_view text);

// The tree of `path`: at level 0 its entries (Library, AppData in any case
// and dot names skipped) each listed at level 1, whose entries are leaves
// sized as wholes (dot names skipped). At most 40 children a folder; the
// deadline is checked between entries.
SpaceMapNode build_folder_tree(const std::filesystem::path& path, int level,
                               std::chrono::steady_clock::time_point deadline);

// Writes `node` as an object, children recursively, keys in declared order.
void serialize_space_map_node(const SpaceMapNode& node, json::Writer& w);

// The whole scan of `root` ("~" and "~/..." name the home folder).
DeclutterReport declutter_worker(std::string_view root);

// The answer of a scan whose worker failed: an empty root node, empty
// lists, the "Declutter worker failed." note and the current time.
DeclutterReport declutter_failure_report();

// Compact JSON of the report.
Result<std::string> serialize_declutter_report(const DeclutterReport& report);

// The content hash a duplicate group shows: SipHash-1-3 with a zero key over
// the 8 little-endian length bytes and then the content, fed in pieces.
// Tests replace it (ScopedOverride<DuplicateHasher>) to make unequal files
// collide.
class DuplicateHasher {
 public:
  virtual ~DuplicateHasher() = default;
  virtual void begin(std::uint64_t length) = 0;
  virtual void update(std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t finish() = 0;
};

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::SpaceMapNode> {
  static constexpr std::string_view name = "SpaceMapNode";
  static constexpr auto fields = std::tuple{
      field("path", &velk::care::SpaceMapNode::path), field("name", &velk::care::SpaceMapNode::name),
      field("sizeBytes", &velk::care::SpaceMapNode::sizeBytes), field("isDir", &velk::care::SpaceMapNode::isDir),
      field("children", &velk::care::SpaceMapNode::children),
      field("truncated", &velk::care::SpaceMapNode::truncated),
      optional_field("linkTarget", &velk::care::SpaceMapNode::linkTarget),
      optional_field("linkCount", &velk::care::SpaceMapNode::linkCount)};
};

template <>
struct velk::json::RecordShape<velk::care::LargeOldItem> {
  static constexpr std::string_view name = "LargeOldItem";
  static constexpr auto fields = std::tuple{
      field("path", &velk::care::LargeOldItem::path), field("sizeBytes", &velk::care::LargeOldItem::sizeBytes),
      field("mtimeDays", &velk::care::LargeOldItem::mtimeDays), field("note", &velk::care::LargeOldItem::note),
      optional_field("linkCount", &velk::care::LargeOldItem::linkCount)};
};

template <>
struct velk::json::RecordShape<velk::care::DuplicateFileGroup> {
  static constexpr std::string_view name = "DuplicateFileGroup";
  static constexpr auto fields = std::tuple{field("sizeBytes", &velk::care::DuplicateFileGroup::sizeBytes),
                                            field("hash", &velk::care::DuplicateFileGroup::hash),
                                            field("paths", &velk::care::DuplicateFileGroup::paths)};
};

template <>
struct velk::json::RecordShape<velk::care::DeclutterReport> {
  static constexpr std::string_view name = "DeclutterReport";
  static constexpr auto fields = std::tuple{
      field("root", &velk::care::DeclutterReport::root), field("largeOld", &velk::care::DeclutterReport::largeOld),
      field("duplicates", &velk::care::DeclutterReport::duplicates),
      field("note", &velk::care::DeclutterReport::note),
      field("scannedAt", &velk::care::DeclutterReport::scannedAt)};
};
