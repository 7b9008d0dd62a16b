// Bounded reader of tar headers (ustar and its GNU and POSIX relatives): the
// member name, the size field (octal, "+"-prefixed octal or GNU base-256)
// and the type flag, and the block arithmetic of the member data.
//
// Walking the archive, and every limit on what it may unpack, stays with the
// caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velk/base/bytes.h"

namespace velk::tar {

inline constexpr std::size_t kBlock = 512;

struct Header {
  // The name field up to its first NUL, decoded lossily as UTF-8 and trimmed
  // of Unicode white space at both ends.
  std::string name;
  // The size field's value; the largest value when it cannot be read.
  std::uint64_t size = 0;
  std::uint8_t type = 0;

  // A regular file ('0', or NUL in old archives).
  bool is_regular_file() const { return type == 0 || type == '0'; }
};

// The header in the first kBlock bytes of `block`; nothing when it is shorter.
std::optional<Header> read_header(bin::Bytes block);

// The stored path bytes as they are: the name field up to its first NUL,
// after the ustar prefix field and a "/" when the header is ustar and the
// prefix is not empty.
std::string stored_path(bin::Bytes block);

// True when the header's checksum field matches the sum of its bytes (the
// field itself counted as spaces), read unsigned or signed as old writers
// did. A block shorter than kBlock is false.
bool checksum_matches(bin::Bytes block);

// True when every byte is NUL: the archive's end marker, or the tail of one.
bool is_zero_block(bin::Bytes block);

// The value of a numeric field (the 12-byte size field, the 8-byte checksum
// field; only its first 12 bytes count); the largest value when it cannot be
// read (not octal digits, empty, or more than 64 bits).
std::uint64_t read_size_field(bin::Bytes field);

// The member data's size rounded up to whole blocks, kept inside 64 bits.
std::uint64_t data_blocks_bytes(std::uint64_t size);

// The NUL bytes that follow `size` bytes of member data to the block's end.
inline std::uint64_t padding_bytes(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace velk::tar
