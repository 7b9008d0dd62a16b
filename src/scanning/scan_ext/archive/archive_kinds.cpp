/*
 * Tells an archive's kind from its leading bytes, falling back to the extension word, and uses
 * that kind for a quick look that yields at most one hit. The sniffing step reads the start of the
 * file and hands it to the detector, and the triage switches on the answer. Rar is reported on its
 * kind alone, zip and 7z are opened again and probed, and the remaining kinds pass without a hit.
 * Nothing is kept between calls.
 */
#include "scanning/scan_ext/archive/archive_kinds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "formats/seven_zip.h"
#include "formats/zip_archive.h"
#include "scanning/scan_ext/archive/findings.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::scan_ext {
namespace fs = std::filesystem;

namespace {

// Each word here also has a branch in detect_archive_kind. A word added only here would give
// Unknown for a file without a known signature, and triage would then report nothing.
constexpr std::array<std::string_view, 9> kArchiveWords = {"7z", "gz", "zip", "rar", "tar", "tgz", "bz2", "tbz", "tbz2"};
constexpr std::array<std::string_view, 12> kScriptWords = {"js",  "sh",  "ps1", "jse", "vbs",  "vbe",
                                                           "zsh", "bat", "cmd", "psm1", "bash", "command"};
constexpr std::array<std::string_view, 8> kMacroWords = {"doc", "xls", "ppt", "docm", "xlsm", "pptm", "dotm", "xltm"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool starts(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
  // Keeps the comparison inside the buffer: the tar check at offset 257 needs 262 bytes, so a
  // shorter read is simply no match.
  if (b.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

bool is_archive_extension(std::string_view word) { return listed(kArchiveWords, word); }
bool is_script_extension(std::string_view word) { return listed(kScriptWords, word); }
bool is_macro_extension(std::string_view word) { return listed(kMacroWords, word); }

ArchiveKind detect_archive_kind(std::span<const std::uint8_t> b, std::string_view word) {
  // Signatures come before words, so a zip renamed to "a.gz" is still Zip. The three forms are a
  // local file header, the end record that an empty zip starts with, and the marker of a split or
  // spanned zip.
  if (starts(b, {0x50, 0x4B, 0x03, 0x04}) || starts(b, {0x50, 0x4B, 0x05, 0x06}) || starts(b, {0x50, 0x4B, 0x07, 0x08}))
    return ArchiveKind::Zip;
  if (starts(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return ArchiveKind::SevenZip;
  if (starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return ArchiveKind::Rar;
  if (starts(b, {0x1F, 0x8B})) return ArchiveKind::Gzip;
  if (starts(b, {0x42, 0x5A, 0x68})) return ArchiveKind::Bzip2;
  // A tar has no signature at its start; this one sits inside the first 512-byte header block.
  if (starts(b, {'u', 's', 't', 'a', 'r'}, 257)) return ArchiveKind::Tar;
  if (word == "zip") return ArchiveKind::Zip;
  if (word == "7z") return ArchiveKind::SevenZip;
  if (word == "rar") return ArchiveKind::Rar;
  if (word == "gz" || word == "tgz") return ArchiveKind::Gzip;
  if (word == "bz2" || word == "tbz" || word == "tbz2") return ArchiveKind::Bzip2;
  if (word == "tar") return ArchiveKind::Tar;
  return ArchiveKind::Unknown;
}

ArchiveKind sniff_archive_kind(const fs::path& path) {
  std::array<std::uint8_t, 512> first{};
  std::size_t got = 0;
  platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (opened.ok()) {
    std::error_code ec;
    const std::ptrdiff_t n = platform::read_some(opened.fd.get(), first, ec);
    // On a failed or empty read the span stays empty and the extension alone decides, so an
    // unreadable "a.rar" still counts as Rar.
    if (n > 0) got = static_cast<std::size_t>(n);
  }
  return detect_archive_kind(std::span<const std::uint8_t>(first.data(), got), file_extension_lower(path));
}

ThreatHit archive_unchecked_hit(std::string path) {
  return make_scan_ext_hit(std::move(path), "Archive_Unchecked", std::string(kCouldNotCheck), "medium",
                           std::string(kCouldNotCheck));
}

std::optional<ThreatHit> triage_archive(const fs::path& path) {
  const std::string shown = display_text(path);
  switch (sniff_archive_kind(path)) {
    case ArchiveKind::Unknown:
    case ArchiveKind::Gzip:
    case ArchiveKind::Bzip2:
    case ArchiveKind::Tar:
      return std::nullopt;
    case ArchiveKind::Rar:
      return archive_unchecked_hit(shown);
    case ArchiveKind::Zip: {
      platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
      if (!opened.ok()) return std::nullopt;
      std::array<std::uint8_t, 8> head{};
      std::error_code ec;
      const std::ptrdiff_t n = platform::read_at(opened.fd.get(), head, 0, ec);
      // Bit 0 of the flags at offset 6 of a local header marks an encrypted member, hence at least
      // 7 bytes. Flags of 0x09 give a hit here, while 0x08 goes on to the member walk.
      if (n >= 7 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04 && (head[6] & 0x01) != 0)
        return archive_unchecked_hit(shown);
      auto archive = zip::Archive::open(opened.fd.get());
      if (!archive.ok()) return archive_unchecked_hit(shown);
      // Ends at the first encrypted member, at the first entry that fails to read, or after the
      // last one.
      while (true) {
        auto member = archive->next();
        if (!member.ok()) return std::nullopt;  // an entry that cannot be read is passed over; the look ends
        if (!member.value()) return std::nullopt;
        if (member.value()->record.encrypted()) return archive_unchecked_hit(shown);
      }
    }
    case ArchiveKind::SevenZip: {
      platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
      if (!opened.ok()) return std::nullopt;
      auto archive = sevenzip::Archive::open(opened.fd.get());
      // For 7z the result of opening decides alone; no members are walked.
      if (!archive.ok()) return archive_unchecked_hit(shown);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace velk::scan_ext
