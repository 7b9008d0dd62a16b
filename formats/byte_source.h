// A stream of bytes read piece by piece, and the file-backed sources the
// archive readers start from. Every archive reader of this folder is itself a
// ByteSource for its member data, so that readers nest (a tar inside a gzip
// stream) without holding anything whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "velk/base/result.h"

namespace velk::formats {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to out.size() bytes; 0 only at the end of the data. A failure
  // (a read error, corrupt data, a checksum that does not match) is a text.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Reads until `out` is full or the data ends; the count.
Result<std::size_t> read_full(ByteSource& source, std::span<std::uint8_t> out);

// Reads and drops `n` bytes; data that ends first is a failure.
Status skip_bytes(ByteSource& source, std::uint64_t n);

// The bytes of an open file from `offset` for `length` bytes, read with
// positioned reads (the descriptor's own position is not used). Data that
// ends before `length` bytes is a failure ("unexpected end of data").
class FileRangeSource : public ByteSource {
 public:
  FileRangeSource(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), pos_(offset), left_(length) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  std::uint64_t pos_;
  std::uint64_t left_;
};

// An open file read from its current position.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Exactly `n` bytes at `offset` of an open file; a short read is a failure.
Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

inline constexpr std::string_view kUnexpectedEnd = "unexpected end of data";

}  // namespace velk::formats
