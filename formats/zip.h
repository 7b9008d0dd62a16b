// Bounded reader of zip records (with ZIP64): the end of central directory
// record, the ZIP64 locator and end record, central directory entries with
// their ZIP64 extended information, and local file headers.
//
// Each reader takes the bytes of one record as the caller read them from the
// archive and answers nothing when they are short or carry the wrong
// signature. Walking the archive, and every limit on what it may unpack,
// stays with the caller.
#pragma once

#include <cstdint>
#include <optional>

#include "velk/base/bytes.h"

namespace velk::zip {

inline constexpr std::size_t kEndRecordBytes = 22;
// The end record lies within the last 65,557 bytes (22 bytes and a comment
// of at most 65,535).
inline constexpr std::uint64_t kEndRecordSearchBytes = 65557;
inline constexpr std::size_t kZip64LocatorBytes = 20;
inline constexpr std::size_t kZip64EndRecordBytes = 56;
inline constexpr std::size_t kCentralEntryBytes = 46;
inline constexpr std::size_t kLocalHeaderBytes = 30;
// A 32-bit field with this value is held in the ZIP64 records instead.
inline constexpr std::uint32_t kMaxed32 = 0xFFFFFFFFu;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// Where the central directory lies.
struct Directory {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;  // the total the record declares
};

struct EndRecord {
  std::uint64_t offset = 0;  // of the record inside the searched bytes
  Directory directory;

  // The directory's place is given by the ZIP64 end record.
  bool needs_zip64() const { return directory.size == kMaxed32 || directory.start == kMaxed32; }
};

// The last end record in `tail`, the final bytes of the archive.
std::optional<EndRecord> find_end_record(bin::Bytes tail);

// The archive position of the ZIP64 end record, from the locator that ends
// kZip64LocatorBytes before the end record.
std::optional<std::uint64_t> read_zip64_locator(bin::Bytes locator);

// The directory's place as the ZIP64 end record gives it.
std::optional<Directory> read_zip64_end_record(bin::Bytes record);

// The fixed part of one central directory entry; its name, extra field and
// comment follow it, in that order.
struct CentralEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t comment_length = 0;
  std::uint64_t local_header = 0;  // archive position of the local file header
  std::uint32_t crc32 = 0;

  // The sizes are given after the data (general purpose flag bit 3).
  bool sizes_deferred() const { return (flags & 0x08) != 0; }
  // The member's data is encrypted (general purpose flag bit 0).
  bool encrypted() const { return (flags & 0x01) != 0; }
  // A field still maxed out after the ZIP64 extended information was applied.
  bool zip64_unresolved() const {
    return uncompressed == kMaxed32 || compressed == kMaxed32 || local_header == kMaxed32;
  }
  std::uint64_t variable_bytes() const {
    return static_cast<std::uint64_t>(name_length) + extra_length + comment_length;
  }
};

std::optional<CentralEntry> read_central_entry(bin::Bytes fixed);

// Applies the ZIP64 extended information (extra field id 1) found in the
// entry's extra field: 64-bit values for the fields that are maxed out, in
// the order uncompressed size, compressed size, local header position.
void apply_zip64_extra(CentralEntry& entry, bin::Bytes extra);

// The fixed part of a local file header; its name and extra field follow.
struct LocalHeader {
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t flags = 0;
  std::uint32_t compressed = 0;
  std::uint32_t uncompressed = 0;

  std::uint64_t variable_bytes() const { return static_cast<std::uint64_t>(name_length) + extra_length; }
};

std::optional<LocalHeader> read_local_header(bin::Bytes fixed);

// The uncompressed size a local header's ZIP64 extended information gives:
// the first 8 bytes of the first record with id 1 that holds at least 8. A
// record that runs past the end of the field ends the search.
std::optional<std::uint64_t> local_zip64_size(bin::Bytes extra);

}  // namespace velk::zip
