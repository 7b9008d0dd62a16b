/*
 * Reads bytes in pieces from any source and gives files the same interface. read_exact_at builds a
 * FileRangeSource and drains it through read_full, which turns short reads into one full read.
 * Failures pass upwards as text, and only read_full treats an early end as a plain result.
 */
#include "formats/byte_source.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <velk/platform/file_ops.h>

namespace velk::formats {

Result<std::size_t> read_full(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = source.read(out.subspan(done));
    if (!got.ok()) return err(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Status skip_bytes(ByteSource& source, std::uint64_t n) {
  std::array<std::uint8_t, 8192> piece;
  while (n > 0) {
    // The minimum is taken in 64 bits before narrowing, so a large n cannot wrap: 10,000 bytes go
    // as at most 8,192 and then the rest.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
    auto got = source.read(std::span<std::uint8_t>(piece.data(), want));
    if (!got.ok()) return err(got.error());
    if (*got == 0) return err(std::string(kUnexpectedEnd));
    n -= *got;
  }
  return {};
}

Result<std::size_t> FileRangeSource::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  std::error_code ec;
  const std::ptrdiff_t got = platform::read_at(fd_, out.first(want), pos_, ec);
  if (got < 0) return err(ec.message());
  // Bytes are still owed here, since left_ is above 0, so a read of 0 means that the file is
  // shorter than the range.
  if (got == 0) return err(std::string(kUnexpectedEnd));
  pos_ += static_cast<std::uint64_t>(got);
  left_ -= static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

Result<std::size_t> FdSource::read(std::span<std::uint8_t> out) {
  std::error_code ec;
  const std::ptrdiff_t n = platform::read_some(fd_, out, ec);
  if (n < 0) return err(ec.message());
  return static_cast<std::size_t>(n);
}

Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  FileRangeSource range(fd, offset, out.size());
  auto got = read_full(range, out);
  if (!got.ok()) return err(got.error());
  if (*got != out.size()) return err(std::string(kUnexpectedEnd));
  return {};
}

}  // namespace velk::formats
