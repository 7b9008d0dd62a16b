/*
 * Finds a zip's central directory from the end of the file, walks it entry by entry, and turns an
 * entry into a byte stream that checks itself while it is read. open() fixes the directory range
 * that next() steps through, with used_ as its position. The record in a Member from next() tells
 * open_member() where and how to read. Bytes then flow from a file range, through the inflater
 * when deflated, into CheckedMember. The checksum is settled at the read that returns zero, so a
 * consumer must read that far.
 */
#include "formats/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include <velk/platform/deflate.h>
#include <velk/platform/file_ops.h>

#include "formats/inflate_source.h"

namespace velk::zip {
namespace {

using formats::ByteSource;

// Checks the member's bytes as they pass: never more than the recorded size,
// and at the end exactly that size with the recorded CRC-32.
class CheckedMember : public ByteSource {
 public:
  CheckedMember(std::unique_ptr<ByteSource> inner, std::unique_ptr<ByteSource> raw, std::uint64_t size,
                std::uint32_t crc)
      : raw_(std::move(raw)), inner_(std::move(inner)), size_(size), want_crc_(crc) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    auto got = inner_->read(out);
    if (!got.ok()) return got;
    if (*got == 0) {
      if (seen_ != size_) return err("member size does not match its directory record");
      if (crc_ != want_crc_) return err("member checksum mismatch");
      return got;
    }
    seen_ += *got;
    // Size 10 with 8 bytes seen and 4 more arriving gives 12 and fails here. Those bytes are
    // already in `out`, so the caller must discard them on failure.
    if (seen_ > size_) return err("member is larger than its directory record");
    crc_ = static_cast<std::uint32_t>(::crc32(crc_, out.data(), static_cast<uInt>(*got)));
    return got;
  }

 private:
  // Declared before inner_ so that it is destroyed after it; the inflater refers to this source.
  // Null for a stored member.
  std::unique_ptr<ByteSource> raw_;  // owned here when inner_ reads from it
  std::unique_ptr<ByteSource> inner_;
  std::uint64_t size_;
  std::uint32_t want_crc_;
  std::uint64_t seen_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace

Result<Archive> Archive::open(int fd) {
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(fd, info)) return err(ec.message());
  const std::uint64_t size = info.size;
  if (size < kEndRecordBytes) return err("not a zip archive: no end of central directory record");
  const std::uint64_t tail_len = std::min(size, kEndRecordSearchBytes);
  const std::uint64_t tail_start = size - tail_len;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_len));
  if (auto s = formats::read_exact_at(fd, tail_start, tail); !s.ok()) return err(s.error());
  const std::optional<EndRecord> end = find_end_record(tail);
  if (!end) return err("not a zip archive: no end of central directory record");
  Directory dir = end->directory;
  // 0xFFFF can be a true count of 65535 or the ZIP64 marker, so a locator is looked for, but its
  // absence fails only when needs_zip64() holds.
  const bool wide = end->needs_zip64() || dir.entries == 0xFFFF;
  const std::uint64_t end_pos = tail_start + end->offset;
  if (wide && end_pos >= kZip64LocatorBytes) {
    std::array<std::uint8_t, kZip64LocatorBytes> locator;
    std::optional<std::uint64_t> record_pos;
    if (formats::read_exact_at(fd, end_pos - kZip64LocatorBytes, locator).ok()) record_pos = read_zip64_locator(locator);
    if (record_pos) {
      std::array<std::uint8_t, kZip64EndRecordBytes> record;
      // The size test comes first because the unsigned subtraction after it would wrap on a
      // smaller file.
      if (size < kZip64EndRecordBytes || *record_pos > size - kZip64EndRecordBytes ||
          !formats::read_exact_at(fd, *record_pos, record).ok())
        return err("damaged ZIP64 end of central directory record");
      const std::optional<Directory> read = read_zip64_end_record(record);
      if (!read) return err("damaged ZIP64 end of central directory record");
      dir = *read;
    } else if (end->needs_zip64()) {
      return err("missing ZIP64 end of central directory locator");
    }
  } else if (end->needs_zip64()) {
    return err("missing ZIP64 end of central directory locator");
  }
  // next() adds used_ to dir_.start with no range check of its own and relies on this one.
  if (!bin::in_range(dir.start, dir.size, size)) return err("central directory lies outside the archive");
  return Archive(fd, size, dir);
}

Result<std::optional<Member>> Archive::next() {
  if (used_ > dir_.size || dir_.size - used_ < kCentralEntryBytes) {
    // Bytes, not the declared count, end the walk. With 3 entries declared, 5 leftover bytes are
    // ignored after the third entry but are a failure after the second.
    if (used_ != dir_.size && index_ < dir_.entries) return err("central directory ends inside an entry");
    return std::optional<Member>{};
  }
  const std::uint64_t at = dir_.start + used_;
  std::array<std::uint8_t, kCentralEntryBytes> fixed;
  if (auto s = formats::read_exact_at(fd_, at, fixed); !s.ok()) return err(s.error());
  std::optional<CentralEntry> entry = read_central_entry(fixed);
  if (!entry) return err("damaged central directory entry");
  const std::uint64_t variable = entry->variable_bytes();
  // The test at the top keeps this subtraction from wrapping.
  if (dir_.size - used_ - kCentralEntryBytes < variable) return err("central directory entry runs past the directory");
  Member m;
  m.index = index_++;
  m.name.resize(entry->name_length);
  std::vector<std::uint8_t> extra(entry->extra_length);
  std::span<std::uint8_t> name_bytes(reinterpret_cast<std::uint8_t*>(m.name.data()), m.name.size());
  if (auto s = formats::read_exact_at(fd_, at + kCentralEntryBytes, name_bytes); !s.ok()) return err(s.error());
  if (auto s = formats::read_exact_at(fd_, at + kCentralEntryBytes + entry->name_length, extra); !s.ok())
    return err(s.error());
  // Must run before the record is copied into the member, so that open_member() sees the ZIP64
  // sizes and offset.
  apply_zip64_extra(*entry, extra);
  used_ += kCentralEntryBytes + variable;
  m.record = *entry;
  return std::optional<Member>(std::move(m));
}

Result<std::unique_ptr<formats::ByteSource>> Archive::open_member(const Member& member) const {
  const CentralEntry& e = member.record;
  if (e.encrypted()) return err("encrypted member");
  if (e.zip64_unresolved()) return err("member sizes missing from the ZIP64 record");
  if (e.method != kMethodStored && e.method != kMethodDeflated)
    return err("unsupported compression method " + std::to_string(e.method));
  auto at = data_offset(member);
  if (!at.ok()) return err(at.error());
  const std::uint64_t data = *at;
  if (!bin::in_range(data, e.compressed, size_)) return err("member data lies outside the archive");
  auto raw = std::make_unique<formats::FileRangeSource>(fd_, data, e.compressed);
  if (e.method == kMethodStored) {
    if (e.compressed != e.uncompressed) return err("stored member sizes differ");
    return std::unique_ptr<ByteSource>(std::make_unique<CheckedMember>(std::move(raw), nullptr, e.uncompressed, e.crc32));
  }
  // The inflater reads through a reference to the heap object, which stays in place when the raw
  // pointer is moved into CheckedMember below.
  auto inflated = formats::InflateSource::make(*raw, platform::InflateFormat::RawDeflate);
  if (!inflated.ok()) return err(inflated.error());
  return std::unique_ptr<ByteSource>(
      std::make_unique<CheckedMember>(std::move(inflated.value()), std::move(raw), e.uncompressed, e.crc32));
}

Result<std::uint64_t> Archive::data_offset(const Member& member) const {
  const std::uint64_t at = member.record.local_header;
  std::array<std::uint8_t, kLocalHeaderBytes> fixed;
  if (at > size_ || size_ - at < kLocalHeaderBytes || !formats::read_exact_at(fd_, at, fixed).ok())
    return err("local header lies outside the archive");
  const std::optional<LocalHeader> local = read_local_header(fixed);
  if (!local) return err("damaged local header");
  // The lengths come from the local header, since its extra field may differ from the directory's.
  // The sum is not checked against the file size here; open_member() does that.
  return at + kLocalHeaderBytes + local->variable_bytes();
}

}  // namespace velk::zip
