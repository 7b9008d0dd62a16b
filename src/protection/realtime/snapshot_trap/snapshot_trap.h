// The snapshot trap: a frozen copy of document folders, so that files can be
// compared or restored after a ransomware event, with the SHA-256 of every
// frozen file as a checksum-list line ("<64 hex>  <relative/path>").
//
// Each file is frozen as a copy that shares no content with the live file:
// a copy-on-write clone where the file system offers one, else a full copy.
// A hard link would not do: a file encrypted in place would change its
// frozen "copy" with it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::realtime {

inline constexpr std::uint32_t kSnapshotMaxDepth = 7;    // the walk refuses this depth
inline constexpr std::uint64_t kSnapshotMaxFiles = 500;  // the freeze ends once the count passes it
inline constexpr std::size_t kDigestReadBytes = 8192;

struct SnapshotBackendCapability {
  std::string statement;
  std::string platform;
  std::string backend;
  bool available = false;
};

// Freezes the folder `source` into `destination` (which must exist), walking
// at most 6 levels of subfolders below the start and at most 501 files in
// all (`counter` is shared by the whole walk, `depth` starts at 0). Each
// frozen file adds one line to `lines`, its path being `relative` joined
// with the names below it, with "/" between them. Links (symbolic links,
// junctions) and entries that are neither files nor folders are passed
// over; an unreadable folder is skipped. The first failure to create a
// folder, to copy a file or to digest the copy ends the freeze with that
// error; the lines gathered before it stay.
std::error_code snapshot_trap_freeze(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     const std::string& relative, std::vector<std::string>& lines,
                                     std::uint64_t& counter, std::uint32_t depth);

// The SHA-256 of a file's content, read 8,192 bytes at a time, as 64
// lower-case hex characters; the open or read error otherwise.
velk::Result<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path);

// 64 lower-case hex characters, high nibble first.
std::string hex_lower_32(std::span<const std::uint8_t, 32> digest);

SnapshotBackendCapability vss_snapshot_capability();

}  // namespace velk::realtime

template <>
struct velk::json::RecordShape<velk::realtime::SnapshotBackendCapability> {
  using T = velk::realtime::SnapshotBackendCapability;
  static constexpr std::string_view name = "SnapshotBackendCapability";
  static constexpr auto fields = std::tuple{field("statement", &T::statement), field("platform", &T::platform),
                                            field("backend", &T::backend), field("available", &T::available)};
};
