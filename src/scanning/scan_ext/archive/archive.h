// The scan-extension pass over one file, and the archive scan behind it:
// zip, 7z, tar, gzip and bzip2 archives unpacked member by member (a small
// member into memory, the others into one private scratch folder, made when
// the first of them needs it) and each member scanned like a file, nested
// archives walked to a bounded depth, scripts and macro documents handed to
// the macro and script extraction. Three limits stop archive bombs: 4,096
// members, three archive levels, and 100 times the outer archive's size
// written out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/rules/rules.h"

namespace velk::scan_ext {

// The hits of one archive scan; `bomb` when "Suspicious_Archive_Bomb" was
// reported.
struct ArchiveScanResult {
  std::vector<ThreatHit> hits;
  bool bomb = false;
};

// The forms without `lookups` read them for this one file.
std::vector<ThreatHit> scan_ext_dispatch(const std::filesystem::path& path);
std::vector<ThreatHit> scan_ext_dispatch(const std::filesystem::path& path, const ScanLookups& lookups);
ArchiveScanResult scan_archive_members(const std::filesystem::path& path);
ArchiveScanResult scan_archive_members(const std::filesystem::path& path, const ScanLookups& lookups);

inline constexpr std::uint32_t kMaxArchiveMembers = 4096;
inline constexpr std::uint32_t kMaxArchiveDepth = 3;
// A member of at most this many bytes is unpacked into memory and scanned
// there, with the same checks and hits as from its scratch file; larger
// ones, nested archives, macro documents, UTF-16 scripts and names whose
// hits carry a signature note go to the scratch file.
inline constexpr std::uint64_t kInMemoryMemberBytes = 1u << 20;

namespace testing {
// Sets the in-memory cut for the holder's life (0: every member with bytes
// goes to its scratch file).
class ScopedInMemoryMemberBytes {
 public:
  explicit ScopedInMemoryMemberBytes(std::uint64_t bytes);
  ~ScopedInMemoryMemberBytes();
  ScopedInMemoryMemberBytes(const ScopedInMemoryMemberBytes&) = delete;
  ScopedInMemoryMemberBytes& operator=(const ScopedInMemoryMemberBytes&) = delete;

 private:
  std::uint64_t saved_;
};
}  // namespace testing

// A member's stored name with "\" read as "/" and only its ordinary name
// components kept (no root, drive prefix, "." or ".."); "entry" when nothing
// is left.
std::string normalise_member_name(std::string_view stored);
// The normalised name with "/" as "_", cut to its last 60 bytes (starting
// at a character boundary).
std::string member_label(std::string_view normalised);
// prefix + label with "/", "\" and ":" as "_", cut after 80 characters;
// "entry" when empty.
std::string member_file_name(std::string_view prefix, std::string_view label);

enum class ZipPrescan { Clear, Bomb, Unreadable };
// The walk over the local headers of a top-level zip archive open on `fd`.
ZipPrescan zip_prescan(int fd, std::uint64_t size);

}  // namespace velk::scan_ext
