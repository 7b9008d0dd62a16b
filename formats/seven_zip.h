// A 7z archive of an open file, read through libarchive (its 7z reader
// only): the entries in the reader's order and each entry's data as a
// ByteSource. libarchive reads the file through positioned reads of the
// descriptor, so nothing is held whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "formats/byte_source.h"

namespace velk::sevenzip {

struct Entry {
  std::string name;
  std::optional<std::uint64_t> size;  // when the header declares it
  bool folder = false;
};

class Archive : public formats::ByteSource {
 public:
  // Opens the archive on `fd` (which must outlive it) and reads its header;
  // a header that is damaged or cannot be read without a password is a
  // failure.
  static Result<std::unique_ptr<Archive>> open(int fd);
  ~Archive() override;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The next entry; nothing after the last.
  Result<std::optional<Entry>> next();
  // The current entry's data.
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

  struct Impl;

 private:
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sevenzip
