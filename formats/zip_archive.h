// The zip archive of an open file, read through its central directory (with
// ZIP64): its entries one at a time in directory order, and each member's
// data decompressed (stored or deflated) and checked against the CRC-32 and
// size of its directory record. Nothing is read whole into memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "formats/byte_source.h"
#include "formats/zip.h"
#include "velk/base/result.h"

namespace velk::zip {

// One central directory entry.
struct Member {
  std::size_t index = 0;  // from 0, in directory order
  std::string name;       // the stored name bytes
  CentralEntry record;

  bool is_folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

class Archive {
 public:
  // Reads the end records of the archive open on `fd`; the descriptor must
  // outlive the archive. A file without a readable end record is a failure.
  static Result<Archive> open(int fd);

  std::uint64_t file_size() const { return size_; }
  // The entry total of the end record.
  std::uint64_t declared_entries() const { return dir_.entries; }

  // The next directory entry; nothing after the last one.
  Result<std::optional<Member>> next();

  // The member's data. An encrypted member, an unknown method and a local
  // header that does not lie inside the archive are failures; so, while
  // reading, are corrupt data, a size beyond the record and, at the end, a
  // CRC-32 or size that does not match.
  Result<std::unique_ptr<formats::ByteSource>> open_member(const Member& member) const;

  // Where the member's data starts: just after its local header, which must
  // lie inside the archive.
  Result<std::uint64_t> data_offset(const Member& member) const;

 private:
  Archive(int fd, std::uint64_t size, Directory dir) : fd_(fd), size_(size), dir_(dir) {}

  int fd_;
  std::uint64_t size_;
  Directory dir_;
  std::uint64_t used_ = 0;  // directory bytes read so far
  std::size_t index_ = 0;
};

}  // namespace velk::zip
