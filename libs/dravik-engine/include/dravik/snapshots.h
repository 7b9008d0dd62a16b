// Volume snapshots: full copies of a folder tree in the engine's snapshot
// store with a manifest of digests, and the point-in-time restore that puts
// changed and missing files back and sets new ones aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr const char* kSnapshotStoreName = "snapshots";
inline constexpr const char* kManifestFileName = "manifest.json";
inline constexpr std::uint64_t kManifestMaxBytes = 256ull << 20;

// NoSnapshot when `failed` is empty, else Failed with its text.
struct RollbackError {
  std::optional<std::string> failed;
  static RollbackError no_snapshot() { return {std::nullopt}; }
  static RollbackError failure(std::string text) { return {std::move(text)}; }
  // "no snapshot exists at or before that time" or "restore failed: <text>".
  std::string display() const;
  bool operator==(const RollbackError&) const = default;
};

template <class T>
using RollbackResult = Result<T, RollbackError>;

struct ManifestFile {
  std::string rel;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::uint64_t ts_ms = 0;
  std::string volume;
  std::vector<ManifestFile> files;
  bool operator==(const Manifest&) const = default;
};

struct SnapshotInfo {
  std::filesystem::path volume;
  std::uint64_t ts_ms = 0;
  std::uint64_t files = 0;
  // Relative paths of the volume's entries that are not regular files (FIFOs,
  // sockets, devices): neither opened nor copied. Filled by a take only.
  std::vector<std::string> skipped;
  bool operator==(const SnapshotInfo&) const = default;
};

enum class RestoreAction : std::uint8_t { Restore = 0, Recreate = 1, SetAside = 2 };
// "Restore", "Recreate", "SetAside".
std::string_view restore_action_name(RestoreAction action);

struct RestoreChange {
  std::filesystem::path path;
  std::optional<std::string> snapshot_sha256;
  std::optional<std::string> current_sha256;
  RestoreAction action = RestoreAction::Restore;
  bool operator==(const RestoreChange&) const = default;
};

struct RestorePlan {
  std::filesystem::path volume;
  std::uint64_t snapshot_ts_ms = 0;
  std::uint64_t snapshot_files = 0;
  std::vector<RestoreChange> changes;  // sorted by path, component by component
  // As in SnapshotInfo: the volume's entries left out because they are not
  // regular files; nothing is planned for them.
  std::vector<std::string> skipped;
};

struct RestoreFileResult {
  std::filesystem::path path;
  RestoreAction action = RestoreAction::Restore;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> error;
  bool operator==(const RestoreFileResult&) const = default;
};

inline constexpr std::string_view kRestoredMismatch = "restored content does not match the snapshot";

// Whether a manifest "rel" is a plain relative path that stays inside the
// volume: not empty, no root or drive, no "." or ".." or empty component,
// no NUL.
bool manifest_rel_ok(std::string_view rel);

// The 16 hex characters naming a canonical volume in the store.
std::string volume_key(const std::filesystem::path& canonical_volume);

// The manifest text as written, and its strict reader.
std::string manifest_json(const Manifest& manifest);
RollbackResult<Manifest> manifest_from_text(std::string_view text);

// Regular files of the volume by relative path (byte order); links are
// neither followed nor listed, and whatever lies inside the store is left out.
// Entries that are neither folders, links nor regular files (FIFOs, sockets,
// devices) are left out unopened, their relative paths added to `skipped`
// when it is given.
RollbackResult<std::map<std::string, std::filesystem::path>> volume_file_index(
    const std::filesystem::path& store, const std::filesystem::path& volume,
    std::vector<std::string>* skipped = nullptr);

// Copies every file of the volume into `<store>/<key>/<ts_ms>/data` and
// writes its manifest. A take that fails removes the snapshot folder it
// made; a volume that does not fit the store's free space (where the copies
// cannot be clones) is refused before anything is copied.
RollbackResult<SnapshotInfo> snapshot_take(const std::filesystem::path& store, const std::filesystem::path& volume,
                                           std::uint64_t ts_ms);
// A snapshot folder whose manifest is there but cannot be read or parsed,
// with the reader's failure.
struct UnreadableSnapshot {
  std::uint64_t ts_ms = 0;
  RollbackError error;
};
// The volume's snapshots with a readable manifest, oldest first. Those whose
// manifest is there but unreadable are put in `unreadable`, oldest first,
// when it is given (a folder without a manifest, a take that failed, is in
// neither).
RollbackResult<std::vector<SnapshotInfo>> snapshot_list(const std::filesystem::path& store,
                                                        const std::filesystem::path& volume,
                                                        std::vector<UnreadableSnapshot>* unreadable = nullptr);
RollbackResult<Manifest> snapshot_read_manifest(const std::filesystem::path& store,
                                                const std::filesystem::path& volume, std::uint64_t ts_ms);
// Compares the snapshot with the volume; changes nothing. A manifest entry
// that is not a plain relative path fails the plan.
RollbackResult<RestorePlan> snapshot_restore_plan(const std::filesystem::path& store,
                                                  const std::filesystem::path& volume, std::uint64_t ts_ms);
// Carries out a plan: every write lands inside the canonical volume (no
// link followed), from a source inside the snapshot's data folder.
RollbackResult<std::vector<RestoreFileResult>> snapshot_restore_apply(const std::filesystem::path& store,
                                                                      const RestorePlan& plan, std::uint64_t now_ms);

}  // namespace velk::dravik

template <>
struct velk::json::RecordShape<velk::dravik::ManifestFile> {
  using R = velk::dravik::ManifestFile;
  static constexpr std::string_view name = "ManifestFile";
  static constexpr auto fields = std::tuple{field("rel", &R::rel), field("sha256", &R::sha256), field("size", &R::size)};
};

template <>
struct velk::json::RecordShape<velk::dravik::Manifest> {
  using R = velk::dravik::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields =
      std::tuple{field("ts_ms", &R::ts_ms), field("volume", &R::volume), field("files", &R::files)};
};
