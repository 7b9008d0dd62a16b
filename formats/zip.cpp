/*
 * Decodes zip records from bytes the caller has already fetched. The record readers check length
 * and signature before taking little-endian fields at fixed offsets. A caller starts from
 * find_end_record(), goes through the ZIP64 locator and end record when needed, and then reads the
 * central entries, widening them with apply_zip64_extra().
 */
#include "formats/zip.h"

#include <algorithm>

namespace velk::zip {
namespace {

using bin::Reader;

bool has_signature(const Reader& r, std::uint64_t at, std::uint8_t third, std::uint8_t fourth) {
  return r.has(at, 4) && r.u8(at) == 0x50 && r.u8(at + 1) == 0x4B && r.u8(at + 2) == third &&
         r.u8(at + 3) == fourth;
}

}  // namespace

std::optional<EndRecord> find_end_record(bin::Bytes tail) {
  const Reader r(tail);
  if (r.size() < kEndRecordBytes) return std::nullopt;
  // Starts one past the last possible position because the test decrements first: a 100-byte tail
  // is tried from 78 down to 0. Each position leaves room for a whole record, so the field reads
  // stay in range.
  for (std::uint64_t i = r.size() - kEndRecordBytes + 1; i-- > 0;) {
    if (has_signature(r, i, 0x05, 0x06)) return EndRecord{i, Directory{r.u32(i + 16), r.u32(i + 12), r.u16(i + 10)}};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_zip64_locator(bin::Bytes locator) {
  const Reader r(locator);
  if (!r.has(0, kZip64LocatorBytes) || !has_signature(r, 0, 0x06, 0x07)) return std::nullopt;
  return r.u64(8);
}

std::optional<Directory> read_zip64_end_record(bin::Bytes record) {
  const Reader r(record);
  if (!r.has(0, kZip64EndRecordBytes) || !has_signature(r, 0, 0x06, 0x06)) return std::nullopt;
  return Directory{r.u64(48), r.u64(40), r.u64(32)};
}

std::optional<CentralEntry> read_central_entry(bin::Bytes fixed) {
  const Reader r(fixed);
  if (!r.has(0, kCentralEntryBytes) || !has_signature(r, 0, 0x01, 0x02)) return std::nullopt;
  CentralEntry e;
  e.flags = r.u16(8);
  e.method = r.u16(10);
  e.compressed = r.u32(20);
  e.uncompressed = r.u32(24);
  e.name_length = r.u16(28);
  e.extra_length = r.u16(30);
  e.comment_length = r.u16(32);
  e.local_header = r.u32(42);
  e.crc32 = r.u32(16);
  return e;
}

void apply_zip64_extra(CentralEntry& entry, bin::Bytes extra) {
  const Reader r(extra);
  for (std::uint64_t at = 0; r.has(at, 4);) {
    const std::uint16_t id = r.u16(at);
    const std::uint64_t len = r.u16(at + 2);
    const std::uint64_t body = at + 4;
    if (id == 1) {
      // A record that claims more than the field holds is clipped, so the values that are complete
      // are still used.
      const std::uint64_t body_end = std::min(r.size(), body + len);
      std::uint64_t cursor = body;
      for (std::uint64_t* field : {&entry.uncompressed, &entry.compressed, &entry.local_header}) {
        // Only maxed fields have a value in the record, so the others must not advance the cursor.
        // If just compressed and local_header are maxed, they are read from body and body + 8.
        if (*field != kMaxed32) continue;
        // Fields not reached stay maxed, which zip64_unresolved() then reports.
        if (cursor + 8 > body_end) break;
        *field = r.u64(cursor);
        cursor += 8;
      }
      return;
    }
    // Moves on by at least the 4 header bytes, so the loop ends even when records are empty.
    at = body + len;
  }
}

std::optional<LocalHeader> read_local_header(bin::Bytes fixed) {
  const Reader r(fixed);
  if (!r.has(0, kLocalHeaderBytes) || !has_signature(r, 0, 0x03, 0x04)) return std::nullopt;
  LocalHeader h;
  h.name_length = r.u16(26);
  h.extra_length = r.u16(28);
  h.flags = r.u16(6);
  h.compressed = r.u32(18);
  h.uncompressed = r.u32(22);
  return h;
}

std::optional<std::uint64_t> local_zip64_size(bin::Bytes extra) {
  const Reader r(extra);
  for (std::uint64_t at = 0; r.has(at, 4);) {
    const std::uint16_t id = r.u16(at);
    const std::uint64_t len = r.u16(at + 2);
    // Stricter than apply_zip64_extra(): a record that is cut short is refused, not clipped.
    if (!r.has(at + 4, len)) return std::nullopt;
    if (id == 1 && len >= 8) return r.u64(at + 4);
    at += 4 + len;
  }
  return std::nullopt;
}

}  // namespace velk::zip
