// The kinds of archive the scan extensions know, how a file's kind is told
// (its first bytes, then its extension word), the extension lists that pick
// the files they look into, the "Archive_Unchecked" hit, and the quick
// archive triage of the realtime watcher.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "scanning/rules/rules.h"
#include "scanning/scan_ext/scan_ext.h"

namespace velk::scan_ext {

enum class ArchiveKind { Zip, SevenZip, Rar, Gzip, Bzip2, Tar, Unknown };

// Exact matches on the extension word (file_extension_lower).
bool is_archive_extension(std::string_view word);
bool is_script_extension(std::string_view word);
bool is_macro_extension(std::string_view word);

ArchiveKind detect_archive_kind(std::span<const std::uint8_t> first_bytes, std::string_view word);
// One read of at most 512 bytes (a file that cannot be read counts as empty).
ArchiveKind sniff_archive_kind(const std::filesystem::path& path);

// rule "Archive_Unchecked", family and detail "Couldn't check", "medium".
ThreatHit archive_unchecked_hit(std::string path);
inline constexpr std::string_view kCouldNotCheck = "Couldn't check";

// Zero or one "Archive_Unchecked" hit; reads no member data, writes nothing.
std::optional<ThreatHit> triage_archive(const std::filesystem::path& path);

}  // namespace velk::scan_ext
